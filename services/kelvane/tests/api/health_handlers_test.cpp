/*
 * Exercises the liveness and readiness probes at two levels: the readiness decision itself, called
 * with chosen times, and the HTTP answers of a router over a started and stopped orchestrator. The
 * endpoint tests compare status, body and content type after each change of state. One test needs
 * a last success ahead of the wall clock, so it builds its own environment with a shifted
 * reconciler clock and waits for a first successful cycle before it probes.
 */
#include "api/handlers/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_env.hpp"

namespace kelvane::api::test {
namespace {

using namespace std::chrono;
using handlers::health::ProbeAnswer;
using handlers::health::readiness;
using http::Verb;

// The limit is inclusive: an age of exactly 120 s is ready and one nanosecond more is not. Having
// had no success at all also counts as ready.
TEST(Readiness, WindowOfTwoMinutesSinceTheLastSuccess) {
    const base::UtcTime now = *base::parse_rfc3339("2025-03-01T10:00:00Z");
    struct Case {
        const char* what;
        std::optional<base::UtcTime> last;
        ProbeAnswer want;
    };
    const ProbeAnswer ok{http::Status::ok, "ok\n"};
    // The age is reported in whole seconds, cut and not rounded, so 120.5 s reads as 120.
    const auto late = [](std::string s) {
        return ProbeAnswer{http::Status::service_unavailable,
                           "no successful reconciliation in " + s + "s\n"};
    };
    // For a success later than now, the expected age is 2^64 - 1, the largest unsigned 64-bit
    // number, so even one nanosecond ahead is far outside the window.
    const std::vector<Case> cases{
        {"no success yet", std::nullopt, ok},
        {"just now", now, ok},
        {"exactly 120 s", now - seconds(120), ok},
        {"120 s and 1 ns", now - seconds(120) - nanoseconds(1), late("120")},
        {"120.5 s", now - milliseconds(120500), late("120")},
        {"130 s", now - seconds(130), late("130")},
        {"one nanosecond in the future", now + nanoseconds(1), late("18446744073709551615")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readiness(c.last, now), c.want);
    }
    // A span wider than the signed nanosecond count must not wrap.
    EXPECT_EQ(readiness(base::UtcTime::min(), base::UtcTime::max()), late("18446744073"));
}

void expect_text(const kelvane::test::HttpTestResponse& res, unsigned status,
                 const std::string& body) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ProbeEndpoints, FollowTheOrchestratorsLifeCycle) {
    ApiEnv env;
    expect_text(env.call(Verb::get, "/livez"), 503, "not alive\n");
    expect_text(env.call(Verb::get, "/readyz"), 503, "orchestrator not running\n");

    ASSERT_TRUE(env.run(env.orch->start()).has_value());
    expect_text(env.call(Verb::get, "/livez"), 200, "ok\n");
    // The query string must not affect the route or the answer.
    expect_text(env.call(Verb::get, "/readyz?verbose=1"), 200, "ok\n");

    ASSERT_TRUE(env.run(env.orch->stop()).has_value());
    expect_text(env.call(Verb::get, "/livez"), 503, "not alive\n");
    expect_text(env.call(Verb::get, "/readyz"), 503, "orchestrator not running\n");
}

// The probes over an orchestrator whose reconciler keeps time by `clock`, so that the last
// successful cycle can be placed against the wall clock the probe reads.
struct ClockedEnv : OrchestratorEnv {
    http::Handler app;

    explicit ClockedEnv(std::function<base::UtcTime()> clock) {
        orchestrator::OrchestratorOptions options;
        options.reconciler.controller = ControllerEnv::fast_settings();
        options.reconciler.clock = std::move(clock);
        options.lan_ip = lan.fn();
        auto made = base.runtime.block_on(orchestrator::Orchestrator::with_config(
            base.runtime.executor(), config, std::move(options)));
        // A failure is recorded without ending the test here, because a constructor cannot use the
        // fatal assertions; orch then keeps its initial value.
        EXPECT_TRUE(made.has_value()) << made.error().message();
        if (made) orch = *made;
        app = create_router(std::make_shared<const ApiState>(ApiState{orch}));
    }

    kelvane::test::HttpTestResponse get(std::string_view target) {
        auto res = kelvane::test::call_handler(base.runtime, app, Verb::get, target);
        EXPECT_TRUE(res) << res.error();
        // A failed call yields a default response, so the caller goes on to compare it without
        // dereferencing an error.
        return res ? *res : kelvane::test::HttpTestResponse{};
    }
};

TEST(ProbeEndpoints, ALastSuccessAheadOfTheWallClockIsNotReady) {
    ClockedEnv env([] { return base::now_utc() + hours(1); });
    ASSERT_TRUE(env.run(env.orch->start()).has_value());
    // Before the first success the probe would answer 200, so the test has to wait until a time
    // one hour ahead has been recorded.
    ASSERT_TRUE(eventually([&] {
        return env.run(env.orch->reconciler()->last_successful_reconciliation_at()).has_value();
    }));
    expect_text(env.get("/livez"), 200, "ok\n");
    expect_text(env.get("/readyz"), 503, "no successful reconciliation in 18446744073709551615s\n");
}

}  // namespace
}  // namespace kelvane::api::test
