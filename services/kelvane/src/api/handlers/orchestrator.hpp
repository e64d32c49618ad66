// api/handlers/orchestrator: Orchestrator endpoints: its status, its life cycle and its resets.
//
//   GET  /api/orchestrator/status          200, the OrchestratorStatus JSON; no error path
//   POST /api/orchestrator/start|stop|restart
//                                          204, or 500 {"error":"Failed to {op} orchestrator: {e}"}
//   POST /api/orchestrator/reset_database|reset_cache|reset_data
//                                          204, or {"error":"Failed to reset {what}: {e}"}: 409
//                                          when {e} holds the refusal "Cannot reset {what} while
//                                          orchestrator is running", 500 otherwise
//
// {e} is the error's display text. Each handler takes only the shared orchestrator: a query
// string or request body is ignored. The handlers log nothing of their own.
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
