/*
 * Builds a request in memory, runs the handler as a coroutine on the given runtime and blocks
 * until the response body has been collected.
 */
#include "support/handler_call.hpp"

#include <utility>

namespace kelvane::test {

namespace {

using Answer = std::expected<HttpTestResponse, std::string>;

// Both parameters are taken by value, so they live in the coroutine frame across every suspension.
async::awaitable<Answer> answer(http::Handler handler, http::WireRequest message) {
    auto response = co_await handler(http::Request::from(std::move(message)));
    auto body = co_await http::collect_body(std::move(response.body));
    if (!body) co_return std::unexpected(body.error().message());
    co_return HttpTestResponse{static_cast<unsigned>(response.status), std::move(response.headers),
                               std::move(*body)};
}

}  // namespace

Answer call_handler(async::Runtime& runtime, const http::Handler& handler, http::Verb method,
                    std::string_view target, const Headers& headers, std::string body) {
    http::WireRequest message{method, std::string(target), 11};
    for (const auto& [name, value] : headers) message.insert(name, value);
    message.body() = std::move(body);
    // The payload headers are derived from the body, so the body must be set first.
    if (!message.body().empty()) message.prepare_payload();
    return runtime.block_on(answer(handler, std::move(message)));
}

}  // namespace kelvane::test
