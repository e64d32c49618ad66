// api/handlers/orchestrator: Orchestrator endpoints: its status, its life cycle and its resets.
//
// Each handler takes the shared orchestrator and what the route's readers extracted, and
// answers the request. (Placeholder bodies answer 501 until each handler lands.)
#pragma once

#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "http/message.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::orchestrator {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/orchestrator/status
async::awaitable<http::Response> get_orchestrator_status(Orchestrator orch);
// POST /api/orchestrator/start
async::awaitable<http::Response> start_orchestrator(Orchestrator orch);
// POST /api/orchestrator/stop
async::awaitable<http::Response> stop_orchestrator(Orchestrator orch);
// POST /api/orchestrator/restart
async::awaitable<http::Response> restart_orchestrator(Orchestrator orch);
// POST /api/orchestrator/reset_database
async::awaitable<http::Response> reset_database(Orchestrator orch);
// POST /api/orchestrator/reset_cache
async::awaitable<http::Response> reset_cache(Orchestrator orch);
// POST /api/orchestrator/reset_data
async::awaitable<http::Response> reset_data(Orchestrator orch);

}  // namespace kelvane::api::handlers::orchestrator
