// ProbeClient: one HTTP/1.1 GET on the runtime itself (Boost.Beast over an Asio socket), made for
// health probes of local services: it asks for the response head and never reads the body.
//
//   auto status = co_await http::probe_status("http://localhost:8080/health", 3s);
//   if (status) judge(*status);                      // the final status code, e.g. 200 or 302
//   else if (status.error().is_timeout()) ...;       // the bound ran out
//   else log(status.error().description);            // "Failed to connect to localhost port ..."
//
// What one call does:
// - parses the URL with http/url (the parser the libcurl client uses, so both read the same
//   host, port and path); only "http" is spoken, without user information. The host must be
//   "localhost" or an IP literal: nothing is resolved through DNS. "localhost" is tried on
//   127.0.0.1 first, then on ::1 when the IPv4 connect fails (a failure of both reports the
//   IPv4 one);
// - sends "GET {path}[?{query}] HTTP/1.1" with only Host and "Accept: */*"; no proxy, no
//   keep-alive: the connection is closed once the head is read;
// - reads response heads up to kHeadLimit bytes, skipping informational (1xx) answers (at most
//   kMaxInformational), and returns the first final status. Redirects are not followed: a 3xx is
//   the answer. The body is never read, however long it is.
// The whole exchange (connect, write, read) is bounded by `timeout`; a zero or negative timeout
// expires at once, before connecting.
//
// Errors (ProbeError, descriptions composed here):
//   InvalidUrl  "invalid URL: ..." (the parser's text), "unsupported scheme '{s}'",
//               "URL must not carry user information", "cannot resolve host '{h}'"
//   Connect     "Failed to connect to {host} port {port}: {system error text}"
//   Timeout     "Request timed out after {n} ms"
//   Transfer    "Failed to send the request: {e}", "Empty reply from server",
//               "Invalid response head: {beast's text}", "Failed to read the response: {e}",
//               "Too many informational responses"
//
// Threads and cancellation: a free coroutine on the caller's executor; it owns its arguments and
// shares nothing between calls. Cancelling the awaiting task (with_timeout around it) abandons
// the exchange at its wait point and closes the socket; the cancellation unwinds as
// system_error(operation_aborted), never as a ProbeError. Every socket is close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "base/async/awaitable.hpp"

namespace kelvane::http {

enum class ProbeErrorKind { InvalidUrl, Connect, Timeout, Transfer };

struct ProbeError {
    ProbeErrorKind kind = ProbeErrorKind::Transfer;
    std::string description;

    bool is_timeout() const { return kind == ProbeErrorKind::Timeout; }
};

inline constexpr std::size_t kHeadLimit = 16 * 1024;
inline constexpr int kMaxInformational = 8;

async::awaitable<std::expected<int, ProbeError>> probe_status(std::string url,
                                                              std::chrono::nanoseconds timeout);

}  // namespace kelvane::http
