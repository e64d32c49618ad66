// api/handlers/service_control: Service endpoints: list, read, start, stop, restart, probe and read
// the logs of one service.
//
// Each handler takes the shared orchestrator and what the route's readers extracted, and
// answers the request. Error bodies are {"error": message}; the message ends with the error's
// own text, and fixed words in that text pick the status:
//
//   list          200 {"data":[...],"total":n}, total counting the whole list
//   get           200 the instance; 404 "Service '{name}' not found"
//   start/stop/   204 (empty); 404 as above, before anything is attempted; 409 when the text
//   restart       holds "already", "state" or "transition"; 422 otherwise ("cannot be
//                 {started|stopped|restarted}" for "No manifest", "not found", "not configured")
//   healthcheck   200 the new health; 404 as above; 422 ("is not running", or "Health check
//                 failed for service '{name}': {e}")
//   logs          200 a page of entries (100 lines of each file unless `lines` says otherwise);
//                 404 for "not found" or "No manifest"; 500 otherwise
//
// Beside each handler stands its description in the API document (api/openapi.hpp):
// `<handler>_operation()` builds its operation object (without tags) and
// `<handler>_schemas(list)` appends the components it refers to, request body first, then the
// responses by ascending status code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/models.hpp"
#include "api/openapi.hpp"
#include "base/async/awaitable.hpp"
#include "base/json/value.hpp"
#include "http/message.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::service_control {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/services
async::awaitable<http::Response> list_services(Orchestrator orch, PaginationQuery query);
json::Value list_services_operation();
void list_services_schemas(openapi::SchemaList& out);
// GET /api/services/:name
async::awaitable<http::Response> get_service(Orchestrator orch, std::string name);
json::Value get_service_operation();
void get_service_schemas(openapi::SchemaList& out);
// POST /api/services/:name/start
async::awaitable<http::Response> start_service(Orchestrator orch, std::string name);
json::Value start_service_operation();
void start_service_schemas(openapi::SchemaList& out);
// POST /api/services/:name/stop
async::awaitable<http::Response> stop_service(Orchestrator orch, std::string name);
json::Value stop_service_operation();
void stop_service_schemas(openapi::SchemaList& out);
// POST /api/services/:name/restart
async::awaitable<http::Response> restart_service(Orchestrator orch, std::string name);
json::Value restart_service_operation();
void restart_service_schemas(openapi::SchemaList& out);
// POST /api/services/:name/healthcheck
async::awaitable<http::Response> check_service_health(Orchestrator orch, std::string name);
json::Value check_service_health_operation();
void check_service_health_schemas(openapi::SchemaList& out);
// GET /api/services/:name/logs
async::awaitable<http::Response> list_service_logs(Orchestrator orch, std::string name,
                                                   LogsQuery query);
json::Value list_service_logs_operation();
void list_service_logs_schemas(openapi::SchemaList& out);

// The API document's entries of these endpoints (tag "Service Control"), in the order above.
std::vector<OperationEntry> openapi_operations();

}  // namespace kelvane::api::handlers::service_control
