#include "api/handlers/service_overrides.hpp"

#include "api/models.hpp"

namespace kelvane::api::handlers::service_overrides {

async::awaitable<http::Response> get_service_overrides(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: GET /api/services/overrides");
}

async::awaitable<http::Response> set_service_overrides(Orchestrator,
                                                       ::kelvane::manifest::ServiceOverrides) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/services/overrides");
}

async::awaitable<http::Response> clear_service_overrides(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: DELETE /api/services/overrides");
}

}  // namespace kelvane::api::handlers::service_overrides
