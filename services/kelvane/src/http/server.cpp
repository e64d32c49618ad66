#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

#include "base/async/blocking.hpp"
#include "base/async/shards.hpp"
#include "base/log.hpp"
#include "http/site_root.hpp"

namespace kelvane::http {

namespace {

constexpr std::string_view kTarget = "kelvane::http::server";

using tcp = asio::ip::tcp;
namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One connection. Touched only on its own executor (a shard, or a strand; see lease_shard).
//
// Every wait on the socket is bounded by `deadline`. Setting it is a store: one watchdog timer
// per connection wakes at the armed time, cancels the socket's pending operation once the
// deadline has passed, and otherwise sleeps until the deadline now set. It is re-armed only when a
// deadline earlier than the armed time is set, so the steady case of a keep-alive connection costs
// no timer operation per request.
//
// The same deadline bounds the handler when a layer arms it (HandlerDeadline): past it, the
// watchdog cancels the session's coroutine through `cancel` (the slot it was spawned with)
// instead of the socket, so a request time-out costs no timer and no coroutine of its own.
struct Session : std::enable_shared_from_this<Session>, HandlerDeadline {
    using clock = std::chrono::steady_clock;
    Session(async::ShardLease l, tcp::socket s)
        : lease(std::move(l)), stream(std::move(s)), watchdog(stream.get_executor()) {}
    async::ShardLease lease;  // first: the shard is held until the socket and timer are gone
    tcp::socket stream;
    asio::steady_timer watchdog;
    clock::time_point deadline = clock::time_point::max();  // for the operation under way
    clock::time_point armed = clock::time_point::max();     // when the watchdog wakes
    bool closed = false;
    bool busy = false;  // a request is being handled or answered
    // Waiting for a request, with nothing under way: may be closed to make room. Read from the
    // accepting strand, hence atomic.
    std::atomic<bool> quiet{false};
    std::atomic<bool> evicted{false};  // chosen to make room: closing
    bool draining = false;             // the server is shutting down: close when idle
    bool bounding = false;  // `deadline` bounds the handler (armed through HandlerDeadline)
    bool fired = false;     // ... and has passed: the handler's coroutine was cancelled
    std::string head;       // the answer's header, written here (its capacity is kept)
    asio::cancellation_signal cancel;  // the session coroutine's cancellation slot

    void arm(clock::time_point at) override {
        bounding = true;
        fired = false;
        deadline = at;
        if (deadline < armed) arm_watchdog(deadline);
    }
    bool disarm() override {
        bounding = false;
        deadline = clock::time_point::max();
        return std::exchange(fired, false);
    }

    void expires_after(std::chrono::milliseconds timeout) {
        deadline = clock::now() + timeout;
        if (deadline < armed) arm_watchdog(deadline);
    }
    void expires_never() { deadline = clock::time_point::max(); }

    void arm_watchdog(clock::time_point at) {
        armed = at;
        watchdog.expires_at(at);  // a wait under way ends with operation_aborted
        watchdog.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->on_watchdog();
        });
    }

    void on_watchdog() {
        armed = clock::time_point::max();
        if (closed || deadline == clock::time_point::max()) return;  // re-armed when next set
        if (deadline <= clock::now()) {
            if (bounding) {
                fired = true;
                deadline = clock::time_point::max();
                cancel.emit(asio::cancellation_type::terminal);
                return;
            }
            error_code ignored;
            stream.cancel(ignored);
            return;
        }
        arm_watchdog(deadline);
    }

    void close() {
        closed = true;
        watchdog.cancel();
        error_code ignored;
        stream.shutdown(tcp::socket::shutdown_send, ignored);
        stream.close(ignored);
    }
};

