// The per-service decision table, the loop's tick grid and the restart record's back-off: pure
// functions, driven by tables with the time passed in.
#include "reconciler/decision.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/policy.hpp"
#include "reconciler/reconciler.hpp"
#include "support/log_capture.hpp"

namespace kelvane::reconciler {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using manifest::RestartMode;
using test::LogLine;

// Checks decide, PolicyEnforcer and next_tick_after against literal expected results, with no
// running loop and no sleeping. Small builders make a base input, and the cases then change the
// few fields that should tip the result. Times are offsets from fixed instants, and the delays set
// in policy() determine the waits expected further down. The target named here selects the
// captured log lines that are compared.
constexpr std::string_view kTarget = "kelvane::reconciler::reconciler";
// A fixed instant instead of the wall clock, so that boundaries such as "due exactly now" can be
// hit and compared with equality.
const UtcTime kNow =
    UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2).time_since_epoch());

// The restart record tests depend on these delays: 10s is the first back-off step, and 1m is both
// its cap and the settling time. Changing either one changes their expected values.
manifest::RestartConfig policy(RestartMode mode, std::uint32_t attempts = 3) {
    manifest::RestartConfig p;
    p.mode = mode;
    p.attempts = attempts;
    p.delay = "10s";
    p.max_delay = "1m";
    return p;
}

// Equal hashes mean no drift. With the default health there is no next_check, which counts as a
// check being due, so a case that wants any other cause to stand alone must pass checked() with a
// later time.
DecisionInput running(HealthInfo health = {}) {
    DecisionInput in;
    in.name = "web";
    in.has_instance = true;
    in.state = ServiceState::Running;
    in.health = std::move(health);
    in.recorded_hash = "h1";
    in.declared_hash = "h1";
    in.policy = policy(RestartMode::Limited);
    in.now = kNow;
    return in;
}

HealthInfo checked(HealthStatus status, std::optional<UtcTime> next) {
    HealthInfo h;
    h.status = std::move(status);
    h.next_check = next;
    return h;
}

// Several rows differ from a neighbour in one field only, which pins the precedence between the
// rules as well as the rules themselves.
TEST(ReconcilerDecision, TableOfCases) {
    auto none = [] {
        DecisionInput in;
        in.name = "web";
        in.policy = policy(RestartMode::Limited);
        in.now = kNow;
        return in;
    };
    auto stopped_on_request = none();
    stopped_on_request.intentionally_stopped = true;
    // seen_running is all that separates a crash from a service never started. Both start here,
    // but only the crash rows go on to vary the policy and the restart record.
    auto crashed = none();
    crashed.seen_running = true;
    auto crashed_never = crashed;
    crashed_never.policy = policy(RestartMode::Never);
    auto crashed_backing_off = crashed;
    crashed_backing_off.restart.next_eligible = kNow + 5s;
    auto crashed_exhausted = crashed;
    // A count of 3 equals the 3 attempts policy() allows, so the limit is reached at equality.
    // crashed_always keeps this count and still starts, because that mode does not stop at the
    // attempts.
    crashed_exhausted.restart.count = 3;
    auto crashed_always = crashed_exhausted;
    crashed_always.policy = policy(RestartMode::Always);

    // Healthy with the next check 5s away, so the differing hash is the only reason left to act.
    auto drifted = running(checked(HealthStatus::healthy(), kNow + 5s));
    drifted.recorded_hash = "h0";
    auto no_marker = running(checked(HealthStatus::healthy(), kNow + 5s));
    // With no recorded hash there is nothing to compare, and the service is left alone rather than
    // restarted as drifted.
    no_marker.recorded_hash.reset();
    auto failed = running(checked(HealthStatus::healthy(), kNow + 5s));
    failed.state = ServiceState::Failed;
    // Built without a next_check on purpose: once the policy rules out a restart, the decision
    // falls through to the due check instead of ending at Nothing.
    auto failed_never = running();
    failed_never.state = ServiceState::Failed;
    failed_never.policy = policy(RestartMode::Never);
    auto due_now = running(checked(HealthStatus::healthy(), kNow));
    auto unhealthy = running(checked(HealthStatus::unhealthy("down"), kNow + 5s));
    auto unhealthy_never = unhealthy;
    unhealthy_never.policy = policy(RestartMode::Never);

    struct Case {
        const char* what;
        DecisionInput in;
        ReconcileAction action;
    };
    const std::vector<Case> cases = {
        {"no instance, never seen", none(), ReconcileAction::Start},
        {"no instance, stopped on request", stopped_on_request, ReconcileAction::Nothing},
        {"crashed, policy allows", crashed, ReconcileAction::Start},
        {"crashed, mode never", crashed_never, ReconcileAction::Nothing},
        {"crashed, backing off", crashed_backing_off, ReconcileAction::Nothing},
        {"crashed, attempts used", crashed_exhausted, ReconcileAction::Nothing},
        {"crashed, mode always", crashed_always, ReconcileAction::Start},
        {"configuration changed", drifted, ReconcileAction::Restart},
        {"configuration changed, check due",
         [&] {
             auto d = drifted;
             // Clearing the health makes a check due as well, and the expected Restart shows that
             // drift is decided before the check.
             d.health = {};
             return d;
         }(),
         ReconcileAction::Restart},
        {"no marker: drift test passes", no_marker, ReconcileAction::Nothing},
        {"failed, policy allows", failed, ReconcileAction::Restart},
        {"failed, mode never, check due", failed_never, ReconcileAction::HealthCheck},
        {"no next_check", running(), ReconcileAction::HealthCheck},
        {"next_check is now", due_now, ReconcileAction::HealthCheck},
        {"unhealthy, not due", unhealthy, ReconcileAction::Restart},
        {"unhealthy, mode never", unhealthy_never, ReconcileAction::Nothing},
        {"healthy, not due", running(checked(HealthStatus::healthy(), kNow + 5s)),
         ReconcileAction::Nothing},
        {"unknown, not due", running(checked(HealthStatus::unknown(), kNow + 5s)),
         ReconcileAction::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide(c.in), c.action);
    }
}

