/*
 * Pins the JSON text of the reconciler's records character by character, along with the messages
 * the reader gives for malformed input. Marker tests start from the fixtures binary_marker() and
 * static_marker(), compare the written text with a literal, and read text back to compare it with
 * the original value. Reader tests mostly take kBinaryMarkerText, swap one fragment through
 * replaced(), and hand the result to read_marker(), either directly or through read_error().
 * Status tests go one way, from value to text. Expected error positions count lines and columns
 * inside the input text, so changing that literal's layout moves them.
 */
#include <gtest/gtest.h>

#include "base/decode/document.hpp"
#include "reconciler/marker_fixtures.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {
namespace {

using test::at;
using test::binary_marker;
using test::static_marker;

constexpr std::string_view kBinaryMarkerText = R"({
  "service_name": "web",
  "service_type": "binary",
  "service_runtime_hash": "abc123",
  "process": {
    "pid": 4242,
    "port": 8080,
    "binary_path": "/data/cache/web/bin/web",
    "env": {
      "MODE": "prod"
    },
    "args": [
      "--port",
      "8080"
    ],
    "started_at": "2025-01-31T08:15:42Z",
    "stdout_path": "/data/services/web/stdout.log",
    "stderr_path": "/data/services/web/stderr.log"
  },
  "static_info": null,
  "health": {
    "status": "unknown",
    "consecutive_failures": 0,
    "last_check": null,
    "next_check": "2025-01-31T08:15:42.500Z"
  },
  "restart": {
    "count": 0,
    "last_restart": null,
    "next_eligible": null,
    "consecutive_failures": 0
  },
  "created_at": "2025-01-31T08:15:42Z",
  "updated_at": "2025-01-31T08:15:42Z"
})";

// Writing a marker gives a result that can fail, because a path may not be valid UTF-8. Unwrapping
// it here suits callers whose markers hold encodable paths.
std::string pretty(const InstanceMarker& m) { return to_json(m, json::Style::Pretty).value(); }

TEST(MarkerJson, PrettyTextWritesEveryKeyInOrderWithoutFinalNewline) {
    EXPECT_EQ(pretty(binary_marker()), kBinaryMarkerText);
    // Reads the fixed literal rather than the writer's output, so a mistake shared by writer and
    // reader cannot cancel itself out.
    EXPECT_EQ(read_marker(kBinaryMarkerText).value(), binary_marker());
}

TEST(MarkerJson, StaticMarkerAndEmptyContainers) {
    InstanceMarker m = static_marker();
    // The reason contains quotes and a line feed. In the raw literal below, the backslashes are
    // real characters, so they are the escapes the writer has to emit. An unhealthy status also
    // adds the status_reason key directly after status.
    m.health.status = HealthStatus::unhealthy("port 3000: \"refused\"\n");
    m.health.consecutive_failures = 2;
    // at(7) is seven nanoseconds past 08:15:42, which takes nine fraction digits. The fixture's
    // mounted_at, 1.5 milliseconds past the second, takes six (.001500), and whole seconds are
    // written without a fraction.
    m.restart.last_restart = at(7);
    EXPECT_EQ(pretty(m), R"({
  "service_name": "site",
  "service_type": "static",
  "service_runtime_hash": "def456",
  "process": null,
  "static_info": {
    "port": 3000,
    "extracted_path": "/cache/site/abc/extracted",
    "root_path": "/",
    "mounted_at": "2025-01-31T08:15:42.001500Z"
  },
  "health": {
    "status": "unhealthy",
    "status_reason": "port 3000: \"refused\"\n",
    "consecutive_failures": 2,
    "last_check": null,
    "next_check": null
  },
  "restart": {
    "count": 0,
    "last_restart": "2025-01-31T08:15:42.000000007Z",
    "next_eligible": null,
    "consecutive_failures": 0
  },
  "created_at": "2025-01-31T08:15:42Z",
  "updated_at": "2025-01-31T08:15:42Z"
})");
    EXPECT_EQ(read_marker(pretty(m)).value(), m);

    // Empty containers must stay on one line as {} and [], and an absent port is written as null
    // instead of being dropped. The searched fragments run on into the next key with its
    // four-space indent, so they check key order and layout as well.
    InstanceMarker empty = binary_marker();
    empty.process->env.clear();
    empty.process->args.clear();
    empty.process->port.reset();
    const std::string text = pretty(empty);
    EXPECT_NE(text.find("\"port\": null,\n    \"binary_path\""), std::string::npos);
    EXPECT_NE(text.find("\"env\": {},\n    \"args\": [],"), std::string::npos);
    EXPECT_EQ(read_marker(text).value(), empty);
}

