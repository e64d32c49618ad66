// api/handlers/service_overrides: Override endpoints: read, replace and remove the stored
// per-service overrides.
//
// Each handler takes the shared orchestrator and what the route's readers extracted, and
// answers the request. (Placeholder bodies answer 501 until each handler lands.)
#pragma once

#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "http/message.hpp"
#include "manifest/service_overrides.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::service_overrides {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/services/overrides
async::awaitable<http::Response> get_service_overrides(Orchestrator orch);
// POST /api/services/overrides
async::awaitable<http::Response> set_service_overrides(Orchestrator orch,
                                                       ::kelvane::manifest::ServiceOverrides body);
// DELETE /api/services/overrides
async::awaitable<http::Response> clear_service_overrides(Orchestrator orch);

}  // namespace kelvane::api::handlers::service_overrides