// The live sessions, so that a shutdown can reach them and wait for the last one.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    explicit Connections(asio::any_io_executor strand) : strand_(strand), all_closed_(strand) {
        all_closed_.expires_at(asio::steady_timer::time_point::max());
    }

    // False when draining has begun (the session is then closed at once).
    std::list<std::weak_ptr<Session>>::iterator add(const std::shared_ptr<Session>& s) {
        std::lock_guard lock(mutex_);
        if (draining_) s->draining = true;
        return live_.insert(live_.end(), s);
    }

    void remove(std::list<std::weak_ptr<Session>>::iterator it) {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            live_.erase(it);
            last = live_.empty();
        }
        if (last) {
            asio::post(strand_, [self = shared_from_this()] { self->all_closed_.cancel(); });
        }
    }

    // Makes room for one more connection below `cap`: true when there is room, or when the
    // oldest quiet session has been told to close (as in a drain); false when every session
    // is at work.
    bool make_room(std::size_t cap) {
        std::shared_ptr<Session> oldest;
        {
            std::lock_guard lock(mutex_);
            std::size_t open = 0;
            for (auto& weak : live_) {
                auto s = weak.lock();
                if (s && !s->evicted) ++open;
            }
            if (open < cap) return true;
            for (auto& weak : live_) {
                auto s = weak.lock();
                if (s && s->quiet && !s->evicted.exchange(true)) {
                    oldest = std::move(s);
                    break;
                }
            }
        }
        if (!oldest) return false;
        asio::post(oldest->stream.get_executor(), [s = oldest] {
            s->draining = true;
            if (!s->busy) {
                error_code ignored;
                s->stream.cancel(ignored);
            }
        });
        return true;
    }

    // Tells every session to finish, then waits (on the server's strand) until none is left.
    asio::awaitable<void> drain() {
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
            for (auto& weak : live_) {
                if (auto s = weak.lock()) sessions.push_back(std::move(s));
            }
        }
        for (auto& s : sessions) {
            asio::post(s->stream.get_executor(), [s] {
                s->draining = true;
                if (!s->busy) {
                    error_code ignored;
                    s->stream.cancel(ignored);
                }
            });
        }
        sessions.clear();  // a session belongs to its own executor, not to this wait
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (live_.empty()) co_return;
            }
            co_await all_closed_.async_wait(use_tuple);
        }
    }

private:
    asio::any_io_executor strand_;
    asio::steady_timer all_closed_;
    std::mutex mutex_;
    bool draining_ = false;
    std::list<std::weak_ptr<Session>> live_;
};

bool is_quiet_end(const error_code& ec) {
    return ec == beast_http::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::connection_reset ||
           ec == asio::error::eof || ec == asio::error::broken_pipe ||
           ec == beast_http::error::partial_message;
}

// A request body that the server-wide body budget cannot hold.
const error_code kBodiesFull = asio::error::no_buffer_space;

Status status_for_read_error(const error_code& ec) {
    if (ec == beast_http::error::body_limit) return Status::payload_too_large;
    if (ec == kBodiesFull) return Status::service_unavailable;
    if (ec == beast_http::error::header_limit) return Status::request_header_fields_too_large;
    return Status::bad_request;
}

bool may_have_body(Status status) {
    auto code = static_cast<unsigned>(status);
    return code >= 200 && status != Status::no_content && status != Status::not_modified;
}

constexpr std::size_t kSendChunk = 65536;
constexpr std::size_t kSendSpan = 2 * 1024 * 1024;

// Sends a file range straight from the page cache (sendfile), up to 2 MiB per call when all of
// it is cached; a piece that is not cached is read (64 KiB) on the blocking pool and written
// instead, so the disk is never waited for here. False when the connection can no longer be used.
asio::awaitable<bool> send_file_range(std::shared_ptr<Session> s, const ServerOptions& options,
                                      BodyStream::FileRange range) {
    auto& socket = s->stream;
    error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    const int fd = range.fd->get();
    std::uint64_t offset = range.offset;
    const std::uint64_t end = range.offset + range.size;
    while (offset < end) {
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kSendSpan, end - offset));
        if (!SiteRoot::is_cached(fd, offset, piece)) {
            piece = std::min(piece, kSendChunk);
            auto read = [fd = range.fd, offset, piece]() -> Result<std::string> {
                std::string buf(piece, '\0');
                ssize_t n = ::pread(fd->get(), buf.data(), piece, static_cast<off_t>(offset));
                if (n < 0) return std::unexpected(KelvaneError::io_errno(errno));
                buf.resize(static_cast<std::size_t>(n));
                return buf;
            };
            s->expires_never();
            auto bytes = co_await async::blocking(std::move(read));
            if (!bytes || bytes->empty()) co_return false;  // failed, or the file shrank
            s->expires_after(options.write_timeout);
            std::tie(ec, std::ignore) =
                co_await asio::async_write(s->stream, asio::buffer(*bytes), use_tuple);
            if (ec) co_return false;
            offset += bytes->size();
            continue;
        }
        off_t at = static_cast<off_t>(offset);
        ssize_t n = ::sendfile(socket.native_handle(), fd, &at, piece);
        if (n > 0) {
            offset += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) co_return false;  // the file shrank: the promised length cannot be kept
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return false;
        s->expires_after(options.write_timeout);
        std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

