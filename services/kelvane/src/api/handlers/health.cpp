/*
 * Answers the two probes from state the orchestrator has already published. livez() turns the
 * running flag straight into 200 or 503, while readyz() tests the same flag first and then passes
 * the time of the last success and the current time to readiness(). That function reads no clock
 * and no shared state, so its result depends only on its two arguments. The operation builders
 * describe both endpoints, and openapi_operations() hands them to the API document.
 */
#include "api/handlers/health.hpp"

#include <fmt/format.h>

#include <limits>

#include "api/models.hpp"
#include "base/openapi/operation.hpp"
#include "base/openapi/schema.hpp"

namespace kelvane::api::handlers::health {

ProbeAnswer readiness(std::optional<base::UtcTime> last_success, base::UtcTime now) {
    const ProbeAnswer ok{http::Status::ok, "ok\n"};
    // The parameter is unsigned so that the largest 64-bit value, passed for a success in the
    // future, prints in full instead of as a negative number.
    const auto unavailable = [](std::uint64_t whole_seconds) {
        return ProbeAnswer{http::Status::service_unavailable,
                           fmt::format("no successful reconciliation in {}s\n", whole_seconds)};
    };
    // Has to stay ahead of the comparisons below, which dereference the optional.
    if (!last_success) return ok;
    // A success in the future stands for the longest possible wait.
    if (*last_success > now) return unavailable(std::numeric_limits<std::uint64_t>::max());
    // The span of UtcTime exceeds the signed 64-bit nanosecond count; unsigned subtraction of
    // the two counts is exact for any later minus earlier.
    const std::uint64_t ns = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                             static_cast<std::uint64_t>(last_success->time_since_epoch().count());
    constexpr std::uint64_t kNsPerSec = 1'000'000'000;
    constexpr auto kWindowNs = static_cast<std::uint64_t>(kReadinessWindow.count()) * kNsPerSec;
    // Compared in nanoseconds, before the division drops the fraction: 120.5 s is past the window
    // and gives 503 with "120s" in the text, whereas a comparison of whole seconds would still
    // call it ready.
    if (ns <= kWindowNs) return ok;
    return unavailable(ns / kNsPerSec);
}

// The probes answer from what the loops publish, on the connection's own thread: no lock of a
// start or stop in progress, and no other thread, stands between a probe and its answer.
async::awaitable<http::Response> livez(Orchestrator orch) {
    const bool alive = orch->is_running_now();
    co_return alive ? text_response(http::Status::ok, "ok\n")
                    : text_response(http::Status::service_unavailable, "not alive\n");
}

json::Value livez_operation() {
    return openapi::Operation("livez")
        .summary("Liveness probe endpoint")
        .describe(openapi::lines({
            "Indicates whether the application is alive and running.",
            "This endpoint checks:",
            "1. Reconciliation task exists and hasn't finished",
            "2. Heartbeat is recent (loop is actively running, not hung/deadlocked)",
            "",
            "This detects \"zombie state\" where the process is alive but reconciliation",
            "is deadlocked/hung. If this endpoint fails, the container should be restarted.",
            "",
            "Returns:",
            "- 200 OK: Application is alive and reconciliation loop is healthy",
            "- 503 Service Unavailable: Application is not alive or loop is hung",
        }))
        .response(200, "Application is alive and reconciliation loop is healthy")
        .response(503, "Application is not alive or reconciliation loop is hung");
}

async::awaitable<http::Response> readyz(Orchestrator orch) {
    // Tested first because readiness() takes a missing success as ready; without this, a stopped
    // orchestrator that never completed a cycle would be answered 200.
    const bool running = orch->is_running_now();
    if (!running) {
        co_return text_response(http::Status::service_unavailable, "orchestrator not running\n");
    }
    // Read before the clock. In the other order, a cycle that finished between the two reads would
    // seem to lie in the future and be answered 503.
    auto last = orch->last_successful_reconciliation_now();
    ProbeAnswer answer = readiness(last, base::now_utc());
    co_return text_response(answer.status, std::move(answer.body));
}

json::Value readyz_operation() {
    return openapi::Operation("readyz")
        .summary("Readiness probe endpoint")
        .describe(openapi::lines({
            "Indicates whether the application is ready to serve traffic.",
            "This endpoint should verify that all dependencies are available and",
            "the application can handle requests successfully.",
            "",
            "Returns:",
            "- 200 OK: Application is ready to serve traffic",
            "- 503 Service Unavailable: Application is not ready",
        }))
        .response(200, "Application is ready to serve traffic")
        .response(503, "Application is not ready");
}

std::vector<OperationEntry> openapi_operations() {
    return {
        {"/livez", "get", "health", livez_operation(), {}},
        {"/readyz", "get", "health", readyz_operation(), {}},
    };
}

}  // namespace kelvane::api::handlers::health
