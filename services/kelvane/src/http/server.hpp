// Server: the HTTP/1.1 server core: a listener, keep-alive sessions and graceful shutdown.
//
//   KV_TRY(auto server, Server::bind(executor, {asio::ip::make_address("127.0.0.1"), 8080}, {}));
//   // the port is bound and listening here
//   auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>();
//   co_await Server::serve(std::move(server), handler, std::move(stop_rx));  // until stop_tx fires
//
// Every connection is a session on a shard of the runtime (see base/async/shards.hpp; on an
// io_context without shards, on a strand of its own): set the expiry, read one request with a
// fresh parser and the body limit, call the handler, write the answer (whole, or a stream
// chunk by chunk with Content-Length when known and chunked otherwise; a stream that is a file
// range goes out with sendfile while its pages are cached), and go on while the connection is
// kept alive. HEAD answers carry the headers of the body they do not send. A whole answer goes
// out with its header in one write, straight from the session when the socket takes it; only
// what the socket does not take at once waits asynchronously (bounded by the write timeout).
// Every answer carries a Date field (unless the handler set one), in IMF-fixdate form.
// A request that cannot be read gets 400 (413 past the body limit, 431 past the header limit)
// and the connection is closed. A handler that throws is answered 500 and logged.
//
// HTTP/2 (when ServerOptions::http2 is set): a connection whose first bytes are the HTTP/2
// client preface, or whose HTTP/1.1 request asks for "Upgrade: h2c" (answered 101 Switching
// Protocols), is handed over whole to that function with the same handler.
//
// Shutdown: when the one-shot receiver gets its message or its sender is dropped, the listener is
// closed at once (the port is free), requests in progress finish and are answered with "Connection:
// close", idle connections are closed, and `serve` returns when the last connection has ended.
// Connections are capped (ServerOptions::max_connections): at the cap, the oldest connection
// waiting for a request makes room for the new one, so a flood of silent connections never
// locks the others out. Transient accept failures are skipped; running out of descriptors or
// memory is logged and retried after a second; any other accept failure ends serving with an error
// (after the same drain).
//
// The handler is called concurrently from many sessions. `serve` may be awaited from any
// executor; it runs its own work on a strand of the listener's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/oneshot.hpp"
#include "error/error.hpp"
#include "http/body_budget.hpp"
#include "http/message.hpp"

namespace kelvane::http {

// A connection handed to HTTP/2: either it began with the client preface (`received` holds
// the bytes read so far, preface included) or an HTTP/1.1 request asked for "Upgrade: h2c"
// (`upgrade` is that request, already answered 101, to be answered as stream 1; `settings` is
// its HTTP2-Settings field, base64url text as sent). `draining` turns true when the server
// shuts down, and the socket's pending read is then cancelled: finish the streams under way
// and end. The socket is non-blocking and lives until the returned task ends. The time-outs
// are the server's (see ServerOptions), to be kept the same way as HTTP/1.1 keeps them.
struct Http2Connection {
    asio::ip::tcp::socket& socket;
    std::string received;
    std::optional<WireRequest> upgrade;
    std::string settings;
    const bool& draining;
    Handler handler;
    std::uint64_t body_limit;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds write_timeout;
    // Bodies held at once: of this connection's streams (from their first byte until their
    // handler ends), and of the whole server (`bodies`, shared with every connection).
    std::uint64_t connection_body_limit;
    std::shared_ptr<BodyBudget> bodies;
    // To be kept true while the connection has no stream open, no handler at work and nothing to
    // write: such a connection may be closed (as in a drain) to make room for a new one.
    std::atomic<bool>& quiet;
};

struct ServerOptions {
    // The one time-out of a connection that sends nothing useful, the same for both protocols:
    // how long a connection may wait for its next request (from its first byte, or, in HTTP/2,
    // from its last stream's end), and how long a request may take to arrive in full, header
    // and body (an HTTP/2 stream, from its first header). Past it the connection is closed
    // (HTTP/2: GOAWAY first). A handler at work is never timed by it.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // How long a write of an answer may make no progress (HTTP/1.1: one write of its header or
    // one chunk; HTTP/2: any write); past it the connection is closed.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    std::uint64_t body_limit = 1024 * 1024;
    std::uint32_t header_limit = 16 * 1024;
    // Request bodies held at once by one HTTP/2 connection (its streams together), and by the
    // whole server (every connection, either protocol; `bodies`, made by bind of
    // `total_body_limit` when unset, or shared with another server). A request past them is
    // refused: HTTP/2 resets the stream with REFUSED_STREAM (a client may retry it), HTTP/1.1
    // answers 503 and closes the connection.
    std::uint64_t connection_body_limit = 32 * 1024 * 1024;
    std::uint64_t total_body_limit = 128 * 1024 * 1024;
    std::shared_ptr<BodyBudget> bodies;
    // Connections open at once. When a new one would pass it, the oldest connection that waits
    // for a request (HTTP/1.1) or has no stream open (HTTP/2) is closed to make room; when none
    // waits, the new one is closed unanswered. 0: set by bind from the descriptor limit
    // (RLIMIT_NOFILE's soft limit): half of what is left of it after 128, at least 16 and at
    // most 4096, so that two listeners and the rest of the process still find descriptors.
    std::size_t max_connections = 0;
    // Asked once per accepted connection, before anything is read from it, with the socket's
    // local and remote endpoints; false closes the connection unanswered. Unset: all pass.
    // Called on the connection's own executor (a shard's thread): quick, and never blocking.
    std::function<bool(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote)>
        accept_filter;
    // Takes over a connection that speaks HTTP/2 (see Http2Connection); unset: such a connection
    // is served as HTTP/1.1 (a preface is answered 400, an Upgrade ignored).
    std::function<asio::awaitable<void>(Http2Connection)> http2;
};

// The stop signal: a message on the one-shot channel, or its sender dropped.
using ShutdownReceiver = async::OneShotReceiver<std::monostate>;

// The IMF-fixdate text of a time, as the Date field carries it: "Sun, 06 Nov 1994 08:49:37 GMT".
// Years outside 0000..9999 are not representable in that form.
std::string imf_fixdate(std::chrono::sys_seconds time);

class Server {
public:
    // Binds and listens on `endpoint` (address reuse on, so a port in TIME_WAIT can be taken).
    static Result<Server> bind(const asio::any_io_executor& executor,
                               const asio::ip::tcp::endpoint& endpoint, ServerOptions options);

    asio::ip::tcp::endpoint local_endpoint() const;

    // Serves until `shutdown` fires, then drains (see above); `on_shutdown` (if given) is called
    // when the signal arrives, before draining. An error only when accepting failed for good.
    static asio::awaitable<Result<void>> serve(Server server, Handler handler,
                                               ShutdownReceiver shutdown,
                                               std::function<void()> on_shutdown = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    struct Listener;  // the bound acceptor and the options (an implementation detail)

private:
    explicit Server(std::unique_ptr<Listener> listener);
    std::unique_ptr<Listener> listener_;
};

}  // namespace kelvane::http
