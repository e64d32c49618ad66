// Instance records and the runtime status records of the reconciler.
//
// InstanceMarker is the persisted record of one launched service instance (the marker file
// `instance.json`, kept by InstanceStore): which service, which kind ("binary" or "static"), the
// runtime hash it was started with, its ProcessInfo or StaticInfo, its HealthInfo and RestartInfo,
// and when it was built and last saved. ServiceStatus, ServiceInstance, ReconcilerStatus and
// LogEntry are the run-time views handed to the reconciler and the REST API; they are never stored.
//
//   InstanceMarker m = ...;                       // built by the start sequence
//   if (auto ok = m.validate(); !ok) return KelvaneError::manifest("Invalid instance marker: " +
//                                                                   ok.error());
//   auto text = write_marker_pretty(m);           // the marker file's text, or a write error
//   auto back = read_marker(*text);               // the marker, or the reader's message
//
// JSON: every key is written in declaration order; absent optionals of the instance records are
// written as null. HealthInfo carries its HealthStatus flattened: "status" and, for Unhealthy
// only, "status_reason". Reading skips unknown keys, refuses repeated keys and also accepts
// InstanceMarker, ProcessInfo, StaticInfo and RestartInfo as arrays of their values (HealthInfo
// must be an object). Writing fails only for a path that is not UTF-8 ("path contains invalid
// UTF-8 characters"). The reader does not validate: callers run `validate`.
//
// Plain values: copies are deep; no locks, no shared state; nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decode/record.hpp"
#include "base/json/writer.hpp"
#include "base/openapi/components.hpp"
#include "base/time.hpp"
#include "manifest/service.hpp"

namespace kelvane::reconciler {

using base::UtcTime;

// Environment entries a service declares (the inherited environment is not recorded).
using EnvMap = manifest::TextMap;

// The one text of a failed marker write.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// ---------------------------------------------------------------------------------------------
// Instance records

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::uint16_t> port;
    std::filesystem::path binary_path;
    EnvMap env;
    std::vector<std::string> args;
    UtcTime started_at{};
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;

    bool operator==(const ProcessInfo&) const = default;
};

struct StaticInfo {
    std::uint16_t port = 0;
    std::filesystem::path extracted_path;
    std::string root_path;
    UtcTime mounted_at{};

    bool operator==(const StaticInfo&) const = default;
};

// Unknown, Healthy, or Unhealthy with a reason. `reason` is empty unless Unhealthy.
struct HealthStatus {
    enum class Kind { Unknown, Healthy, Unhealthy };

    Kind kind = Kind::Unknown;
    std::string reason;

    static HealthStatus unknown() { return {}; }
    static HealthStatus healthy() { return {Kind::Healthy, {}}; }
    static HealthStatus unhealthy(std::string reason) {
        return {Kind::Unhealthy, std::move(reason)};
    }
    bool is_unknown() const { return kind == Kind::Unknown; }
    bool is_healthy() const { return kind == Kind::Healthy; }
    bool is_unhealthy() const { return kind == Kind::Unhealthy; }

    bool operator==(const HealthStatus&) const = default;
};

// "unknown", "healthy", "unhealthy".
std::string_view to_text(HealthStatus::Kind kind);
inline constexpr std::string_view kHealthStatusNames[] = {"unknown", "healthy", "unhealthy"};

struct HealthInfo {
    HealthStatus status;
    std::uint32_t consecutive_failures = 0;
    std::optional<UtcTime> last_check;
    std::optional<UtcTime> next_check;

    bool operator==(const HealthInfo&) const = default;
};

struct RestartInfo {
    std::uint32_t count = 0;
    std::optional<UtcTime> last_restart;
    std::optional<UtcTime> next_eligible;
    std::uint32_t consecutive_failures = 0;

    bool operator==(const RestartInfo&) const = default;
};

struct InstanceMarker {
    std::string service_name;
    std::string service_type;  // "binary" or "static"; checked by validate, not by the reader
    std::string service_runtime_hash;
    std::optional<ProcessInfo> process;
    std::optional<StaticInfo> static_info;
    HealthInfo health;
    RestartInfo restart;
    UtcTime created_at{};
    UtcTime updated_at{};