TEST(MarkerJson, CompactHealthAndRestart) {
    HealthInfo h;
    h.status = HealthStatus::unhealthy("timeout");
    h.consecutive_failures = 3;
    // 120'000'000 nanoseconds are 120 milliseconds, written with three digits as .120.
    h.last_check = at(120'000'000);
    EXPECT_EQ(to_json(h, json::Style::Compact),
              R"({"status":"unhealthy","status_reason":"timeout","consecutive_failures":3,)"
              R"("last_check":"2025-01-31T08:15:42.120Z","next_check":null})");
    // Outside the unhealthy state the status_reason key is left out entirely, while the absent
    // times still appear as null.
    EXPECT_EQ(
        to_json(HealthInfo{}, json::Style::Compact),
        R"({"status":"unknown","consecutive_failures":0,"last_check":null,"next_check":null})");
    EXPECT_EQ(to_json(RestartInfo{}, json::Style::Compact),
              R"({"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0})");
}

TEST(MarkerJson, PathThatIsNotUtf8CannotBeWritten) {
    InstanceMarker m = binary_marker();
    // The byte 0xff cannot occur in UTF-8 at all. The writer must return an error rather than
    // substitute a character, since the altered path would name a different file when read back.
    m.process->stderr_path = std::string("/logs/\xff.log");
    EXPECT_EQ(to_json(m, json::Style::Pretty).error(), "path contains invalid UTF-8 characters");
    InstanceMarker s = static_marker();
    // 0xc3 opens a two-byte sequence, but the string ends there, so this covers a truncated
    // character where the case above covers an impossible byte. It also shows that static markers
    // and the compact style make the same check.
    s.static_info->extracted_path = std::string("/x/\xc3");
    EXPECT_EQ(to_json(s, json::Style::Compact).error(), "path contains invalid UTF-8 characters");
}

// Marker text with one part replaced, for reader cases.
std::string replaced(std::string_view from, std::string_view to) {
    std::string text(kBinaryMarkerText);
    // Finds the first match only, so a fragment that occurs several times needs its key or
    // neighbouring text included. When nothing matches, the expectation prints the fragment before
    // replace() throws std::out_of_range for the npos position.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
}

// Turns success into the text "ok", so input that is accepted by mistake shows up as a plain
// mismatch and error() is not called on a result holding a marker.
std::string read_error(const std::string& text) {
    auto m = read_marker(text);
    return m ? std::string("ok") : m.error();
}

TEST(MarkerJson, ReaderFailuresNameTheFaultAndItsPlace) {
    const std::string health_open = R"("health": {)";
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"unhealthy without reason", replaced(R"("status": "unknown")", R"("status": "unhealthy")"),
         "missing field `status_reason` at line 26 column 3"},
        {"healthy with a reason",
         replaced(R"("status": "unknown")", R"("status": "healthy", "status_reason": "x")"),
         "invalid type: string \"x\", expected null at line 26 column 3"},
        {"capital status", replaced(R"("status": "unknown")", R"("status": "Healthy")"),
         "unknown variant `Healthy`, expected one of `unknown`, `healthy`, `unhealthy` at line 26 "
         "column 3"},
        {"status as a number", replaced(R"("status": "unknown")", R"("status": 1)"),
         "invalid type: integer `1`, expected a string at line 26 column 3"},
        {"no failures count nor status",
         replaced(R"("status": "unknown",
    "consecutive_failures": 0,)",
                  ""),
         "missing field `consecutive_failures` at line 25 column 3"},
        {"status twice",
         replaced(R"("status": "unknown")", R"("status": "unknown", "status": "healthy")"),
         "duplicate field `status` at line 26 column 3"},
        {"repeated key",
         replaced(R"("service_type": "binary",)",
                  R"("service_type": "binary", "service_type": "binary",)"),
         "duplicate field `service_type` at line 3 column 29"},
        {"no restart",
         replaced(R"(,
  "restart": {
    "count": 0,
    "last_restart": null,
    "next_eligible": null,
    "consecutive_failures": 0
  })",
                  ""),
         "missing field `restart` at line 29 column 1"},
        {"port too large", replaced(R"("port": 8080)", R"("port": 65536)"),
         "invalid value: integer `65536`, expected u16 at line 7 column 13"},
        {"negative pid", replaced(R"("pid": 4242)", R"("pid": -1)"),
         "invalid value: integer `-1`, expected u32 at line 6 column 12"},
        {"fractional count", replaced(R"("count": 0)", R"("count": 1.0)"),
         "invalid type: floating point `1.0`, expected u32 at line 28 column 14"},
        {"null for a required field",
         replaced(R"("service_name": "web")", R"("service_name": null)"),
         "invalid type: null, expected a string at line 2 column 19"},
        {"bad timestamp",
         replaced(R"("created_at": "2025-01-31T08:15:42Z")", R"("created_at": "yesterday")"),
         "input contains invalid characters at line 33 column 17"},
        {"health as an array",
         replaced(R"("health": {
    "status": "unknown",
    "consecutive_failures": 0,
    "last_check": null,
    "next_check": "2025-01-31T08:15:42.500Z"
  })",
                  R"("health": ["unknown", 0, null, null])"),
         "invalid type: sequence, expected struct HealthInfo at line 21 column 13"},
        {"second value", std::string(kBinaryMarkerText) + " {}",
         "trailing characters at line 35 column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_error(c.text), c.message);
    }
}

