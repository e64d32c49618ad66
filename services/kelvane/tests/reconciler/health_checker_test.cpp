// HealthChecker's frame: the record it builds, scheduling, settings fallbacks and its events.
#include "reconciler/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/async/runtime.hpp"
#include "reconciler/health_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

using namespace std::chrono_literals;
using namespace health_test;
using base::log::Level;
using manifest::HealthCheckMethod;
using Http = HealthCheckMethod::Http;
using Tcp = HealthCheckMethod::Tcp;
using Exec = HealthCheckMethod::Exec;
using LogPattern = HealthCheckMethod::LogPattern;

// GoogleTest builds a new fixture for each test, so no events carry over between tests; inside one
// test they pile up until capture->clear(). Members are destroyed in reverse order, so the runtime
// outlives the checker that ran on it.
class HealthCheckerTest : public ::testing::Test {
protected:
    // Blocks the test thread until the check has ended. Both arguments are taken by value, so a
    // caller that passes a named instance or config keeps its own unchanged.
    Result<HealthInfo> run(ServiceInstance i, manifest::HealthCheckConfig c) {
        return runtime.block_on(checker.check(std::move(i), std::move(c)));
    }

    async::Runtime runtime{2, 4};
    HealthChecker checker;
    base::log::ScopedCapture capture;
};

// The outcome is steered by the port alone: the listener's port lets the TCP probe connect, and no
// port makes it unhealthy without any network traffic. Each run starts from a seeded counter and
// an old status, which the new record must replace.
TEST_F(HealthCheckerTest, RecordCountsFailuresAndResetsOnSuccess) {
    TcpListener listening;
    struct Case {
        std::uint32_t before;
        bool healthy;
        std::uint32_t after;
    };
    // A failure adds one (4 becomes 5) and a success resets to 0 whatever came before. The last
    // row pins saturation: 4294967295 plus one would wrap to 0 and make a long-failing service
    // look as if it had never failed.
    const Case cases[] = {
        {0, false, 1},
        {4, false, 5},
        {4, true, 0},
        {0, true, 0},
        {std::numeric_limits<std::uint32_t>::max(), false,
         std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.before << (c.healthy ? " healthy" : " unhealthy"));
        auto inst = instance(
            "web", c.healthy ? std::optional<std::uint16_t>(listening.port()) : std::nullopt);
        inst.status.health.consecutive_failures = c.before;
        inst.status.health.status = HealthStatus::unhealthy("old");
        // retries does not soften the first failure.
        auto config = settings(HealthCheckMethod{Tcp{}}, "2s", "10s");
        config.retries = 10;

        // The checker reads the clock itself, so the exact times are unknown; readings taken
        // around the call bracket them. With the "10s" interval, next_check lies at least 10 s
        // after last_check and at most 10 s after the second reading.
        const auto before = base::now_utc();
        auto r = run(inst, config);
        const auto after = base::now_utc();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->consecutive_failures, c.after);
        EXPECT_EQ(r->status, c.healthy ? HealthStatus::healthy()
                                       : HealthStatus::unhealthy("No TCP port configured"));
        // Both times are optional, and the lines below dereference them; the ASSERT leaves the
        // test before that if either is missing.
        ASSERT_TRUE(r->last_check && r->next_check);
        EXPECT_GE(*r->last_check, before);
        EXPECT_LE(*r->last_check, after);
        EXPECT_GE(*r->next_check, *r->last_check + 10s);
        EXPECT_LE(*r->next_check, after + 10s);
    }
}

TEST_F(HealthCheckerTest, CompletionEventNamesTheMethodAndUsesTheGivenSettings) {
    struct Case {
        HealthCheckMethod method;
        std::string name;
        std::string reason;
    };
    // Every method lacks the one thing it needs (port, command or log file), so no probe gets as
    // far as real work. The four reasons differ, which shows which probe ran and not just which
    // name was logged.
    const Case cases[] = {
        {{Http{"/health", std::nullopt}}, "http", "No HTTP endpoint configured"},
        {{Tcp{}}, "tcp", "No TCP port configured"},
        {{Exec{{}, std::nullopt}}, "exec", "No command configured"},
        {{LogPattern{"ready", true}}, "log_pattern", "No log file configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the lookups below could find the completion event of the row before.
        capture->clear();
        auto inst = instance("api");
        // The instance's own definition says exec; the settings passed in decide.
        inst.service.health_check.method = HealthCheckMethod{Exec{{"true"}, std::nullopt}};
        auto r = run(inst, settings(c.method));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, HealthStatus::unhealthy(c.reason));
        auto fields = event_fields(capture.sink(), Level::Debug, "Health check completed");
        EXPECT_EQ(fields["service"], "api");
        EXPECT_EQ(fields["method"], c.name);
        // The elapsed time differs from run to run, so only its presence is checked; the next
        // check then fixes the field names and their order.
        EXPECT_FALSE(fields["elapsed_ms"].empty());
        EXPECT_EQ(field_names(capture.sink(), "Health check completed"),
                  (std::vector<std::string>{"service", "method", "elapsed_ms"}));
    }
}

