// Request and Response: the values that HTTP handlers take and give.
//
// A handler is pure: it turns a Request into a Response and touches no socket, so whole answers
// are tested without a network. The protocol side (http/server for HTTP/1.1) turns wire messages
// into Requests and writes Responses out; nothing here knows about connections or versions.
//
//   Handler h = [](Request req) -> boost::asio::awaitable<Response> {
//       co_return Response::text(Status::ok, "hello", "text/plain; charset=utf-8");
//   };
//
// A body is either whole text in memory or a stream of chunks (a file, a compressor) with an
// optional known size. Values are move-only (a stream has one reader); nothing here is shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/unique_fd.hpp"
#include "error/error.hpp"

namespace kelvane::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

using Verb = beast_http::verb;
using Status = beast_http::status;
using Field = beast_http::field;
using Fields = beast_http::fields;
using WireRequest = beast_http::request<beast_http::string_body>;

// A body produced piece by piece. `next()` yields the next chunk, or nothing at the end; an error
// ends the response early (the connection is then closed, as the length can no longer be kept).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual asio::awaitable<Result<std::optional<std::string>>> next() = 0;

    // A stream that is a plain range of an open file says so, so that the connection may send
    // it straight from the page cache (sendfile) instead of pulling chunks through `next()`.
    struct FileRange {
        std::shared_ptr<const base::UniqueFd> fd;
        std::uint64_t offset;
        std::uint64_t size;
    };
    virtual std::optional<FileRange> file_range() const { return std::nullopt; }
};

struct StreamBody {
    std::unique_ptr<BodyStream> source;
    std::optional<std::uint64_t> size;  // known length, sent as Content-Length; else chunked
};

using Body = std::variant<std::string, StreamBody>;

// A bound on a handler's work that the connection keeps itself, with the deadline it already
// keeps for the socket (HTTP/1.1 sessions offer one): once the armed time has passed, the
// connection cancels the handler's coroutine (terminal cancellation, at its wait point). Used on
// the handler's own thread only, while the handler runs.
class HandlerDeadline {
public:
    virtual void arm(std::chrono::steady_clock::time_point at) = 0;
    // Ends the bound; true when it had fired (the handler's coroutine was cancelled).
    virtual bool disarm() = 0;

protected:
    ~HandlerDeadline() = default;
};

struct Request {
    WireRequest message;
    // The path being routed: the target's path without the query, not percent-decoded. Nesting
    // under a prefix removes the prefix, so a nested handler sees its own path.
    std::string path;
    // Path parameters captured by the router, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;
    // The connection's bound on the handler, when it offers one (see HandlerDeadline); valid
    // while the handler runs.
    HandlerDeadline* deadline = nullptr;

    // Builds a request whose path comes from the message's target.
    static Request from(WireRequest message);

    Verb method() const { return message.method(); }
    std::string_view target() const;
    // The target's path (without the query), as received: unchanged by nesting.
    std::string_view original_path() const;
    // The query without "?", empty when there is none.
    std::string_view query() const;
    std::optional<std::string_view> param(std::string_view name) const;
    // First header of that name (names compare without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    Status status = Status::ok;
    Fields headers;
    Body body;

    // A whole text body with its Content-Type.
    static Response text(Status status, std::string body, std::string_view content_type);
    // No body (and no Content-Type).
    static Response empty(Status status);

    // Length of the body when it is known in advance.
    std::optional<std::uint64_t> known_size() const;
    bool has_header(Field field) const { return headers.find(field) != headers.end(); }
    void set_header(Field field, std::string_view value) { headers.set(field, value); }
};

// A handler answers a request. It is copied freely, so any state it holds must be shared and
// immutable (capture a shared_ptr to const data).
using Handler = std::function<asio::awaitable<Response>(Request)>;

// A layer (middleware) wraps a handler into another; layers compose from the inside out.
using Layer = std::function<Handler(Handler)>;

// `inner` wrapped in `layers`, the first of them innermost: a request passes the last first.
Handler wrap(Handler inner, std::vector<Layer> layers);

// Reads a whole body into memory (for tests and small bodies); a stream is consumed.
asio::awaitable<Result<std::string>> collect_body(Body body);

}  // namespace kelvane::http
