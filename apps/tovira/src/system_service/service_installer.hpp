// The Kelvane system service: the separate `kelvane` executable shipped with the application,
// registered with the user's service manager (service_manager.hpp) under the label
// "com.rbq.kelvane" to run `kelvane run --api-enabled --api-port 7333`, and reached over its
// REST API. This module installs, starts, stops, removes and queries it, probes it for health,
// reports progress to the page as "service:" events, and serves the page's five service
// commands.
//
//   if (auto installed = co_await is_service_installed(); installed && *installed) {
//       bool up = co_await is_daemon_healthy();
//   }
//   auto done = co_await setup_daemon_service_internal(app);   // install or start, then wait
//
// Errors are plain texts. Each manager operation detects the manager anew and fails, in order,
// with "Failed to detect service manager: {e}", "Failed to set service level: {e}",
// "Invalid service label: {e}", then its own "Failed to install service: {e}" (uninstall, start,
// stop, "check service status").
//
// Health. The service counts as healthy only when GET http://127.0.0.1:7333/api/orchestrator/
// status answers 2xx within the probe's time-out (1 s) with a JSON object that has "status" and
// "version": whatever else listens on 7333 is not taken for our service. So a 204 (no body) is
// not healthy. The probe ignores proxy settings and follows no redirect. wait_for_daemon_healthy
// probes up to 20 times, 500 ms apart, and is bounded as a whole (20 intervals and one probe
// time-out: 11 s), so a listener that accepts and never answers cannot hold it longer.
//
// Where the executable is (setup_daemon_service_internal): candidate A, the development layout,
// "{resource_dir}/../../binaries/kelvane-x86_64-unknown-linux-gnu"; candidate B, the installed
// one, "{resource_dir}/kelvane"; the first that exists (any file type), else "Binary not found
// at:\n  {A}\n  {B}". The one found is refused when group or others may write the file it is
// (links followed), whichever layout it comes from: "Refusing to install {path}: it is writable
// by other users".
//
// Events, each with one JSON string as payload; emitting never fails an operation:
//   install_daemon_service(app)   "service:installing" "Installing daemon service"
//   start_daemon_service(app)     "service:starting"   "Starting daemon service"
//   wait_for_daemon_healthy(app)  "service:health_check" "Waiting for service to become healthy"
//   setup_daemon_service_internal "service:checking" "Checking service status", then
//       "service:ready" "Service already running" | "Service started" | "Service ready",
//       "service:installing" "Reinstalling service" | "Installing service"
// A null application handle sends no event; setup passes none to the operations it calls.
//
// Concurrency: every operation is a coroutine for a task on a strand; nothing here blocks the
// runtime (systemctl runs as a child process, curl on the blocking pool). Nothing serialises
// concurrent calls: two set-ups address the same registration.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/json/value.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovira {

inline constexpr std::string_view kServiceLabel = "com.rbq.kelvane";
// 127.0.0.1, not "localhost": the service listens on IPv4 loopback only, and "localhost" may
// resolve to ::1 first, where any other local user could be listening on 7333.
inline constexpr std::string_view kHealthUrl = "http://127.0.0.1:7333/api/orchestrator/status";
inline constexpr int kHealthProbes = 20;

// What check_service_status answers: {"installed": bool, "running": bool}.
struct ServiceStatus {
    bool installed = false;
    bool running = false;

    kelvane::json::Value to_json() const;
    bool operator==(const ServiceStatus&) const = default;
};

// The health wait's timing; tests shorten it.
struct HealthWait {
    std::chrono::milliseconds interval{500};  // before each probe, the first one too
    std::chrono::milliseconds probe_timeout{1000};
};

struct SetupOptions {
    HealthWait health;
    std::function<shell::Result<std::filesystem::path>()> resource_dir;  // none: resource_dir()
};

// Sends `event` with `payload` as a JSON string to every window.
void emit_service_event(shell::App& app, std::string_view event, std::string_view payload);

kelvane::async::awaitable<shell::Result<void>> install_daemon_service(
    shell::App* app, std::filesystem::path program);
kelvane::async::awaitable<shell::Result<void>> uninstall_daemon_service();
kelvane::async::awaitable<shell::Result<void>> start_daemon_service(shell::App* app);
kelvane::async::awaitable<shell::Result<void>> stop_daemon_service();
// Registered, running or not.
kelvane::async::awaitable<shell::Result<bool>> is_service_installed();
// One probe (see Health).
kelvane::async::awaitable<bool> is_daemon_healthy(
    std::chrono::milliseconds timeout = HealthWait{}.probe_timeout);
// Error: "Service failed to become healthy within 10 seconds".
kelvane::async::awaitable<shell::Result<void>> wait_for_daemon_healthy(shell::App* app,
                                                                       HealthWait wait = {});

// Installed and healthy: done. Installed but not healthy: start it and wait; when that fails,
// install again over the registration. Not installed (or the status unknown): locate the
// executable, install, start, wait. Errors: those of the steps after "Installing service", and
// "Failed to get resource dir: {e}".
kelvane::async::awaitable<shell::Result<void>> setup_daemon_service_internal(
    shell::App& app, SetupOptions options = {});

// Candidate A, else candidate B (see above).
shell::Result<std::filesystem::path> locate_service_binary(
    const std::filesystem::path& resource_dir);

// The page's commands: setup_daemon_service, check_service_status, cleanup_daemon_service
// (stop, whose failure is ignored, then uninstall), start_daemon_service_cmd and
// stop_daemon_service_cmd (no events). They take no arguments; success is null, or the
// ServiceStatus. nullopt for any other name.
std::optional<kelvane::async::awaitable<shell::CommandResult>> dispatch_command(
    shell::App& app, std::string_view name, kelvane::json::Value args);

}  // namespace tovira
