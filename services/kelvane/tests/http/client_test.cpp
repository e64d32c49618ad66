/*
 * Runs the HTTP client against a loopback server in the same process and checks what callers may
 * rely on. Each test sets up routes, creates a client from its options and calls perform(), which
 * hands the head and then the body to a sink and returns either the final head or an error. The
 * error's kind says why a transfer failed, and head_received says whether the final response had
 * begun. The sinks defined here act in the middle of a transfer: one cancels it, the other
 * inspects the process's descriptors. The remaining tests cover size bounds, redirects, schemes,
 * timeouts and close-on-exec flags.
 */
#include "http/client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/limited_child.hpp"
#include "support/loopback_http_server.hpp"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::Reply;

ClientOptions with_timeout(std::chrono::milliseconds t) {
    ClientOptions o;
    o.timeout = t;
    return o;
}

// What a health probe asks for.
ClientOptions probe_options() {
    ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    // A probe judges the answer of the address it was given, so it neither follows a redirect nor
    // goes through a proxy named in the environment.
    o.follow_redirects = false;
    o.use_environment_proxy = false;
    return o;
}

Client make_client(ClientOptions options = {}) {
    auto c = Client::create(std::move(options));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

TEST(HttpClient, DeliversBodyVerbatimWithoutAskingForCompression) {
    LoopbackHttpServer server;
    const char raw[] = "\x1f\x8b\x08\x00 not really gzip";
    // The length is given because the data contains a NUL: built from the pointer alone, the
    // string would stop after three bytes. The -1 drops the literal's own terminator.
    const std::string gzip_looking(raw, sizeof raw - 1);
    server.route(
        "/a", Reply::ok(gzip_looking).header("Content-Encoding", "gzip").header("X-Custom", "yes"));
    BufferSink sink;
    auto head = make_client().perform(server.url("/a"), sink);
    ASSERT_TRUE(head.has_value()) << head.error().description;
    EXPECT_EQ(head->status, 200);
    // The lookup ignores case: the server sent "X-Custom".
    EXPECT_EQ(head->header("x-custom"), "yes");
    EXPECT_EQ(sink.body, gzip_looking);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // Not asking for compression goes together with the raw delivery above: a body marked as gzip
    // reaches the sink still encoded.
    EXPECT_FALSE(reqs[0].header("Accept-Encoding").has_value());
}

TEST(HttpClient, ErrorStatusHeadArrivesAndBodyIsNotRead) {
    LoopbackHttpServer server;
    server.route("/gone", Reply::with_status(404, std::string(100000, 'x')));
    BufferSink sink;
    auto head = make_client().perform(server.url("/gone"), sink);
    // An HTTP error status is not a failed transfer. perform() succeeds, and the caller has to
    // look at the status itself.
    ASSERT_TRUE(head.has_value()) << head.error().description;
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(status_text(head->status), "404 Not Found");
    EXPECT_TRUE(sink.body.empty());
}

// Each transfer runs in a child with little memory to spare: an endless body must be stopped at
// the bound, not held until memory runs out.
TEST(HttpClient, BodyBoundStopsAnnouncedAndEndlessBodies) {
    // The bound is inclusive: 65536 bytes pass and 65537 are refused.
    constexpr std::uint64_t kBound = 64 * 1024;
    LoopbackHttpServer server;
    server.route("/fits", Reply::ok(std::string(kBound, 'f')));
    server.route("/over", Reply::ok(std::string(kBound + 1, 'o')));
    server.route("/endless", Reply::endless(std::string(16 * 1024, 'e')));
    // Announces far more than the bound, while "/endless" announces no such length, so there the
    // excess shows only in the bytes that arrive.
    server.route(
        "/announced",
        Reply::endless(std::string(16 * 1024, 'a')).header("Content-Length", "1000000000"));
    const std::string refused = "too large: The response body is larger than 65536 bytes";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/fits", "200 with 65536 bytes"},
        {"/over", refused},
        {"/endless", refused},
        {"/announced", refused},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        const std::string url = server.url(path);
        // The child reports its outcome as one string, compared here with the expected one. It has
        // 48 MiB of headroom, so a client that kept collecting an endless body would run out.
        EXPECT_EQ(test::run_limited(
                      {.headroom = 48 << 20, .cpu_seconds = 10},
                      [&] {
                          ClientOptions options = with_timeout(20s);
                          options.max_body_bytes = kBound;
                          auto client = Client::create(options);
                          if (!client) return client.error().description;
                          BufferSink sink;
                          auto head = client->perform(url, sink);
                          // Tested before the result, since a refused transfer must not have put
                          // more than the bound into the sink either.
                          if (sink.body.size() > kBound) return std::string("overrun");
                          if (!head) {
                              return (head.error().kind == ErrorKind::TooLarge ? "too large: "
                                                                               : "other: ") +
                                     head.error().description;
                          }
                          return fmt::format("{} with {} bytes", head->status, sink.body.size());
                      }),
                  want);
    }
}

