// The HTTP and TCP probes against real loopback peers, and the endpoint that tries to leave
// localhost.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "reconciler/health.hpp"
#include "reconciler/health_probe_url.hpp"
#include "reconciler/health_test_support.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http_server.hpp"

namespace kelvane::reconciler {
namespace {

using namespace health_test;
using base::log::Level;
using manifest::HealthCheckMethod;
using test::LoopbackHttpServer;
using test::Reply;
using Http = HealthCheckMethod::Http;
using Tcp = HealthCheckMethod::Tcp;

class NetworkProbeTest : public ::testing::Test {
protected:
    HealthStatus check(ServiceInstance i, HealthCheckMethod m, std::string timeout = "5s") {
        auto r = runtime.block_on(checker.check(std::move(i), settings(std::move(m), timeout)));
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r ? r->status : HealthStatus::unknown();
    }

    async::Runtime runtime{2, 4};
    HealthChecker checker;
    base::log::ScopedCapture capture;
};

TEST_F(NetworkProbeTest, HttpStatusMustBeListed) {
    LoopbackHttpServer server;
    server.route("/health", Reply::ok("fine"));
    server.route("/down", Reply::with_status(503, "busy"));
    server.route("/empty", Reply::with_status(204, ""));
    server.route("/moved", LoopbackHttpServer::redirect("/health"));
    using Codes = std::optional<std::vector<std::uint16_t>>;
    struct Case {
        std::string endpoint;
        Codes expected;
        std::optional<std::string> reason;  // none: healthy
        std::string expected_field;
    };
    const Case cases[] = {
        {"/health", std::nullopt, std::nullopt, ""},
        {"/down", std::nullopt, "Unexpected HTTP status: 503", "Some([200])"},
        {"/empty", std::nullopt, "Unexpected HTTP status: 204", "Some([200])"},
        {"/empty", Codes{{200, 204}}, std::nullopt, ""},
        {"/health", Codes{std::vector<std::uint16_t>{}}, "Unexpected HTTP status: 200", "Some([])"},
        // Redirects are not followed: the 302 itself is judged.
        {"/moved", std::nullopt, "Unexpected HTTP status: 302", "Some([200])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        capture->clear();
        auto status =
            check(instance("web", server.port()), HealthCheckMethod{Http{c.endpoint, c.expected}});
        const auto code = c.reason ? c.reason->substr(c.reason->size() - 3) : std::string("");
        if (!c.reason) {
            EXPECT_EQ(status, HealthStatus::healthy());
            auto f = event_fields(capture.sink(), Level::Info, "HTTP health check passed");
            EXPECT_EQ(f["service"], "web");
        } else {
            EXPECT_EQ(status, HealthStatus::unhealthy(*c.reason));
            auto f = event_fields(capture.sink(), Level::Warn,
                                  "HTTP health check failed: unexpected status code");
            EXPECT_EQ(f["status_code"], code);
            EXPECT_EQ(f["expected"], c.expected_field);
        }
        auto performing =
            event_fields(capture.sink(), Level::Debug, "Performing HTTP health check");
        EXPECT_EQ(performing["url"],
                  fmt::format("http://localhost:{}{}", server.port(), c.endpoint));
    }
    EXPECT_EQ(server.request_count("/health"), 2u);  // never reached through the redirect
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.header("Host"), fmt::format("localhost:{}", server.port()));
    }
}

TEST_F(NetworkProbeTest, HttpBodyIsNeverWaitedFor) {
    LoopbackHttpServer server;
    server.route("/stall", Reply::stall_after_head(std::string(1 << 20, 'x'), 10));
    server.route("/drip", Reply::drip(std::string(1000, 'x'), std::chrono::milliseconds(50)));
    server.route("/big", Reply::ok(std::string(4 << 20, 'x')));
    for (const char* endpoint : {"/stall", "/drip", "/big"}) {
        SCOPED_TRACE(endpoint);
        // A probe that read the body would run into its time-out here.
        EXPECT_EQ(
            check(instance("web", server.port()), HealthCheckMethod{Http{endpoint, {}}}, "2s"),
            HealthStatus::healthy());
    }
}

TEST_F(NetworkProbeTest, HttpQueryIsSentAsWritten) {
    LoopbackHttpServer server;
    server.route("/health", Reply::ok("fine"));
    EXPECT_EQ(check(instance("web", server.port()), HealthCheckMethod{Http{"/health?deep=1", {}}}),
              HealthStatus::healthy());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/health?deep=1");
}

TEST_F(NetworkProbeTest, HttpReachesAServiceListeningOnlyOnIpv6Loopback) {
    base::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    // Answers one request; gives up after 10 s, so a probe that never comes cannot hang the test.
    std::thread answer([fd = listener.get()] {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) != 1) return;
        base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        char request[1024];
        if (!conn || ::read(conn.get(), request, sizeof request) <= 0) return;
        const std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        if (::write(conn.get(), reply.data(), reply.size()) < 0) return;
    });
    auto status = check(instance("web", ntohs(a.sin6_port)),
                        HealthCheckMethod{Http{"/health", std::vector<std::uint16_t>{204}}});
    answer.join();
    EXPECT_EQ(status, HealthStatus::healthy());
}