// A probe error comes back as a failed Result and not as an unhealthy record, so the caller gets
// no HealthInfo to store. The completion event is still written, with the method's name.
TEST_F(HealthCheckerTest, ProbeErrorIsReturnedAfterTheCompletionEvent) {
    kelvane::test::TempDir
        dir;  // a directory where the log file should be: opens, but cannot be read
    auto r = run(instance("web", std::nullopt, dir.path()),
                 settings(HealthCheckMethod{LogPattern{"ready", true}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Io);
    EXPECT_EQ(r.error().message(), "I/O error: Is a directory");
    EXPECT_EQ(event_fields(capture.sink(), Level::Debug, "Health check completed")["method"],
              "log_pattern");
}

// The long values sit beyond different limits. A signed 64-bit nanosecond count ends at about 292
// years, so "1000000y" and "300y" do not fit; "50d" does, but is 4,320,000,000 ms, more than an
// unsigned 32-bit millisecond count can hold (4,294,967,295).
TEST_F(HealthCheckerTest, TimeoutSettingIsClampedOrExpiresAtOnce) {
    TcpListener listening;
    // A huge time-out must not overflow the timers into an immediate expiry.
    for (const char* timeout : {"1000000y", "300y", "50d"}) {
        SCOPED_TRACE(timeout);
        auto r = run(instance("db", listening.port()), settings(HealthCheckMethod{Tcp{}}, timeout));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, HealthStatus::healthy());
        // The command probe is run with the same values, so that its time-out is covered as well
        // as the TCP one.
        auto e =
            run(instance("db"), settings(HealthCheckMethod{Exec{{"true"}, std::nullopt}}, timeout));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->status, HealthStatus::healthy());
    }
    // "0s" parses: the probe gets a zero time-out, which expires at once.
    capture->clear();
    // The port is listening, so a connection would succeed if given time: the unhealthy result can
    // only come from the zero time-out.
    auto r = run(instance("db", listening.port()), settings(HealthCheckMethod{Tcp{}}, "0s"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, HealthStatus::unhealthy(
                             fmt::format("TCP connection timed out on port {}", listening.port())));
    EXPECT_EQ(
        event_fields(capture.sink(), Level::Error, "TCP health check timed out")["timeout_ms"],
        "0");
}

TEST_F(HealthCheckerTest, NextCheckFollowsTheInterval) {
    struct Case {
        std::string interval;
        std::chrono::nanoseconds span;
    };
    // Text that does not parse, the empty string included, falls back to 10 s. "0s" does parse and
    // must stay zero instead of taking the fallback, and "1500ms" must keep its half second.
    const Case cases[] = {{"5m", 5min}, {"bogus", 10s}, {"", 10s}, {"0s", 0s}, {"1500ms", 1500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        auto config = settings(HealthCheckMethod{Tcp{}}, "3s", c.interval);
        const auto before = base::now_utc();
        const auto next = checker.calculate_next_check(config);
        const auto after = base::now_utc();
        EXPECT_GE(next, before + c.span);
        EXPECT_LE(next, after + c.span);
    }
    // An interval "0s" makes the next check due at once.
    HealthInfo h;
    // The clock may show the same instant in both calls, so a next_check equal to now has to count
    // as due. The default config passed to should_check plays no part in the answer.
    h.next_check = checker.calculate_next_check(settings(HealthCheckMethod{Tcp{}}, "3s", "0s"));
    EXPECT_TRUE(checker.should_check(h, {}));
}

// A nanosecond count from 1970 in 64 bits ends in the year 2262. "250y" fits as a duration but
// passes that end once added to the current time, while "1000000y" is too long even by itself.
// Both must stop at the maximum, since a wrapped sum would lie in the past and make the check due
// at once.
TEST_F(HealthCheckerTest, HugeIntervalGivesTheLatestRepresentableTime) {
    for (const char* interval : {"1000000y", "250y"}) {
        SCOPED_TRACE(interval);
        EXPECT_EQ(checker.calculate_next_check(settings(HealthCheckMethod{Tcp{}}, "3s", interval)),
                  UtcTime::max());
    }
}

TEST_F(HealthCheckerTest, ShouldCheckRestsOnNextCheckAlone) {
    // Two configs with different methods, time-outs and intervals must give the same three
    // answers. The second has interval "0s", which would make every check due if should_check
    // looked at it.
    const manifest::HealthCheckConfig configs[] = {
        settings(HealthCheckMethod{Tcp{}}, "3s", "10s"),
        settings(HealthCheckMethod{Exec{{"x"}, 1}}, "bogus", "0s"),
    };
    for (const auto& config : configs) {
        capture->clear();
        HealthInfo none;
        EXPECT_TRUE(checker.should_check(none, config));
        EXPECT_TRUE(capture->contains(Level::Debug, kTarget,
                                      "No next_check time set, health check should be performed"));
        // This event carries no fields, as there is no time to report.
        EXPECT_TRUE(
            field_names(capture.sink(), "No next_check time set, health check should be performed")
                .empty());

        HealthInfo past;
        past.next_check = base::now_utc() - 1s;
        EXPECT_TRUE(checker.should_check(past, config));
        auto due = event_fields(capture.sink(), Level::Debug, "Health check is due");
        EXPECT_EQ(due["next_check"], base::format_display(*past.next_check));
        EXPECT_TRUE(due["now"].ends_with(" UTC")) << due["now"];

        // By the time should_check reads the clock a little less than 9.6 s is left, and the event
        // must say 9: the seconds are cut off, not rounded to 10. The extra 0.6 s lets a slow
        // machine lose some time before the text would become 8.
        HealthInfo ahead;
        ahead.next_check = base::now_utc() + 9600ms;
        EXPECT_FALSE(checker.should_check(ahead, config));
        auto later = event_fields(capture.sink(), Level::Debug, "Health check not yet due");
        EXPECT_EQ(later["seconds_until"], "9");
        EXPECT_EQ(later["next_check"], base::format_display(*ahead.next_check));
        EXPECT_EQ(field_names(capture.sink(), "Health check not yet due"),
                  (std::vector<std::string>{"next_check", "now", "seconds_until"}));
    }
}

}  // namespace
}  // namespace kelvane::reconciler
