/*
 * Turns the reconciler's enums and records into names, log text, JSON and API schemas, and turns
 * marker text back into a record. Writing a record that holds paths goes through a UTF-8 check
 * before the generic decode kit builds the text; records without paths go straight to the kit. The
 * health status is read and written by hand because its keys sit directly inside the surrounding
 * health object. The schema functions describe the same JSON shapes by hand, so a changed field or
 * enum name has to be changed there too. Nothing here keeps state between calls.
 */
#include "reconciler/types.hpp"

#include <fmt/format.h>

#include "base/decode/document.hpp"
#include "base/decode/value_input.hpp"
#include "base/text.hpp"

namespace kelvane::reconciler {

// The enum value is the array index, so kHealthStatusNames must keep the order of Kind: Unhealthy
// is 2 and gives "unhealthy". A new enumerator needs its name at the same position, or the lookup
// runs past the end of the array.
std::string_view to_text(HealthStatus::Kind kind) {
    return kHealthStatusNames[static_cast<std::size_t>(kind)];
}

// Indexed by enum value as well: Starting is 1 and gives "Starting". A new state also has to be
// added to enum_names in the header and to the string list of the ServiceState schema below.
std::string_view to_text(ServiceState state) {
    return kServiceStateNames[static_cast<std::size_t>(state)];
}

std::string_view to_text(ReconcilerStatusEnum status) {
    return kReconcilerStatusNames[static_cast<std::size_t>(status)];
}

std::string_view to_text(LogSource source) {
    return kLogSourceNames[static_cast<std::size_t>(source)];
}

// Uses a switch without a default rather than a name table, so a compiler that warns about
// unhandled enumerators can point out a missing one. The return after the switch is reached only
// by a value outside the enum.
std::string_view to_text(ReconcileAction action) {
    switch (action) {
        case ReconcileAction::Start:
            return "Start";
        case ReconcileAction::Stop:
            return "Stop";
        case ReconcileAction::Restart:
            return "Restart";
        case ReconcileAction::HealthCheck:
            return "HealthCheck";
        case ReconcileAction::Nothing:
            return "Nothing";
    }
    return "Nothing";
}

std::expected<void, std::string> InstanceMarker::validate() const {
    // Wraps the text in std::unexpected so that each rule below can return on one line; the first
    // broken rule ends the check.
    const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (service_type != "binary" && service_type != "static") {
        return fail(
            fmt::format("Invalid service_type: '{}'. Must be 'binary' or 'static'", service_type));
    }
    // The type decides which record must exist. A binary marker with neither record stops here,
    // while one with both passes this test and the next and is caught by the exclusivity test
    // after them.
    if (service_type == "binary" && !process) {
        return fail("Binary service missing process information");
    }
    if (service_type == "static" && !static_info) {
        return fail("Static service missing static information");
    }
    if (process && static_info)
        return fail("Service cannot have both process and static information");
    if (service_name.empty()) return fail("Service name cannot be empty");
    if (service_runtime_hash.empty()) return fail("Service runtime hash cannot be empty");
    return {};
}

// validate does not look at the timestamps, so touching a marker cannot change whether it is
// valid.
void InstanceMarker::touch() { updated_at = base::now_utc(); }

// The port comes from the argument and process.port is not read: a record holding 8080 with
// nullopt passed in gives a status without a port.
ServiceStatus ServiceStatus::from_process_info(const ProcessInfo& process,
                                               std::optional<std::uint16_t> port) {
    ServiceStatus s;
    s.state = ServiceState::Running;
    s.pid = process.pid;
    s.port = port;
    s.started_at = process.started_at;
    s.stdout_path = process.stdout_path;
    s.stderr_path = process.stderr_path;
    return s;
}

ServiceStatus ServiceStatus::from_marker(const InstanceMarker& marker) {
    ServiceStatus s;
    // Set before looking at either record, so a marker with neither still gives Running, with no
    // pid, port or start time.
    s.state = ServiceState::Running;
    s.health = marker.health;
    s.restart = marker.restart;
    if (marker.process) {
        const ProcessInfo& p = *marker.process;
        s.pid = p.pid;
        s.port = p.port;
        // The process's own port wins, and the static one fills in only when it is absent. A
        // marker that passed validate cannot hold both records, so this matters only for one that
        // was not validated.
        if (!s.port && marker.static_info) s.port = marker.static_info->port;
        s.started_at = p.started_at;
        s.stdout_path = p.stdout_path;
        s.stderr_path = p.stderr_path;
    } else if (marker.static_info) {
        // A static service has no process of its own, so pid and both log paths stay empty and the
        // mount time stands in for the start time.
        s.port = marker.static_info->port;
        s.started_at = marker.static_info->mounted_at;
    }
    return s;
}

// Bytes that are not UTF-8 are replaced before quoting, so the quoting step gets valid text even
// when a reason or name holds arbitrary bytes.
std::string debug_quoted(std::string_view s) { return base::debug_quote(base::to_utf8_lossy(s)); }

std::string debug_text(const HealthStatus& status) {
    switch (status.kind) {
        case HealthStatus::Kind::Unknown:
            return "Unknown";
        case HealthStatus::Kind::Healthy:
            return "Healthy";
        case HealthStatus::Kind::Unhealthy:
            return "Unhealthy(" + debug_quoted(status.reason) + ")";
    }
    return "Unknown";
}

namespace {

std::string debug_time(const std::optional<UtcTime>& t) {
    return base::debug_optional(t, [](const UtcTime& at) { return base::format_rfc3339(at); });
}

}  // namespace

std::string debug_text(const HealthInfo& info) {
    // Doubled braces are fmt's escape for one literal brace; the single pairs are the four
    // placeholders, filled in argument order.
    return fmt::format(
        "HealthInfo {{ status: {}, consecutive_failures: {}, last_check: {}, next_check: {} }}",
        debug_text(info.status), info.consecutive_failures, debug_time(info.last_check),
        debug_time(info.next_check));
}

// ---------------------------------------------------------------------------------------------
// JSON

decode::Result<void> kv_read_flat(decode::Leftovers& lo, HealthStatus& status) {
    using decode::describe;
    // Both keys are taken out of what the surrounding record left over. A missing "status" is
    // reported first; a failure to take "status_reason" comes before any complaint about the type
    // or value of "status".
    KV_TRY(auto tag, lo.take("status"));
    if (!tag) return std::unexpected(lo.error(decode::missing_field("status")));
    KV_TRY(auto reason, lo.take("status_reason"));
    if (!tag->is_string()) {
        return std::unexpected(
            lo.error(decode::invalid_type(describe(*tag, lo.dialect()), "a string")));
    }
    // The position in the name table becomes the enum value, the reverse of to_text: "healthy" is
    // found at 1 and cast to Kind::Healthy. The match is exact, so "Healthy" is an unknown
    // variant.
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < std::size(kHealthStatusNames); ++i) {
        if (kHealthStatusNames[i] == tag->as_string()) index = i;
    }
    if (!index) {
        return std::unexpected(
            lo.error(decode::unknown_variant(tag->as_string(), kHealthStatusNames)));
    }
    const auto kind = static_cast<HealthStatus::Kind>(*index);
    // Unhealthy needs its reason: an absent key is a missing field, and null or a number is a type
    // error. An empty string is accepted.
    if (kind == HealthStatus::Kind::Unhealthy) {
        if (!reason) return std::unexpected(lo.error(decode::missing_field("status_reason")));
        if (!reason->is_string()) {
            return std::unexpected(
                lo.error(decode::invalid_type(describe(*reason, lo.dialect()), "a string")));
        }
        status = HealthStatus::unhealthy(std::move(reason->as_string()));
        return {};
    }
    // For the other two kinds an absent or null reason is fine, but text is refused: "healthy"
    // with a reason of "timeout" fails instead of silently losing the reason.
    if (reason && !reason->is_null()) {
        return std::unexpected(
            lo.error(decode::invalid_type(describe(*reason, lo.dialect()), "null")));
    }
    // Replaces the whole value, so a reason left in the target from before is cleared.
    status = HealthStatus{kind, {}};
    return {};
}