TEST_F(NetworkProbeTest, AbandonedHttpProbeEndsAtOnceAndLeavesNoSocket) {
    LoopbackHttpServer server;
    server.route("/health", Reply::never_answer());
    const auto before = open_sockets();
    auto bounded = runtime.block_on(
        async::with_timeout(checker.check(instance("web", server.port()),
                                          settings(HealthCheckMethod{Http{"/health", {}}}, "1h")),
                            std::chrono::milliseconds(500)));
    EXPECT_FALSE(bounded.has_value());
    for (const auto* outcome : {"HTTP health check timed out", "HTTP health check passed",
                                "HTTP health check failed", "Health check completed"}) {
        EXPECT_EQ(count_events(capture.sink(), outcome), 0u) << outcome;
    }
    // The server sees the probe's side close; its own end goes once its thread notices.
    EXPECT_TRUE(server.wait_for_disconnects(1, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(test::eventually([&] { return open_sockets() == before; }));
}

TEST_F(NetworkProbeTest, HttpSlowServerTimesOut) {
    LoopbackHttpServer server;
    server.route("/health", Reply::never_answer());
    auto status =
        check(instance("web", server.port()), HealthCheckMethod{Http{"/health", {}}}, "200ms");
    EXPECT_EQ(status, HealthStatus::unhealthy("Request timed out"));
    auto f = event_fields(capture.sink(), Level::Error, "HTTP health check timed out");
    EXPECT_EQ(f["timeout_ms"], "200");
    EXPECT_EQ(f["url"], fmt::format("http://localhost:{}/health", server.port()));
}

TEST_F(NetworkProbeTest, HttpWithoutPortOrListenerIsUnhealthy) {
    auto none = check(instance("web"), HealthCheckMethod{Http{"/health", {}}});
    EXPECT_EQ(none, HealthStatus::unhealthy("No HTTP endpoint configured"));
    EXPECT_EQ(event_fields(capture.sink(), Level::Warn,
                           "No HTTP endpoint configured for health check")["service"],
              "web");
    EXPECT_EQ(count_events(capture.sink(), "Performing HTTP health check"), 0u);

    const auto closed = closed_port();
    auto refused = check(instance("web", closed), HealthCheckMethod{Http{"/health", {}}});
    EXPECT_EQ(refused.reason, fmt::format("Request failed: Failed to connect to localhost port {}: "
                                          "Connection refused",
                                          closed));
    auto f = event_fields(capture.sink(), Level::Error, "HTTP health check failed");
    EXPECT_EQ("Request failed: " + f["error"], refused.reason);
}

TEST_F(NetworkProbeTest, EndpointCannotLeaveLocalhost) {
    LoopbackHttpServer server;  // every attempt below would land here if it got through
    server.route("/health", Reply::ok("fine"));
    const auto port = server.port();
    struct Case {
        std::string endpoint;
        std::string reason;  // a prefix for the parser's own texts
    };
    const Case cases[] = {
        {fmt::format("@127.0.0.1:{}/health", port),
         "Request failed: health check URL must not carry user information before the host"},
        {fmt::format(":x@127.0.0.1:{}/health", port),
         "Request failed: health check URL must not carry user information before the host"},
        {".evil.example/health", "Request failed: invalid URL: "},
        {"health", "Request failed: invalid URL: "},
        {"/health @127.0.0.1/",
         "Request failed: health check URL contains a space or control character"},
        {"/health\r\nHost: evil.example",
         "Request failed: health check URL contains a space or control character"},
        {std::string("/health\0x", 8),
         "Request failed: health check URL contains a space or control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        capture->clear();
        auto status = check(instance("web", port), HealthCheckMethod{Http{c.endpoint, {}}});
        ASSERT_TRUE(status.is_unhealthy());
        EXPECT_TRUE(status.reason.starts_with(c.reason)) << status.reason;
        EXPECT_EQ(count_events(capture.sink(), "HTTP health check failed"), 1u);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HealthProbeUrl, AcceptsOnlyLocalhostOnThePort) {
    EXPECT_TRUE(check_local_probe_url("http://localhost:8080/health", 8080));
    EXPECT_TRUE(check_local_probe_url("http://localhost:8080/a?b=c#d", 8080));
    EXPECT_TRUE(check_local_probe_url("http://localhost:8080/x", std::nullopt));
    EXPECT_EQ(check_local_probe_url("http://localhost:8080@example.org/", 8080).error(),
              "health check URL must not carry user information before the host");
    EXPECT_EQ(check_local_probe_url("http://example.org:8080/", 8080).error(),
              "health check URL must address localhost, not 'example.org'");
    EXPECT_EQ(check_local_probe_url("http://localhost:9090/", 8080).error(),
              "health check URL must use port 8080");
    EXPECT_EQ(check_local_probe_url("https://localhost:8080/", 8080).error(),
              "health check URL must use http");
}

TEST_F(NetworkProbeTest, TcpConnectsToLoopback) {
    TcpListener listening;  // accepts nothing and sends nothing: still healthy
    const auto closed = closed_port();

    EXPECT_EQ(check(instance("db", listening.port()), HealthCheckMethod{Tcp{}}),
              HealthStatus::healthy());
    auto passed = event_fields(capture.sink(), Level::Info, "TCP health check passed");
    EXPECT_EQ(passed["port"], std::to_string(listening.port()));
    EXPECT_EQ(passed["service"], "db");
    EXPECT_EQ(event_fields(capture.sink(), Level::Debug, "Performing TCP health check")["addr"],
              fmt::format("127.0.0.1:{}", listening.port()));

    // The method's own port wins over the recorded one.
    capture->clear();
    EXPECT_EQ(check(instance("db", closed), HealthCheckMethod{Tcp{listening.port()}}),
              HealthStatus::healthy());

    capture->clear();
    EXPECT_EQ(check(instance("db", listening.port()), HealthCheckMethod{Tcp{closed}}),
              HealthStatus::unhealthy(
                  fmt::format("TCP connection failed on port {}: Connection refused", closed)));
    auto refused =
        event_fields(capture.sink(), Level::Warn, "TCP health check failed: connection refused");
    EXPECT_EQ(refused["error"], "Connection refused");
    EXPECT_EQ(refused["port"], std::to_string(closed));

    capture->clear();
    EXPECT_EQ(check(instance("db"), HealthCheckMethod{Tcp{}}),
              HealthStatus::unhealthy("No TCP port configured"));
    EXPECT_EQ(event_fields(capture.sink(), Level::Warn,
                           "No TCP port configured for health check")["service"],
              "db");
}

TEST_F(NetworkProbeTest, TcpConnectThatNeverCompletesTimesOutAndLeavesNoSocket) {
    FullBacklogListener silent;
    const auto before = open_sockets();
    EXPECT_EQ(
        check(instance("db", silent.port()), HealthCheckMethod{Tcp{}}, "200ms"),
        HealthStatus::unhealthy(fmt::format("TCP connection timed out on port {}", silent.port())));
    auto f = event_fields(capture.sink(), Level::Error, "TCP health check timed out");
    EXPECT_EQ(f["port"], std::to_string(silent.port()));
    EXPECT_EQ(f["timeout_ms"], "200");
    EXPECT_EQ(f["service"], "db");
    EXPECT_EQ(open_sockets(), before);
}

TEST_F(NetworkProbeTest, AbandonedTcpProbeEndsAtOnceAndLeavesNoSocket) {
    FullBacklogListener silent;
    const auto before = open_sockets();
    // The probe's own bound (an hour) is far away: only the caller's bound ends it.
    auto bounded = runtime.block_on(async::with_timeout(
        checker.check(instance("db", silent.port()), settings(HealthCheckMethod{Tcp{}}, "1h")),
        std::chrono::milliseconds(100)));
    EXPECT_FALSE(bounded.has_value());
    EXPECT_EQ(count_events(capture.sink(), "Performing TCP health check"), 1u);
    for (const auto* outcome : {"TCP health check timed out", "TCP health check passed",
                                "TCP health check failed: connection refused",
                                "TCP health check failed: spawn error", "Health check completed"}) {
        EXPECT_EQ(count_events(capture.sink(), outcome), 0u) << outcome;
    }
    EXPECT_EQ(open_sockets(), before);
}

}  // namespace
}  // namespace kelvane::reconciler
