// ServiceHandling: one service brought one step closer to its declared state, the step that a
// reconciliation cycle or an event takes for it.
//
//   ServiceHandling handling(store, controller, records, parts);
//   ReconcileResult r = co_await handling.handle("web", service, instance, pass_began);
//   ReconcileResult o = co_await handling.stop_orphan("old", instance);
//
// `reconcile_service` decides (decision.hpp) from the instance that discovery saw, or from the
// service records when there is none, and carries the action out:
//   - Start: a service seen running that is gone has crashed, so its start is a restart that
//     advances the restart record (whether or not it succeeds, so a start that keeps failing
//     backs off); the new marker carries the record from its first save. A failed start is
//     recorded with its error (ServiceRecords::start_failed) and the result is Failed.
//   - Restart: the stop of the instance seen, then the start of the declared service. A new
//     configuration is no crash and leaves the record as it was; any other restart advances it.
//   - HealthCheck: the probe, then its verdict written into the instance's marker (serialised
//     with start and stop of the service, and only while the marker still records the instance
//     seen). A healthy verdict once the record has settled clears the record. An unhealthy one
//     that has reached the configured retries restarts the service when its policy allows.
//   - Nothing.
// It never fails: every failure is in the result (`error`, `success` false).
//
// `handle` is `reconcile_service` as the cycle and the events run it: under the service's
// handling lock (ServiceRecords::handling), within `service_timeout`; a service found without
// instance that another handling started since `pass_began` is left alone (Nothing, Running).
// After the step, still under the lock, the `after` hook runs (the loop's events follow the
// service from there). A step that ran out of time gives a failed Nothing.
//
// Stops of orphans and the stop half of a restart act only on the instance discovery saw (same
// pid and start time in the marker, or the same mount of a site); a marker that changed in
// between is left alone.
//
// Thread-safety: every member may be called from any task; the handling lock keeps two steps
// off one service. Log target "kelvane::reconciler::reconciler" (its lines are the
// reconciler's).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/health.hpp"
#include "reconciler/service_records.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

// The outcome of one service in one cycle.
struct ReconcileResult {
    std::string service_name;
    std::optional<std::string> error;
    bool success = false;
    ReconcileAction action = ReconcileAction::Nothing;
    ServiceState previous_state = ServiceState::Stopped;
    ServiceState new_state = ServiceState::Stopped;

    bool operator==(const ReconcileResult&) const = default;
};

class ServiceHandling {
public:
    struct Parts {
        // The wall clock of due tests and restart records.
        std::function<UtcTime()> clock;
        // The stop bound of a restart and of an orphan's stop.
        base::Duration forced_timeout;
        // Bound of one step in `handle`.
        std::chrono::nanoseconds service_timeout;
        // Runs under the handling lock after every step of `handle`, timed out or not.
        std::function<async::awaitable<void>(const std::string&, const manifest::Service&)> after;
    };

    ServiceHandling(std::shared_ptr<InstanceStore> store,
                    std::shared_ptr<ServiceController> controller, ServiceRecords& records,
                    Parts parts);

    async::awaitable<ReconcileResult> reconcile_service(std::string name, manifest::Service service,
                                                        std::optional<ServiceInstance> instance);
    async::awaitable<ReconcileResult> handle(std::string name, manifest::Service service,
                                             std::optional<ServiceInstance> instance,
                                             UtcTime pass_began);
    // A Stop result: Stopped when the instance seen is gone, else failed with the stop's error.
    async::awaitable<ReconcileResult> stop_orphan(std::string name, ServiceInstance instance);
    // Stops `instance` only while its marker still records it; success when it is gone.
    async::awaitable<Result<void>> stop_seen_instance(const ServiceInstance& instance,
                                                      base::Duration forced);

    base::Duration forced_timeout() const { return parts_.forced_timeout; }

private:
    // Restarts the instance discovery saw; the new marker carries `record` from its first save.
    async::awaitable<Result<ServiceInstance>> restart(const ServiceInstance& instance,
                                                      const manifest::Service& service,
                                                      base::Duration forced, RestartInfo record);
    // restart, then its outcome into `result` and the service records: the new state and the
    // record kept, or Failed with the error.
    async::awaitable<void> restart_recorded(ReconcileResult& result,
                                            const ServiceInstance& instance,
                                            const manifest::Service& service, base::Duration forced,
                                            RestartInfo record);
    // The probe and the write-back of its verdict into the instance's marker.
    async::awaitable<Result<HealthInfo>> health_check(const std::string& name,
                                                      const manifest::Service& service,
                                                      const ServiceInstance& instance);
    UtcTime now() const;

    std::shared_ptr<InstanceStore> store_;
    std::shared_ptr<ServiceController> controller_;
    ServiceRecords& records_;
    Parts parts_;
    HealthChecker checker_;
};

}  // namespace kelvane::reconciler