// Adds keys to an object the caller has already opened and will close. The reason is written for
// Unhealthy even when empty, because kv_read_flat demands the key for that kind.
void kv_write_flat(json::Writer& w, const HealthStatus& status) {
    w.key("status");
    w.string_value(to_text(status.kind));
    if (status.is_unhealthy()) {
        w.key("status_reason");
        w.string_value(status.reason);
    }
}

namespace {

// Looks at the path's native bytes. File names on Linux may hold bytes that are not UTF-8, which
// JSON text cannot carry, so the path is refused rather than altered.
std::expected<void, std::string> check_path(const std::filesystem::path& p) {
    if (base::is_valid_utf8(p.native())) return {};
    return std::unexpected(std::string(kInvalidUtf8Path));
}

// Stops at the first bad path. The error text is the same for all three and does not tell which
// one failed.
std::expected<void, std::string> check_paths(const ProcessInfo& p) {
    for (const auto* path : {&p.binary_path, &p.stdout_path, &p.stderr_path}) {
        if (auto ok = check_path(*path); !ok) return ok;
    }
    return {};
}

std::expected<void, std::string> check_paths(const StaticInfo& s) {
    return check_path(s.extracted_path);
}

// The ProcessInfo and StaticInfo overloads of check_paths must stay above this template:
// argument-dependent lookup does not search the unnamed namespace, so they are found only if
// already declared here. The overloads for markers and statuses are found through their namespace,
// thanks to the header.
template <typename T>
std::expected<std::string, std::string> checked_json(const T& v, json::Style style) {
    if (auto ok = check_paths(v); !ok) return std::unexpected(ok.error());
    return decode::to_json(v, style);
}

}  // namespace

