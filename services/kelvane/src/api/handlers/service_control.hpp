// api/handlers/service_control: Service endpoints: list, read, start, stop, restart, probe and read
// the logs of one service.
//
// Each handler takes the shared orchestrator and what the route's readers extracted, and
// answers the request. (Placeholder bodies answer 501 until each handler lands.)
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
