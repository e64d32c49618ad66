/*
 * Runs one GET per call on libcurl and hands the final response to a caller's sink. A single
 * set-up step prepares curl for the process, and a client can be created only once that has
 * succeeded. The blocking call then builds fresh handles, registers them with the cancel flag and
 * drives curl's multi interface in a loop. Curl calls back on that same thread, and the callbacks
 * record in one shared transfer state why they stopped. After the loop that state, curl's result
 * code and the flag together decide between a head and an error. The coroutine version runs the
 * same call on a pool.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "http/cloexec_socketpair.hpp"
#include "http/url.hpp"

namespace kelvane::http {

namespace {

// A unique_ptr skips its deleter for a null handle, so a failed curl_easy_init needs no clean-up
// of its own.
struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Touches A to Z only, whatever the locale. std::tolower would follow the locale and is undefined
// for negative char values, which header bytes can be.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Also drops the line ending at the back, so the "\r\n" that closes a head becomes empty, which is
// how on_header recognises it. The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The final false is head_received: these failures arise before any response can have come in.
Error setup_error(std::string text) { return Error{ErrorKind::Setup, std::move(text), false}; }

// Initialises libcurl once for the process and checks that it can speak http and https.
std::optional<Error> global_init() {
    static std::once_flag once;
    static std::optional<Error> failure;
    // Later and concurrent callers wait here until the first run has ended, so reading `failure`
    // below needs no lock. A failure is kept for the life of the process and is not retried.
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) {
            failure = setup_error(
                fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(rc)));
            return;
        }
        make_curl_socketpairs_cloexec();  // before the first handle makes a pair
        // Asks the library loaded at run time, which may differ from the headers compiled against.
        const auto* info = curl_version_info(CURLVERSION_NOW);
        bool http = false, https = false;
        for (auto p = info->protocols; p != nullptr && *p != nullptr; ++p) {
            http = http || std::string_view(*p) == "http";
            https = https || std::string_view(*p) == "https";
        }
        // The version holds one byte each for major, minor and patch: 0x07, 0x55 (85) and 0x00
        // make 7.85.0. The *_PROTOCOLS_STR options set in perform() need that release.
        if (!http || !https || info->version_num < 0x075500) {
            failure = setup_error(fmt::format(
                "libcurl {} lacks http/https support or is older than 7.85", info->version));
        }
    });
    // Returns a copy, so a caller may move from it without emptying the stored error.
    return failure;
}

// Sets close-on-exec in the socket() call itself. A separate fcntl would leave a gap in which
// another thread could fork and exec with the descriptor open.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* addr) {
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const ClientOptions* options = nullptr;
    BodySink* sink = nullptr;
    const CancelFlag* cancel = nullptr;
    // Rebuilt for each response in the exchange; it is the final head only once head_delivered is
    // set.
    ResponseHead current;
    bool head_delivered = false;
    // This flag and the two stop flags below tell apart the cases where a callback returned 0 on
    // purpose, since curl reports each of them as the same write error.
    bool declined = false;
    bool sink_stopped = false;
    std::uint64_t body_bytes = 0;  // given to the sink
    bool too_large = false;
};

// Curl follows a 3xx only when it names a target, so a 304 without Location is a final response
// and has to reach the sink.
bool has_location(const ResponseHead& head) {
    const auto location = head.header("Location");
    return location && !location->empty();
}

// Curl calls this once per header line, including the status line and the blank line that ends a
// head. Lines gather in t.current until that blank line, where the response is either skipped or
// delivered. Returning anything other than len aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (t.cancel->cancelled()) return 0;
    if (t.head_delivered) return len;  // trailers
    const std::string_view raw(data, len);
    const std::string_view line = trim(raw);

    if (raw.starts_with("HTTP/")) {
        // A new status line starts a new response, so headers of an earlier redirect or
        // informational answer must not leak into this one.
        t.current = ResponseHead{};
        return len;
    }
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        // Informational answers, a proxy's CONNECT answer (code still 0) and redirects that curl
        // is about to follow are not the final response.
        const bool followed =
            t.options->follow_redirects && code >= 300 && code < 400 && has_location(t.current);
        // With following on, a 302 with a Location stops here, so running out of redirects leaves
        // head_received false. With following off, the same 302 goes on to the sink as the final
        // response.
        if (code < 200 || followed) return len;
        t.current.status = static_cast<int>(code);
        const char* effective = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective != nullptr) t.current.effective_url = effective;
        // Set before the sink is asked, so a declined head still counts as received and on_write
        // starts accepting body bytes.
        t.head_delivered = true;
        if (!t.sink->on_head(t.current)) {
            t.declined = true;
            // Makes curl end with CURLE_WRITE_ERROR, which perform() turns into success when
            // `declined` is set.
            return 0;
        }
        return len;
    }
    // A line that starts with blank space continues the previous value: "X: a" followed by "  b"
    // gives "a b". front() is valid because an empty line has already returned above.
    if ((raw.front() == ' ' || raw.front() == '\t') && !t.current.headers.empty()) {
        auto& value = t.current.headers.back().value;
        value += ' ';
        value += line;
        return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t.current.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1)))});
    }
    return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * count;
    // For an empty piece, 0 would equal the length and mean success, so the explicit error code is
    // needed to stop curl there.
    if (t.cancel->cancelled()) return len == 0 ? CURL_WRITEFUNC_ERROR : 0;
    // Body bytes of a response that was not delivered as final are accepted and dropped, which
    // lets curl carry on to the next one.
    if (!t.head_delivered || len == 0) return len;
    // Curl's own size check trusts Content-Length; a body without one (or one that runs past it)
    // is bounded here, before the sink holds a byte beyond the bound.
    if (const auto& bound = t.options->max_body_bytes; bound && len > *bound - t.body_bytes) {
        // The piece is refused whole, not cut: with a bound of 100 and 90 bytes given, a piece of
        // 20 fails because 20 > 10, and the sink keeps 90. body_bytes never passes the bound, so
        // the subtraction cannot wrap, whereas adding len first could overflow.
        t.too_large = true;
        return 0;
    }
    t.body_bytes += len;
    if (!t.sink->on_body(std::span<const char>(data, len))) {
        t.sink_stopped = true;
        return 0;
    }
    return len;
}

// Curl calls this even while no data flows, so a stalled transfer notices the flag too. A non-zero
// return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel->cancelled() ? 1 : 0;
}

// Gives only a first classification. Write errors, aborts and an exceeded file size fall to
// Transfer here, and perform() then refines them from the flags it holds.
ErrorKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::Unsupported;
        case CURLE_URL_MALFORMAT:
            return ErrorKind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return ErrorKind::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorKind::TooManyRedirects;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        default:
            return ErrorKind::Transfer;
    }
}

// Parses `url` strictly: an absolute URL with a scheme, never a guessed one.
std::expected<Url, Error> parse_url(std::string_view url) {
    auto parsed = Url::parse(url);
    if (parsed) return std::move(*parsed);
    auto& e = parsed.error();
    // Running out of memory says nothing about the URL, so it must not be reported as InvalidUrl.
    if (e.kind == UrlErrorKind::OutOfMemory) return std::unexpected(setup_error(e.description));
    return std::unexpected(Error{ErrorKind::InvalidUrl, std::move(e.description), false});
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects; that is why callers write 1L and not 1. Taking the value by copy turns arrays such as
// errbuf into pointers.
template <typename T>
bool set(CURL* h, CURLoption option, T value) {
    return curl_easy_setopt(h, option, value) == CURLE_OK;
}

}  // namespace

// The view points into this head's own strings, so it is valid only while the head lives and its
// headers stay unchanged.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return std::nullopt;
    }
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// Only the text survives; a caller that needs the kind or head_received must read them before
// converting.
KelvaneError to_kelvane_error(const Error& e) { return KelvaneError::network(e.description); }

struct CancelFlag::State {
    // Atomic so that curl's callbacks can test it without the mutex. No method lowers it, so a
    // later transfer given the same flag is stopped as well.
    std::atomic<bool> raised{false};
    std::mutex mutex;
    // Not owned. Each perform() adds its handle and removes it before destroying it, under the
    // mutex.
    std::vector<CURLM*> transfers;  // multi handles of transfers in flight, to wake on cancel
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
    // The flag goes up before the lock is taken. A transfer already listed is woken below; one
    // that registers later sees the flag before it polls. Holding the lock during the wake-ups
    // keeps the handles alive, since perform() needs it to take its own off the list.
    state_->raised.store(true);
    std::lock_guard lock(state_->mutex);
    for (CURLM* m : state_->transfers) curl_multi_wakeup(m);
}

bool CancelFlag::cancelled() const { return state_->raised.load(); }

std::expected<Client, Error> Client::create(ClientOptions options) {
    if (auto failure = global_init()) return std::unexpected(std::move(*failure));
    // Curl reads -1 as no limit on redirects, so negative values are turned away here.
    if (options.max_redirects < 0) return std::unexpected(setup_error("negative redirect limit"));
    return Client(std::move(options));
}

std::expected<ResponseHead, Error> Client::perform(std::string_view url, BodySink& sink,
                                                   const CancelFlag& cancel) const {
    KV_TRY(const Url curlu, parse_url(url));
    // Locals are destroyed in reverse order: multi, then easy, then curlu, whose handle the easy
    // handle refers to.
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(setup_error("could not create a curl handle"));

    Transfer t;
    t.easy = easy.get();
    t.options = &options_;
    t.sink = &sink;
    t.cancel = &cancel;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    // The chain stops at the first option curl refuses. NOSIGNAL keeps curl from using signals for
    // time-outs, which would be unsafe with several threads. NOPROGRESS must be 0 or on_progress
    // is never called. VERIFYHOST 2 demands that the certificate match the host name.
    bool ok = set(h, CURLOPT_CURLU, curlu.handle()) && set(h, CURLOPT_HTTPGET, 1L) &&
              set(h, CURLOPT_ERRORBUFFER, errbuf) && set(h, CURLOPT_NOSIGNAL, 1L) &&
              set(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
              set(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L) &&
              set(h, CURLOPT_MAXREDIRS, options_.max_redirects) &&
              set(h, CURLOPT_SSL_VERIFYPEER, 1L) && set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
              set(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket) &&
              set(h, CURLOPT_HEADERFUNCTION, on_header) && set(h, CURLOPT_HEADERDATA, &t) &&
              set(h, CURLOPT_WRITEFUNCTION, on_write) && set(h, CURLOPT_WRITEDATA, &t) &&
              set(h, CURLOPT_NOPROGRESS, 0L) && set(h, CURLOPT_XFERINFOFUNCTION, on_progress) &&
              set(h, CURLOPT_XFERINFODATA, &t);
    if (ok && options_.timeout) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*options_.timeout).count();
        // Curl takes 0 as no time-out, so a zero or negative duration becomes 1 ms; 1.2 ms becomes
        // 2.
        ok = set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms, 1)));
    }
    if (ok && options_.max_body_bytes) {
        // Clamped because the option is signed: a larger bound would turn negative in the cast.
        // on_write still applies the unclamped value.
        const auto bound = static_cast<curl_off_t>(std::min<std::uint64_t>(
            *options_.max_body_bytes, std::numeric_limits<curl_off_t>::max()));
        ok = set(h, CURLOPT_MAXFILESIZE_LARGE, bound);
    }
    // An empty string, unlike leaving the option unset, makes curl ignore the proxy environment
    // variables.
    if (ok && !options_.use_environment_proxy) ok = set(h, CURLOPT_PROXY, "");
    if (!ok) return std::unexpected(setup_error("libcurl refused a transfer option"));
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return std::unexpected(setup_error("could not start the transfer"));
    }

    {
        std::lock_guard lock(cancel.state()->mutex);
        cancel.state()->transfers.push_back(multi.get());
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    while (mc == CURLM_OK && running > 0 && !cancel.cancelled()) {
        // Waits for socket activity, one of curl's timers or a wake-up, for at most 1000 ms. A
        // wake-up sent between the loop's test and this call is not lost: it makes the poll return
        // at once.
        mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (mc == CURLM_OK) mc = curl_multi_perform(multi.get(), &running);
    }
    {
        std::lock_guard lock(cancel.state()->mutex);
        auto& list = cancel.state()->transfers;
        // The handle is certain to be found, because this call added it and no return lies in
        // between. It must leave the list before multi is destroyed, or cancel() would wake a dead
        // handle.
        list.erase(std::find(list.begin(), list.end(), multi.get()));
    }

    CURLcode rc = CURLE_OK;
    if (mc != CURLM_OK) {
        // There is no result for the transfer itself in this case; any code but CURLE_OK will do,
        // as kind and description are replaced below.
        rc = CURLE_RECV_ERROR;
    } else if (running == 0) {
        int left = 0;
        // Has to come before the handle is removed, since removal discards its pending messages.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    // Each test matters: a loop left by cancellation has rc still at CURLE_OK but running above 0.
    // The flag itself is not tested, so a cancel that arrives after the last byte does not spoil a
    // finished response.
    const bool complete = mc == CURLM_OK && running == 0 && rc == CURLE_OK && t.head_delivered;
    const bool declined = t.declined && rc == CURLE_WRITE_ERROR;
    std::expected<ResponseHead, Error> result;
    if (complete || declined) {
        result = std::move(t.current);
    } else {
        // errbuf holds curl's detailed text when there is one; otherwise the general text for the
        // code is used.
        Error e{kind_of(rc), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), t.head_delivered};
        if (mc != CURLM_OK) {
            e.kind = ErrorKind::Transfer;
            e.description = curl_multi_strerror(mc);
        } else if (cancel.cancelled()) {
            // Cancellation can surface as a write error, a callback abort or plain CURLE_OK, so
            // the flag decides here and not rc. It also wins over the causes tested below.
            e.kind = ErrorKind::Cancelled;
            e.description = "Request cancelled";
        } else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            e.kind = ErrorKind::TooLarge;
            e.description = fmt::format("The response body is larger than {} bytes",
                                        options_.max_body_bytes.value_or(0));
        } else if (t.sink_stopped) {
            e.kind = ErrorKind::SinkStopped;
            e.description = "The receiver stopped taking the response body";
        } else if (rc == CURLE_OK) {
            // Curl was content but no final head came. Only the text changes, as kind_of has
            // already given Transfer.
            e.description = "The connection closed before a response arrived";
        }
        result = std::unexpected(std::move(e));
    }
    // A declined body reports false here although the call succeeds. The early returns above, such
    // as a bad URL or a refused option, end without calling on_end.
    sink.on_end(complete);
    return result;
}

namespace {

// Raises the flag when the awaiting coroutine unwinds before the transfer has ended.
class RaiseUnlessDone {
public:
    explicit RaiseUnlessDone(CancelFlag flag) : flag_(std::move(flag)) {}
    // A copy would raise the shared flag from its own destructor while the transfer was still
    // wanted.
    RaiseUnlessDone(const RaiseUnlessDone&) = delete;
    RaiseUnlessDone& operator=(const RaiseUnlessDone&) = delete;
    ~RaiseUnlessDone() {
        if (!done_) flag_.cancel();
    }
    void done() { done_ = true; }

private:
    CancelFlag flag_;
    bool done_ = false;
};

// A free coroutine that owns its copy of the client: the awaitable may outlive the Client it came
// from.
async::awaitable<std::expected<ResponseHead, Error>> fetch_on_pool(Client client, std::string url,
                                                                   std::shared_ptr<BodySink> sink) {
    CancelFlag flag;
    RaiseUnlessDone guard(flag);
    // The job owns everything it uses, and its flag copy shares state with the guard's. It can
    // therefore outlive this coroutine's frame and still be told to stop.
    auto job = [client = std::move(client), url = std::move(url), sink = std::move(sink), flag] {
        return client.perform(url, *sink, flag);
    };
    auto op = async::blocking(std::move(job));
    auto result = co_await std::move(op);
    // Reached only when the await returns normally. If the frame is destroyed while suspended, or
    // the await throws, the guard raises the flag instead.
    guard.done();
    co_return result;
}

}  // namespace

async::awaitable<std::expected<ResponseHead, Error>> Client::fetch(
    std::string url, std::shared_ptr<BodySink> sink) const {
    // *this is copied while the call is being made, so the coroutine never holds a pointer to this
    // Client.
    return fetch_on_pool(*this, std::move(url), std::move(sink));
}

}  // namespace kelvane::http