// Writes all of `buffers`: at once when the socket takes them (the common case of a short answer
// costs one sendmsg and no asynchronous operation), else what is left, asynchronously and bounded
// by the write timeout. The socket is in non-blocking mode. `more`: the caller sends more at
// once, so the kernel may hold these bytes back to fill a segment (MSG_MORE).
template <class Buffers>
asio::awaitable<error_code> write_all(Session& s, const ServerOptions& options,
                                      const Buffers& buffers, bool more = false) {
    error_code ec;
    const std::size_t n = s.stream.send(buffers, more ? MSG_MORE : 0, ec);
    if (ec && ec != asio::error::would_block) co_return ec;
    if (!ec && n == asio::buffer_size(buffers)) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(n);
    s.expires_after(options.write_timeout);
    std::tie(ec, std::ignore) = co_await asio::async_write(s.stream, rest, use_tuple);
    co_return ec;
}

// The Date field's value for now. Formatting happens once per second on each thread; the other
// answers of that second reuse the thread's text, so the hot path takes no lock.
std::string_view current_http_date() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        second = now;
        text = imf_fixdate(std::chrono::sys_seconds(std::chrono::seconds(now)));
    }
    return text;
}

// The status line and fields of an answer, into `out`. The connection's own fields
// (Connection, Content-Length, Transfer-Encoding) come from the arguments, never from `fields`.
void serialize_head(std::string& out, unsigned version, Status status, const Fields& fields,
                    std::optional<std::uint64_t> content_length, bool chunked, bool keep_alive) {
    out.clear();
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(static_cast<unsigned>(status));
    out += ' ';
    auto reason = beast_http::obsolete_reason(status);
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& field : fields) {
        auto name = field.name();
        if (name == Field::connection || name == Field::content_length ||
            name == Field::transfer_encoding) {
            continue;
        }
        auto n = field.name_string();
        auto v = field.value();
        out.append(n.data(), n.size()).append(": ").append(v.data(), v.size()).append("\r\n");
    }
    // An origin server with a clock dates every answer; a handler's own Date stands.
    if (fields.find(Field::date) == fields.end()) {
        out.append("Date: ").append(current_http_date()).append("\r\n");
    }
    if (content_length) {
        out.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

// Writes `res`; false when the connection can no longer be used.
asio::awaitable<bool> write_response(std::shared_ptr<Session> session, const ServerOptions& options,
                                     Response res, unsigned version, bool keep_alive,
                                     bool head_only) {
    auto& stream = session->stream;
    const bool body_allowed = may_have_body(res.status);
    auto size = res.known_size();
    auto* text = std::get_if<std::string>(&res.body);
    const bool chunked = body_allowed && !size && version >= 11;
    if (body_allowed && !size && !chunked) keep_alive = false;  // HTTP/1.0: the end marks it

    serialize_head(session->head, version, res.status, res.headers,
                   body_allowed ? size : std::nullopt, chunked, keep_alive);
    if (text) {
        std::array<asio::const_buffer, 2> whole{
            asio::buffer(session->head),
            head_only || !body_allowed ? asio::const_buffer() : asio::buffer(*text)};
        co_return !co_await write_all(*session, options, whole) && keep_alive;
    }

    auto& stream_body = std::get<StreamBody>(res.body);
    const bool sends_body = !head_only && body_allowed && stream_body.source;
    std::optional<BodyStream::FileRange> range;
    if (sends_body) range = stream_body.source->file_range();
    if (range && (!size || range->size != *size || range->size == 0)) range.reset();
    // A header followed by a file range is sent with MSG_MORE: it then leaves in the same
    // segments as the file's first bytes instead of alone (the socket has TCP_NODELAY).
    if (co_await write_all(*session, options, asio::buffer(session->head), range.has_value())) {
        co_return false;
    }
    if (range) co_return co_await send_file_range(session, options, *range) && keep_alive;
    if (!sends_body) co_return keep_alive;

    std::uint64_t sent = 0;
    for (;;) {
        session->expires_never();
        auto chunk = co_await stream_body.source->next();
        if (!chunk) co_return false;  // the length promised cannot be kept
        if (!*chunk) break;
        auto& bytes = **chunk;
        if (bytes.empty()) continue;
        sent += bytes.size();
        if (size && sent > *size) co_return false;
        session->expires_after(options.write_timeout);
        error_code ec;
        if (chunked) {
            std::tie(ec, std::ignore) = co_await asio::async_write(
                stream, beast_http::make_chunk(asio::buffer(bytes)), use_tuple);
        } else {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
        }
        if (ec) co_return false;
    }
    if (size && sent != *size) co_return false;
    if (chunked) {
        session->expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, beast_http::make_chunk_last(), use_tuple);
        if (ec) co_return false;
    }
    co_return keep_alive;
}

