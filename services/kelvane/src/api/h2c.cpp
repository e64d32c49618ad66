#include "api/h2c.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace kelvane::api {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "kelvane::api::h2c";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::int32_t kWindow = 16 * 1024 * 1024;
// While answers past this wait to be sent, new streams are refused (REFUSED_STREAM, which a
// client may retry): a peer that asks and never reads holds no more than this and one answer
// per stream open at the time. Reading goes on, so a peer still sending is never stalled.
constexpr std::size_t kUnsentLimit = 1024 * 1024;
// At most this much is handed to one write.
constexpr std::size_t kWriteBatch = 256 * 1024;

// Streams a peer may reset: a burst of this many, then this many a second. Past it the peer is
// sent GOAWAY (ENHANCE_YOUR_CALM) at its next stream and the connection ends: opening and at
// once resetting streams costs the peer nothing and the server a handler each. A stream that
// runs to its answer costs nothing here: a client that keeps one connection busy with ordinary
// requests may make as many as it likes (MAX_CONCURRENT_STREAMS bounds what runs at once).
constexpr double kStreamBurst = 500;
constexpr double kStreamsPerSecond = 250;

using clock = std::chrono::steady_clock;

// The HTTP2-Settings field: base64url without padding.
std::optional<std::string> decode_settings(std::string_view text) {
    std::string b64(text);
    for (char& c : b64) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    const std::size_t padding = (4 - b64.size() % 4) % 4;
    if (padding == 3) return std::nullopt;
    b64.append(padding, '=');
    std::string out(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool is_connection_field(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

bool may_have_body(http::Status status) {
    const auto code = static_cast<unsigned>(status);
    return code >= 200 && status != http::Status::no_content &&
           status != http::Status::not_modified;
}

// A handler under way. The closing of its stream (reset by the peer, or the connection's end)
// cancels it: terminal cancellation, so it is abandoned at its next wait point.
struct Running {
    asio::cancellation_signal signal;
    bool cancelled = false;
    http::BodyShare share;   // of the request's body, held until the handler ends
    std::uint64_t held = 0;  // of the connection's bodies
    void cancel() {
        if (cancelled) return;
        cancelled = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

struct Stream {
    http::WireRequest request;
    std::string authority;
    std::size_t header_bytes = 0;
    http::BodyShare share;   // of the server's body budget
    std::uint64_t held = 0;  // bytes of the request body buffered here
    clock::time_point begun = clock::now();
    bool received = false;  // the request's END_STREAM arrived
    bool answered = false;  // handed to the handler, or refused
    std::string body;       // of the answer, sent from here
    std::size_t sent = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(http::Http2Connection c)
        : c_(std::move(c)), wake_(c_.socket.get_executor()), watchdog_(c_.socket.get_executor()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
    }
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<void> run();

private:
    bool start_session();
    void feed(const void* data, std::size_t size);
    void dispatch(std::int32_t id);
    asio::awaitable<void> handle(std::int32_t id, http::Request req, bool head_only,
                                 std::shared_ptr<Running> running);
    void drop_body(Stream& s) {
        bodies_held_ -= std::exchange(s.held, 0);
        std::string().swap(s.request.body());
        s.share.reset();
    }
    void cancel_handlers() {
        std::vector<std::shared_ptr<Running>> all;
        for (auto& [id, r] : running_) all.push_back(r);
        for (auto& r : all) r->cancel();
    }
    void refill_stream_tokens() {
        const auto now = clock::now();
        const std::chrono::duration<double> passed = now - tokens_at_;
        stream_tokens_ =
            std::min(kStreamBurst, stream_tokens_ + passed.count() * kStreamsPerSecond);
        tokens_at_ = now;
    }
    // A new stream is taken while the peer has resets left.
    bool may_open_stream() {
        refill_stream_tokens();
        return stream_tokens_ >= 1;
    }
    // A stream ended in a reset (the peer's, or ours at something the peer did).
    void charge_reset() {
        refill_stream_tokens();
        stream_tokens_ -= 1;
    }
    void respond(std::int32_t id, http::Response res, std::string body, bool head_only);
    void wake() { wake_.cancel(); }
    bool finished() const {
        return pending_ == 0 &&
               (reading_done_ || broken_ || !nghttp2_session_want_read(session_)) &&
               (broken_ || !nghttp2_session_want_write(session_));
    }
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watch();
    clock::time_point check_deadlines(clock::time_point now);
    void expire();
    void watch_until(clock::time_point at) {
        if (at < armed_) watchdog_.cancel();  // the watch wakes and sets its time again
    }
    bool idle() const { return streams_.empty() && pending_ == 0 && !writing_; }
    // After a change that may have made the connection idle: its time-out, and its being quiet.
    void note_idle() {
        const bool now_idle = idle();
        if (now_idle) watch_until(idle_since_ + c_.idle_timeout);
        c_.quiet = now_idle && !reading_done_;
    }
    void stop_reading() {
        if (!reading_done_ && c_.draining) {
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
        }
        reading_done_ = true;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* self);
    static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                       void* self);
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_close(nghttp2_session*, int32_t id, uint32_t, void* self);
    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*);

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    http::Http2Connection c_;
    asio::steady_timer wake_;      // the writer waits here for something to send
    asio::steady_timer watchdog_;  // the time-outs' watch waits here
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::map<std::int32_t, std::shared_ptr<Running>> running_;
    std::size_t pending_ = 0;        // handlers under way
    std::uint64_t bodies_held_ = 0;  // request bodies of this connection's streams and handlers
    double stream_tokens_ = kStreamBurst;
    clock::time_point tokens_at_ = clock::now();
    std::size_t unsent_ = 0;  // bytes of answer bodies not yet handed to nghttp2
    bool reading_done_ = false;
    bool broken_ = false;
    bool ended_ = false;  // the writer has finished: the watch ends
    bool writing_ = false;
    clock::time_point write_deadline_ = clock::time_point::max();
    clock::time_point idle_since_ = clock::now();  // when the last stream ended
    clock::time_point answered_at_;  // when answer bytes last moved on (while unsent_ > 0)
    clock::time_point armed_ = clock::time_point::max();  // when the watch wakes
};

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto* c = static_cast<Connection*>(self);
        if (!c->may_open_stream()) {
            nghttp2_session_terminate_session(c->session_, NGHTTP2_ENHANCE_YOUR_CALM);
            c->reading_done_ = true;
            c->cancel_handlers();
            return 0;
        }
        if (c->unsent_ > kUnsentLimit) {
            nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto stream = std::make_unique<Stream>();
        stream->share = http::BodyShare(c->c_.bodies);
        c->streams_[frame->hd.stream_id] = std::move(stream);
        c->c_.quiet = false;
        c->watch_until(clock::now() + c->c_.idle_timeout);
    }
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* self) {
    Stream* s = static_cast<Connection*>(self)->find(frame->hd.stream_id);
    if (!s || s->answered) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // reset
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        const auto verb = boost::beast::http::string_to_verb(v);
        if (verb == http::Verb::unknown) {
            s->request.method_string(v);
        } else {
            s->request.method(verb);
        }
    } else if (n == ":path") {
        s->request.target(v);
    } else if (n == ":authority") {
        s->authority = v;
    } else if (!n.starts_with(':')) {
        s->request.insert(n, v);
    }
    return 0;
}

int Connection::on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                        void* self) {
    auto* c = static_cast<Connection*>(self);
    Stream* s = c->find(id);
    if (!s || s->answered) return 0;
    auto& body = s->request.body();
    if (body.size() + len > c->c_.body_limit) {
        s->answered = true;
        c->drop_body(*s);
        c->respond(id, http::Response::empty(http::Status::payload_too_large), {}, false);
        return 0;
    }
    if (c->bodies_held_ + len > c->c_.connection_body_limit || !s->share.grow_to(s->held + len)) {
        s->answered = true;
        c->drop_body(*s);
        nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    s->held += len;
    c->bodies_held_ += len;
    return 0;
}

int Connection::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    const bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        auto* c = static_cast<Connection*>(self);
        if (Stream* s = c->find(frame->hd.stream_id)) s->received = true;
        c->dispatch(frame->hd.stream_id);
    }
    return 0;
}