    // The first broken rule, in this order: the type is exactly "binary" or "static"; a binary
    // marker has `process`; a static one `static_info`; not both; `service_name` and
    // `service_runtime_hash` not empty. The error is the plain message; the caller wraps it.
    std::expected<void, std::string> validate() const;
    // Sets `updated_at` to the current UTC time; nothing else changes.
    void touch();
    bool is_binary() const { return service_type == "binary" && process.has_value(); }
    bool is_static() const { return service_type == "static" && static_info.has_value(); }

    bool operator==(const InstanceMarker&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Runtime status records

enum class ServiceState { Stopped, Starting, Running, Stopping, Failed };
// "Stopped", "Starting", "Running", "Stopping", "Failed" (also the JSON form).
std::string_view to_text(ServiceState state);
inline constexpr std::string_view kServiceStateNames[] = {"Stopped", "Starting", "Running",
                                                          "Stopping", "Failed"};

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    std::optional<UtcTime> started_at;
    std::optional<UtcTime> stopped_at;
    std::optional<std::string> error_message;
    HealthInfo health;
    RestartInfo restart;
    std::optional<std::filesystem::path> stdout_path;  // left out of JSON when absent
    std::optional<std::filesystem::path> stderr_path;  // left out of JSON when absent

    // A freshly started program: Running, the process's pid, start time and log paths, the
    // given port, fresh health (Unknown, no check times) and zero restart bookkeeping.
    static ServiceStatus from_process_info(const ProcessInfo& process,
                                           std::optional<std::uint16_t> port);
    // A recorded instance: always Running (liveness is the caller's business); pid, start time
    // and log paths from `process`, else port and start time from `static_info`; health and
    // restart copied.
    static ServiceStatus from_marker(const InstanceMarker& marker);

    bool operator==(const ServiceStatus&) const = default;
};

// A service definition joined with its status; JSON: the service's members, then "status".
struct ServiceInstance {
    manifest::Service service;
    ServiceStatus status;

    bool operator==(const ServiceInstance&) const = default;
};

enum class ReconcilerStatusEnum { Running, Stopped };
// "running", "stopped".
std::string_view to_text(ReconcilerStatusEnum status);
inline constexpr std::string_view kReconcilerStatusNames[] = {"running", "stopped"};

struct ReconcilerStatus {
    ReconcilerStatusEnum status = ReconcilerStatusEnum::Stopped;
    std::optional<std::string> manifest_version;
    std::optional<UtcTime> last_reconciliation_at;
    std::optional<UtcTime> next_reconciliation_at;
    std::uint64_t services_total = 0;
    std::uint64_t services_running = 0;
    std::uint64_t services_stopped = 0;
    std::uint64_t services_failed = 0;
    std::uint64_t services_starting = 0;
    std::uint64_t services_downloading = 0;
    std::uint64_t services_initializing = 0;
    std::uint64_t services_not_supported = 0;

    bool operator==(const ReconcilerStatus&) const = default;
};

enum class LogSource { Stdout, Stderr, System };
// "stdout", "stderr", "system".
std::string_view to_text(LogSource source);
inline constexpr std::string_view kLogSourceNames[] = {"stdout", "stderr", "system"};

struct LogEntry {
    UtcTime timestamp{};
    std::string level;
    std::string message;
    LogSource source = LogSource::Stdout;

