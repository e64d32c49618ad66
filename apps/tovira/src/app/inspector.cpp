/*
 * Serves the log collector's events as JSON from a small loopback HTTP server, with the server
 * code compiled only when NDEBUG is not defined. A start binds the port, attaches to the collector
 * and spawns the serving task, in that order; the returned Inspector holds the stop sender and the
 * task's handle. Requests share only the collector, so a reader follows the log by sending the
 * last seq it received as `after`.
 */
#include "app/inspector.hpp"

#ifndef NDEBUG
#include <boost/asio/ip/address.hpp>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/extractors.hpp"
#include "api/middleware.hpp"
#include "api/peer.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#endif

namespace tovira {

kelvane::async::awaitable<void> Inspector::stop() {
    // The exchange leaves stop_ empty, so the signal is sent at most once. It has to precede the
    // join, which would otherwise wait for a server that nobody has told to stop.
    if (auto stop = std::exchange(stop_, std::nullopt)) stop->send(std::monostate{});
    co_await serving_.join();
}

#ifdef NDEBUG

std::optional<Inspector> start_inspector(const kelvane::async::Executor&,
                                         std::shared_ptr<shell::LogCollector>, std::ostream&) {
    return std::nullopt;
}

#else

namespace {

namespace http = kelvane::http;
namespace json = kelvane::json;
using boost::asio::ip::tcp;

constexpr std::string_view kTarget = "tovira::inspector";

// An empty vector gives [], and an event without fields still carries "fields": {}. Field values
// are written as strings, and a field name that occurs twice in an event is written twice, since
// nothing here merges them.
std::string events_json(const std::vector<shell::CollectedEvent>& events) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : events) {
        w.begin_object();
        w.key("seq");
        w.uint_value(e.seq);
        w.key("time");
        w.string_value(kelvane::base::format_rfc3339(e.time));
        w.key("level");
        w.string_value(kelvane::base::log::level_name(e.event.level));
        w.key("target");
        w.string_value(e.event.target);
        w.key("message");
        w.string_value(e.event.message);
        w.key("fields");
        w.begin_object();
        for (const auto& f : e.event.fields) {
            w.key(f.name);
            w.string_value(f.value);
        }
        w.end_object();
        w.end_object();
    }
    w.end_array();
    return std::move(w).take();
}

http::Handler events_handler(std::shared_ptr<const shell::LogCollector> collector) {
    return [collector](http::Request req) -> http::asio::awaitable<http::Response> {
        auto after = kelvane::api::uint_query_field(req, "after");
        // The error is itself the finished response, so it is returned as it is and the collector
        // is not read.
        if (!after) co_return std::move(after.error());
        auto res = http::Response::text(
            http::Status::ok, events_json(collector->events_after(*after)), "application/json");
        // The same URL gives a different answer as events arrive, so a stored copy would hide the
        // newer ones.
        res.set_header(http::Field::cache_control, "no-store");
        co_return res;
    };
}

http::Handler inspector_app(std::shared_ptr<const shell::LogCollector> collector) {
    http::Router router;
    router.route(http::Verb::get, "/events", events_handler(std::move(collector)));
    // The Host check wraps the whole router, so it also covers paths that have no route.
    return http::wrap(std::move(router).into_handler(), {kelvane::api::loopback_host_layer()});
}

// 127.0.0.1:3033, or a port the kernel picks when something else has 3033.
kelvane::Result<http::Server> bind_inspector(const kelvane::async::Executor& executor) {
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    http::ServerOptions options;
    options.body_limit = 0;
    options.accept_filter = kelvane::api::accept_only_our_user;
    auto bound = http::Server::bind(executor, {loopback, kInspectorPort}, options);
    // Only an occupied port leads to the second bind. Another error, such as a refused permission,
    // is returned unchanged, as is a successful first bind. The first call copies `options`
    // because the second may still need them.
    const bool in_use = !bound && bound.error().kind() == kelvane::KelvaneError::Kind::Io &&
                        bound.error().io_code() == std::errc::address_in_use;
    if (!in_use) return bound;
    return http::Server::bind(executor, {loopback, 0}, std::move(options));
}

kelvane::async::awaitable<void> serve(http::Server server, http::Handler app,
                                      http::ShutdownReceiver stop) {
    auto served = co_await http::Server::serve(std::move(server), std::move(app), std::move(stop));
    if (!served) {
        KV_LOG_WARN(kTarget, "Development inspector stopped: {}", served.error().message());
    }
}

}  // namespace

std::optional<Inspector> start_inspector(const kelvane::async::Executor& executor,
                                         std::shared_ptr<shell::LogCollector> collector,
                                         std::ostream& banner) {
    auto server = bind_inspector(executor);
    if (!server) {
        KV_LOG_WARN(kTarget, "Development inspector not started: {}", server.error().message());
        return std::nullopt;
    }
    // Taken from the bound socket because it may differ from kInspectorPort, and read before the
    // server is moved into the task.
    const std::uint16_t port = server->local_endpoint().port();
    // Attached only after a successful bind, so a failed start leaves the collector as it was.
    collector->attach_inspector();
    auto [stop_tx, stop_rx] = kelvane::async::make_oneshot<std::monostate>();
    auto serving = kelvane::async::spawn(
        executor,
        serve(std::move(*server), inspector_app(std::move(collector)), std::move(stop_rx)),
        "development inspector");
    // The socket is already bound, so the printed port is final even if the task has not run yet.
    banner << "Development inspector: http://127.0.0.1:" << port << "/events" << std::endl;
    return Inspector(port, std::move(stop_tx), std::move(serving));
}

#endif

}  // namespace tovira