asio::awaitable<Response> call_handler(const Handler& handler, Request req) {
    try {
        co_return co_await handler(std::move(req));
    } catch (const std::exception& e) {
        KV_LOG_ERROR(kTarget, "Request handler failed: {}", e.what());
    }
    co_return Response::empty(Status::internal_server_error);
}

using RequestParser = beast_http::request_parser<beast_http::string_body>;

// Reads one request into `parser`: what `buffer` already holds is parsed first, then the socket
// is read (asynchronously, so a request that is already there costs one recv). The errors are
// Beast's: end_of_stream when the peer closed before a request began, partial_message when it
// closed inside one, body_limit and header_limit past the limits; kBodiesFull when the body
// outgrows what `share` can take of the server's body budget.
asio::awaitable<error_code> read_request(Session& s, beast::flat_buffer& buffer,
                                         RequestParser& parser, BodyShare& share) {
    constexpr std::size_t kReadSize = 65536;
    error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!share.grow_to(parser.get().body().size())) co_return kBodiesFull;
            if (ec == beast_http::error::need_more) {
                ec = {};
            } else if (ec) {
                co_return ec;
            } else if (parser.is_done()) {
                co_return ec;
            } else if (used > 0 && buffer.size() > 0) {
                continue;
            }
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await s.stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
        buffer.commit(n);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return beast_http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
    }
}

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view buffered(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

enum class Opening { http2, http1, ended };

// Reads the first bytes of a connection until they either begin the HTTP/2 client preface in
// full or cannot. `ended` when the connection ended or timed out first: the time it waited here
// is the idle time-out's, not to be granted once more to the HTTP/1.1 reading.
asio::awaitable<Opening> read_opening(Session& s, beast::flat_buffer& buffer) {
    for (;;) {
        const auto seen = buffered(buffer);
        const auto n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Opening::http1;
        if (n == kHttp2Preface.size()) co_return Opening::http2;
        auto [ec, got] = co_await s.stream.async_read_some(buffer.prepare(4096), use_tuple);
        buffer.commit(got);
        if (ec) co_return Opening::ended;
    }
}

// True when `field` (a comma-separated list) holds `token`, compared without regard to case.
bool has_token(std::string_view field, std::string_view token) {
    while (!field.empty()) {
        const auto comma = field.find(',');
        auto piece = field.substr(0, comma);
        while (piece.starts_with(' ') || piece.starts_with('\t')) piece.remove_prefix(1);
        while (piece.ends_with(' ') || piece.ends_with('\t')) piece.remove_suffix(1);
        if (beast::iequals(piece, token)) return true;
        if (comma == std::string_view::npos) break;
        field.remove_prefix(comma + 1);
    }
    return false;
}

bool asks_for_h2c(const WireRequest& req) {
    return req.version() == 11 && has_token(req[Field::upgrade], "h2c") &&
           has_token(req[Field::connection], "upgrade") &&
           has_token(req[Field::connection], "http2-settings") && req.count("HTTP2-Settings") == 1;
}

asio::awaitable<void> serve_http2(std::shared_ptr<Session> s, const ServerOptions& options,
                                  const Handler& handler, beast::flat_buffer& buffer,
                                  std::optional<WireRequest> upgrade) {
    std::string settings;
    if (upgrade) settings = std::string((*upgrade)["HTTP2-Settings"]);
    s->busy = false;  // a drain cancels the read; the HTTP/2 side then finishes its streams
    s->expires_never();
    // A named value: g++ 12 mishandles an aggregate temporary inside co_await.
    Http2Connection connection{s->stream,
                               std::string(buffered(buffer)),
                               std::move(upgrade),
                               std::move(settings),
                               s->draining,
                               handler,
                               options.body_limit,
                               options.idle_timeout,
                               options.write_timeout,
                               options.connection_body_limit,
                               options.bodies,
                               s->quiet};
    auto served = options.http2(std::move(connection));
    co_await std::move(served);
}

// Asked on the connection's own thread, so that the filter's work is spread over the shards.
bool passes_accept_filter(Session& s, const ServerOptions& options) {
    if (!options.accept_filter) return true;
    error_code local_ec, remote_ec;
    const auto local = s.stream.local_endpoint(local_ec);
    const auto remote = s.stream.remote_endpoint(remote_ec);
    return !local_ec && !remote_ec && options.accept_filter(local, remote);
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s, Handler handler,
                                  ServerOptions options) {
    beast::flat_buffer buffer;
    error_code ec;
    s->stream.non_blocking(true, ec);
    if (!ec && !passes_accept_filter(*s, options)) ec = asio::error::access_denied;
    if (ec) {
        s->close();
        co_return;
    }
    if (options.http2) {
        s->expires_after(options.idle_timeout);
        s->quiet = true;
        const auto opening = co_await read_opening(*s, buffer);
        if (opening == Opening::http2) {
            co_await serve_http2(s, options, handler, buffer, std::nullopt);
        }
        if (opening != Opening::http1) {
            s->close();
            co_return;
        }
    }
    // The first request's time began with the connection when its opening was read above.
    bool timed = static_cast<bool>(options.http2);
    for (;;) {
        s->busy = buffer.size() > 0;  // bytes of a pipelined request are already here
        if (s->draining && !s->busy) break;
        if (!timed) s->expires_after(options.idle_timeout);
        timed = false;
        s->quiet = !s->busy;
        BodyShare share(options.bodies);  // held until the answer is out
        RequestParser parser;
        parser.eager(true);
        parser.body_limit(options.body_limit);
        parser.header_limit(options.header_limit);
        ec = co_await read_request(*s, buffer, parser, share);
        s->busy = true;
        s->quiet = false;
        if (ec) {
            if (!is_quiet_end(ec)) {
                auto res = Response::empty(status_for_read_error(ec));
                co_await write_response(s, options, std::move(res), 11, false, false);
            }
            break;
        }
        auto message = parser.release();
        if (options.http2 && asks_for_h2c(message)) {
            constexpr std::string_view kSwitching =
                "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
            if (co_await write_all(*s, options, asio::buffer(kSwitching))) break;
            co_await serve_http2(s, options, handler, buffer, std::move(message));
            break;
        }
        const unsigned version = message.version();
        const bool head_only = message.method() == Verb::head;
        bool keep_alive = message.keep_alive();
        Request req = Request::from(std::move(message));
        req.deadline = s.get();
        s->expires_never();
        Response res = co_await call_handler(handler, std::move(req));
        if (s->disarm()) {
            // A layer that armed the bound answers for the cancelled work itself; it is the
            // layer's to reset the cancellation state, this is only the net under it.
            co_await asio::this_coro::reset_cancellation_state();
        }
        keep_alive = keep_alive && !s->draining;
        bool reusable =
            co_await write_response(s, options, std::move(res), version, keep_alive, head_only);
        if (!reusable || !keep_alive) break;
    }
    s->close();
}

std::size_t connection_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return std::clamp<std::size_t>(soft > 128 ? (soft - 128) / 2 : 0, 16, 4096);
}