TEST(MarkerJson, ReaderAcceptsWhatTheRulesAllow) {
    const InstanceMarker expected = binary_marker();
    // Unknown keys at every level, reason before status, a later env duplicate wins.
    const std::string lenient = replaced(R"("service_name": "web",)",
                                         R"("service_name": "web", "extra": {"a": [1, 2]},
  "extra": 5,)");
    // The unknown key "extra" appears twice, first with a nested object and then with a number.
    // Both are skipped, so the duplicate check applies to known fields only.
    EXPECT_EQ(read_marker(lenient).value(), expected);
    // The reason arrives before the status that gives it meaning, with an unknown key in between.
    // The reader therefore has to hold it until the object ends and cannot judge it on sight.
    InstanceMarker unhealthy = expected;
    unhealthy.health.status = HealthStatus::unhealthy("");
    EXPECT_EQ(read_marker(replaced(R"("status": "unknown")",
                                   R"("status_reason": "", "other": 1, "status": "unhealthy")"))
                  .value(),
              unhealthy);
    // A null reason counts as no reason, so it may accompany a healthy status; the failure table
    // shows that a string there is rejected.
    InstanceMarker healthy = expected;
    healthy.health.status = HealthStatus::healthy();
    EXPECT_EQ(read_marker(replaced(R"("status": "unknown")",
                                   R"("status": "healthy", "status_reason": null)"))
                  .value(),
              healthy);
    // The env object is a map, not a record: a repeated MODE overwrites the earlier value, while a
    // repeated record field is an error.
    InstanceMarker env = expected;
    env.process->env["MODE"] = "dev";
    EXPECT_EQ(
        read_marker(replaced(R"("MODE": "prod")", R"("MODE": "prod", "MODE": "dev")")).value(),
        env);
    // An offset converts to UTC.
    EXPECT_EQ(read_marker(replaced(R"("created_at": "2025-01-31T08:15:42Z")",
                                   R"("created_at": "2025-01-31T10:15:42+02:00")"))
                  .value(),
              expected);
    // Missing optionals read as absent; validate then rejects a marker with neither part.
    const std::string no_parts = R"({"service_name": "web", "service_type": "binary",
        "service_runtime_hash": "h", "health": {"status": "unknown", "consecutive_failures": 0},
        "restart": {"count": 0, "consecutive_failures": 0},
        "created_at": "2025-01-31T08:15:42Z", "updated_at": "2025-01-31T08:15:42Z"})";
    // Reading checks shape, not consistency. The text lacks process, static_info and the optional
    // times, and still yields a marker; a caller has to run validate() to learn that a binary
    // marker needs its process part.
    const InstanceMarker parts = read_marker(no_parts).value();
    EXPECT_FALSE(parts.process);
    EXPECT_FALSE(parts.static_info);
    EXPECT_EQ(parts.validate().error(), "Binary service missing process information");
}

TEST(MarkerJson, ArrayFormOfRecords) {
    // A record may also be given as an array of its values in the order the writer emits the keys.
    // Position is the only guide there, so the absent static_info needs an explicit null. Forms
    // can be mixed, as process and restart are arrays here, but health remains an object because
    // the reader refuses a sequence for it. The fraction .5 equals the literal's .500.
    const std::string array = R"(["web", "binary", "abc123",
        [4242, 8080, "/data/cache/web/bin/web", {"MODE": "prod"}, ["--port", "8080"],
         "2025-01-31T08:15:42Z", "/data/services/web/stdout.log", "/data/services/web/stderr.log"],
        null,
        {"status": "unknown", "consecutive_failures": 0, "next_check": "2025-01-31T08:15:42.5Z"},
        [0, null, null, 0], "2025-01-31T08:15:42Z", "2025-01-31T08:15:42Z"])";
    EXPECT_EQ(read_marker(array).value(), binary_marker());
    // An array that is too short is reported at its closing bracket, here the 17th character.
    EXPECT_EQ(
        read_error(R"(["web", "binary"])"),
        "invalid length 2, expected struct InstanceMarker with 9 elements at line 1 column 17");
    // An array that is too long is reported at the first surplus element: column 67 is the 5, one
    // before the bracket.
    EXPECT_EQ(read_error(R"(["w", "static", "h", null, [1, "/p", "/", "2025-01-31T08:15:42Z", 5],
        {"status": "unknown", "consecutive_failures": 0}, [0, null, null, 0],
        "2025-01-31T08:15:42Z", "2025-01-31T08:15:42Z"])"),
              "invalid length 5, expected struct StaticInfo with 4 elements at line 1 column 67");
    // The inner restart array closes at column 67 of the second line, counting that line's eight
    // leading spaces.
    EXPECT_EQ(read_error(R"(["w", "static", "h", null, null,
        {"status": "unknown", "consecutive_failures": 0}, [0, null],
        "2025-01-31T08:15:42Z", "2025-01-31T08:15:42Z"])"),
              "invalid length 2, expected struct RestartInfo with 4 elements at line 2 column 67");
}

