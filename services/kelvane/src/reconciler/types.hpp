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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kelvane::reconciler
