// LoopbackHttpServer: a small scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients
// (downloads, manifest URLs, health probes).
//
//   test::LoopbackHttpServer server;                        // listens on an ephemeral port
//   server.route("/a", Reply::ok("hello").header("X-A", "1"));   // fixed response
//   server.route("/gone", Reply::with_status(404, "nope"));
//   server.route("/slow", Reply::stall_after_head("0123456789", 3));
//   server.redirect_chain("/hop", 3, "/a");                 // /hop/1 -> /hop/2 -> /hop/3 -> /a
//   client.get(server.url("/a"));
//   server.requests()                                       // what the clients sent
//
// Behaviours: Respond (head and body, then close), NeverAnswer (reads the request and says
// nothing), StallAfterHead (sends the head with the full Content-Length and the first
// `stall_after` body bytes, then nothing more), Drip (sends the head, then one body byte every
// `drip_interval` until the client goes away or the server stops), Endless (sends the head without
// Content-Length, then the body over and over, as fast as the client takes it, until the client
// goes away or the server stops). Unrouted paths answer 404.
// Each connection has its own thread and carries one request ("Connection: close").
//
// Thread-safe. The destructor stops the server: it wakes every connection, even a stalled one,
// and joins all threads, so a test never leaves a thread behind. Descriptors are close-on-exec.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace kelvane::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, with its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class Behaviour { Respond, NeverAnswer, StallAfterHead, Drip, Endless };

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Behaviour behaviour = Behaviour::Respond;
    std::size_t stall_after = 0;  // StallAfterHead: body bytes sent before the stall
    std::chrono::milliseconds drip_interval{10};
    bool content_length = true;  // send Content-Length (otherwise the body ends at close)
    std::string reason;          // reason phrase; empty: a generic one

    static Reply ok(std::string body) { return with_status(200, std::move(body)); }
    static Reply with_status(int status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply never_answer() {
        Reply r;
        r.behaviour = Behaviour::NeverAnswer;
        return r;
    }
    static Reply stall_after_head(std::string body, std::size_t sent_before_stall) {
        Reply r = ok(std::move(body));
        r.behaviour = Behaviour::StallAfterHead;
        r.stall_after = sent_before_stall;
        return r;
    }
    static Reply drip(std::string body, std::chrono::milliseconds interval) {
        Reply r = ok(std::move(body));
        r.behaviour = Behaviour::Drip;
        r.drip_interval = interval;
        return r;
    }
    // `piece` sent for ever; a Content-Length header the test adds is sent as given.
    static Reply endless(std::string piece) {
        Reply r = ok(std::move(piece));
        r.behaviour = Behaviour::Endless;
        r.content_length = false;
        return r;
    }
    Reply header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    // Listens on 127.0.0.1:port, for a client that cannot be told the port; throws
    // std::runtime_error when the port is taken.
    explicit LoopbackHttpServer(std::uint16_t port);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}".
    std::string url(std::string_view path) const;

    // Routes match the request target without its query string.
    void route(std::string path, Reply reply);
    void route(std::string path, Handler handler);
    // `hops` redirects (302) from {prefix}/1 to {prefix}/{hops}, the last one to `location`.
    void redirect_chain(const std::string& prefix, int hops, std::string location);
    static Reply redirect(std::string location, int status = 302);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(std::string_view path) const;
    // Connections whose client went away before the reply was complete (NeverAnswer,
    // StallAfterHead, Drip).
    std::size_t client_disconnects() const { return disconnects_.load(); }
    // Blocks until `n` client disconnects have been seen or `limit` passes; true when they have.
    bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds limit) const;
    // Blocks until `n` requests have arrived or `limit` passes; true when they have.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

    void stop();

private:
    void accept_loop();
    void serve(base::UniqueFd conn);
    bool wait_stopped_for(std::chrono::milliseconds d);
    void wait_stopped();

    base::UniqueFd listener_;
    base::UniqueFd wake_read_, wake_write_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Handler, std::less<>> routes_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_conns_;
    std::atomic<std::size_t> disconnects_{0};
};

}  // namespace kelvane::test