bool is_transient_accept_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec.value() == EPROTO || ec.value() == EPERM ||
           ec.value() == ENETDOWN || ec.value() == ENONET || ec.value() == EHOSTUNREACH ||
           ec.value() == EHOSTDOWN || ec.value() == ENETUNREACH || ec.value() == EOPNOTSUPP;
}

bool is_resource_accept_error(const error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
           ec.value() == ENOMEM;
}

}  // namespace

struct Server::Listener {
    tcp::acceptor acceptor;
    ServerOptions options;
};

Server::Server(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::bind(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                            ServerOptions options) {
    // Asio opens sockets without SOCK_CLOEXEC, so the listening socket is made here.
    tcp::acceptor acceptor(executor);
    error_code ec;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(KelvaneError::io_errno(errno));
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(KelvaneError::io(ec));
    if (!options.bodies) options.bodies = std::make_shared<BodyBudget>(options.total_body_limit);
    if (options.max_connections == 0) options.max_connections = connection_cap();
    return Server(std::make_unique<Listener>(Listener{std::move(acceptor), options}));
}

tcp::endpoint Server::local_endpoint() const {
    error_code ec;
    return listener_->acceptor.local_endpoint(ec);
}

namespace {

void start_session(tcp::socket socket, async::ShardLease lease,
                   const std::shared_ptr<Connections>& connections, const Handler& handler,
                   const ServerOptions& options) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(lease), std::move(socket));
    auto entry = connections->add(session);
    // The completion holds the session, so that the cancellation signal outlives the coroutine
    // whose slot it is.
    auto& slot_owner = *session;
    asio::co_spawn(
        session->stream.get_executor(), run_session(session, handler, options),
        asio::bind_cancellation_slot(
            slot_owner.cancel.slot(), [connections, entry, session](std::exception_ptr e) mutable {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        KV_LOG_ERROR(kTarget, "Connection task failed: {}", ex.what());
                    } catch (...) {
                        KV_LOG_ERROR(kTarget, "Connection task failed");
                    }
                }
                session.reset();
                connections->remove(entry);
            }));
}

