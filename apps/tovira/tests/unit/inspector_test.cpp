/*
 * Runs the development inspector and talks to it over loopback HTTP: events written to a shared
 * log collector must come back as JSON from /events, and a request for a foreign host or from
 * another user must be turned away. With NDEBUG defined, a single test is built instead, which
 * checks that no inspector starts and nothing is kept. Otherwise a fixture owns the runtime, the
 * collector and the started inspectors. A test first calls start() to get a port, then writes to
 * the collector and reads the events back through an HTTP client.
 */
#include "app/inspector.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/decode/json_input.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "support/http_test_client.hpp"
#include "support/limited_child.hpp"
#include "support/log_capture.hpp"

namespace tovira {
namespace {

namespace log = kelvane::base::log;
namespace json = kelvane::json;
using kelvane::test::HttpTestClient;

#ifdef NDEBUG

TEST(Inspector, ThereIsNoneInReleaseBuilds) {
    kelvane::async::Runtime runtime{1, 1};
    auto collector = std::make_shared<shell::LogCollector>(3, std::make_shared<log::CaptureSink>());
    std::ostringstream banner;
    EXPECT_FALSE(start_inspector(runtime.executor(), collector, banner));
    EXPECT_EQ(banner.str(), "");
    // A collector keeps events only once an inspector is attached, so even an Error event must
    // leave nothing to read back here.
    collector->write({log::Level::Error, "tovira::test", "secret", {}});
    EXPECT_TRUE(collector->events_after(std::nullopt).empty());
}

#else

class InspectorTest : public ::testing::Test {
protected:
    // Starts one more inspector on the shared collector and returns its port. ADD_FAILURE records
    // the failure but does not end the test, so a caller must check for 0 before it connects.
    std::uint16_t start() {
        auto inspector = start_inspector(runtime_.executor(), collector_, banner_);
        if (!inspector) {
            ADD_FAILURE() << "the inspector did not start";
            return 0;
        }
        // The port is read first because the next line moves the inspector away.
        const auto port = inspector->port();
        inspectors_.push_back(std::move(*inspector));
        return port;
    }

    // stop() is asynchronous, so each one is driven to its end here, while the runtime and the
    // collector still exist.
    void TearDown() override {
        for (auto& inspector : inspectors_) runtime_.block_on(inspector.stop());
    }

