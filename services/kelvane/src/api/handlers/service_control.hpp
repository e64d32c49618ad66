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
#pragma once

#include <memory>
#include <string>

#include "api/models.hpp"
#include "base/async/awaitable.hpp"
#include "http/message.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::service_control {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/services
async::awaitable<http::Response> list_services(Orchestrator orch, PaginationQuery query);
// GET /api/services/:name
async::awaitable<http::Response> get_service(Orchestrator orch, std::string name);
// POST /api/services/:name/start
async::awaitable<http::Response> start_service(Orchestrator orch, std::string name);
// POST /api/services/:name/stop
async::awaitable<http::Response> stop_service(Orchestrator orch, std::string name);
// POST /api/services/:name/restart
async::awaitable<http::Response> restart_service(Orchestrator orch, std::string name);
// POST /api/services/:name/healthcheck
async::awaitable<http::Response> check_service_health(Orchestrator orch, std::string name);
// GET /api/services/:name/logs
async::awaitable<http::Response> list_service_logs(Orchestrator orch, std::string name,
                                                   LogsQuery query);

}  // namespace kelvane::api::handlers::service_control
