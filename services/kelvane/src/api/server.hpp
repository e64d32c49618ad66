// api/server: the REST API server: its settings, its layers and its serving loop.
//
//   api::ApiServer server{api::ApiServerConfig{}, api::create_router(state)};
//   auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>();
//   Result<void> r = co_await api::ApiServer::serve_with_shutdown(std::move(server),
//                                                                 std::move(stop_rx));
//
// create_app wraps the router in these layers, a request meeting them in this order:
//   1. loopback Host (421), 2. foreign Origin on a state-changing request (403),
//   3. CORS (answers every OPTIONS itself), 4. tracing (when enable_tracing),
//   5. API key (when api_key is set; 401), 6. the request time-out (408), then the router.
// Every request passes them, also one that ends in 404 or 405. See api/middleware (which runs
// them all in one coroutine around the router) and api/auth.
//
// Request bodies: the connection reads at most kBodyLimit + 1 bytes of a body and hands the
// request on, so the body readers see a body over the limit and answer it themselves; a body
// longer than that is refused by the connection with 413 and an empty body, and the connection
// is closed (the rest of such a body is never read).
//
// Protocols: HTTP/1.1, and cleartext HTTP/2 on the same port, by prior knowledge or by
// "Upgrade: h2c" (api/h2c), every stream through the same layers and router.
//
// Connections: only from 127.0.0.1 (the default bind address) and only from our own user or
// root: every accepted connection's owner is asked of the kernel (api/peer) before a byte of
// it is read; another user's connection is closed unanswered.
//
// serve_with_shutdown binds first: a bind failure is returned at once, before anything is
// logged. Then INFO "Starting Kelvane API server on 127.0.0.1:7333 (IPv4/IPv6 with graceful
// shutdown)" (target kelvane::api::server), serving until the shutdown receiver gets its
// message or its sender is dropped, then the drain of http/server (requests in progress are
// answered, idle connections closed, no new connection taken), then WARN "API server shut down
// gracefully". An accept failure that ends serving is returned without the WARN line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/limits.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace kelvane::api {

// The origin the desktop shell's webview serves the embedded user interface from.
inline constexpr std::string_view kUiOrigin = "tovira://localhost";

struct ApiServerConfig {
    // When set, every request must carry exactly this value in X-API-Key.
    std::optional<std::string> api_key;
    // Comma-separated origins whose pages may read the API's answers; none when absent.
    std::optional<std::string> cors_origins = std::string(kUiOrigin);
    boost::asio::ip::tcp::endpoint bind_address{boost::asio::ip::make_address_v4("127.0.0.1"),
                                                7333};
    bool enable_tracing = true;
    // How long a request may take before it is answered 408. Fixed in use; tests shorten it.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

struct ApiServer {
    ApiServerConfig config;
    http::Handler router;

    // The router wrapped in the layers above. Never fails.
    http::Handler create_app() const;

    // The connection settings: body limit and the peer-owner filter.
    http::ServerOptions server_options() const;

    // Binds, logs the start line, serves until `shutdown`, drains, logs the end line.
    static boost::asio::awaitable<Result<void>> serve_with_shutdown(
        ApiServer server, http::ShutdownReceiver shutdown);

    // The same in two steps, for callers that need the bound port first (port 0 in tests).
    class Bound;
    static Result<Bound> bind(const boost::asio::any_io_executor& executor, ApiServer server);
};

class ApiServer::Bound {
public:
    boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_.local_endpoint(); }
    static boost::asio::awaitable<Result<void>> serve(Bound bound, http::ShutdownReceiver shutdown);

private:
    friend struct ApiServer;
    Bound(http::Handler app, http::Server listener)
        : app_(std::move(app)), listener_(std::move(listener)) {}
    http::Handler app_;
    http::Server listener_;
};

}  // namespace kelvane::api
