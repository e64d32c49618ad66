#include "api/handlers/health.hpp"

#include "api/models.hpp"

namespace kelvane::api::handlers::health {

async::awaitable<http::Response> livez(Orchestrator) {
    co_return error_response(http::Status::not_implemented, "Not implemented: GET /livez");
}

async::awaitable<http::Response> readyz(Orchestrator) {
    co_return error_response(http::Status::not_implemented, "Not implemented: GET /readyz");
}

}  // namespace kelvane::api::handlers::health
