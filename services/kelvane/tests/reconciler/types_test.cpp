/*
 * Checks the in-memory behaviour of the reconciler's record types: which markers validate, how a
 * marker or process record becomes a ServiceStatus, and how values are rendered as text. Tests
 * take a valid fixture marker, change a copy, and compare the outcome with an exact message or
 * field value. Validation and the kind predicates are tested apart because they answer different
 * questions: a marker can count as binary and still be invalid.
 */
#include "reconciler/types.hpp"

#include <gtest/gtest.h>

#include "reconciler/marker_fixtures.hpp"

namespace kelvane::reconciler {
namespace {

using test::at;
using test::binary_marker;
using test::static_marker;

// Success becomes "ok", so valid and invalid markers can share one table and error() is called
// only on a failed result.
std::string validation_message(const InstanceMarker& m) {
    auto r = m.validate();
    return r ? std::string("ok") : r.error();
}

TEST(InstanceMarkerValidate, ChecksRunInOrderAndTheFirstFailureDecides) {
    struct Case {
        const char* what;
        InstanceMarker marker;
        const char* message;
    };
    // Takes the marker by value and returns the changed copy, so each table row starts from a
    // fresh fixture.
    auto with = [](InstanceMarker m, auto change) {
        change(m);
        return m;
    };
    // Rows that break two rules fix the order of the checks. With process and name both missing,
    // the process message wins, so the kind rules run before the name rule. A static marker
    // holding just a process is told that its static part is missing, not that it has the wrong
    // one; the message about having both needs both present.
    const Case cases[] = {
        {"valid binary", binary_marker(), "ok"},
        {"valid static", static_marker(), "ok"},
        {"capital type", with(binary_marker(), [](auto& m) { m.service_type = "Binary"; }),
         "Invalid service_type: 'Binary'. Must be 'binary' or 'static'"},
        {"empty type", with(binary_marker(), [](auto& m) { m.service_type = ""; }),
         "Invalid service_type: ''. Must be 'binary' or 'static'"},
        {"type rules before the name rule",
         with(binary_marker(),
              [](auto& m) {
                  m.process.reset();
                  m.service_name = "";
              }),
         "Binary service missing process information"},
        {"static with process only",
         with(static_marker(),
              [](auto& m) {
                  m.process = binary_marker().process;
                  m.static_info.reset();
              }),
         "Static service missing static information"},
        {"binary with both",
         with(binary_marker(), [](auto& m) { m.static_info = static_marker().static_info; }),
         "Service cannot have both process and static information"},
        {"static with both",
         with(static_marker(), [](auto& m) { m.process = binary_marker().process; }),
         "Service cannot have both process and static information"},
        {"empty name", with(binary_marker(), [](auto& m) { m.service_name = ""; }),
         "Service name cannot be empty"},
        {"empty hash", with(static_marker(), [](auto& m) { m.service_runtime_hash = ""; }),
         "Service runtime hash cannot be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validation_message(c.marker), c.message);
    }
}

TEST(InstanceMarker, KindPredicatesCompareTheTypeExactly) {
    // A predicate needs the exact type text and the matching part, and ignores the other part.
    // That is why this marker counts as binary although validate() rejects it, and why the one
    // without a process below counts as neither kind.
    InstanceMarker both = binary_marker();
    both.static_info = static_marker().static_info;
    EXPECT_TRUE(both.is_binary());
    EXPECT_FALSE(both.is_static());
    EXPECT_TRUE(static_marker().is_static());
    EXPECT_FALSE(static_marker().is_binary());
    InstanceMarker capital = binary_marker();
    capital.service_type = "Binary";
    EXPECT_FALSE(capital.is_binary());
    EXPECT_FALSE(capital.is_static());
    InstanceMarker no_process = binary_marker();
    no_process.process.reset();
    EXPECT_FALSE(no_process.is_binary());
}

TEST(InstanceMarker, TouchSetsOnlyUpdatedAt) {
    InstanceMarker m = binary_marker();
    const InstanceMarker before = m;
    // Clock readings before and after the call bracket the new time, since its exact value cannot
    // be known.
    const UtcTime lower = base::now_utc();
    m.touch();
    EXPECT_GE(m.updated_at, lower);
    EXPECT_LE(m.updated_at, base::now_utc());
    // Putting the old time back and comparing whole markers shows that no other compared field
    // changed.
    m.updated_at = before.updated_at;
    EXPECT_EQ(m, before);
}

TEST(ServiceStatus, FromProcessInfoIsAFreshRunningStatus) {
    const ProcessInfo p = *binary_marker().process;
    const ServiceStatus s = ServiceStatus::from_process_info(p, std::nullopt);
    EXPECT_EQ(s.state, ServiceState::Running);
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_EQ(s.port, std::nullopt);  // the argument, not the process record's port
    EXPECT_EQ(s.started_at, p.started_at);
    EXPECT_EQ(s.stopped_at, std::nullopt);
    EXPECT_EQ(s.error_message, std::nullopt);
    // Health and restart start from their defaults, because a process record carries neither.
    EXPECT_EQ(s.health, HealthInfo{});
    EXPECT_EQ(s.restart, RestartInfo{});
    EXPECT_EQ(s.stdout_path, p.stdout_path);
    EXPECT_EQ(s.stderr_path, p.stderr_path);
    EXPECT_EQ(ServiceStatus::from_process_info(p, 9000).port, 9000);
}

TEST(ServiceStatus, FromMarkerFollowsTheRecordedKind) {
    InstanceMarker bin = binary_marker();
    // A non-default health shows that from_marker copies the marker's health, where
    // from_process_info starts afresh.
    bin.health.status = HealthStatus::unhealthy("connection refused");
    bin.health.consecutive_failures = 2;
    const ServiceStatus b = ServiceStatus::from_marker(bin);
    EXPECT_EQ(b.state, ServiceState::Running);
    EXPECT_EQ(b.pid, 4242u);
    EXPECT_EQ(b.port, 8080);
    EXPECT_EQ(b.started_at, bin.process->started_at);
    EXPECT_EQ(b.health, bin.health);
    EXPECT_EQ(b.stdout_path, bin.process->stdout_path);

    const ServiceStatus s = ServiceStatus::from_marker(static_marker());
    EXPECT_EQ(s.pid, std::nullopt);
    EXPECT_EQ(s.port, 3000);
    // Without a process, the mount time serves as the start time.
    EXPECT_EQ(s.started_at, static_marker().static_info->mounted_at);
    EXPECT_EQ(s.stdout_path, std::nullopt);
    EXPECT_EQ(s.stderr_path, std::nullopt);

    // The port comes from the process if it has one and otherwise from the static part: with no
    // static part the result is empty, and once one is added it is 3000.
    InstanceMarker portless = binary_marker();
    portless.process->port.reset();
    EXPECT_EQ(ServiceStatus::from_marker(portless).port, std::nullopt);
    portless.static_info = static_marker().static_info;  // invalid, but the rule is defined
    EXPECT_EQ(ServiceStatus::from_marker(portless).port, 3000);

    // With neither part there is no port or start time to take, yet the state is still Running; it
    // does not depend on what the marker holds.
    InstanceMarker neither = binary_marker();
    neither.process.reset();
    const ServiceStatus n = ServiceStatus::from_marker(neither);
    EXPECT_EQ(n.state, ServiceState::Running);
    EXPECT_EQ(n.port, std::nullopt);
    EXPECT_EQ(n.started_at, std::nullopt);
}

TEST(DebugText, HealthAndActionsReadAsInLogLines) {
    EXPECT_EQ(debug_text(HealthStatus::unknown()), "Unknown");
    EXPECT_EQ(debug_text(HealthStatus::healthy()), "Healthy");
    // The input holds two quotes, one backslash and a line feed. In the raw expected text each
    // appears as a two-character escape, which keeps the result on one log line.
    EXPECT_EQ(debug_text(HealthStatus::unhealthy("say \"no\"\\\n")),
              R"(Unhealthy("say \"no\"\\\n"))");
    HealthInfo info;
    info.status = HealthStatus::healthy();
    info.consecutive_failures = 1;
    info.last_check = at(250'000'000);
    EXPECT_EQ(debug_text(info),
              "HealthInfo { status: Healthy, consecutive_failures: 1, last_check: "
              "Some(2025-01-31T08:15:42.250Z), next_check: None }");
    EXPECT_EQ(to_text(ReconcileAction::HealthCheck), "HealthCheck");
    EXPECT_EQ(to_text(ReconcileAction::Nothing), "Nothing");
    // The explicit length 3 is needed because a string_view built from the bare literal would stop
    // at the embedded NUL. NUL has the short escape \0, while 0x1b is written as its hexadecimal
    // code in braces.
    EXPECT_EQ(debug_quoted(std::string_view("a\0\x1b", 3)), R"("a\0\u{1b}")");
}

TEST(EnumTexts, WireNames) {
    // Service states keep their capital letter, whereas the reconciler status, log source and
    // health kind are lowercase. These spellings also appear in the JSON, so changing one changes
    // the format.
    EXPECT_EQ(to_text(ServiceState::Stopped), "Stopped");
    EXPECT_EQ(to_text(ServiceState::Failed), "Failed");
    EXPECT_EQ(to_text(ReconcilerStatusEnum::Running), "running");
    EXPECT_EQ(to_text(LogSource::System), "system");
    EXPECT_EQ(to_text(HealthStatus::Kind::Unhealthy), "unhealthy");
}

}  // namespace
}  // namespace kelvane::reconciler