int Connection::on_close(nghttp2_session*, int32_t id, uint32_t error_code, void* self) {
    auto* c = static_cast<Connection*>(self);
    if (error_code != NGHTTP2_NO_ERROR) c->charge_reset();
    if (auto it = c->running_.find(id); it != c->running_.end()) it->second->cancel();
    if (Stream* s = c->find(id)) {
        c->unsent_ -= s->body.size() - s->sent;
        c->bodies_held_ -= s->held;
    }
    c->streams_.erase(id);
    if (c->streams_.empty()) {
        c->idle_since_ = clock::now();
        c->note_idle();
    }
    return 0;
}

ssize_t Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* self) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    auto* c = static_cast<Connection*>(self);
    c->unsent_ -= n;
    c->answered_at_ = clock::now();
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

bool Connection::start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    // Windows of a body limit's size: a body up to the limit arrives without waiting for a
    // window update after every 64 KiB.
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderLimit)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow)) {
        return false;
    }
    if (!c_.upgrade) return true;
    auto payload = decode_settings(c_.settings);
    const bool head = c_.upgrade->method() == http::Verb::head;
    if (!payload ||
        nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(payload->data()),
                                 payload->size(), head ? 1 : 0, nullptr) != 0) {
        return false;
    }
    auto stream = std::make_unique<Stream>();
    stream->request = std::move(*c_.upgrade);
    stream->request.erase(http::Field::upgrade);
    stream->request.erase(http::Field::connection);
    stream->request.erase("HTTP2-Settings");
    stream->received = true;
    streams_[1] = std::move(stream);
    dispatch(1);
    return true;
}

