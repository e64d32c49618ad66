#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/server_end.hpp"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using test::HttpTestClient;
using test::port_accepts_connections;

// A stream of `n` chunks of unknown total size.
class CountingStream final : public BodyStream {
public:
    explicit CountingStream(int n) : left_(n) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (left_ == 0) co_return std::optional<std::string>();
        --left_;
        co_return std::optional<std::string>("chunk" + std::to_string(left_) + ";");
    }

private:
    int left_;
};

// The handshake with /slow: it says when it has been entered, and answers once opened.
// One /slow request per test.
struct Gate {
    std::promise<void> entered;
    std::shared_future<void> entered_seen = entered.get_future().share();
    async::CancellationToken open = async::CancellationToken::make();

    bool wait_entered() const { return entered_seen.wait_for(10s) == std::future_status::ready; }
};

// /slow waits until the gate opens; /stream answers chunked; /boom throws; /dated carries a Date
// of its own; /big answers 32 MiB; everything else echoes the body length.
Handler test_handler(std::shared_ptr<Gate> gate) {
    return [gate](Request req) -> asio::awaitable<Response> {
        if (req.path == "/slow") {
            gate->entered.set_value();
            co_await gate->open.cancelled();
            co_return Response::text(Status::ok, "slow done", "text/plain");
        }
        if (req.path == "/stream") {
            Response res;
            res.body = StreamBody{std::make_unique<CountingStream>(3), std::nullopt};
            co_return res;
        }
        if (req.path == "/boom") throw std::runtime_error("boom");
        if (req.path == "/dated") {
            auto res = Response::text(Status::ok, "old news", "text/plain");
            res.headers.set(Field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
            co_return res;
        }
        if (req.path == "/big") {
            co_return Response::text(Status::ok, std::string(32 << 20, 'b'), "text/plain");
        }
        co_return Response::text(Status::ok, std::to_string(req.message.body().size()),
                                 "text/plain");
    };
}

class ServerTest : public ::testing::Test {
protected:
    std::uint16_t start(ServerOptions options = {}) {
        auto server =
            Server::bind(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
        EXPECT_TRUE(server);
        auto port = server->local_endpoint().port();
        auto [tx, rx] = async::make_oneshot<std::monostate>();
        stop_.emplace(std::move(tx));
        task_.emplace(async::spawn(
            rt_.executor(), Server::serve(std::move(*server), test_handler(gate_), std::move(rx))));
        return port;
    }
    ~ServerTest() override {
        gate_->open.cancel();
        stop_.reset();
        if (task_ && !task_->is_finished()) rt_.block_on(task_->join_for(10s));
    }

    async::Runtime rt_{2, 2};
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::optional<async::OneShotSender<std::monostate>> stop_;
    std::optional<async::JoinHandle<Result<void>>> task_;
};

TEST_F(ServerTest, KeepAliveChunkedAndErrors) {
    ServerOptions o;
    o.body_limit = 100;
    o.header_limit = 1024;
    auto port = start(o);
    HttpTestClient client(port);
    auto a = client.request(verb::post, "/echo", {}, std::string(100, 'x'));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, "100");
    EXPECT_TRUE(client.connected());
    auto b = client.get("/stream");  // same connection
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(b->body, "chunk2;chunk1;chunk0;");

    test::LogCapture logs;
    auto boom = client.get("/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(logs.lines(),
              (std::vector<test::LogLine>{{base::log::Level::Error, "kelvane::http::server",
                                           "Request handler failed: boom"}}));

    auto big = client.request(verb::post, "/echo", {}, std::string(101, 'x'));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status, 413);
    EXPECT_FALSE(client.connected());
    auto huge_header = client.get("/echo", {{"X-Filler", std::string(2000, 'h')}});
    ASSERT_TRUE(huge_header) << huge_header.error();
    EXPECT_EQ(huge_header->status, 431);
}

TEST(ImfFixdate, WritesTheFixedForm) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(imf_fixdate(std::chrono::sys_seconds(std::chrono::seconds(seconds))), text);
    }
}

// The Date of an answer parses as an IMF-fixdate that names a second of the exchange, and reads
// back exactly as the C library writes that second.
void expect_dated_between(const test::HttpTestResponse& res, std::time_t from, std::time_t to) {
    const std::string date = res.header("Date");
    SCOPED_TRACE(date);
    std::tm parts{};
    const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    ASSERT_TRUE(end != nullptr && *end == '\0');
    const std::time_t at = ::timegm(&parts);
    EXPECT_GE(at, from);
    EXPECT_LE(at, to);
    char written[64];
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    ASSERT_GT(std::strftime(written, sizeof written, "%a, %d %b %Y %H:%M:%S GMT", &utc), 0u);
    EXPECT_EQ(date, written);
    EXPECT_EQ(res.headers.count("Date"), 1u);
}

