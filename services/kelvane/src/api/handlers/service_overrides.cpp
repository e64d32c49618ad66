/*
 * Each handler awaits the orchestrator or its store and turns the result into an HTTP answer,
 * while the functions beside it describe those answers for the API document. Reading takes the
 * store from the orchestrator and queries it through async::blocking; setting and clearing are
 * awaited on the orchestrator itself and share one mapping from result to answer. The operation
 * and schema builders touch no service state, and the list at the end joins each of them to its
 * path and method.
 */
#include "api/handlers/service_overrides.hpp"

#include <utility>

#include "api/models.hpp"
#include "base/async/blocking.hpp"
#include "base/decode/document.hpp"
#include "base/openapi/operation.hpp"

namespace kelvane::api::handlers::service_overrides {
namespace {

// Success carries no value, so it becomes a bare 204. A failure becomes a 500 whose text is
// `what`, a colon and the error's own message, for example "Failed to clear service overrides:
// disk full".
http::Response done_or(const Result<void>& r, std::string_view what) {
    if (r) return http::Response::empty(http::Status::no_content);
    return error_response(http::Status::internal_server_error,
                          std::string(what) + ": " + r.error().message());
}

}  // namespace

using ::kelvane::manifest::ServiceOverrides;

async::awaitable<http::Response> get_service_overrides(Orchestrator orch) {
    // The lambda captures the store by itself, so the read does not reach back into the
    // orchestrator from wherever it runs.
    auto read = [store = orch->store()] { return store.get_service_overrides(); };
    auto stored = co_await async::blocking(read);
    // Two layers are unwrapped in turn: the outer result tells whether the read worked, the inner
    // one whether anything is stored. The outer test must come first, because a failed result has
    // no value to look into.
    if (!stored) {
        co_return error_response(http::Status::internal_server_error,
                                 "Failed to get service overrides: " + stored.error().message());
    }
    if (!*stored) co_return error_response(http::Status::not_found, "No service overrides found");
    co_return json_response(http::Status::ok, decode::to_json(**stored));
}

json::Value get_service_overrides_operation() {
    return openapi::Operation("get_service_overrides")
        .summary("Get current service overrides")
        .response(200, "Service overrides retrieved successfully", openapi::ref<ServiceOverrides>())
        .response(404, "No service overrides found", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void get_service_overrides_schemas(openapi::SchemaList& out) {
    // ErrorResponse stands twice because the list follows the responses that have a body: one for
    // 404, one for 500.
    openapi::append_components<ServiceOverrides, ErrorResponse, ErrorResponse>(out);
}

async::awaitable<http::Response> set_service_overrides(Orchestrator orch,
                                                       ::kelvane::manifest::ServiceOverrides body) {
    // The document is handed over by move, since the handler has no use for it afterwards. The
    // answer is built only once the awaited work has ended.
    co_return done_or(co_await orch->set_service_overrides(std::move(body)),
                      "Failed to set service overrides");
}

json::Value set_service_overrides_operation() {
    return openapi::Operation("set_service_overrides")
        .summary("Set service overrides")
        .json_body(openapi::ref<ServiceOverrides>())
        .response(204, "Service overrides set successfully")
        .response(400, "Invalid service overrides", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void set_service_overrides_schemas(openapi::SchemaList& out) {
    openapi::append_components<ServiceOverrides, ErrorResponse, ErrorResponse>(out);
}

async::awaitable<http::Response> clear_service_overrides(Orchestrator orch) {
    co_return done_or(co_await orch->clear_service_overrides(),
                      "Failed to clear service overrides");
}

json::Value clear_service_overrides_operation() {
    return openapi::Operation("clear_service_overrides")
        .summary("Clear service overrides")
        .response(204, "Service overrides cleared successfully")
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void clear_service_overrides_schemas(openapi::SchemaList& out) {
    openapi::append_components<ErrorResponse>(out);
}

std::vector<OperationEntry> openapi_operations() {
    const std::string path = "/api/services/overrides";
    const std::string tag = "Service Overrides";
    using openapi::collect;
    // The three entries share one path and differ by method, so each must pair the operation and
    // the schemas of the same handler.
    return {
        {path, "get", tag, get_service_overrides_operation(),
         collect(get_service_overrides_schemas)},
        {path, "post", tag, set_service_overrides_operation(),
         collect(set_service_overrides_schemas)},
        {path, "delete", tag, clear_service_overrides_operation(),
         collect(clear_service_overrides_schemas)},
    };
}

}  // namespace kelvane::api::handlers::service_overrides
