/*
 * Turns Beast's asynchronous operations into blocking calls: run() starts one operation, drives
 * the client's own io_context until it finishes, and closes the connection on failure. An exchange
 * goes through connect, write, read_head and read_body, which share the stream, the read buffer,
 * the parser and the flag for HEAD. request() does all of it and tries again when a kept
 * connection turns out dead, while send() and send_raw() leave the reading to the caller.
 */
#include "support/http_test_client.hpp"

#include <sys/ioctl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kelvane::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string HttpTestResponse::header(std::string_view name) const {
    auto it = headers.find(beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
}

namespace {

// One exchange as a JSON line, for the conformance checks (see the header).
void record_exchange(http::verb method, std::string_view target, const HttpTestResponse& res) {
    const char* file = std::getenv("KELVANE_RECORD_RESPONSES");
    // An empty value counts as unset.
    if (file == nullptr || *file == '\0') return;
    const auto verb = http::to_string(method);
    const json::Value line = json::Object{
        {"method", std::string_view(verb.data(), verb.size())},
        {"target", target},
        {"status", res.status},
        {"content_type", res.header("Content-Type")},
        {"body", res.body},
    };
    // Opened for append and closed again for each exchange, so earlier lines are kept.
    std::ofstream(file, std::ios::app) << json::to_string(line) << '\n';
}

}  // namespace

// Tells an absent header from one with an empty value; header() gives "" for both.
bool HttpTestResponse::has_header(std::string_view name) const {
    return headers.find(beast::string_view(name.data(), name.size())) != headers.end();
}

HttpTestClient::HttpTestClient(std::uint16_t port, std::string host,
                               std::chrono::milliseconds timeout)
    : port_(port), host_(std::move(host)), timeout_(timeout) {}

HttpTestClient::~HttpTestClient() { close(); }

// The operation is passed in as a callable that receives the completion handler. That handler
// writes to a local by reference, which holds because this function does not return before the
// io_context has run out of work.
template <typename Op>
std::expected<void, std::string> HttpTestClient::run(Op op, std::chrono::milliseconds timeout) {
    boost::system::error_code result = asio::error::would_block;
    // The deadline applies to operations started after it is set, so this comes before op.
    stream_->expires_after(timeout);
    op([&](boost::system::error_code ec, auto&&...) { result = ec; });
    // An io_context that ran out of work stays stopped, and run() would then return at once
    // without completing the new operation.
    io_.restart();
    io_.run();
    if (result) {
        auto text = result.message();
        // After any failure, a timeout included, connected() is false, so the next send or request
        // starts on a fresh connection.
        close();
        return std::unexpected(text);
    }
    return {};
}

std::expected<void, std::string> HttpTestClient::connect() {
    stream_.emplace(io_);
    boost::system::error_code ec;
    // Opened by hand rather than by async_connect, because the receive buffer size should be set
    // before the connection is made to shape the window TCP offers.
    stream_->socket().open(tcp::v4(), ec);
    if (!ec && receive_buffer_ > 0) {
        stream_->socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
    }
    if (ec) return std::unexpected(ec.message());
    // The host must be a numeric IPv4 address: no name is looked up, make_address throws on other
    // text, and the socket was opened for v4.
    tcp::endpoint endpoint(asio::ip::make_address(host_), port_);
    return run([&](auto handler) { stream_->async_connect(endpoint, handler); }, timeout_);
}

bool HttpTestClient::connected() const { return stream_ && stream_->socket().is_open(); }

std::optional<std::uint16_t> HttpTestClient::local_port() const {
    if (!connected()) return std::nullopt;
    boost::system::error_code ec;
    auto endpoint = stream_->socket().local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint.port();
}

std::size_t HttpTestClient::unread_bytes() {
    std::size_t kernel = 0;
    if (connected()) {
        int bytes = 0;
        if (::ioctl(stream_->socket().native_handle(), FIONREAD, &bytes) == 0) {
            kernel = static_cast<std::size_t>(bytes);
        }
    }
    // Reading a head can pull in bytes beyond it, which wait in buffer_. With 10 bytes in the
    // kernel and 5 there, the result is 15.
    return kernel + buffer_.size();
}

void HttpTestClient::close() {
    if (stream_) {
        boost::system::error_code ec;
        stream_->socket().close(ec);
        stream_.reset();
    }
    // Leftover bytes of the old connection would otherwise be parsed as the start of the next
    // answer.
    buffer_.clear();
    parser_.reset();
}