void Connection::feed(const void* data, std::size_t size) {
    if (size == 0) return;
    const auto rv = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data), size);
    if (rv < 0) reading_done_ = true;
}

void Connection::dispatch(std::int32_t id) {
    Stream* s = find(id);
    if (!s || s->answered) return;
    s->answered = true;
    if (!s->authority.empty() && s->request.find(http::Field::host) == s->request.end()) {
        s->request.set(http::Field::host, s->authority);
    }
    s->request.version(20);
    const bool head_only = s->request.method() == http::Verb::head;
    ++pending_;
    auto running = std::make_shared<Running>();
    running->share = std::move(s->share);
    running->held = std::exchange(s->held, 0);
    running_[id] = running;
    auto slot = running->signal.slot();
    asio::co_spawn(c_.socket.get_executor(),
                   shared_from_this()->handle(id, http::Request::from(std::move(s->request)),
                                              head_only, running),
                   // The signal outlives the task: the task's frame lets go of its slot last.
                   asio::bind_cancellation_slot(
                       slot, [self = shared_from_this(), running](std::exception_ptr e) {
                           if (e) KV_LOG_ERROR(kTarget, "HTTP/2 stream task failed");
                       }));
}

asio::awaitable<void> Connection::handle(std::int32_t id, http::Request req, bool head_only,
                                         std::shared_ptr<Running> running) {
    auto self = shared_from_this();
    http::Response res;
    std::optional<std::string> body;
    try {
        res = co_await c_.handler(std::move(req));
        if (auto collected = co_await http::collect_body(std::move(res.body))) {
            body = std::move(*collected);
        }
    } catch (const std::exception& e) {
        if (!running->cancelled) {
            KV_LOG_ERROR(kTarget, "Request handler failed: {}", e.what());
            res = http::Response::empty(http::Status::internal_server_error);
            body.emplace();
        }
    }
    running_.erase(id);
    bodies_held_ -= running->held;
    running->share.reset();
    if (--pending_ == 0 && streams_.empty()) idle_since_ = clock::now();
    if (running->cancelled) {
        // its stream is gone: nothing to answer
    } else if (body) {
        respond(id, std::move(res), std::move(*body), head_only);
    } else if (find(id)) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    note_idle();
    wake();
}

