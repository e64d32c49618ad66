// api/handlers/service_overrides: Override endpoints: read, replace and remove the stored
// per-service overrides.
//
// The body of POST and of a successful GET is the whole ServiceOverrides document; a POST replaces
// the stored one (services it does not name lose their overrides). POST and DELETE answer 204
// with no body once the store is written and, while the reconciliation loop runs, the newest
// stored manifest has been processed again. Failures answer {"error": message}:
//
//   GET     404 "No service overrides found" | 500 "Failed to get service overrides: {e}"
//   POST    500 "Failed to set service overrides: {e}" (body refusals are json_body's, plain text)
//   DELETE  500 "Failed to clear service overrides: {e}"
//
// A 500 from the re-apply means the overrides were stored (or removed) but not yet applied. The
// handlers keep no state and log nothing.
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
