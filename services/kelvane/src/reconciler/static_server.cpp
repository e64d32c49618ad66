/*
 * Turns a directory on disk into an HTTP site and runs a server for it as a background task.
 * spawn_static_server builds the handler, binds the socket and hands both to a spawned
 * server_task, keeping the sending end of a oneshot for the caller to signal shutdown. The handler
 * is a router that holds an optional in-memory JSON configuration and the site itself, either the
 * plain file server or the single-page lookup, wrapped in cache-control and compression layers. A
 * single-page request is first answered from cached file data on the calling task, and the whole
 * lookup is repeated on the blocking pool if a read would wait.
 */
#include "reconciler/static_server.hpp"

#include <array>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/cache_control.hpp"
#include "http/compression.hpp"
#include "http/file_server.hpp"
#include "http/router.hpp"

namespace kelvane::reconciler {

namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;
using http::Status;

constexpr std::string_view kTarget = "kelvane::reconciler::static_server";
// The max-age is in seconds: 31536000 / 86400 = 365 days.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Shared read-only by concurrent requests and their blocking jobs, hence held through a pointer to
// const.
struct SpaState {
    http::SiteRoot root;
    std::string index_file;
};

Response not_found() {
    return Response::text(Status::not_found, "Not found", "text/plain; charset=utf-8");
}

// With `fresh` unset the header is left out here, and the layers added in build_static_site see a
// response without one.
Response page(std::string body, std::string_view type, bool fresh) {
    auto res = Response::text(Status::ok, std::move(body), type);
    if (fresh) res.headers.set(Field::cache_control, kNoCache);
    return res;
}

// Compares whole segments: "a/../b" and "a/.." match, "a..b" does not.
bool has_dot_dot_segment(std::string_view path) {
    while (!path.empty()) {
        auto slash = path.find('/');
        if (path.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// Reads a whole file; nothing when it cannot be read. Without `may_block`, a read that would
// wait for the disk sets `would_block` instead.
std::optional<std::string> read_file(const http::SiteRoot::Entry& entry, bool may_block,
                                     bool& would_block) {
    if (!may_block) {
        auto cached =
            http::SiteRoot::read_cached(entry.fd.get(), 0, static_cast<std::size_t>(entry.size));
        // A read error gives nothing with `would_block` untouched, so the lookup moves on to its
        // next candidate; data that is not cached gives nothing with the flag raised. The flag is
        // not cleared here, so the caller must start it at false.
        if (!cached) return std::nullopt;
        if (!*cached) would_block = true;
        return std::move(*cached);
    }
    auto text = base::read_all(entry.fd.get(), entry.size);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The lookup chain of one single-page request. Opening files is a short metadata call; reading
// them may wait for the disk, so without `may_block` the chain stops (nothing) where a read
// would wait, to be run again on the blocking pool.
std::optional<Response> spa_lookup(const SpaState& state, const std::string& rel,
                                   const std::string& path, bool may_block) {
    using Miss = http::SiteRoot::Miss;
    bool would_block = false;
    auto read_index = [&](const std::string& index_rel) -> std::optional<std::string> {
        auto entry = state.root.open_entry(index_rel);
        if (!entry || entry->kind != http::SiteRoot::Kind::File) return std::nullopt;
        auto text = read_file(*entry, may_block, would_block);
        // The index goes out labelled as UTF-8, so one that is not valid UTF-8 counts as missing.
        if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
        return text;
    };

    auto entry = state.root.open_entry(rel);
    // Other misses go on to the root index below: "users/42" with no such file gets the
    // application's page with status 200.
    if (!entry && entry.error() == Miss::Outside) return not_found();
    if (entry && entry->kind == http::SiteRoot::Kind::File) {
        auto bytes = read_file(*entry, may_block, would_block);
        // Must be tested before going on: an uncached file also comes back empty, and would
        // otherwise be taken for unreadable and replaced by the root index.
        if (would_block) return std::nullopt;
        if (bytes) {
            // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole of `rel` is
            // the name. "docs/index.html" gives "index.html", so an index requested by name is
            // marked no-cache too.
            auto name = std::string_view(rel).substr(rel.rfind('/') + 1);
            return page(std::move(*bytes), spa_content_type(path), name == state.index_file);
        }
    } else if (entry) {
        // The site root has an empty `rel`; joining it with a slash would yield "/index.html"
        // instead of a relative name.
        auto index_rel = rel.empty() ? state.index_file : rel + "/" + state.index_file;
        auto text = read_index(index_rel);
        if (would_block) return std::nullopt;
        if (text) return page(std::move(*text), kHtml, true);
    }
    auto text = read_index(state.index_file);
    if (would_block) return std::nullopt;
    if (text) return page(std::move(*text), kHtml, true);
    return not_found();
}

asio::awaitable<Response> spa_request(std::shared_ptr<const SpaState> state, Request req) {
    std::string_view p = req.path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (has_dot_dot_segment(p)) co_return not_found();
    std::string rel(p);
    if (auto res = spa_lookup(*state, rel, req.path, false)) co_return std::move(*res);
    // The job owns its strings and a reference to the state, as it runs on another thread.
    auto job = [state, rel = std::move(rel), path = req.path] {
        // The dereference relies on `may_block`: `would_block` then stays false, and every
        // remaining path returns a response.
        return *spa_lookup(*state, rel, path, true);
    };
    co_return co_await async::blocking(std::move(job));
}

std::string addr_text(const StaticServerOptions& o) {
    return o.address.is_v6() ? fmt::format("[{}]:{}", o.address.to_string(), o.port)
                             : fmt::format("{}:{}", o.address.to_string(), o.port);
}

// Parameters are taken by value because the coroutine runs on after spawn_static_server has
// returned.
asio::awaitable<void> server_task(http::Server server, http::Handler site, std::string addr,
                                  async::OneShotReceiver<std::monostate> receiver) {
    std::function<void()> on_shutdown = [addr] {
        KV_LOG_DEBUG(kTarget, "Static server on {} received shutdown signal", addr);
    };
    auto served = co_await http::Server::serve(std::move(server), std::move(site),
                                               std::move(receiver), std::move(on_shutdown));
    // A serving error is logged and goes no further; the shutdown line follows in both cases.
    if (!served)
        KV_LOG_WARN(kTarget, "Static server error on {}: {}", addr, served.error().message());
    KV_LOG_INFO(kTarget, "Static server on {} shut down", addr);
}

}  // namespace

// "app" becomes "/app" and "/app" stays as it is. A trailing slash is kept, so callers comparing
// mounts must expect both forms.
std::string mount_path(std::string_view root_path) {
    if (root_path.empty() || root_path == "." || root_path == "./") return "/";
    if (root_path.front() == '/') return std::string(root_path);
    std::string out(1, '/');
    out.append(root_path);
    return out;
}

// The match is case-sensitive, and the order of the table does not matter: "/data.json" does not
// end in ".js".
std::string_view spa_content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "application/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".txt", "text/plain"},
    }};
    for (const auto& [ending, type] : kTypes) {
        if (path.ends_with(ending)) return type;
    }
    return "application/octet-stream";
}

http::Handler serve_runtime_config(std::shared_ptr<const std::string> json) {
    // The coroutine reads `json` through the closure, so the handler must outlive the requests it
    // has begun.
    return [json](Request) -> asio::awaitable<Response> {
        co_return page(*json, "application/json", true);
    };
}

http::Handler serve_spa_request(http::SiteRoot root, std::string index_file) {
    auto state = std::make_shared<const SpaState>(SpaState{std::move(root), std::move(index_file)});
    // Not a coroutine itself: the state is copied into spa_request's frame, which keeps it alive
    // for that request.
    return [state](Request req) { return spa_request(state, std::move(req)); };
}

Result<http::Handler> build_static_site(const StaticServerOptions& o) {
    std::error_code ec;
    auto status = std::filesystem::status(o.directory, ec);
    if (ec || !std::filesystem::exists(status)) {
        return std::unexpected(
            KelvaneError::file_system(o.directory, "Static serve directory does not exist"));
    }
    auto root = http::SiteRoot::open(o.directory);
    if (!root) {
        return std::unexpected(
            KelvaneError::file_system(o.directory, "Static serve directory does not exist"));
    }
    // spa_lookup joins this name to a directory and compares it with the last path segment, which
    // a name containing a slash could not equal.
    if (o.index_file.empty() || o.index_file.find('/') != std::string::npos ||
        o.index_file == "." || o.index_file == "..") {
        return std::unexpected(KelvaneError::config(fmt::format(
            "Invalid static index file '{}': must be a plain file name", o.index_file)));
    }
    const std::string mount = mount_path(o.root_path);
    // Both would claim the same path. Without a runtime configuration the mount is allowed.
    if (o.runtime_config_json && (mount == "/config.json" || mount == "/config.json/")) {
        return std::unexpected(KelvaneError::config(fmt::format(
            "Static root path '{}' collides with the runtime configuration at /config.json",
            o.root_path)));
    }

    http::Handler site;
    if (o.spa_mode) {
        site = serve_spa_request(std::move(*root), o.index_file);
    } else {
        site = http::file_server(std::move(*root), {.index_file = o.index_file,
                                                    .index_cache_control = std::string(kNoCache)});
    }
    http::Router router;
    // The configuration stays at /config.json whatever the mount is, so with mount "/app" it lies
    // outside the site.
    if (o.runtime_config_json) {
        router.route(
            http::Verb::get, "/config.json",
            serve_runtime_config(std::make_shared<const std::string>(*o.runtime_config_json)));
    }
    if (mount == "/") {
        router.fallback(std::move(site));
    } else {
        router.nest(mount, std::move(site));
    }
    return http::wrap(std::move(router).into_handler(),
                      {http::cache_control_layer(std::string(kImmutable), std::string(kNoCache)),
                       http::compression_layer()});
}

Result<StaticServer> spawn_static_server(const asio::any_io_executor& executor,
                                         StaticServerOptions o) {
    // Built before binding, so an invalid configuration is reported without taking a port.
    KV_TRY(auto site, build_static_site(o));
    const std::string addr = addr_text(o);
    KV_LOG_DEBUG(kTarget, "Starting static server on {} serving from {}", addr,
                 base::to_utf8_lossy(o.directory.native()));
    auto server = http::Server::bind(executor, {o.address, o.port}, o.server);
    if (!server) {
        return std::unexpected(KelvaneError::network(fmt::format(
            "Failed to bind static server to {}: {}", addr, server.error().io_code().message())));
    }
    KV_LOG_INFO(kTarget, "Static server listening on http://{}", addr);
    // Read before the server is moved into the task. With port 0 the system chooses the port,
    // which `o.port` does not show.
    auto endpoint = server->local_endpoint();
    auto [tx, rx] = async::make_oneshot<std::monostate>();
    auto task = async::spawn(executor,
                             server_task(std::move(*server), std::move(site), addr, std::move(rx)),
                             "static server " + o.service_name);
    return StaticServer{std::move(task), std::move(tx), endpoint};
}

}  // namespace kelvane::reconciler