TEST(HttpClient, StatusTexts) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    // A code without a registered reason still gets a text, with a placeholder after the number.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, FollowsTenRedirectsAndRefusesAnEleventh) {
    LoopbackHttpServer server;
    server.route("/final", Reply::ok("arrived"));
    // The chain starts at /ten/1 and reaches /final after ten redirects, so the successful
    // transfer makes eleven requests.
    server.redirect_chain("/ten", 10, "/final");
    server.redirect_chain("/eleven", 11, "/final");
    const auto client = make_client();

    BufferSink ok;
    auto head = client.perform(server.url("/ten/1"), ok);
    ASSERT_TRUE(head.has_value()) << head.error().description;
    EXPECT_EQ(ok.body, "arrived");
    EXPECT_EQ(head->effective_url, server.url("/final"));

    BufferSink refused;
    auto err = client.perform(server.url("/eleven/1"), refused);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind, ErrorKind::TooManyRedirects);
    // The redirects did answer with heads, but only the head of the final response counts as
    // received.
    EXPECT_FALSE(err.error().head_received);
    // The single request comes from the first transfer; the second stops before it gets there.
    EXPECT_EQ(server.request_count("/final"), 1u);
}

TEST(HttpClient, ProbeTakesTheFirstHeadOnly) {
    LoopbackHttpServer server;
    server.route("/r", LoopbackHttpServer::redirect("/final", 307));
    // Were the body read, the stall would make the request time out.
    server.route("/health", Reply::stall_after_head("ok but slow", 0));
    const auto client = make_client(probe_options());
    // Wants no body, so the transfer ends after the head and still counts as a success. The one
    // sink serves both requests.
    HeadOnlySink sink;
    auto head = client.perform(server.url("/r"), sink);
    ASSERT_TRUE(head.has_value()) << head.error().description;
    // With redirects off, a 307 is an ordinary answer, handed over with its Location.
    EXPECT_EQ(head->status, 307);
    EXPECT_EQ(head->header("Location"), "/final");
    EXPECT_EQ(server.request_count("/final"), 0u);

    auto healthy = client.perform(server.url("/health"), sink);
    ASSERT_TRUE(healthy.has_value()) << healthy.error().description;
    EXPECT_EQ(healthy->status, 200);
}

TEST(HttpClient, TimeOutBeforeAndAfterTheHead) {
    LoopbackHttpServer server;
    server.route("/silent", Reply::never_answer());
    server.route("/stall", Reply::stall_after_head(std::string(1000, 'b'), 10));
    BufferSink silent;
    // The short limit cannot make this test flaky: no head ever comes, so a slow machine gives the
    // same result.
    auto e1 = make_client(with_timeout(200ms)).perform(server.url("/silent"), silent);
    ASSERT_FALSE(e1.has_value());
    EXPECT_TRUE(e1.error().is_timeout()) << e1.error().description;
    EXPECT_FALSE(e1.error().head_received);

    BufferSink stalled;
    // A bound that leaves the head time to arrive on a loaded machine.
    auto e2 = make_client(with_timeout(1000ms)).perform(server.url("/stall"), stalled);
    ASSERT_FALSE(e2.has_value());
    EXPECT_TRUE(e2.error().is_timeout()) << e2.error().description;
    EXPECT_TRUE(e2.error().head_received);
    // The ten bytes sent before the stall stay in the sink after the error, so a caller must not
    // take a filled sink for a complete body.
    EXPECT_EQ(stalled.body, std::string(10, 'b'));
}