TEST(StatusJson, ServiceStatusWritesNullsAndLeavesOutAbsentLogPaths) {
    const ProcessInfo p = *binary_marker().process;
    // The process record has port 8080, yet the text says null, because the port comes from the
    // argument. Other absent values are likewise written as null.
    EXPECT_EQ(
        to_json(ServiceStatus::from_process_info(p, std::nullopt), json::Style::Compact).value(),
        R"({"state":"Running","pid":4242,"port":null,"started_at":"2025-01-31T08:15:42Z",)"
        R"("stopped_at":null,"error_message":null,"health":{"status":"unknown",)"
        R"("consecutive_failures":0,"last_check":null,"next_check":null},"restart":)"
        R"({"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0},)"
        R"("stdout_path":"/data/services/web/stdout.log","stderr_path":)"
        R"("/data/services/web/stderr.log"})");
    // A static site has no log files, and both path keys vanish from the end of the text, unlike
    // pid, which stays as null.
    InstanceMarker site = static_marker();
    site.health.status = HealthStatus::unhealthy("down");
    EXPECT_EQ(to_json(ServiceStatus::from_marker(site), json::Style::Compact).value(),
              R"({"state":"Running","pid":null,"port":3000,)"
              R"("started_at":"2025-01-31T08:15:42.001500Z","stopped_at":null,)"
              R"("error_message":null,"health":{"status":"unhealthy","status_reason":"down",)"
              R"("consecutive_failures":0,"last_check":null,"next_check":null},"restart":)"
              R"({"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0}})");
    ServiceStatus bad = ServiceStatus::from_process_info(p, 1);
    bad.stdout_path = std::string("/\xfe");
    EXPECT_EQ(to_json(bad, json::Style::Compact).error(), "path contains invalid UTF-8 characters");
}

TEST(StatusJson, ServiceInstanceIsTheServiceFollowedByItsStatus) {
    ServiceInstance instance;
    instance.service.name = "site";
    instance.service.label = "Site";
    instance.service.source = "https://example.invalid/site.tgz";
    manifest::ServiceConfig::Static site;
    site.port = 3000;
    instance.service.config.kind = site;
    instance.status = ServiceStatus::from_marker(static_marker());
    const std::string text = to_json(instance, json::Style::Compact).value();
    // The expected text is assembled from the two separate writers: substr() drops the service's
    // closing brace, then the status member and a new brace are appended. This proves that the
    // service's members sit at the top level and not under a key of their own.
    const std::string service = decode::to_json(instance.service, json::Style::Compact);
    const std::string status = to_json(instance.status, json::Style::Compact).value();
    // {service members...,"status":{...}}
    EXPECT_EQ(text, service.substr(0, service.size() - 1) + R"(,"status":)" + status + "}");
    EXPECT_NE(text.find(R"("name":"site","label":"Site")"), std::string::npos);
    EXPECT_NE(text.find(R"("type":"static","port":3000)"), std::string::npos);
    // A failure while writing the nested status must surface as the error of the whole instance,
    // with no partial text returned.
    instance.status.stdout_path = std::string("/\xff");
    EXPECT_EQ(to_json(instance, json::Style::Compact).error(),
              "path contains invalid UTF-8 characters");
}

TEST(StatusJson, ReconcilerStatusAndLogEntry) {
    // A default status is stopped with zero counters, and its unset version and times are written
    // as null.
    EXPECT_EQ(to_json(ReconcilerStatus{}, json::Style::Compact),
              R"({"status":"stopped","manifest_version":null,"last_reconciliation_at":null,)"
              R"("next_reconciliation_at":null,"services_total":0,"services_running":0,)"
              R"("services_stopped":0,"services_failed":0,"services_starting":0,)"
              R"("services_downloading":0,"services_initializing":0,"services_not_supported":0})");
    // at() without an argument is the whole second, so the timestamp has no fraction.
    EXPECT_EQ(to_json(LogEntry{at(), "error", "boom", LogSource::Stderr}, json::Style::Compact),
              R"({"timestamp":"2025-01-31T08:15:42Z","level":"error","message":"boom",)"
              R"("source":"stderr"})");
}

}  // namespace
}  // namespace kelvane::reconciler