// Each record is checked when present, process first; a marker with neither passes.
std::expected<void, std::string> check_paths(const InstanceMarker& m) {
    if (m.process) {
        if (auto ok = check_paths(*m.process); !ok) return ok;
    }
    if (m.static_info) return check_paths(*m.static_info);
    return {};
}

// The loop variable points to an optional, hence the two dereferences: the first reaches the
// optional, the second the path. Absent paths are skipped.
std::expected<void, std::string> check_paths(const ServiceStatus& s) {
    for (const auto* path : {&s.stdout_path, &s.stderr_path}) {
        if (!*path) continue;
        if (auto ok = check_path(**path); !ok) return ok;
    }
    return {};
}

std::expected<std::string, std::string> to_json(const InstanceMarker& m, json::Style style) {
    return checked_json(m, style);
}
std::expected<std::string, std::string> to_json(const ProcessInfo& p, json::Style style) {
    return checked_json(p, style);
}
std::expected<std::string, std::string> to_json(const StaticInfo& s, json::Style style) {
    return checked_json(s, style);
}
std::expected<std::string, std::string> to_json(const ServiceStatus& s, json::Style style) {
    return checked_json(s, style);
}
// write_members adds the service's members without braces of its own, which lets "status" follow
// in the same object. No path is checked here, and a void return leaves no way to report one.
void write_json(json::Writer& w, const ServiceInstance& i) {
    w.begin_object();
    decode::write_members(w, i.service);
    w.key("status");
    decode::write_json(w, i.status);
    w.end_object();
}

// The check runs before the writer exists, so a bad log path gives an error and no partial text.
// take is called on an rvalue, which gives up the writer's buffer.
std::expected<std::string, std::string> to_json(const ServiceInstance& i, json::Style style) {
    if (auto ok = check_paths(i.status); !ok) return std::unexpected(ok.error());
    json::Writer w(style);
    write_json(w, i);
    return std::move(w).take();
}

// The records from here to LogEntry hold no file system paths, so there is nothing to check and
// the result is a plain string.
std::string to_json(const HealthInfo& h, json::Style style) { return decode::to_json(h, style); }
std::string to_json(const RestartInfo& r, json::Style style) { return decode::to_json(r, style); }
std::string to_json(const ReconcilerStatus& r, json::Style style) {
    return decode::to_json(r, style);
}
std::string to_json(const LogEntry& e, json::Style style) { return decode::to_json(e, style); }

// Passes on just the message of the decode error. On success the marker is moved out of the
// result, which avoids copying its env map and argument list.
std::expected<InstanceMarker, std::string> read_marker(std::string_view text) {
    auto m = decode::from_json_text<InstanceMarker>(text);
    if (!m) return std::unexpected(std::move(m.error().message));
    return std::move(*m);
}

}  // namespace kelvane::reconciler

