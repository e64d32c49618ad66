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
//
// Beside each handler stands its description in the API document (api/openapi.hpp):
// `<handler>_operation()` builds its operation object (without tags) and
// `<handler>_schemas(list)` appends the components it refers to, request body first, then the
// responses by ascending status code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/openapi.hpp"
#include "base/async/awaitable.hpp"
#include "base/json/value.hpp"
#include "http/message.hpp"
#include "manifest/service_overrides.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::service_overrides {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/services/overrides
async::awaitable<http::Response> get_service_overrides(Orchestrator orch);
json::Value get_service_overrides_operation();
void get_service_overrides_schemas(openapi::SchemaList& out);
// POST /api/services/overrides
async::awaitable<http::Response> set_service_overrides(Orchestrator orch,
                                                       ::kelvane::manifest::ServiceOverrides body);
json::Value set_service_overrides_operation();
void set_service_overrides_schemas(openapi::SchemaList& out);
// DELETE /api/services/overrides
async::awaitable<http::Response> clear_service_overrides(Orchestrator orch);
json::Value clear_service_overrides_operation();
void clear_service_overrides_schemas(openapi::SchemaList& out);

// The API document's entries of these endpoints (tag "Service Overrides"), in the order above.
std::vector<OperationEntry> openapi_operations();

}  // namespace kelvane::api::handlers::service_overrides
