// HTTP client on libcurl: one GET request, its final response head, and its body streamed to a
// sink, so no download has to sit whole in memory.
//
//   http::ClientOptions options;
//   options.timeout = 30s;
//   auto client = http::Client::create(options);               // std::expected<Client, Error>
//   BufferSink sink;                                            // or your own BodySink
//   auto head = client->perform("https://host/x", sink, cancel); // synchronous, blocking
//   auto head = co_await client->fetch(url, sink_ptr);          // same, on the blocking pool
//
// What every request does, whatever the options:
// - only http and https, for the first URL and for every redirect target (CURLOPT_PROTOCOLS_STR,
//   CURLOPT_REDIR_PROTOCOLS_STR); the URL is parsed by http/url, which refuses a URL without a
//   scheme rather than guess one;
// - TLS peers and host names are always verified;
// - no Accept-Encoding is sent and the body is delivered exactly as received;
// - every socket curl holds is close-on-exec (connection sockets through
//   CURLOPT_OPENSOCKETFUNCTION; curl's internal socket pairs through http/cloexec_socketpair,
//   since libcurl 7.88 makes them without SOCK_CLOEXEC).
// Options choose the whole-request time-out, a bound on the body's size, redirect following (at
// most `max_redirects` in a row; the status test applies to the final response) and whether the
// environment's proxy settings apply. A health probe sets timeout = t, follow_redirects = false and
// use_environment_proxy = false, and passes a HeadOnlySink.
//
// Failures carry curl's own description and tell whether the final response head had arrived,
// so a caller can tell "could not download" from "could not read the body";
// to_kelvane_error() turns one into KelvaneError::Network with that description.
//
// Threads and cancellation: a Client is an immutable value, safe to share. perform() blocks its
// thread; each call makes its own curl handles, so calls share no connection. A CancelFlag
// raised from any thread stops the transfer at once (curl's poll is woken, and the progress and
// write callbacks check the flag). fetch() runs perform() on the blocking pool and raises the flag
// when the awaiting coroutine is cancelled or destroyed; the sink is shared with the job, which
// may outlive the coroutine by the moment it takes curl to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/awaitable.hpp"
#include "error/error.hpp"

namespace kelvane::http {

struct ClientOptions {
    // From the start of connecting to the end of the body, rounded up to whole milliseconds (at
    // least one); nothing means no limit.
    std::optional<std::chrono::nanoseconds> timeout;
    // The most body bytes the sink is given: a response that announces more (Content-Length) is
    // refused before its body, and one that sends more is stopped at the byte that would pass the
    // bound; both fail with TooLarge, "The response body is larger than {n} bytes". Nothing means
    // no bound.
    std::optional<std::uint64_t> max_body_bytes;
    bool follow_redirects = true;
    long max_redirects = 10;
    // False: never use a proxy, whatever http_proxy/https_proxy/all_proxy say.
    bool use_environment_proxy = true;
};

struct Header {
    std::string name;
    std::string value;
};

struct ResponseHead {
    int status = 0;
    std::vector<Header> headers;  // of the final response, in the order received
    std::string effective_url;    // the URL the final response came from

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

// The standard reason phrase of a status code ("Not Found"), or nothing for a code without one.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

enum class ErrorKind {
    Setup,        // libcurl could not be initialised or lacks http/https
    InvalidUrl,   // not an absolute URL
    Unsupported,  // a scheme other than http or https, also as a redirect target
    Connect,      // name resolution or connection failure
    Tls,          // handshake or certificate failure
    TooManyRedirects,
    Timeout,      // the whole-request time-out ran out
    Cancelled,    // the CancelFlag was raised
    SinkStopped,  // the sink refused a piece of the body (on_body returned false)
    TooLarge,     // the body is larger than max_body_bytes
    Transfer,     // any other failure while sending or receiving
};

struct Error {
    ErrorKind kind = ErrorKind::Transfer;
    std::string description;     // curl's own text, e.g. "Operation timed out after 200 ms ..."
    bool head_received = false;  // the final response head had arrived before the failure

    bool is_timeout() const { return kind == ErrorKind::Timeout; }
    // The description; lets kelvane::context() wrap a client failure.
    const std::string& message() const { return description; }
};

// The network error for a client failure: its description with no prefix.
KelvaneError to_kelvane_error(const Error& e);

// Receives one response. Called on the thread that runs the transfer.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The final response head (after redirects). Return false to end the exchange without reading
    // the body; the request then succeeds with this head.
    virtual bool on_head(const ResponseHead& head) = 0;
    // The next piece of the body. Return false to stop; the request fails with SinkStopped.
    virtual bool on_body(std::span<const char> piece) = 0;
    // After the transfer, with whether the whole body was delivered. Still on the transfer's
    // thread, so a file sink can sync and rename here.
    virtual void on_end(bool /*complete*/) {}
};

// Keeps the body in memory; reads it only for a successful (2xx) status.
class BufferSink : public BodySink {
public:
    bool on_head(const ResponseHead& head) override { return head.success(); }
    bool on_body(std::span<const char> piece) override {
        body.append(piece.data(), piece.size());
        return true;
    }
    std::string body;
};

// Takes the head only, whatever the status (a health probe's sink): the body is never read.
class HeadOnlySink : public BodySink {
public:
    bool on_head(const ResponseHead&) override { return false; }
    bool on_body(std::span<const char>) override { return false; }
};

// Raised once, from any thread, to stop a transfer. Copies share one flag.
class CancelFlag {
public:
    CancelFlag();
    void cancel() const;
    bool cancelled() const;

    struct State;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

class Client {
public:
    static std::expected<Client, Error> create(ClientOptions options = {});

    const ClientOptions& options() const { return options_; }

    // Sends GET `url` and delivers the final response to `sink`. Blocks. Returns the final head
    // when the body was delivered whole or the sink declined it in on_head.
    std::expected<ResponseHead, Error> perform(std::string_view url, BodySink& sink,
                                               const CancelFlag& cancel = {}) const;

    // perform() on the blocking pool. Cancelling or destroying the awaiting coroutine raises the
    // transfer's flag, so curl stops at once; the sink (shared with the job) then sees on_end.
    async::awaitable<std::expected<ResponseHead, Error>> fetch(
        std::string url, std::shared_ptr<BodySink> sink) const;

private:
    explicit Client(ClientOptions options) : options_(std::move(options)) {}
    ClientOptions options_;
};

}  // namespace kelvane::http
