// api/handlers/health: Probe endpoints for outside supervisors: liveness and readiness, in plain
// text.
//
// Each handler takes the shared orchestrator and what the route's readers extracted, and
// answers the request. (Placeholder bodies answer 501 until each handler lands.)
#pragma once

#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "http/message.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::health {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /livez
async::awaitable<http::Response> livez(Orchestrator orch);
// GET /readyz
async::awaitable<http::Response> readyz(Orchestrator orch);

}  // namespace kelvane::api::handlers::health