    // Declared first so that it is destroyed last: the inspectors run on its executor and must be
    // gone before it.
    kelvane::async::Runtime runtime_{2, 2};
    std::shared_ptr<shell::LogCollector> collector_ = std::make_shared<shell::LogCollector>(
        shell::LogCollector::kDefaultCapacity, std::make_shared<log::CaptureSink>());
    // Shared by all inspectors of a test, so two starts leave two lines, in the order of the
    // starts.
    std::ostringstream banner_;
    std::vector<Inspector> inspectors_;
};

// Text that is not JSON records a failure and gives a default value, so the test runs on and must
// check the shape before it indexes into the result.
json::Value parse(const std::string& text) {
    kelvane::decode::JsonInput in(text);
    auto value = in.read_value();
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
}

// The seq of each event in a /events answer.
std::vector<std::uint64_t> seqs(const json::Value& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events.as_array()) out.push_back(e.find("seq")->as_uint());
    return out;
}

TEST_F(InspectorTest, ServesTheKeptEventsOldestFirstAndThoseAfterASeq) {
    const auto port = start();
    ASSERT_NE(port, 0);
    EXPECT_EQ(banner_.str(),
              "Development inspector: http://127.0.0.1:" + std::to_string(port) + "/events\n");
    // Numbering begins at 1 with the first event kept, so these three get seq 1, 2 and 3.
    collector_->write({log::Level::Info, "tovira::a", "first", {}});
    collector_->write({log::Level::Warn, "tovira::b", "second", {{"service", "web"}}});
    collector_->write({log::Level::Debug, "tovira::c", "third \"quoted\"", {}});

    HttpTestClient client(port);
    auto all = client.get("/events");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(all->header("Content-Type"), "application/json");
    const json::Value events = parse(all->body);
    ASSERT_TRUE(events.is_array()) << all->body;
    ASSERT_EQ(seqs(events), (std::vector<std::uint64_t>{1, 2, 3}));
    const json::Value& second = events.as_array()[1];
    // The time cannot be known beforehand. It is checked for its format alone and then copied into
    // the expected object, so that the whole event can be compared, which also catches a surplus
    // field.
    const std::string time = second.find("time")->as_string();
    EXPECT_TRUE(kelvane::base::parse_rfc3339(time)) << time;
    EXPECT_EQ(second, (json::Value(json::Object{{"seq", 2u},
                                                {"time", time},
                                                {"level", "WARN"},
                                                {"target", "tovira::b"},
                                                {"message", "second"},
                                                {"fields", json::Object{{"service", "web"}}}})));
    EXPECT_EQ(events.as_array()[2].find("message")->as_string(), "third \"quoted\"");

    struct Case {
        const char* target;
        std::vector<std::uint64_t> expected;
    };
    // The bound is exclusive: after=1 gives 2 and 3. The last case is the largest 64-bit number,
    // where adding one to find the first wanted seq would wrap to 0 and give all the events.
    const Case cases[] = {
        {"/events?after=0", {1, 2, 3}},
        {"/events?after=1", {2, 3}},
        {"/events?after=3", {}},
        {"/events?after=18446744073709551615", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = client.get(c.target);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(seqs(parse(res->body)), c.expected);
    }

    auto bad = client.get("/events?after=new");
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "Failed to deserialize query string: invalid digit found in string");
}

TEST_F(InspectorTest, RefusesAHostThatIsNotALoopbackName) {
    const auto port = start();
    ASSERT_NE(port, 0);
    struct Case {
        std::string host;
        unsigned status;
    };
    const Case cases[] = {
        {"example.com", 421},
        {"127.0.0.1.example.com:" + std::to_string(port), 421},
        {"localhost:" + std::to_string(port), 200},
        {"127.0.0.1:" + std::to_string(port), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A new connection for each case, since read_head leaves the body of a 200 answer unread.
        HttpTestClient client(port);
        // Written by hand so that the Host header can differ from the address the client really
        // connects to.
        ASSERT_TRUE(client.send_raw("GET /events HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
        auto res = client.read_head();
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, c.status);
    }
}

TEST_F(InspectorTest, ASecondInspectorTakesAnotherPortWhile3033IsTaken) {
    const auto first = start();
    ASSERT_NE(first, 0);
    // The inspector takes another port when the preferred one is busy. If that has already
    // happened to the first, the second cannot show the fallback.
    if (first != kInspectorPort) {
        GTEST_SKIP() << "port " << kInspectorPort << " is in use by another program";
    }
    const auto second = start();
    ASSERT_NE(second, 0);
    EXPECT_NE(second, kInspectorPort);
    EXPECT_EQ(banner_.str(),
              "Development inspector: http://127.0.0.1:3033/events\n"
              "Development inspector: http://127.0.0.1:" +
                  std::to_string(second) + "/events\n");
    // Both must answer: the second start may not disturb the first inspector.
    for (auto port : {first, second}) {
        auto res = HttpTestClient(port).get("/events");
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
    }
}

TEST_F(InspectorTest, AnotherUsersConnectionIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Set up before the connection is made, so that the warning about it cannot be missed.
    kelvane::test::LogCapture logs;
    const auto port = start();
    ASSERT_NE(port, 0);
    const std::string theirs = kelvane::test::run_limited({.cpu_seconds = 10}, [port] {
        // The group goes first: after setuid the process is no longer root and may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
        auto res = HttpTestClient(port).get("/events");
        return res ? "answered " + std::to_string(res->status) : std::string("not answered");
    });
    EXPECT_EQ(theirs, "not answered");
    EXPECT_TRUE(logs.wait_for({log::Level::Warn, "kelvane::api::peer",
                               "Refused a connection from another user (uid 65534)"}));
    // The refusal closes that one connection only, so the same port still serves our own user.
    auto ours = HttpTestClient(port).get("/events");
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->status, 200);
}

#endif

}  // namespace
}  // namespace tovira
