#include "api/handlers/orchestrator.hpp"

#include "api/models.hpp"

namespace kelvane::api::handlers::orchestrator {

async::awaitable<http::Response> get_orchestrator_status(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: GET /api/orchestrator/status");
}

async::awaitable<http::Response> start_orchestrator(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/orchestrator/start");
}

async::awaitable<http::Response> stop_orchestrator(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/orchestrator/stop");
}

async::awaitable<http::Response> restart_orchestrator(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/orchestrator/restart");
}

async::awaitable<http::Response> reset_database(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/orchestrator/reset_database");
}

async::awaitable<http::Response> reset_cache(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/orchestrator/reset_cache");
}

async::awaitable<http::Response> reset_data(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/orchestrator/reset_data");
}

}  // namespace kelvane::api::handlers::orchestrator
