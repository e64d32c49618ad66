/*
 * Checks when a stopped service may be restarted, and the log event that explains each decision.
 * The table test hands a fixed `now` to `should_restart_at`, so its boundary cases and printed
 * times are exact. The second test goes through `should_restart`, which reads the clock itself,
 * and so it checks only the answer.
 */
#include "reconciler/policy.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/marker_fixtures.hpp"

namespace kelvane::reconciler {
namespace {

using base::log::Level;
using manifest::RestartMode;
using test::at;

constexpr std::string_view kTarget = "kelvane::reconciler::policy";

TEST(PolicyEnforcer, DecisionTable) {
    const UtcTime now = at();
    const auto minute = std::chrono::minutes(1);
    struct Case {
        const char* what;
        RestartMode mode;
        std::uint32_t attempts;
        std::uint32_t count;
        std::optional<UtcTime> next_eligible;
        bool expected;
        Level level;
        std::string message;
    };
    // Under Limited, 2 of 3 leaves a restart, while 3/3 and 0/0 do not. Always ignores `attempts`:
    // a count of 1000 against 3 still passes. Eligibility begins at the stored instant itself, so
    // `next_eligible == now` is allowed. A fraction is printed only when there is one: 08:16:42,
    // but 08:16:42.250.
    const Case cases[] = {
        {"limited, used up", RestartMode::Limited, 3, 3, std::nullopt, false, Level::Debug,
         "Restarts not allowed: mode=Limited, attempts=3/3"},
        {"limited, one left", RestartMode::Limited, 3, 2, std::nullopt, true, Level::Info,
         "Service is eligible for restart"},
        {"limited, zero attempts", RestartMode::Limited, 0, 0, std::nullopt, false, Level::Debug,
         "Restarts not allowed: mode=Limited, attempts=0/0"},
        {"always, not yet eligible", RestartMode::Always, 3, 1000, now + minute, false,
         Level::Debug, "Not eligible for restart until 2025-01-31 08:16:42 UTC"},
        {"always, fraction shown", RestartMode::Always, 3, 0,
         now + minute + std::chrono::milliseconds(250), false, Level::Debug,
         "Not eligible for restart until 2025-01-31 08:16:42.250 UTC"},
        {"eligible exactly now", RestartMode::Always, 3, 1000, now, true, Level::Info,
         "Service is eligible for restart"},
        {"never, eligible in the past", RestartMode::Never, 3, 0, now - minute, false, Level::Debug,
         "Restarts not allowed: mode=Never, attempts=0/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps the events of earlier cases out of the comparison
        // below.
        base::log::ScopedCapture capture;
        manifest::RestartConfig policy;
        policy.mode = c.mode;
        policy.attempts = c.attempts;
        RestartInfo info;
        info.count = c.count;
        info.next_eligible = c.next_eligible;
        EXPECT_EQ(PolicyEnforcer::should_restart_at(policy, info, now), c.expected);
        const std::vector<base::log::Event> expected{
            {c.level, std::string(kTarget), c.message, {}}};
        // Comparing the whole list also fails on a second event or on a wrong target.
        EXPECT_EQ(capture->events(), expected);
    }
}

TEST(PolicyEnforcer, UsesTheCurrentTime) {
    base::log::ScopedCapture capture;
    manifest::RestartConfig policy;
    policy.mode = RestartMode::Always;
    RestartInfo info;
    // An hour either way is far more than the test takes to run, so the answer cannot flip between
    // the two clock reads.
    info.next_eligible = base::now_utc() + std::chrono::hours(1);
    EXPECT_FALSE(PolicyEnforcer::should_restart(policy, info));
    info.next_eligible = base::now_utc() - std::chrono::hours(1);
    EXPECT_TRUE(PolicyEnforcer::should_restart(policy, info));
}

}  // namespace
}  // namespace kelvane::reconciler
