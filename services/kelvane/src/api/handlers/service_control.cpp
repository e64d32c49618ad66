#include "api/handlers/service_control.hpp"

#include "api/models.hpp"

namespace kelvane::api::handlers::service_control {

async::awaitable<http::Response> list_services(Orchestrator, PaginationQuery) {
    co_return error_response(http::Status::not_implemented, "Not implemented: GET /api/services");
}

async::awaitable<http::Response> get_service(Orchestrator, std::string) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: GET /api/services/:name");
}

async::awaitable<http::Response> start_service(Orchestrator, std::string) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/services/:name/start");
}

async::awaitable<http::Response> stop_service(Orchestrator, std::string) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/services/:name/stop");
}

async::awaitable<http::Response> restart_service(Orchestrator, std::string) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/services/:name/restart");
}

async::awaitable<http::Response> check_service_health(Orchestrator, std::string) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/services/:name/healthcheck");
}

async::awaitable<http::Response> list_service_logs(Orchestrator, std::string, LogsQuery) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: GET /api/services/:name/logs");
}

}  // namespace kelvane::api::handlers::service_control