namespace kelvane::reconciler {

using openapi::Schema;

namespace {

// A non-negative integer, also used for the 16-bit port. Null is not allowed here; optional fields
// add nullable themselves.
Schema u32() { return Schema::integer().format("int32").minimum(0); }
// Nullable because these times are written as null when absent, not left out.
Schema optional_time() { return Schema::string().nullable().format("date-time"); }

}  // namespace

// One alternative per kind, told apart by the "status" value. Only the unhealthy one has
// "status_reason", matching what kv_write_flat writes.
json::Value compose_schema(openapi::Tag<HealthStatus>) {
    return Schema::one_of({Schema::object().tag("status", "unknown"),
                           Schema::object().tag("status", "healthy"),
                           Schema::object()
                               .required_property("status_reason", Schema::string())
                               .tag("status", "unhealthy")})
        .describe("Represents the health status of a service");
}

// Joined with all_of because the status keys stand beside "consecutive_failures" in one object:
// {"status": "healthy", "consecutive_failures": 0, ...}. A nested property would describe another
// shape.
json::Value compose_schema(openapi::Tag<HealthInfo>) {
    auto fields =
        Schema::object()
            .required_property("consecutive_failures",
                               u32().describe("Number of consecutive failed health checks"))
            .property("last_check", optional_time().describe("Timestamp of the last health check"))
            .property("next_check",
                      optional_time().describe("When the next health check should be performed"));
    return Schema::all_of({Schema::ref("HealthStatus").describe("Current health status"), fields})
        .describe("Contains health check state and history");
}

// Registers the component that the schema above refers to by name; a reference without its
// component would point to nothing in the API document.
void append_schemas(openapi::Tag<HealthInfo>, openapi::SchemaList& out) {
    openapi::append_components<HealthStatus>(out);
}

json::Value compose_schema(openapi::Tag<RestartInfo>) {
    return Schema::object()
        .describe("Contains restart policy state and history")
        .required_property("count", u32().describe("Number of restarts performed"))
        .property("last_restart", optional_time().describe("Timestamp of the last restart"))
        .property("next_eligible",
                  optional_time().describe("When the service is eligible for the next restart"))
        .required_property(
            "consecutive_failures",
            u32().describe("Number of consecutive failures (H8: for exponential backoff)"));
}

// The strings are repeated by hand and must match kServiceStateNames and enum_names, including the
// capital letters that the reconciler's own status does not use.
json::Value compose_schema(openapi::Tag<ServiceState>) {
    return Schema::string_enum({"Stopped", "Starting", "Running", "Stopping", "Failed"})
        .describe("Represents the current state of a service");
}

json::Value compose_schema(openapi::Tag<ServiceStatus>) {
    return Schema::object()
        .describe("Contains the runtime status information for a service")
        .required_property("state",
                           Schema::ref("ServiceState").describe("Current state of the service"))
        .property("pid", u32().nullable().describe(
                             "Process ID if the service is running (for binary services)"))
        .property("port", u32().nullable().describe("Port the service is listening on"))
        .property("started_at", optional_time().describe("When the service was started"))
        .property("stopped_at", optional_time().describe("When the service was stopped"))
        .property("error_message",
                  Schema::string().nullable().describe("Error message if the service failed"))
        .required_property("health", Schema::ref("HealthInfo").describe("Health check information"))
        .required_property("restart",
                           Schema::ref("RestartInfo").describe("Restart policy information"))
        .property("stdout_path", Schema::string().nullable().describe("Path to stdout log file"))
        .property("stderr_path", Schema::string().nullable().describe("Path to stderr log file"));
}

// Names the types ServiceStatus refers to directly. HealthStatus is left to the HealthInfo
// overload, which lists it.
void append_schemas(openapi::Tag<ServiceStatus>, openapi::SchemaList& out) {
    openapi::append_components<ServiceState, HealthInfo, RestartInfo>(out);
}

// The service's members and "status" share one level in the JSON, as write_json writes them, so
// the two parts are merged with all_of.
json::Value compose_schema(openapi::Tag<ServiceInstance>) {
    auto fields = Schema::object().required_property(
        "status", Schema::ref("ServiceStatus").describe("The current status of the service"));
    return Schema::all_of(
               {Schema::ref("Service").describe("The service configuration from the manifest"),
                fields})
        .describe("Represents a service instance with its configuration and current status");
}

void append_schemas(openapi::Tag<ServiceInstance>, openapi::SchemaList& out) {
    openapi::append_components<manifest::Service, ServiceStatus>(out);
}

json::Value compose_schema(openapi::Tag<ReconcilerStatusEnum>) {
    return Schema::string_enum({"running", "stopped"}).describe("Reconciler status enum");
}

json::Value compose_schema(openapi::Tag<ReconcilerStatus>) {
    // Counts of the platform's word size: no int32 format.
    auto count = [] { return Schema::integer().minimum(0); };
    // The counters are required, in line with the record declaration, so a count of 0 still
    // appears. The version and the two times may be null, for instance in a default-built status.
    return Schema::object()
        .describe("Status of the reconciler itself")
        .required_property("status", Schema::ref("ReconcilerStatusEnum"))
        .property("manifest_version", Schema::string().nullable())
        .property("last_reconciliation_at", optional_time())
        .property("next_reconciliation_at", optional_time())
        .required_property("services_total", count())
        .required_property("services_running", count())
        .required_property("services_stopped", count())
        .required_property("services_failed", count())
        .required_property("services_starting", count())
        .required_property("services_downloading", count())
        .required_property("services_initializing", count())
        .required_property("services_not_supported", count());
}

void append_schemas(openapi::Tag<ReconcilerStatus>, openapi::SchemaList& out) {
    openapi::append_components<ReconcilerStatusEnum>(out);
}

json::Value compose_schema(openapi::Tag<LogSource>) {
    return Schema::string_enum({"stdout", "stderr", "system"}).describe("Source of log entry");
}

// The timestamp is spelled out instead of using optional_time, since an entry's time is required
// and cannot be null.
json::Value compose_schema(openapi::Tag<LogEntry>) {
    return Schema::object()
        .describe("Log entry from a service")
        .required_property("timestamp", Schema::string().format("date-time"))
        .required_property("level", Schema::string())
        .required_property("message", Schema::string())
        .required_property("source", Schema::ref("LogSource"));
}

void append_schemas(openapi::Tag<LogEntry>, openapi::SchemaList& out) {
    openapi::append_components<LogSource>(out);
}

}  // namespace kelvane::reconciler
