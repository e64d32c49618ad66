/*
 * Asks a local server for its status code over a fresh connection. The URL is first turned into a
 * Target, which holds the addresses to try and the finished request text, so a bad URL fails
 * before any socket exists. The exchange then connects, writes and reads heads under one time
 * bound that covers all three steps. Failures come back as ProbeError values, while a cancelled
 * wait is thrown so that it unwinds through the coroutine.
 */
#include "http/probe_client.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/time.hpp"
#include "base/unique_fd.hpp"
#include "http/url.hpp"

namespace kelvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes kept from the connection while heads are read: the head limit plus what one read may
// bring of the body beyond it.
constexpr std::size_t kReadBufferLimit = kHeadLimit + 64 * 1024;

// What the exchange needs, checked beforehand: on success make_target leaves at least one address
// and a nonzero port.
struct Target {
    std::string host;  // as the URL writes it, for messages
    std::uint16_t port = 80;
    std::vector<asio::ip::address> addresses;
    std::string request;
};

ProbeError invalid(std::string text) { return {ProbeErrorKind::InvalidUrl, std::move(text)}; }
ProbeError transfer(std::string text) { return {ProbeErrorKind::Transfer, std::move(text)}; }

// Checks the URL and composes the request without any I/O. Checks run in the order scheme, user
// information, port, host, and the first failure is the one reported.
std::expected<Target, ProbeError> make_target(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::unexpected(invalid(std::move(url.error().description)));
    const std::string scheme = url->part(CURLUPART_SCHEME).value_or("");
    if (scheme != "http")
        return std::unexpected(invalid(fmt::format("unsupported scheme '{}'", scheme)));
    if (url->part(CURLUPART_USER) || url->part(CURLUPART_PASSWORD) ||
        url->part(CURLUPART_OPTIONS)) {
        return std::unexpected(invalid("URL must not carry user information"));
    }
    Target t;
    t.host = url->part(CURLUPART_HOST).value_or("");
    if (const auto port = url->part(CURLUPART_PORT)) {
        // The whole text must be a number that fits 16 bits: "70000" is out of range, "80x" leaves
        // a rest, and both are refused, as is 0. Without a port in the URL, the default of 80
        // stands.
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), t.port);
        if (ec != std::errc() || end != port->data() + port->size() || t.port == 0) {
            return std::unexpected(invalid(fmt::format("invalid port '{}'", *port)));
        }
    }
    if (t.host == "localhost") {
        // Both loopback addresses are known without a lookup; their order here is the order of the
        // connection attempts.
        t.addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    } else {
        // make_address takes an IPv6 literal without brackets, so "[::1]" is parsed as "::1". The
        // host itself keeps its brackets, which the Host field needs.
        std::string literal = t.host;
        if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
            literal = literal.substr(1, literal.size() - 2);
        }
        error_code ec;
        const auto address = asio::ip::make_address(literal, ec);
        if (ec) return std::unexpected(invalid(fmt::format("cannot resolve host '{}'", t.host)));
        t.addresses = {address};
    }
    std::string target = url->part(CURLUPART_PATH).value_or("/");
    if (target.empty()) target = "/";
    // The parser hands out the query without its "?", so it is put back here.
    if (const auto query = url->part(CURLUPART_QUERY)) target += "?" + *query;
    // The default port is left out of the Host field: port 80 gives "localhost", port 8080 gives
    // "localhost:8080".
    const std::string host_header = t.port == 80 ? t.host : fmt::format("{}:{}", t.host, t.port);
    t.request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", target, host_header);
    return t;
}

