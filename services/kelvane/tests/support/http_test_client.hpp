// HttpTestClient: a small blocking HTTP/1.1 client over loopback for tests (Beast).
//
//   kelvane::test::HttpTestClient client(port);
//   auto res = client.get("/index.html", {{"Accept-Encoding", "gzip"}});
//   ASSERT_TRUE(res) << res.error();
//   EXPECT_EQ(res->status, 200);
//   EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
//
// One connection, kept alive between requests and opened again when the server closed it.
// Every operation is bounded by `timeout` (5 s by default), so a hung server fails the test
// instead of hanging it. For a slow download: `send` the request, `read_head`, then
// `read_body` when ready (a small receive buffer keeps the server's write waiting meanwhile).
// Bodies are returned as sent (not decompressed; see decompress.hpp). Not thread-safe.
//
// With KELVANE_RECORD_RESPONSES=<file> in the environment, every exchange made by `request`
// is appended to that file as one JSON line, {"method","target","status","content_type",
// "body"}, for the checks of the answers against the API document (tests/conformance/).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::test {

struct HttpTestResponse {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;

    // The first header of that name, or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpTestClient {
public:
    explicit HttpTestClient(std::uint16_t port, std::string host = "127.0.0.1",
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~HttpTestClient();

    std::expected<HttpTestResponse, std::string> request(boost::beast::http::verb method,
                                                         std::string_view target,
                                                         const Headers& headers = {},
                                                         std::string body = {});
    std::expected<HttpTestResponse, std::string> get(std::string_view target,
                                                     const Headers& headers = {}) {
        return request(boost::beast::http::verb::get, target, headers);
    }

    // Receive buffer size for the next connection (0: the system's default).
    void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }

    // Split exchange: send a request, read its status and headers, then the rest of the body.
    std::expected<void, std::string> send(boost::beast::http::verb method, std::string_view target,
                                          const Headers& headers = {});
    // Bytes written as they are (a request in pieces, several requests at once); then read the
    // answers with read_head and read_body.
    std::expected<void, std::string> send_raw(std::string_view bytes);
    std::expected<HttpTestResponse, std::string> read_head();
    std::expected<std::string, std::string> read_body(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // True while the connection is open (the server has not closed it, as far as seen).
    bool connected() const;
    // This end's port while connected (to find the server's end: server_end.hpp).
    std::optional<std::uint16_t> local_port() const;
    // Bytes the server has sent that no read has taken yet: a handshake for "the answer has
    // begun to arrive" without reading it.
    std::size_t unread_bytes();
    void close();

private:
    std::expected<void, std::string> connect();
    template <typename Op>
    std::expected<void, std::string> run(Op op, std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    std::optional<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
    std::uint16_t port_;
    std::string host_;
    std::chrono::milliseconds timeout_;
    int receive_buffer_ = 0;
    bool head_request_ = false;
};

// Whether something listens on 127.0.0.1:port (a connect succeeds).
bool port_accepts_connections(std::uint16_t port);

}  // namespace kelvane::test