std::expected<void, std::string> HttpTestClient::send(http::verb method, std::string_view target,
                                                      const Headers& headers) {
    if (!connected()) {
        if (auto c = connect(); !c) return c;
    }
    http::request<http::string_body> req{method, std::string(target), 11};
    req.set(http::field::host, host_ + ":" + std::to_string(port_));
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.prepare_payload();
    // read_head needs this later, since the response itself does not say which method it answers.
    head_request_ = method == http::verb::head;
    // The write refers to the local req, which stays alive because run() blocks until the write is
    // over.
    return run([&](auto handler) { http::async_write(*stream_, req, handler); }, timeout_);
}

std::expected<void, std::string> HttpTestClient::send_raw(std::string_view bytes) {
    if (!connected()) {
        if (auto c = connect(); !c) return c;
    }
    // The bytes are not examined for a method, so the answer is read as one that may have a body.
    head_request_ = false;
    return run([&](auto handler) { asio::async_write(*stream_, asio::buffer(bytes), handler); },
               timeout_);
}

std::expected<HttpTestResponse, std::string> HttpTestClient::read_head() {
    if (!connected()) return std::unexpected("not connected");
    // Each answer gets a new parser, but buffer_ is kept: when several requests were sent at once,
    // it may already hold the start of the next answer.
    parser_.emplace();
    parser_->body_limit(boost::none);
    // An answer to HEAD may carry a Content-Length with no body after it; without the skip,
    // read_body would wait for bytes that never come.
    parser_->skip(head_request_);
    if (auto r =
            run([&](auto h) { http::async_read_header(*stream_, buffer_, *parser_, h); }, timeout_);
        !r) {
        return std::unexpected(r.error());
    }
    HttpTestResponse res;
    res.status = parser_->get().result_int();
    // Copied, not moved: read_body still asks the parser's own headers about keep-alive.
    res.headers = parser_->get().base();
    return res;
}

std::expected<std::string, std::string> HttpTestClient::read_body(
    std::chrono::milliseconds timeout) {
    if (!parser_) return std::unexpected("no response head was read");
    if (!parser_->is_done()) {
        if (auto r =
                run([&](auto h) { http::async_read(*stream_, buffer_, *parser_, h); }, timeout);
            !r) {
            return std::unexpected(r.error());
        }
    }
    // Must be read before the parser is reset.
    bool keep_alive = parser_->get().keep_alive();
    std::string body = std::move(parser_->get().body());
    // A second read_body without a new read_head then gets an error instead of an empty body.
    parser_.reset();
    if (!keep_alive) close();
    return body;
}

std::expected<HttpTestResponse, std::string> HttpTestClient::request(http::verb method,
                                                                     std::string_view target,
                                                                     const Headers& headers,
                                                                     std::string body) {
    // A second attempt follows only a failure on a reused connection. run() has closed that one,
    // so attempt 1 connects anew and its failure is returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = connected();
        if (!reused) {
            if (auto c = connect(); !c) return std::unexpected(c.error());
        }
        http::request<http::string_body> req{method, std::string(target), 11};
        req.set(http::field::host, host_ + ":" + std::to_string(port_));
        for (const auto& [name, value] : headers) req.insert(name, value);
        // Copied, since a second attempt needs the body again.
        req.body() = body;
        // An empty POST is prepared too, so that it carries Content-Length: 0.
        if (!body.empty() || method == http::verb::post) req.prepare_payload();
        head_request_ = method == http::verb::head;
        auto sent = run([&](auto h) { http::async_write(*stream_, req, h); }, timeout_);
        std::expected<HttpTestResponse, std::string> head =
            sent ? read_head() : std::unexpected(sent.error());
        if (!head) {
            if (reused) continue;  // the server closed the idle connection: open a new one
            return head;
        }
        auto rest = read_body(timeout_);
        if (!rest) return std::unexpected(rest.error());
        head->body = std::move(*rest);
        // Comes after the body is moved in, so the recorded line is complete; failed exchanges are
        // not recorded.
        record_exchange(method, target, *head);
        return head;
    }
    return std::unexpected("connection closed twice");
}

bool port_accepts_connections(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    // The error_code overload makes a refused connection a plain false instead of an exception.
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

}  // namespace kelvane::test