// Waits on the listener's own executor until a connection is there, then takes every pending
// one. A connection gets its shard only once it exists, so that a listener waiting for its next
// connection keeps no shard thread alive.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor,
                                          std::shared_ptr<Connections> connections, Handler handler,
                                          ServerOptions options) {
    auto io = acceptor.get_executor();
    error_code ec;
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (ec) co_return std::unexpected(KelvaneError::io(ec));
    for (;;) {
        std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return Result<void>{};
        if (ec) co_return std::unexpected(KelvaneError::io(ec));
        for (;;) {
            // Close-on-exec from the start: our own spawns close every descriptor above 2
            // anyway; this keeps the connection from any other program's exec.
            const int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                ec = error_code(errno, boost::system::system_category());
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (is_transient_accept_error(ec)) continue;
                if (!is_resource_accept_error(ec)) co_return std::unexpected(KelvaneError::io(ec));
                KV_LOG_ERROR(kTarget, "accept error: {}", ec.message());
                asio::steady_timer pause(co_await asio::this_coro::executor,
                                         std::chrono::seconds(1));
                auto [wait_ec] = co_await pause.async_wait(use_tuple);
                if (wait_ec) co_return Result<void>{};
                break;
            }
            if (!connections->make_room(options.max_connections)) {
                ::close(fd);  // every connection is at work: this one waits for none
                continue;
            }
            auto lease = async::lease_shard(io);
            tcp::socket socket(lease.executor());
            socket.assign(protocol, fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            start_session(std::move(socket), std::move(lease), connections, handler, options);
        }
    }
}

asio::awaitable<void> wait_for_signal(std::shared_ptr<ShutdownReceiver> shutdown,
                                      std::function<void()> on_shutdown) {
    co_await shutdown->recv();  // the message, or the sender dropped: both mean stop
    if (on_shutdown) on_shutdown();
}

asio::awaitable<Result<void>> serve_on_strand(std::unique_ptr<Server::Listener> listener,
                                              Handler handler,
                                              std::shared_ptr<ShutdownReceiver> shutdown,
                                              std::function<void()> on_shutdown) {
    using namespace asio::experimental::awaitable_operators;
    auto strand = co_await asio::this_coro::executor;
    auto connections = std::make_shared<Connections>(strand);
    auto outcome = co_await (
        accept_loop(listener->acceptor, connections, std::move(handler), listener->options) ||
        wait_for_signal(shutdown, std::move(on_shutdown)));
    error_code ignored;
    listener->acceptor.close(ignored);
    co_await connections->drain();
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> Server::serve(Server server, Handler handler,
                                            ShutdownReceiver shutdown,
                                            std::function<void()> on_shutdown) {
    auto strand = asio::make_strand(server.listener_->acceptor.get_executor());
    auto receiver = std::make_shared<ShutdownReceiver>(std::move(shutdown));
    auto serving = serve_on_strand(std::move(server.listener_), std::move(handler),
                                   std::move(receiver), std::move(on_shutdown));
    co_return co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
}

std::string imf_fixdate(std::chrono::sys_seconds time) {
    // Fixed English names rather than strftime's: the process locale (the desktop shell sets
    // one) must not change them.
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    const std::chrono::weekday weekday(day);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday.c_encoding()],
                       static_cast<unsigned>(date.day()),
                       kMonths[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

}  // namespace kelvane::http