// A wait that was cancelled is the probe being abandoned (or the bound running out): it must
// unwind, never become a failure record.
void rethrow_if_aborted(const error_code& ec) {
    // Must be called right after each wait, before the error is looked at in any other way;
    // otherwise a cancelled connect would be recorded as a failure and the next address tried.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A socket of the address's family, close-on-exec (Asio opens sockets without it).
std::expected<tcp::socket, error_code> open_socket(const asio::any_io_executor& executor,
                                                   const asio::ip::address& address) {
    const tcp protocol = address.is_v6() ? tcp::v6() : tcp::v4();
    base::UniqueFd fd(
        ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd) return std::unexpected(error_code(errno, boost::system::system_category()));
    tcp::socket socket(executor);
    error_code ec;
    // The descriptor has one owner at a time: until assign succeeds, the UniqueFd closes it on the
    // error return. Only then is it released, as the socket now closes it; without the release it
    // would be closed twice.
    socket.assign(protocol, fd.get(), ec);
    if (ec) return std::unexpected(ec);
    fd.release();
    return socket;
}

// Takes the target by value, so the request text lives in the coroutine's frame for as long as the
// asynchronous write refers to it. The socket lives there too and is closed on every way out,
// including an exception.
async::awaitable<std::expected<int, ProbeError>> exchange(Target target) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<tcp::socket> socket;
    error_code failure;
    // Only a failed open or connect moves on to the next address. Once one is connected, a write
    // or read error is final.
    for (const auto& address : target.addresses) {
        // The first address's failure is the one told: a host without IPv6 must not turn a
        // refused IPv4 connect into "Address family not supported".
        auto opened = open_socket(executor, address);
        if (!opened) {
            if (!failure) failure = opened.error();
            continue;
        }
        auto [ec] = co_await opened->async_connect(tcp::endpoint(address, target.port),
                                                   asio::as_tuple(asio::use_awaitable));
        rethrow_if_aborted(ec);
        if (!ec) {
            socket.emplace(std::move(*opened));
            break;
        }
        if (!failure) failure = ec;
    }
    if (!socket) {
        co_return std::unexpected(ProbeError{
            ProbeErrorKind::Connect, fmt::format("Failed to connect to {} port {}: {}", target.host,
                                                 target.port, failure.message())});
    }

    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(target.request),
                                                          asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(write_ec);
    if (write_ec) {
        co_return std::unexpected(transfer("Failed to send the request: " + write_ec.message()));
    }

    // Beast's parse errors share one category, which tells a malformed head from a socket error.
    // Any error of that category serves to fetch it.
    const auto& parse_errors = bhttp::make_error_code(bhttp::error::bad_version).category();
    // Shared by all rounds of the loop: one read may bring a 1xx head together with the start of
    // the next one, and those bytes must still be there for the next parser.
    beast::flat_buffer buffer(kReadBufferLimit);
    for (int informational = 0;; ++informational) {
        // A parser handles a single message, so each head gets a new one.
        bhttp::response_parser<bhttp::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
        auto [read_ec, n] = co_await bhttp::async_read_header(*socket, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
        rethrow_if_aborted(read_ec);
        // Tested before the category check, because end_of_stream belongs to the same category. It
        // means the peer closed before sending any byte of this head; a close in the middle of a
        // head falls to the check below.
        if (read_ec == bhttp::error::end_of_stream) {
            co_return std::unexpected(transfer("Empty reply from server"));
        }
        if (read_ec && read_ec.category() == parse_errors) {
            co_return std::unexpected(transfer("Invalid response head: " + read_ec.message()));
        }
        if (read_ec) {
            co_return std::unexpected(
                transfer("Failed to read the response: " + read_ec.message()));
        }
        const int status = static_cast<int>(parser.get().result_int());
        // Only 100 to 199 is passed over; any other code, even one below 100, is returned for the
        // caller to judge.
        if (status >= 200 || status < 100) co_return status;
        // The count starts at 0, so with a limit of 8 the eighth informational head ends the
        // exchange.
        if (informational + 1 >= kMaxInformational) {
            co_return std::unexpected(transfer("Too many informational responses"));
        }
    }
}

}  // namespace

// Two results are nested here: the outer one has no value when the bound ran out, and the inner
// one is the exchange's own status or error.
async::awaitable<std::expected<int, ProbeError>> probe_status(std::string url,
                                                              std::chrono::nanoseconds timeout) {
    auto target = make_target(url);
    // Returned before the bound starts, so a bad URL is reported as such even with a zero timeout.
    if (!target) co_return std::unexpected(std::move(target.error()));
    const auto bound = std::chrono::duration_cast<async::Duration>(timeout);
    auto done = co_await async::with_timeout(exchange(std::move(*target)), bound);
    if (!done) {
        // The text counts whole milliseconds, cut off rather than rounded: a bound of 1500
        // microseconds reads "1 ms".
        co_return std::unexpected(ProbeError{
            ProbeErrorKind::Timeout,
            fmt::format("Request timed out after {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())});
    }
    co_return std::move(*done);
}

}  // namespace kelvane::http
