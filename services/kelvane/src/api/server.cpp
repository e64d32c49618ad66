/*
 * Turns a configured server value into a listening one and then into a serving one. bind builds
 * the layered handler, opens the listener and packs both into a Bound. Bound::serve takes that
 * Bound by value, uses up both parts and runs until the shutdown receiver ends it.
 * serve_with_shutdown chains the two steps on the awaiting coroutine's executor, and failures
 * travel back as Result values.
 */
#include "api/server.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <sstream>
#include <utility>
#include <vector>

#include "api/h2c.hpp"
#include "api/middleware.hpp"
#include "api/peer.hpp"
#include "base/log.hpp"

namespace kelvane::api {

namespace {

constexpr std::string_view kTarget = "kelvane::api::server";

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;  // "127.0.0.1:7333", "[::1]:7333"
    return out.str();
}

}  // namespace

http::Handler ApiServer::create_app() const {
    // The method is const, so the router cannot be moved out here: the ApiServer keeps its own and
    // can build another app later.
    return with_layers(router,
                       ApiLayers{parse_cors_origins(config.cors_origins), config.enable_tracing,
                                 config.api_key, config.request_timeout});
}

http::ServerOptions ApiServer::server_options() const {
    http::ServerOptions options;
    options.body_limit = kBodyLimit + 1;
    options.accept_filter = accept_only_our_user;
    options.http2 = serve_h2c;
    return options;
}

Result<ApiServer::Bound> ApiServer::bind(const boost::asio::any_io_executor& executor,
                                         ApiServer server) {
    auto app = server.create_app();
    KV_TRY(auto listener,
           http::Server::bind(executor, server.config.bind_address, server.server_options()));
    return Bound(std::move(app), std::move(listener));
}

boost::asio::awaitable<Result<void>> ApiServer::Bound::serve(Bound bound,
                                                             http::ShutdownReceiver shutdown) {
    // The endpoint has to be read before the next statement, which moves the listener out of
    // bound.
    KV_LOG_INFO(kTarget, "Starting Kelvane API server on {} (IPv4/IPv6 with graceful shutdown)",
                endpoint_text(bound.local_endpoint()));
    auto served = co_await http::Server::serve(std::move(bound.listener_), std::move(bound.app_),
                                               std::move(shutdown));
    if (!served) co_return served;
    KV_LOG_WARN(kTarget, "API server shut down gracefully");
    co_return served;
}

boost::asio::awaitable<Result<void>> ApiServer::serve_with_shutdown(
    ApiServer server, http::ShutdownReceiver shutdown) {
    auto bound = bind(co_await boost::asio::this_coro::executor, std::move(server));
    // The error is moved into a new unexpected because the failed value is a Result<Bound>, while
    // this coroutine returns Result<void>.
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    co_return co_await Bound::serve(std::move(*bound), std::move(shutdown));
}

}  // namespace kelvane::api
