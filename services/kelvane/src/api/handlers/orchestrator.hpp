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
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::orchestrator {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/orchestrator/status
async::awaitable<http::Response> get_orchestrator_status(Orchestrator orch);
json::Value get_orchestrator_status_operation();
void get_orchestrator_status_schemas(openapi::SchemaList& out);
// POST /api/orchestrator/start
async::awaitable<http::Response> start_orchestrator(Orchestrator orch);
json::Value start_orchestrator_operation();
void start_orchestrator_schemas(openapi::SchemaList& out);
// POST /api/orchestrator/stop
async::awaitable<http::Response> stop_orchestrator(Orchestrator orch);
json::Value stop_orchestrator_operation();
void stop_orchestrator_schemas(openapi::SchemaList& out);
// POST /api/orchestrator/restart
async::awaitable<http::Response> restart_orchestrator(Orchestrator orch);
json::Value restart_orchestrator_operation();
void restart_orchestrator_schemas(openapi::SchemaList& out);
// POST /api/orchestrator/reset_database
async::awaitable<http::Response> reset_database(Orchestrator orch);
json::Value reset_database_operation();
void reset_database_schemas(openapi::SchemaList& out);
// POST /api/orchestrator/reset_cache
async::awaitable<http::Response> reset_cache(Orchestrator orch);
json::Value reset_cache_operation();
void reset_cache_schemas(openapi::SchemaList& out);
// POST /api/orchestrator/reset_data
async::awaitable<http::Response> reset_data(Orchestrator orch);
json::Value reset_data_operation();
void reset_data_schemas(openapi::SchemaList& out);

// The API document's entries of these endpoints (tag "Orchestrator"), in the order above.
std::vector<OperationEntry> openapi_operations();

}  // namespace kelvane::api::handlers::orchestrator