    bool operator==(const LogEntry&) const = default;
};

// The reconciler's decision for one service in one cycle. No JSON form.
enum class ReconcileAction { Start, Stop, Restart, HealthCheck, Nothing };
// "Start", "Stop", "Restart", "HealthCheck", "Nothing".
std::string_view to_text(ReconcileAction action);

// ---------------------------------------------------------------------------------------------
// Debug texts for log lines

// `s` in double quotes with backslash escapes (\" \\ \n \r \t \0, other controls as \u{1b}).
std::string debug_quoted(std::string_view s);
// Unknown, Healthy, Unhealthy("reason").
std::string debug_text(const HealthStatus& status);
// HealthInfo { status: Healthy, consecutive_failures: 0, last_check: Some(2025-...Z),
// next_check: None }
std::string debug_text(const HealthInfo& info);

// ---------------------------------------------------------------------------------------------
// JSON form

// The marker (or any record below) as JSON text, in the pretty layout of marker files or the
// compact layout of API bodies. Fails only with kInvalidUtf8Path.
std::expected<std::string, std::string> to_json(const InstanceMarker& m, json::Style style);
std::expected<std::string, std::string> to_json(const ProcessInfo& p, json::Style style);
std::expected<std::string, std::string> to_json(const StaticInfo& s, json::Style style);
std::expected<std::string, std::string> to_json(const ServiceStatus& s, json::Style style);
// The service's members as the manifest writes a Service (its kind flattened), then "status".
std::expected<std::string, std::string> to_json(const ServiceInstance& i, json::Style style);
std::string to_json(const HealthInfo& h, json::Style style);
std::string to_json(const RestartInfo& r, json::Style style);
std::string to_json(const ReconcilerStatus& r, json::Style style);
std::string to_json(const LogEntry& e, json::Style style);

// Whether every path of the record can be written (is valid UTF-8); callers that embed a record
// in a larger document with decode::write_json check first.
std::expected<void, std::string> check_paths(const InstanceMarker& m);
std::expected<void, std::string> check_paths(const ServiceStatus& s);

// Appends a ServiceInstance object to a larger document; check_paths(status) first.
void write_json(json::Writer& w, const ServiceInstance& i);

// Reads marker text: exactly one JSON value (object or the array form). The error is the
// reader's message with " at line L column C". The marker is not validated.
std::expected<InstanceMarker, std::string> read_marker(std::string_view text);

// Record declarations for the kit (decode/record.hpp): keys in declaration order.
inline constexpr std::array<std::string_view, 5> enum_names(decode::Tag<ServiceState>) {
    return {"Stopped", "Starting", "Running", "Stopping", "Failed"};
}
inline constexpr std::array<std::string_view, 2> enum_names(decode::Tag<ReconcilerStatusEnum>) {
    return {"running", "stopped"};
}
inline constexpr std::array<std::string_view, 3> enum_names(decode::Tag<LogSource>) {
    return {"stdout", "stderr", "system"};
}

// HealthStatus is flattened into HealthInfo: "status", then "status_reason" for Unhealthy.
decode::Result<void> kv_read_flat(decode::Leftovers& lo, HealthStatus& status);
void kv_write_flat(json::Writer& w, const HealthStatus& status);

constexpr auto describe_record(decode::Tag<ProcessInfo>) {
    using namespace decode;
    return record<ProcessInfo>(
        "ProcessInfo", required("pid", &ProcessInfo::pid),
        optional("port", &ProcessInfo::port, Absent::Null),
        required("binary_path", &ProcessInfo::binary_path), required("env", &ProcessInfo::env),
        required("args", &ProcessInfo::args), required("started_at", &ProcessInfo::started_at),
        required("stdout_path", &ProcessInfo::stdout_path),
        required("stderr_path", &ProcessInfo::stderr_path));
}

constexpr auto describe_record(decode::Tag<StaticInfo>) {
    using namespace decode;
    return record<StaticInfo>("StaticInfo", required("port", &StaticInfo::port),
                              required("extracted_path", &StaticInfo::extracted_path),
                              required("root_path", &StaticInfo::root_path),
                              required("mounted_at", &StaticInfo::mounted_at));
}

constexpr auto describe_record(decode::Tag<HealthInfo>) {
    using namespace decode;
    return record<HealthInfo>("HealthInfo", flatten(&HealthInfo::status),
                              required("consecutive_failures", &HealthInfo::consecutive_failures),
                              optional("last_check", &HealthInfo::last_check, Absent::Null),
                              optional("next_check", &HealthInfo::next_check, Absent::Null));
}

constexpr auto describe_record(decode::Tag<RestartInfo>) {
    using namespace decode;
    return record<RestartInfo>(
        "RestartInfo", required("count", &RestartInfo::count),
        optional("last_restart", &RestartInfo::last_restart, Absent::Null),
        optional("next_eligible", &RestartInfo::next_eligible, Absent::Null),
        required("consecutive_failures", &RestartInfo::consecutive_failures));
}

constexpr auto describe_record(decode::Tag<InstanceMarker>) {
    using namespace decode;
    using M = InstanceMarker;
    return record<M>("InstanceMarker", required("service_name", &M::service_name),
                     required("service_type", &M::service_type),
                     required("service_runtime_hash", &M::service_runtime_hash),
                     optional("process", &M::process, Absent::Null),
                     optional("static_info", &M::static_info, Absent::Null),
                     required("health", &M::health), required("restart", &M::restart),
                     required("created_at", &M::created_at),
                     required("updated_at", &M::updated_at));
}

constexpr auto describe_record(decode::Tag<ServiceStatus>) {
    using namespace decode;
    using S = ServiceStatus;
    return record<S>(
        "ServiceStatus", required("state", &S::state), optional("pid", &S::pid, Absent::Null),
        optional("port", &S::port, Absent::Null),
        optional("started_at", &S::started_at, Absent::Null),
        optional("stopped_at", &S::stopped_at, Absent::Null),
        optional("error_message", &S::error_message, Absent::Null), required("health", &S::health),
        required("restart", &S::restart), optional("stdout_path", &S::stdout_path),
        optional("stderr_path", &S::stderr_path));
}

constexpr auto describe_record(decode::Tag<ReconcilerStatus>) {
    using namespace decode;
    using R = ReconcilerStatus;
    return record<R>("ReconcilerStatus", required("status", &R::status),
                     optional("manifest_version", &R::manifest_version, Absent::Null),
                     optional("last_reconciliation_at", &R::last_reconciliation_at, Absent::Null),
                     optional("next_reconciliation_at", &R::next_reconciliation_at, Absent::Null),
                     required("services_total", &R::services_total),
                     required("services_running", &R::services_running),
                     required("services_stopped", &R::services_stopped),
                     required("services_failed", &R::services_failed),
                     required("services_starting", &R::services_starting),
                     required("services_downloading", &R::services_downloading),
                     required("services_initializing", &R::services_initializing),
                     required("services_not_supported", &R::services_not_supported));
}

constexpr auto describe_record(decode::Tag<LogEntry>) {
    using namespace decode;
    return record<LogEntry>("LogEntry", required("timestamp", &LogEntry::timestamp),
                            required("level", &LogEntry::level),
                            required("message", &LogEntry::message),
                            required("source", &LogEntry::source));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<HealthStatus>) { return "HealthStatus"; }
json::Value compose_schema(openapi::Tag<HealthStatus>);

constexpr std::string_view schema_name(openapi::Tag<HealthInfo>) { return "HealthInfo"; }
json::Value compose_schema(openapi::Tag<HealthInfo>);
void append_schemas(openapi::Tag<HealthInfo>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<RestartInfo>) { return "RestartInfo"; }
json::Value compose_schema(openapi::Tag<RestartInfo>);

constexpr std::string_view schema_name(openapi::Tag<ServiceState>) { return "ServiceState"; }
json::Value compose_schema(openapi::Tag<ServiceState>);

constexpr std::string_view schema_name(openapi::Tag<ServiceStatus>) { return "ServiceStatus"; }
json::Value compose_schema(openapi::Tag<ServiceStatus>);
void append_schemas(openapi::Tag<ServiceStatus>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<ServiceInstance>) { return "ServiceInstance"; }
json::Value compose_schema(openapi::Tag<ServiceInstance>);
void append_schemas(openapi::Tag<ServiceInstance>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<ReconcilerStatusEnum>) {
    return "ReconcilerStatusEnum";
}
json::Value compose_schema(openapi::Tag<ReconcilerStatusEnum>);

constexpr std::string_view schema_name(openapi::Tag<ReconcilerStatus>) {
    return "ReconcilerStatus";
}
json::Value compose_schema(openapi::Tag<ReconcilerStatus>);
void append_schemas(openapi::Tag<ReconcilerStatus>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<LogSource>) { return "LogSource"; }
json::Value compose_schema(openapi::Tag<LogSource>);

constexpr std::string_view schema_name(openapi::Tag<LogEntry>) { return "LogEntry"; }
json::Value compose_schema(openapi::Tag<LogEntry>);
void append_schemas(openapi::Tag<LogEntry>, openapi::SchemaList& out);

}  // namespace kelvane::reconciler