TEST_F(ServerTest, EveryAnswerIsDated) {
    base::log::ScopedCapture logs;  // /boom's failure
    HttpTestClient client(start());
    const std::time_t from = std::time(nullptr);
    for (const char* path : {"/echo", "/stream", "/boom"}) {
        SCOPED_TRACE(path);
        auto res = client.get(path);
        ASSERT_TRUE(res) << res.error();
        expect_dated_between(*res, from, std::time(nullptr));
    }
    auto head = client.request(verb::head, "/echo");
    ASSERT_TRUE(head) << head.error();
    expect_dated_between(*head, from, std::time(nullptr));
    ASSERT_TRUE(client.send_raw("NOT HTTP\r\n\r\n"));
    auto refused = client.read_head();
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 400);
    expect_dated_between(*refused, from, std::time(nullptr));

    auto dated = client.get("/dated");  // a new connection: the refusal closed the last one
    ASSERT_TRUE(dated) << dated.error();
    EXPECT_EQ(dated->header("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(dated->headers.count("Date"), 1u);
}

// The descriptors of this process bound to 127.0.0.1:port, and whether each is close-on-exec.
std::vector<bool> cloexec_of_sockets_on(std::uint16_t port) {
    std::vector<bool> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
        found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return found;
}

TEST_F(ServerTest, ListenerAndConnectionsAreCloseOnExec) {
    auto port = start();
    HttpTestClient client(port);
    ASSERT_TRUE(client.get("/echo"));  // the connection is accepted and kept alive
    EXPECT_EQ(cloexec_of_sockets_on(port), (std::vector<bool>{true, true}));
}

TEST_F(ServerTest, PipelinedAndPiecewiseRequests) {
    HttpTestClient client(start());
    // Two requests in one write are answered in order on the same connection.
    ASSERT_TRUE(
        client.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                        "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (const char* expected : {"3", "0"}) {
        auto head = client.read_head();
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(head->status, 200);
        auto body = client.read_body();
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, expected);
    }
    // A request that arrives in pieces (inside a header line, then the body later) is read
    // whole: each piece goes out once the server has read the one before.
    auto end = test::ServerEnd::find(client.local_port().value());
    ASSERT_TRUE(end);
    for (std::string_view piece :
         {"POST /echo HT", "TP/1.1\r\nHost: x\r\nContent-Le", "ngth: 5\r\n\r\n", "ab", "cde"}) {
        ASSERT_TRUE(client.send_raw(piece));
        ASSERT_TRUE(test::eventually([&] { return end->unread() == 0; }));
    }
    auto head = client.read_head();
    ASSERT_TRUE(head) << head.error();
    auto body = client.read_body();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "5");
    EXPECT_TRUE(client.connected());
}

TEST_F(ServerTest, Http10KeepsAliveOnlyWhenAsked) {
    auto port = start();
    HttpTestClient asked(port);
    ASSERT_TRUE(asked.send_raw("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto kept = asked.read_head();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->header("Connection"), "keep-alive");
    EXPECT_EQ(kept->header("Content-Length"), "1");
    ASSERT_TRUE(asked.read_body());
    ASSERT_TRUE(asked.send_raw("GET /echo HTTP/1.0\r\n\r\n"));  // same connection
    auto last = asked.read_head();
    ASSERT_TRUE(last) << last.error();
    EXPECT_FALSE(last->has_header("Connection"));
    auto body = asked.read_body();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "0");
    EXPECT_FALSE(asked.connected());  // the answer did not offer to keep it
}

TEST_F(ServerTest, IdleConnectionTimesOut) {
    ServerOptions o;
    o.idle_timeout = 100ms;
    HttpTestClient client(start(o));
    ASSERT_TRUE(client.get("/echo"));
    // The server closes the idle connection: a read sees its end, not the client's own bound.
    auto head = client.read_head();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "end of stream");
}

// With HTTP/2 offered, the wait for the first bytes (preface or request) is the same one idle
// time-out, not one for each protocol in turn.
TEST_F(ServerTest, SilentConnectionLivesOneIdleTimeoutWithHttp2Offered) {
    ServerOptions o;
    o.idle_timeout = 1s;
    o.http2 = [](Http2Connection) -> asio::awaitable<void> { co_return; };
    HttpTestClient client(start(o), "127.0.0.1", 5s);
    ASSERT_TRUE(client.send_raw(""));  // connects, sends nothing
    const auto begun = std::chrono::steady_clock::now();
    auto head = client.read_head();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "end of stream");
    // Closed at 1 s; at 2 s it would have been granted the time-out twice.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1700ms);
}