void Connection::respond(std::int32_t id, http::Response res, std::string body, bool head_only) {
    Stream* s = find(id);
    if (!s) return;  // reset by the client meanwhile
    const bool body_allowed = may_have_body(res.status);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(static_cast<unsigned>(res.status)));
    for (const auto& f : res.headers) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (is_connection_field(name) || name == "content-length") continue;
        fields.emplace_back(std::move(name), std::string(f.value()));
    }
    if (res.headers.find(http::Field::date) == res.headers.end()) {
        fields.emplace_back("date", http::imf_fixdate(std::chrono::floor<std::chrono::seconds>(
                                        std::chrono::system_clock::now())));
    }
    if (body_allowed) fields.emplace_back("content-length", std::to_string(body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                       reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    const bool sends_body = body_allowed && !head_only && !body.empty();
    s->body = sends_body ? std::move(body) : std::string();
    if (unsent_ == 0 && !s->body.empty()) {
        answered_at_ = clock::now();
        watch_until(answered_at_ + c_.write_timeout);
    }
    unsent_ += s->body.size();
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), sends_body ? &provider : nullptr);
}

asio::awaitable<void> Connection::read_loop() {
    std::array<char, 65536> buf;
    while (!reading_done_ && !broken_) {
        if (c_.draining) {
            stop_reading();
            break;
        }
        auto [ec, n] = co_await c_.socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) {
            if (!c_.draining) cancel_handlers();  // the peer is gone: nobody takes the answers
            stop_reading();
        } else {
            feed(buf.data(), n);
        }
        wake();
    }
    wake();
}

asio::awaitable<void> Connection::write_loop() {
    std::string out;
    for (;;) {
        out.clear();
        while (out.size() < kWriteBatch) {
            const uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // Each piece that the socket takes is progress; none for the write time-out breaks.
        for (std::size_t at = 0; at < out.size() && !broken_;) {
            writing_ = true;
            write_deadline_ = clock::now() + c_.write_timeout;
            watch_until(write_deadline_);
            auto [ec, n] = co_await c_.socket.async_write_some(
                asio::buffer(out.data() + at, out.size() - at), use_tuple);
            writing_ = false;
            if (ec) {
                broken_ = true;
                cancel_handlers();
            }
            at += n;
        }
        note_idle();
        if (!out.empty() && !broken_) continue;
        if (finished()) break;
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }
    ended_ = true;
    watchdog_.cancel();
    error_code ignored;
    c_.socket.cancel(ignored);  // a read still waiting ends
}

// Closes a connection that has run out of time: a GOAWAY (streams not yet answered are
// dropped with it), then the end. The socket's reading ends (a shut-down receiving side reads
// as the peer's end) so that the GOAWAY can still be written.
void Connection::expire() {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    reading_done_ = true;
    cancel_handlers();
    error_code ignored;
    c_.socket.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    wake();
}

// Acts on the deadlines that have passed; the earliest one still ahead is returned.
clock::time_point Connection::check_deadlines(clock::time_point now) {
    if (writing_ && write_deadline_ <= now) {
        broken_ = true;
        cancel_handlers();
        error_code ignored;
        c_.socket.cancel(ignored);
        return clock::time_point::max();
    }
    auto next = writing_ ? write_deadline_ : clock::time_point::max();
    // Answers that the peer's flow control window keeps back count as a write without progress.
    if (unsent_ > 0 && !broken_) {
        if (answered_at_ + c_.write_timeout <= now) {
            expire();
            return next;
        }
        next = std::min(next, answered_at_ + c_.write_timeout);
    }
    if (reading_done_) return next;
    for (const auto& [id, s] : streams_) {
        if (s->received) continue;
        if (s->begun + c_.idle_timeout <= now) {
            expire();
            return next;
        }
        next = std::min(next, s->begun + c_.idle_timeout);
    }
    if (idle()) {
        if (idle_since_ + c_.idle_timeout <= now) {
            expire();
            return next;
        }
        next = std::min(next, idle_since_ + c_.idle_timeout);
    }
    return next;
}

asio::awaitable<void> Connection::watch() {
    while (!ended_) {
        armed_ = check_deadlines(clock::now());
        watchdog_.expires_at(armed_);
        co_await watchdog_.async_wait(use_tuple);
        armed_ = clock::time_point::max();
    }
}

asio::awaitable<void> Connection::run() {
    if (!start_session()) co_return;
    feed(c_.received.data(), c_.received.size());
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop() && write_loop() && watch());
}

}  // namespace

asio::awaitable<void> serve_h2c(http::Http2Connection connection) {
    auto c = std::make_shared<Connection>(std::move(connection));
    co_await c->run();
}

}  // namespace kelvane::api
