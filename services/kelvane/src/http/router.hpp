// Router: dispatches a request by method and path to a handler.
//
//   Router r;
//   r.route(Verb::get, "/api/services/:name", get_service)   // one segment captured as "name"
//    .route(Verb::get, "/files/*rest", files)                  // the rest of the path, may be ""
//    .nest("/app", site)                                       // "/app", "/app/" and below
//    .fallback(everything_else);
//   Handler h = std::move(r).into_handler();
//
// Order of dispatch: routes (first registered match), then nests (longest prefix first), then the
// fallback. A path that a route matches under another method is answered 405 with an Allow
// header naming each method of the matching routes once, HEAD after GET; a GET route answers
// HEAD too. Nothing matched and no fallback: 404. Both with an empty body.
//
// Patterns: segments split at "/"; a segment ":name" captures one non-empty segment, a last
// segment "*name" captures the rest of the path. Everything else, and a nest prefix always,
// matches byte for byte (paths are compared as received, not percent-decoded). A nest prefix that
// does not end in "/" matches itself and every path below it; one that ends in "/" matches only
// itself and below. The nested handler sees the path with the prefix removed, always beginning
// with "/": under "/app", "/app/x" arrives as "/x" and "/app" and "/app/" as "/".
//
// Building is not thread-safe; the handler it makes is immutable and may be called concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace kelvane::http {

// True when `path` holds text that a route pattern reads as syntax: a segment beginning with
// ":" or "*".
bool has_pattern_syntax(std::string_view path);

class Router {
public:
    Router& route(Verb method, std::string_view pattern, Handler handler);
    Router& nest(std::string_view prefix, Handler handler);
    Router& fallback(Handler handler);

    Handler into_handler() &&;

    struct RouteEntry {
        Verb method;
        std::vector<std::string> segments;
        Handler handler;
    };
    struct NestEntry {
        std::string prefix;
        Handler handler;
    };

private:
    std::vector<RouteEntry> routes_;
    std::vector<NestEntry> nests_;
    Handler fallback_;
};

}  // namespace kelvane::http
