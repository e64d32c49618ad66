/*
 * Pins the exact JSON text that to_json produces for the orchestrator's status and for the host
 * record inside it. Each test fills a record in memory and compares the whole string, so a changed
 * key name, key order, null or number format fails. Times are built from RFC 3339 text plus a
 * chrono offset, which lets one record carry fractions of several widths.
 */
#include "orchestrator/status.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane::orchestrator {
namespace {

using namespace std::chrono;

// A text that does not parse is recorded as a failure with the text itself, and the default time
// is returned so that the test runs on to its comparison.
base::UtcTime at(std::string_view text) {
    auto t = base::parse_rfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(base::UtcTime{});
}

// The reconciler part is left at its defaults: status "stopped", every count zero, and its version
// and times written as null, not left out.
TEST(OrchestratorStatusJson, EveryKeyInOrderWithAbsentTimesAsNull) {
    OrchestratorStatus s;
    s.status = OrchestratorStatusEnum::Stopped;
    s.version = "0.1.0";
    s.started_at = at("2025-03-01T10:00:00Z");
    s.host = HostInfo{"linux", "amd64", "127.0.0.1"};
    s.manifest_refresh_enabled = true;
    EXPECT_EQ(to_json(s),
              R"({"status":"stopped","version":"0.1.0","started_at":"2025-03-01T10:00:00Z",)"
              R"("host":{"platform":"linux","arch":"amd64","lan_ip":"127.0.0.1"},)"
              R"("reconciler":{"status":"stopped","manifest_version":null,)"
              R"("last_reconciliation_at":null,"next_reconciliation_at":null,)"
              R"("services_total":0,"services_running":0,"services_stopped":0,)"
              R"("services_failed":0,"services_starting":0,"services_downloading":0,)"
              R"("services_initializing":0,"services_not_supported":0},)"
              R"("manifest_refresh_enabled":true,"last_manifest_refresh_at":null,)"
              R"("next_manifest_refresh_at":null})");
}

// The fraction is written in groups of three digits, as many as the value needs: none for a whole
// second, then three, six or nine.
TEST(OrchestratorStatusJson, FilledRecordWithEachFractionWidth) {
    OrchestratorStatus s;
    s.status = OrchestratorStatusEnum::Running;
    s.version = "0.1.0";
    s.started_at = at("2025-03-01T10:00:00Z") + milliseconds(250);
    s.host = HostInfo{"linux", "amd64", "192.0.2.10"};
    s.reconciler.status = reconciler::ReconcilerStatusEnum::Running;
    s.reconciler.manifest_version = "7";
    // 250125 microseconds are 0.250125 s, which needs six digits: ".250125".
    s.reconciler.last_reconciliation_at = at("2025-03-01T10:01:00Z") + microseconds(250125);
    s.reconciler.next_reconciliation_at = at("2025-03-01T10:01:05Z") + nanoseconds(1);
    s.reconciler.services_total = 4;
    s.reconciler.services_running = 3;
    s.reconciler.services_stopped = 1;
    // The largest unsigned 64-bit value must come out digit for digit, which a signed or
    // floating-point conversion on the way would spoil.
    s.reconciler.services_not_supported = 18446744073709551615u;
    s.manifest_refresh_enabled = false;
    s.last_manifest_refresh_at = at("2025-03-01T10:00:00Z");
    // 100 ms gives ".100" and not ".1", as trailing zeros inside a group stay.
    s.next_manifest_refresh_at = at("2025-03-01T10:05:00Z") + milliseconds(100);
    EXPECT_EQ(to_json(s),
              R"({"status":"running","version":"0.1.0","started_at":"2025-03-01T10:00:00.250Z",)"
              R"("host":{"platform":"linux","arch":"amd64","lan_ip":"192.0.2.10"},)"
              R"("reconciler":{"status":"running","manifest_version":"7",)"
              R"("last_reconciliation_at":"2025-03-01T10:01:00.250125Z",)"
              R"("next_reconciliation_at":"2025-03-01T10:01:05.000000001Z",)"
              R"("services_total":4,"services_running":3,"services_stopped":1,)"
              R"("services_failed":0,"services_starting":0,"services_downloading":0,)"
              R"("services_initializing":0,"services_not_supported":18446744073709551615},)"
              R"("manifest_refresh_enabled":false,)"
              R"("last_manifest_refresh_at":"2025-03-01T10:00:00Z",)"
              R"("next_manifest_refresh_at":"2025-03-01T10:05:00.100Z"})");
}

TEST(OrchestratorStatusJson, HostAlone) {
    EXPECT_EQ(to_json(HostInfo{"linux", "amd64", "10.0.0.5"}),
              R"({"platform":"linux","arch":"amd64","lan_ip":"10.0.0.5"})");
}

}  // namespace
}  // namespace kelvane::orchestrator
