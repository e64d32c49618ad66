// The static site server: one small HTTP server per running static service.
//
//   StaticServerOptions o{.service_name = "web", .port = 8080, .directory = unpacked,
//                         .root_path = "/app", .spa_mode = true, .runtime_config_json = json};
//   KV_TRY(auto server, spawn_static_server(runtime.executor(), std::move(o)));
//   ...
//   server.shutdown.send({});   // or drop it; then await server.task
//
// `spawn_static_server` builds the site's handler, binds 0.0.0.0:port (or `address`) and starts
// the server task; it returns only once the port is listening, and returns the bind failure as
// an error, so a site that never served is never recorded as running.
//
// Routes: "/config.json" (GET, HEAD) answers the runtime configuration when one is given; the
// site is mounted at the mount path (`mount_path`): at "/" it receives every other request,
// elsewhere the mount path, the mount path followed by "/" and everything below, with the mount
// path removed. Anything else gets 404 with an empty body.
// The site is `serve_spa_request` in single-page mode and the directory file server otherwise.
// Both serve only files whose real path lies inside the site's real root.
// Caching: ordinary files are "public, max-age=31536000, immutable"; index pages, single-page
// fallbacks, /config.json and every error answer are "no-cache", so a changed site or
// configuration is seen at once. Answers are compressed (gzip, Brotli) as the client accepts.
//
// Log events (target kelvane::reconciler::static_server), {addr} the configured address:
//   DEBUG "Starting static server on {addr} serving from {dir}"   before binding
//   INFO  "Static server listening on http://{addr}"              bound
//   DEBUG "Static server on {addr} received shutdown signal"      message sent or sender dropped
//   WARN  "Static server error on {addr}: {error}"                serving ended with an error
//   INFO  "Static server on {addr} shut down"                     the task ends
//
// Shutdown closes the listener at once (the port is free), lets requests in flight finish,
// closes idle connections and ends the task when the last connection has closed.
// Thread-safety: the handlers share only immutable data; the task runs on its own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "http/site_root.hpp"

namespace kelvane::reconciler {

// The settings of one site: the static service's fields, plus where to listen.
struct StaticServerOptions {
    std::string service_name;
    std::uint16_t port = 0;
    std::filesystem::path directory;  // the unpacked site tree
    std::string root_path = "/";
    std::string index_file = "index.html";
    bool spa_mode = false;
    // The runtime configuration as one serialised JSON object; present only when it has entries.
    std::optional<std::string> runtime_config_json;
    boost::asio::ip::address address = boost::asio::ip::address_v4::any();
    http::ServerOptions server;
};

struct StaticServer {
    async::JoinHandle<void> task;  // ends after the shutdown has drained every connection
    async::OneShotSender<std::monostate> shutdown;
    boost::asio::ip::tcp::endpoint endpoint;  // where it listens (the real port when 0 was asked)
};

Result<StaticServer> spawn_static_server(const boost::asio::any_io_executor& executor,
                                         StaticServerOptions options);

// The whole site as one handler (routes, site service and layers), without a network.
// Fails when the directory does not exist or the root path cannot be mounted.
Result<http::Handler> build_static_site(const StaticServerOptions& options);

// The router's form of a root path: "", "." and "./" give "/"; a path beginning with "/" is kept;
// any other gets "/" in front. A trailing "/" stays.
std::string mount_path(std::string_view root_path);

// Answers every request with the runtime configuration (200, application/json, no-cache).
http::Handler serve_runtime_config(std::shared_ptr<const std::string> json);

// The single-page handler: a file or directory index of the request path when there is one,
// and otherwise the root index page; 404 "Not found" when that is missing or not UTF-8, for a
// path with a ".." segment, and for a file whose real path lies outside the root. Every method
// gets the same answer.
http::Handler serve_spa_request(http::SiteRoot root, std::string index_file);

// The single-page handler's Content-Type for a request path (by its ending, case-sensitive).
std::string_view spa_content_type(std::string_view path);

}  // namespace kelvane::reconciler
