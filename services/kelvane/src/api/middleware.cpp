/*
 * Wraps a handler in checks and closing steps that decide what the client gets. with_layers stores
 * the inner handler and its settings once and sends each request through serve_layered, which
 * refuses bad hosts and foreign writes, answers preflights, checks the key and then runs the inner
 * handler under a time limit. Refusals of host or origin and preflights return early and leave no
 * tracing lines, whereas a 401 or 408 runs on to the closing steps. The request is moved into the
 * inner handler, so whatever is needed later must be copied out first.
 */
#include "api/middleware.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/auth.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"

namespace kelvane::api {

namespace {

constexpr std::string_view kTarget = "kelvane::api::middleware";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 128 up would be negative and count as below 32; the
        // cast lets them pass as the header rules intend.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    // The form with four iterators returns false for texts of different length instead of reading
    // past the shorter one. The casts are needed because std::tolower is undefined for negative
    // values other than EOF.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The request's Origin when it is one of `allowed`.
std::optional<std::string_view> allowed_origin(const http::Request& req, const Origins& allowed) {
    auto origin = req.header("Origin");
    if (!origin) return std::nullopt;
    // The list pointer is followed without a test, so it must not be null; parse_cors_origins
    // returns an empty list when there is no text.
    if (std::find(allowed->begin(), allowed->end(), *origin) == allowed->end()) {
        return std::nullopt;
    }
    return origin;
}

}  // namespace

Origins parse_cors_origins(const std::optional<std::string>& text) {
    auto origins = std::make_shared<std::vector<std::string>>();
    if (!text) return origins;
    std::string_view rest = *text;
    for (;;) {
        const auto comma = rest.find(',');
        const auto piece = trim(rest.substr(0, comma));
        if (is_valid_header_value(piece) && piece != "*") origins->emplace_back(piece);
        // Without a comma, substr above already took all that was left. Going on would add 1 to
        // npos, which wraps to 0, so nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return origins;
}

namespace {

bool all_digits(std::string_view s) {
    // std::all_of is true for an empty range, so emptiness is tested separately; this is why
    // "localhost:" is not accepted as a loopback host.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name of a Host value ("[::1]" with its brackets) and what follows it (":" and the port,
// or nothing); nothing at all for an unclosed "[".
std::optional<std::pair<std::string_view, std::string_view>> split_host(std::string_view host) {
    // For "[::1]:80" the search is for the bracket, so the colons inside the address are not taken
    // for the port separator: the name is "[::1]" and the rest ":80". With no colon, name_end is
    // npos, the name is the whole text and the rest is empty.
    const auto name_end = host.starts_with('[') ? host.find(']') : host.find(':');
    if (host.starts_with('[') && name_end == std::string_view::npos) return std::nullopt;
    const auto name = host.substr(0, host.starts_with('[') ? name_end + 1 : name_end);
    return std::pair{name, host.substr(name.size())};
}

// A port of digits that no TCP port can be: a Host value that is not valid at all.
bool has_impossible_port(std::string_view host) {
    const auto parts = split_host(host);
    if (!parts || !parts->second.starts_with(':')) return false;
    const auto digits = parts->second.substr(1);
    if (!all_digits(digits)) return false;
    std::uint64_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // A number too long for 64 bits leaves `port` at 0 and shows only in the error code, so both
    // are tested. 65536 and a port of thirty digits are impossible, 65535 is not.
    return ec == std::errc::result_out_of_range || port > 65535;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const auto parts = split_host(host);
    if (!parts) return false;
    const auto [name, port] = *parts;
    // Six characters are the colon and five digits, so "localhost:000080" is refused although its
    // number is small. The empty test comes first because port[0] needs a character to read.
    if (!port.empty() && (port.size() > 6 || port[0] != ':' || !all_digits(port.substr(1)) ||
                          has_impossible_port(host))) {
        return false;
    }
    return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

namespace {

// Under the connection's own deadline: no timer and no child coroutine per request. The work
// is cancelled where it waits, as with_timeout does, and its late value (or the error its
// unwinding raised) is dropped for the 408.
http::asio::awaitable<http::Response> bounded_by_connection(const http::Handler& inner,
                                                            http::Request req,
                                                            std::chrono::milliseconds limit) {
    // Taken before `req` is moved away, since the deadline is needed again once the inner handler
    // has ended.
    http::HandlerDeadline& deadline = *req.deadline;
    deadline.arm(std::chrono::steady_clock::now() + limit);
    std::optional<http::Response> res;
    std::exception_ptr error;
    try {
        res.emplace(co_await inner(std::move(req)));
    } catch (...) {
        // The exception is kept for later because co_await is not allowed inside a catch block,
        // and because the deadline must be disarmed however the work ended.
        error = std::current_exception();
    }
    if (deadline.disarm()) {
        res.reset();
        error = nullptr;
        // Once cancelled, an Asio coroutine by default throws at its next co_await, so without
        // this reset the connection could not go on to send the 408.
        co_await http::asio::this_coro::reset_cancellation_state();  // the connection goes on
        co_return http::Response::empty(http::Status::request_timeout);
    }
    // Reached only when the limit did not strike, so a genuine error of the inner handler passes
    // to the caller unchanged. Without an error, `res` surely holds a value.
    if (error) std::rethrow_exception(error);
    co_return std::move(*res);
}

http::asio::awaitable<http::Response> bounded_by_timer(const http::Handler& inner,
                                                       http::Request req,
                                                       std::chrono::milliseconds limit) {
    auto res = co_await async::with_timeout(inner(std::move(req)), limit);
    if (!res) co_return http::Response::empty(http::Status::request_timeout);
    co_return std::move(*res);
}

// A plain function that returns the chosen awaitable, so it adds no coroutine frame of its own.
http::asio::awaitable<http::Response> bounded(const http::Handler& inner, http::Request req,
                                              std::chrono::milliseconds limit) {
    if (req.deadline) return bounded_by_connection(inner, std::move(req), limit);
    return bounded_by_timer(inner, std::move(req), limit);
}

}  // namespace

http::Layer timeout_layer(std::chrono::milliseconds limit) {
    return [limit](http::Handler inner) -> http::Handler {
        return [limit, inner = std::move(inner)](http::Request req) {
            // The awaitable refers to the `inner` held by this lambda, so the handler must stay
            // alive until the answer is ready.
            return bounded(inner, std::move(req), limit);
        };
    };
}

namespace {

// The request's Host refused: two Host fields or an impossible port (400), or a name that is
// not a loopback one (421).
std::optional<http::Response> refused_host(const http::Request& req) {
    auto host = req.header("Host");
    // The 400 cases go first because an impossible port also fails the loopback test:
    // "localhost:70000" gets 400, while "printer:80" gets 421.
    if (req.message.count(http::Field::host) > 1 || (host && has_impossible_port(*host))) {
        return http::Response::empty(http::Status::bad_request);
    }
    if (!host || !is_loopback_host(*host)) {
        return http::Response::empty(http::Status::misdirected_request);
    }
    return std::nullopt;
}

bool foreign_state_change(const http::Request& req, const Origins& allowed) {
    const auto method = req.method();
    // The harmless methods are the ones named, so an unfamiliar method counts as a state change.
    const bool safe =
        method == http::Verb::get || method == http::Verb::head || method == http::Verb::options;
    return !safe && req.header("Origin") && !allowed_origin(req, allowed);
}

http::Response preflight(const std::optional<std::string>& origin) {
    auto res = http::Response::empty(http::Status::ok);
    // For an origin that is not allowed the status is still 200; the missing field is what makes
    // the browser hold back the real request.
    if (origin) res.set_header(http::Field::access_control_allow_origin, *origin);
    res.set_header(http::Field::access_control_allow_methods, "GET,POST,DELETE");
    res.set_header(http::Field::access_control_allow_headers, "content-type,authorization");
    res.set_header(http::Field::access_control_max_age, "3600");
    res.set_header(http::Field::vary, kVary);
    return res;
}

// One request's tracing lines. The method and path are kept for the closing lines (the request
// is gone by then); the fields are made only when a line is let through.
class Trace {
public:
    explicit Trace(const http::Request& req)
        : begun_(std::chrono::steady_clock::now()),
          method_(http::beast_http::to_string(req.method())),
          path_(req.original_path()) {
        if (base::log::enabled(base::log::Level::Debug)) {
            base::log::emit(base::log::Level::Debug, kTarget, "started processing request",
                            {{"method", std::string(method_)}, {"path", path_}});
        }
    }

    void finished(const http::Response& res) const {
        const auto status = static_cast<unsigned>(res.status);
        const bool debug = base::log::enabled(base::log::Level::Debug);
        // The two levels are asked separately: a 503 gives two lines when both are on and one when
        // only errors are, while a 404 never gives the error line.
        const bool failed = status >= 500 && base::log::enabled(base::log::Level::Error);
        if (!debug && !failed) return;
        const auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun_);
        std::vector<base::log::Field> fields = {
            {"method", std::string(method_)},
            {"path", path_},
            {"status", std::to_string(status)},
            {"latency_ms", fmt::format("{:.3f}", elapsed.count())}};
        if (debug) {
            base::log::emit(base::log::Level::Debug, kTarget, "finished processing request",
                            fields);
        }
        if (failed) {
            // The fields are moved here, so this must stay the last line that uses them.
            base::log::emit(base::log::Level::Error, kTarget, "response failed", std::move(fields));
        }
    }

private:
    std::chrono::steady_clock::time_point begun_;
    std::string_view method_;  // beast's static name of the method
    std::string path_;
};

struct Layered {
    http::Handler inner;
    ApiLayers layers;
};

http::asio::awaitable<http::Response> serve_layered(const Layered& l, http::Request req) {
    if (auto refused = refused_host(req)) co_return std::move(*refused);
    if (foreign_state_change(req, l.layers.origins)) {
        co_return http::Response::empty(http::Status::forbidden);
    }
    std::optional<std::string> origin;
    // Copied into a string because the request that the view comes from is moved away before the
    // field is written.
    if (auto allowed = allowed_origin(req, l.layers.origins)) origin.emplace(*allowed);
    // Preflights end here, before the key check, because browsers send them without credentials
    // and a key check would turn them all away.
    if (req.method() == http::Verb::options) co_return preflight(origin);
    std::optional<Trace> trace;
    if (l.layers.tracing) trace.emplace(req);
    http::Response res;
    if (l.layers.api_key && !api_key_accepted(req, *l.layers.api_key)) {
        // The 401 falls through to the closing steps, so it is traced and a page from an allowed
        // origin can read its status.
        res = http::Response::empty(http::Status::unauthorized);
    } else {
        res = co_await bounded(l.inner, std::move(req), l.layers.request_timeout);
    }
    if (trace) trace->finished(res);
    if (origin) res.set_header(http::Field::access_control_allow_origin, *origin);
    // Added even when no Origin was sent, so that a cache does not reuse an answer lacking the
    // allow-origin field for a page that needs it.
    res.headers.insert(http::Field::vary, kVary);
    co_return res;
}

}  // namespace

http::Layer loopback_host_layer() {
    return [](http::Handler inner) -> http::Handler {
        return
            [inner = std::move(inner)](http::Request req) -> http::asio::awaitable<http::Response> {
                // This lambda is itself a coroutine: `req` is moved into its frame, but `inner`
                // stays in the lambda object, which must therefore outlive the request.
                if (auto refused = refused_host(req)) co_return std::move(*refused);
                co_return co_await inner(std::move(req));
            };
    };
}

http::Handler with_layers(http::Handler inner, ApiLayers layers) {
    // Copies of the returned handler share this one constant object. serve_layered receives it by
    // reference, so at least one copy must live until the running requests have ended.
    auto shared = std::make_shared<const Layered>(Layered{std::move(inner), std::move(layers)});
    return [shared](http::Request req) { return serve_layered(*shared, std::move(req)); };
}

}  // namespace kelvane::api