// The whole list is compared, so an extra line under this target fails too. The capture has to
// exist before decide is called, and the order of the lines follows the order of the two calls.
TEST(ReconcilerDecision, LogsTheReasonOfItsOwnCases) {
    test::LogCapture logs;
    DecisionInput stopped;
    stopped.name = "web";
    stopped.intentionally_stopped = true;
    auto drifted = running(checked(HealthStatus::healthy(), kNow + 5s));
    drifted.recorded_hash = "aaa";
    drifted.declared_hash = "bbb";
    EXPECT_EQ(decide(stopped), ReconcileAction::Nothing);
    EXPECT_EQ(decide(drifted), ReconcileAction::Restart);
    EXPECT_EQ(logs.lines(kTarget),
              (std::vector<LogLine>{
                  {Level::Debug, std::string(kTarget),
                   "Service 'web' was intentionally stopped, not auto-restarting"},
                  {Level::Info, std::string(kTarget),
                   "Service 'web' configuration changed (hash: aaa -> bbb), needs restart"}}));
}

// The wait is 10s doubled once per earlier consecutive failure and capped at 60s: 0 gives 10s, 2
// gives 40s, and 3 would give 80s but is cut to 60s. The row with 40 guards the arithmetic, since
// 10s doubled 40 times does not fit in 64-bit nanoseconds.
TEST(ReconcilerRestartRecord, BacksOffDoublingUpToMaxDelay) {
    const auto p = policy(RestartMode::Always);
    struct Case {
        std::uint32_t consecutive;
        std::chrono::seconds wait;
    };
    for (const Case c : {Case{0, 10s}, Case{1, 20s}, Case{2, 40s}, Case{3, 60s}, Case{40, 60s}}) {
        SCOPED_TRACE(c.consecutive);
        RestartInfo before;
        before.count = c.consecutive;
        before.consecutive_failures = c.consecutive;
        RestartInfo after = PolicyEnforcer::after_restart(p, before, kNow);
        EXPECT_EQ(after.count, c.consecutive + 1);
        EXPECT_EQ(after.consecutive_failures, c.consecutive + 1);
        EXPECT_EQ(after.last_restart, kNow);
        EXPECT_EQ(after.next_eligible, kNow + c.wait);
    }
}

// A record with no restart is never settled. With a max_delay of 1m, 59s is too early and exactly
// 60s is enough, so the bound is inclusive.
TEST(ReconcilerRestartRecord, SettlesAfterOneMaxDelayUp) {
    const auto p = policy(RestartMode::Limited);
    RestartInfo r;
    EXPECT_FALSE(PolicyEnforcer::settled(p, r, kNow));
    r.last_restart = kNow - 59s;
    EXPECT_FALSE(PolicyEnforcer::settled(p, r, kNow));
    r.last_restart = kNow - 60s;
    EXPECT_TRUE(PolicyEnforcer::settled(p, r, kNow));
}

// The next tick is the first grid point strictly after delivery, counted in steps of 5s from the
// due time. Due at 5s and delivered at 16s gives 20s, dropping 10s and 15s; delivery at exactly
// 10s gives 15s, so a grid point is not handed out twice.
TEST(ReconcilerTicks, MissedTicksAreSkippedAndTheGridKept) {
    using TP = std::chrono::steady_clock::time_point;
    const TP t0{};
    const auto p = std::chrono::nanoseconds(5s);
    struct Case {
        const char* what;
        TP due;
        TP delivered;
        TP next;
    };
    const std::vector<Case> cases = {
        {"on time", t0, t0, t0 + 5s},
        {"late within 5 ms", t0 + 5s, t0 + 5s + 5ms, t0 + 10s},
        {"a 7 s cycle: next at once, then the grid", t0 + 5s, t0 + 7s, t0 + 10s},
        {"an 11 s overrun drops two ticks", t0 + 5s, t0 + 16s, t0 + 20s},
        {"delivered exactly on a later grid point", t0 + 5s, t0 + 10s, t0 + 15s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_tick_after(c.due, c.delivered, p), c.next);
    }
}

}  // namespace
}  // namespace kelvane::reconciler