// Request bodies count against the server's one body budget: a body it cannot hold while
// another is being received is answered 503; the first one is served.
TEST_F(ServerTest, BodiesPastTheServerBudgetAreAnswered503) {
    ServerOptions o;
    o.body_limit = 4 << 20;
    o.total_body_limit = 1 << 20;
    const auto port = start(o);
    HttpTestClient first(port);
    const std::string part(700 * 1024, 'a');
    ASSERT_TRUE(first.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(part.size() + 1) + "\r\n\r\n" + part));
    auto end = test::ServerEnd::find(*first.local_port());
    ASSERT_TRUE(end);
    ASSERT_TRUE(test::eventually([&] { return end->unread() == 0; }));
    HttpTestClient second(port);
    auto refused = second.request(verb::post, "/echo", {}, part);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 503);
    ASSERT_TRUE(first.send_raw("a"));
    auto served = first.read_head();
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(first.read_body().value_or(""), std::to_string(part.size() + 1));
}

// At the connection cap a new connection is served in place of the oldest one that waits for
// a request; one at work is never the one closed.
TEST_F(ServerTest, ConnectionCapClosesTheOldestIdleForANewOne) {
    ServerOptions o;
    o.max_connections = 3;
    const auto port = start(o);
    HttpTestClient busy(port), idle_b(port), idle_c(port);
    ASSERT_TRUE(busy.send(verb::get, "/slow"));
    ASSERT_TRUE(gate_->wait_entered());
    ASSERT_TRUE(idle_b.send_raw(""));
    ASSERT_TRUE(idle_c.send_raw("GET /echo HT"));  // a request begun and not ended is waiting too
    for (auto* closed : {&idle_b, &idle_c}) {
        ASSERT_TRUE(test::ServerEnd::find(*closed->local_port()));  // accepted in this order
    }
    std::vector<std::unique_ptr<HttpTestClient>> fresh;  // kept open: each one counts
    for (auto* closed : {&idle_b, &idle_c}) {
        fresh.push_back(std::make_unique<HttpTestClient>(port));
        auto res = fresh.back()->get("/echo");
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        auto head = closed->read_head();
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error(), "end of stream");
    }
    gate_->open.cancel();
    auto head = busy.read_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
}

TEST_F(ServerTest, IdleTimeoutDoesNotCutAHandlerShort) {
    ServerOptions o;
    o.idle_timeout = 50ms;
    HttpTestClient client(start(o));
    ASSERT_TRUE(client.send(verb::get, "/slow"));
    ASSERT_TRUE(gate_->wait_entered());
    // The handler outlasts the idle timeout several times over: this wait is the case itself.
    std::this_thread::sleep_for(200ms);
    gate_->open.cancel();
    auto head = client.read_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
}

TEST_F(ServerTest, StalledReaderIsDroppedAfterTheWriteTimeout) {
    ServerOptions o;
    o.write_timeout = 100ms;
    HttpTestClient client(start(o));
    ASSERT_TRUE(client.send(verb::get, "/big"));  // and never read: the answer cannot be sent
    // Stopped once the answer is under way, so the connection is busy writing, not idle.
    ASSERT_TRUE(test::eventually([&] { return client.unread_bytes() > 0; }));
    // Shutdown waits for a busy connection; this one ends at its write deadline.
    ASSERT_TRUE(stop_->send({}));
    rt_.block_on(task_->join_for(5s));
    EXPECT_TRUE(task_->is_finished());
}

TEST_F(ServerTest, ShutdownFinishesInFlightAndClosesIdle) {
    auto port = start();
    HttpTestClient idle(port);
    ASSERT_TRUE(idle.get("/echo"));
    HttpTestClient busy(port);
    ASSERT_TRUE(busy.send(verb::get, "/slow"));
    ASSERT_TRUE(gate_->wait_entered());

    ASSERT_TRUE(stop_->send({}));
    EXPECT_TRUE(test::eventually([&] { return !port_accepts_connections(port); }));
    // The idle connection is closed (a read sees its end) while the busy one still waits.
    auto closed = idle.read_head();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "end of stream");
    // Nothing signals that serving has not ended: give a drain that forgot the busy connection
    // the moment it would need to end.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task_->is_finished());

    gate_->open.cancel();
    auto head = busy.read_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Connection"), "close");
    auto body = busy.read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "slow done");
    auto served = rt_.block_on(task_->join_for(10s));
    ASSERT_TRUE(served);
    EXPECT_TRUE(*served);
}

}  // namespace
}  // namespace kelvane::http
