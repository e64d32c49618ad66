/*
 * Matches request paths against registered patterns and prefixes and passes each request to the
 * handler found. Registration only fills the lists; into_handler moves them into a constant table
 * shared by all copies of the resulting handler. For each request, dispatch tries the routes with
 * match, then the nests with strip_prefix, and returns the chosen handler's awaitable as its own.
 */
#include "http/router.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace kelvane::http {

namespace {

// Always gives at least one segment, and a trailing slash gives an empty last one: "/" becomes
// {""}, "/a/b" {"a", "b"} and "/a/" {"a", ""}. So "/a" and "/a/" are different patterns.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Captures of `segments` against `path`, or nothing when it does not match.
std::optional<std::vector<std::pair<std::string, std::string>>> match(
    const std::vector<std::string>& segments, std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view rest = path.substr(1);
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& seg = segments[i];
        if (!seg.empty() && seg.front() == '*' && i + 1 == segments.size()) {
            params.emplace_back(seg.substr(1), std::string(rest));
            return params;
        }
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        bool last = i + 1 == segments.size();
        // Pattern and path must end at the same segment: "/a/:x" refuses both "/a" and "/a/b/c".
        // Past this check a segment that isn't the last has a slash after it, which the
        // remove_prefix below relies on.
        if (last != (slash == std::string_view::npos)) return std::nullopt;
        if (!seg.empty() && seg.front() == ':') {
            if (part.empty()) return std::nullopt;
            params.emplace_back(seg.substr(1), std::string(part));
        } else if (part != seg) {
            return std::nullopt;
        }
        if (!last) rest.remove_prefix(slash + 1);
    }
    return params;
}

// The path below `prefix`, or nothing when `path` is not below it.
std::optional<std::string> strip_prefix(std::string_view prefix, std::string_view path) {
    if (!path.starts_with(prefix)) return std::nullopt;
    auto rest = path.substr(prefix.size());
    if (prefix.ends_with('/')) {
        std::string out(1, '/');
        out.append(rest);
        return out;
    }
    if (rest.empty()) return std::string("/");
    // Keeps the match on a segment boundary: "/apple" is not below "/app".
    if (rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

struct Table {
    std::vector<Router::RouteEntry> routes;
    std::vector<Router::NestEntry> nests;
    Handler fallback;
};

// Lets dispatch, which is no coroutine, return a finished response as an awaitable.
asio::awaitable<Response> ready(Response res) { co_return res; }

// Hands the request to its handler without a coroutine of its own. The table outlives every
// request: the handler that holds it is the server's for the server's whole life.
asio::awaitable<Response> dispatch(const Table& table, Request req) {
    const Verb method = req.method() == Verb::head ? Verb::get : req.method();
    std::string allow;
    std::vector<Verb> listed;
    for (const auto& route : table.routes) {
        auto params = match(route.segments, req.path);
        if (!params) continue;
        // HEAD is looked up as GET, but a route registered for HEAD itself matches too; whichever
        // was registered first answers.
        if (route.method == method || route.method == req.method()) {
            // Appended, so captures made by an outer router stay in the request.
            req.params.insert(req.params.end(), params->begin(), params->end());
            return route.handler(std::move(req));
        }
        // Two patterns may match one path (a literal and a parameter): each method once.
        if (std::find(listed.begin(), listed.end(), route.method) != listed.end()) continue;
        listed.push_back(route.method);
        auto name = beast_http::to_string(route.method);
        if (!allow.empty()) allow += ", ";
        allow.append(name.data(), name.size());
        if (route.method == Verb::get) allow += ", HEAD";
    }
    // A path known to the routes under other methods stops here and never reaches a nest or the
    // fallback.
    if (!allow.empty()) {
        auto res = Response::empty(Status::method_not_allowed);
        res.headers.set(Field::allow, allow);
        return ready(std::move(res));
    }
    for (const auto& nest : table.nests) {
        if (auto stripped = strip_prefix(nest.prefix, req.path)) {
            // Only the routing path changes; original_path still reads the target as received.
            req.path = std::move(*stripped);
            return nest.handler(std::move(req));
        }
    }
    if (table.fallback) return table.fallback(std::move(req));
    return ready(Response::empty(Status::not_found));
}

}  // namespace

// Splits as route does, so both see the same segments. A "*" segment counts wherever it stands,
// though match treats it as a wildcard only in last place.
bool has_pattern_syntax(std::string_view path) {
    for (const auto& seg : split_segments(path)) {
        if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) return true;
    }
    return false;
}

Router& Router::route(Verb method, std::string_view pattern, Handler handler) {
    routes_.push_back({method, split_segments(pattern), std::move(handler)});
    return *this;
}

Router& Router::nest(std::string_view prefix, Handler handler) {
    nests_.push_back({std::string(prefix), std::move(handler)});
    // Longest first, so "/app/admin" is tried before "/app". The sort is stable: of two equal
    // prefixes, the one registered first wins.
    std::stable_sort(nests_.begin(), nests_.end(), [](const auto& a, const auto& b) {
        return a.prefix.size() > b.prefix.size();
    });
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Handler Router::into_handler() && {
    auto table = std::make_shared<const Table>(
        Table{std::move(routes_), std::move(nests_), std::move(fallback_)});
    // The captured pointer keeps the table alive, and copying the handler copies only that
    // pointer.
    return [table](Request req) { return dispatch(*table, std::move(req)); };
}

}  // namespace kelvane::http