TEST(HttpClient, RefusesEverySchemeButHttpAndHttps) {
    LoopbackHttpServer server;
    server.route("/to-ftp", LoopbackHttpServer::redirect("ftp://127.0.0.1/x"));
    server.route("/to-file", LoopbackHttpServer::redirect("file:///etc/passwd"));
    const auto client = make_client();
    struct Case {
        std::string url;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/archive.tar.gz", ErrorKind::Unsupported},
        {"file:///etc/passwd", ErrorKind::Unsupported},
        {server.url("/to-ftp"), ErrorKind::Unsupported},
        {server.url("/to-file"), ErrorKind::Unsupported},
        // Never guessed as http://.
        {fmt::format("127.0.0.1:{}/x", server.port()), ErrorKind::InvalidUrl},
        {"", ErrorKind::InvalidUrl},
        {std::string("http://127.0.0.1/\0x", 19), ErrorKind::InvalidUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        BufferSink sink;
        auto r = client.perform(c.url, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().description;
        // For the two redirect rows the server did answer, yet a redirect whose target is refused
        // leaves no final head.
        EXPECT_FALSE(r.error().head_received);
        EXPECT_FALSE(r.error().description.empty());
    }
    EXPECT_EQ(server.requests().size(), 2u);  // only the two redirecting requests
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
    // A port that was just free: bind, note it, close.
    std::uint16_t port;
    {
        LoopbackHttpServer s;
        port = s.port();
    }
    BufferSink sink;
    auto r = make_client().perform(fmt::format("http://127.0.0.1:{}/", port), sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().description;
}

// Raises the flag once the head has arrived, from another thread.
class CancelOnHead : public BufferSink {
public:
    explicit CancelOnHead(CancelFlag flag) : flag_(std::move(flag)) {}
    bool on_head(const ResponseHead& head) override {
        // The thread gets its own copy of the flag, so it never touches the sink. Assigning to a
        // std::thread that is still joinable terminates the program, so one sink can serve only
        // one response head.
        canceller_ = std::thread([f = flag_] { f.cancel(); });
        return BufferSink::on_head(head);
    }
    // Destroying a joinable thread would terminate the program. If no head ever arrived, no thread
    // was started and there is nothing to join.
    ~CancelOnHead() override {
        if (canceller_.joinable()) canceller_.join();
    }

private:
    // A copy of the test's flag. Copies share their state, which is how a cancel() here reaches
    // the transfer.
    CancelFlag flag_;
    std::thread canceller_;
};

TEST(HttpClient, CancelledTransferStopsPromptly) {
    LoopbackHttpServer server;
    server.route("/drip", Reply::drip(std::string(100000, 'd'), 20ms));
    CancelFlag flag;
    CancelOnHead sink(flag);
    const auto client = make_client();
    // Declared after everything the lambda refers to, so if an assertion returns early, the
    // future's destructor waits for the transfer before the sink, client and server are destroyed.
    auto done = std::async(std::launch::async,
                           [&] { return client.perform(server.url("/drip"), sink, flag); });
    // Without cancellation the drip would take 2000 s; the bound only guards against a hang.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    // The cancel is raised from on_head, so the head has arrived by then and the error must say
    // so.
    EXPECT_TRUE(r.error().head_received);
    EXPECT_LT(sink.body.size(), 100000u);
}

TEST(HttpClient, AlreadyCancelledFlagSendsNothingToTheBody) {
    LoopbackHttpServer server;
    server.route("/a", Reply::ok("x"));
    CancelFlag flag;
    flag.cancel();
    BufferSink sink;
    auto r = make_client().perform(server.url("/a"), sink, flag);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    // Only the body is checked; whether the request reaches the server is left open.
    EXPECT_TRUE(sink.body.empty());
}

// Checks, while a transfer is in flight, that every socket of the process is close-on-exec.
class FdScanSink : public BufferSink {
public:
    bool on_body(std::span<const char> piece) override {
        // One scan is enough: the first piece of the body arrives while the connection is still
        // open.
        if (!scanned) {
            scanned = true;
            DIR* dir = ::opendir("/proc/self/fd");
            while (dirent* e = ::readdir(dir)) {
                const int fd = std::atoi(e->d_name);
                // Skips "." and ".." as well as the descriptor that this scan itself has open.
                if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
                char target[256] = {};
                const auto link = fmt::format("/proc/self/fd/{}", fd);
                // readlink() adds no terminator; the zeroed buffer, filled to one byte less than
                // its size, supplies it. Entries whose link cannot be read are passed over.
                if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
                if (std::string_view(target).starts_with("socket:") &&
                    (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
                    leaks.push_back(fmt::format("{} -> {}", fd, target));
                }
                ++sockets;
            }
            ::closedir(dir);
        }
        return BufferSink::on_body(piece);
    }
    bool scanned = false;
    int sockets = 0;
    std::vector<std::string> leaks;
};

TEST(HttpClient, EverySocketIsCloseOnExec) {
    LoopbackHttpServer server;
    server.route("/a", Reply::ok("payload"));
    // "localhost" goes through curl's resolver; the IP literal does not.
    for (const auto& host : {std::string("127.0.0.1"), std::string("localhost")}) {
        SCOPED_TRACE(host);
        FdScanSink sink;
        auto r = make_client().perform(fmt::format("http://{}:{}/a", host, server.port()), sink);
        ASSERT_TRUE(r.has_value()) << r.error().description;
        // The scan runs from on_body, so the route needs a non-empty body; without this line an
        // empty one would leave no leaks to report and pass.
        ASSERT_TRUE(sink.scanned);
        EXPECT_GT(sink.sockets, 0);
        EXPECT_TRUE(sink.leaks.empty()) << fmt::format("{}", fmt::join(sink.leaks, ", "));
    }
}

// Only libcurl's own pairs are made close-on-exec: every other caller in the process gets the
// flags it asked for, an inheritable pair included.
TEST(HttpClient, SocketPairsOutsideCurlKeepTheirFlags) {
    make_client();  // the client's set-up confines the socketpair wrapper to libcurl
    // The cast gives both list elements the type int, which the loop needs to deduce the list, as
    // SOCK_CLOEXEC is an enumerator in glibc.
    for (const int flags : {0, static_cast<int>(SOCK_CLOEXEC)}) {
        SCOPED_TRACE(flags);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | flags, 0, sv), 0);
        for (const int fd : sv) {
            // Compares both ways: the flag must be set when it was asked for and absent when it
            // was not.
            EXPECT_EQ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, flags != 0);
            ::close(fd);
        }
    }
}

}  // namespace
}  // namespace kelvane::http
