#include "api/handlers/service_overrides.hpp"

#include <utility>

#include "api/models.hpp"
#include "base/async/blocking.hpp"
#include "base/decode/document.hpp"

namespace kelvane::api::handlers::service_overrides {
namespace {

http::Response done_or(const Result<void>& r, std::string_view what) {
    if (r) return http::Response::empty(http::Status::no_content);
    return error_response(http::Status::internal_server_error,
                          std::string(what) + ": " + r.error().message());
}

}  // namespace

async::awaitable<http::Response> get_service_overrides(Orchestrator orch) {
    auto read = [store = orch->store()] { return store.get_service_overrides(); };
    auto stored = co_await async::blocking(read);
    if (!stored) {
        co_return error_response(http::Status::internal_server_error,
                                 "Failed to get service overrides: " + stored.error().message());
    }
    if (!*stored) co_return error_response(http::Status::not_found, "No service overrides found");
    co_return json_response(http::Status::ok, decode::to_json(**stored));
}

async::awaitable<http::Response> set_service_overrides(Orchestrator orch,
                                                       ::kelvane::manifest::ServiceOverrides body) {
    co_return done_or(co_await orch->set_service_overrides(std::move(body)),
                      "Failed to set service overrides");
}

async::awaitable<http::Response> clear_service_overrides(Orchestrator orch) {
    co_return done_or(co_await orch->clear_service_overrides(),
                      "Failed to clear service overrides");
}

}  // namespace kelvane::api::handlers::service_overrides
