// HealthChecker: runs one health probe of one running service instance and turns its outcome into
// the instance's next HealthInfo; decides whether a check is due and when the next one falls due.
//
//   reconciler::HealthChecker checker;
//   if (checker.should_check(instance.status.health, service.health_check)) {
//       KV_CO_TRY(HealthInfo next, co_await checker.check(instance, service.health_check));
//       marker.health = next;                  // the caller stores it; the checker stores nothing
//   }
//
// A check is one attempt of the configured probe (`retries` and `delay` are not read):
//   http        GET "http://localhost:{port}{endpoint}" of the instance's recorded port, head
//               only, healthy when the status is listed in `expected_status` (default [200]);
//               redirects are not followed and no proxy is used. The composed URL must name
//               localhost on that port (see health_probe_url.hpp), otherwise the probe fails.
//               The request runs on the caller's executor over Beast (http/probe_client.hpp),
//               never on the blocking pool; the URL check admits only http, so no TLS is needed.
//   tcp         connect to 127.0.0.1 on the method's port, else the recorded port: an
//               asynchronous connect on the caller's executor, bounded by the time-out.
//   exec        the command's argv (no shell; a program without '/' is looked up in PATH),
//               healthy when it exits with `expected_exit_code` (default 0; -1 = ended by a
//               signal). It runs in its own process group with /dev/null as stdin, stdout and
//               stderr; when the time-out expires, or the awaiting task abandons the probe, the
//               whole group is SIGKILLed and the child is reaped, so hung probes never pile up.
//   logpattern  the newest 1,000 lines of the instance's current stdout log, searched with RE2
//               (linear time: a pattern from a manifest cannot hang a worker); bytes that are not
//               UTF-8 are read as U+FFFD. No time-out applies.
// The probe time-out is `timeout` (3 s when it does not parse), clamped to kMaxProbeTimeout; a
// zero time-out expires at once. `interval` (10 s when it does not parse) sets `next_check`,
// which is clamped to the latest representable time. `consecutive_failures` saturates.
//
// Outcomes: every failure to reach or judge the service is Unhealthy with a fixed reason text
// ("Request timed out", "Command exited with code 1 (expected 0)", ...). The only error is
// KelvaneError::Io (the log file cannot be opened or read); `check` then returns the error and
// no record. (The HTTP probe's client is a coroutine with nothing to build, so it cannot fail
// to be made.)
//
// Log events, target "kelvane::reconciler::health", fixed messages with named fields: DEBUG
// "Health check completed" {service, method, elapsed_ms} after every probe; should_check's DEBUG
// "No next_check time set, health check should be performed", "Health check is due"
// {next_check, now} and "Health check not yet due" {next_check, now, seconds_until}; and each
// probe's own events (health.cpp lists them beside the code).
//
// Stateless: every member may be called from any task concurrently. The coroutines take their
// arguments by value, so they own what they use. Cancelling a check abandons it at its wait
// point (no record, no completion event): an HTTP exchange or a TCP connect is cancelled and its
// socket closed, a command's process group is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/duration.hpp"
#include "base/time.hpp"
#include "error/error.hpp"
#include "manifest/health_check.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

class HealthChecker {
public:
    static constexpr base::Duration kDefaultTimeout = base::Duration::from_secs(3);
    static constexpr base::Duration kDefaultInterval = base::Duration::from_secs(10);
    // A longer time-out is cut to this (timers cannot hold arbitrary spans).
    static constexpr base::Duration kMaxProbeTimeout = base::Duration::from_secs(24 * 60 * 60);
    static constexpr std::size_t kLogPatternLines = 1000;

    // Runs the probe of `config.method` (never the settings inside `instance`) and returns the
    // new record: the probe's status, last_check and next_check set, consecutive_failures the
    // instance's count plus one for Unhealthy and 0 otherwise. A probe error is returned as is.
    async::awaitable<Result<HealthInfo>> check(ServiceInstance instance,
                                               manifest::HealthCheckConfig config) const;

    // True when `health` has no next_check or it is not later than now. `config` is not read.
    bool should_check(const HealthInfo& health, const manifest::HealthCheckConfig& config) const;

    // Now plus the parsed `interval` (10 s when it does not parse).
    UtcTime calculate_next_check(const manifest::HealthCheckConfig& config) const;

    // The probes, as `check` calls them; each clamps `timeout` to kMaxProbeTimeout.
    static async::awaitable<Result<HealthStatus>> check_http(
        ServiceInstance instance, std::optional<std::string> url,
        std::vector<std::uint16_t> expected_status, base::Duration timeout);
    static async::awaitable<HealthStatus> check_tcp(ServiceInstance instance,
                                                    std::optional<std::uint16_t> port,
                                                    base::Duration timeout);
    static async::awaitable<HealthStatus> check_exec(std::vector<std::string> command,
                                                     std::int32_t expected_exit_code,
                                                     base::Duration timeout);
    static async::awaitable<Result<HealthStatus>> check_log_pattern(ServiceInstance instance,
                                                                    std::string pattern,
                                                                    bool indicates_health);
};

}  // namespace kelvane::reconciler
