/*
 * Carries out one service's reconciliation: `handle` takes the service's lock, gathers the facts
 * for `decide`, has the controller do what was chosen and reports the outcome both to the records
 * and in a ReconcileResult. The marker in the store is the common reference: before an instance is
 * stopped, restarted or given a health verdict, it is compared with the instance that discovery
 * saw, since things may have changed in between. A health check can itself end in a restart,
 * within the same handling. `stop_orphan` is a separate entry that neither takes that lock nor
 * asks `decide`.
 */
#include "reconciler/service_handling.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "reconciler/decision.hpp"
#include "reconciler/policy.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::reconciler";

// Cuts off the fraction, so 1.9 s gives 1 and 500 ms gives 0. The value goes into messages, not
// into the timeout itself.
long long whole_seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The marker still records the instance that discovery saw (same process or site, same start).
bool records_instance(const InstanceMarker& marker, const ServiceInstance& instance) {
    const ServiceStatus& seen = instance.status;
    // Both pid and start time must match, as a reused pid would otherwise pass for the old
    // process. An instance without a pid does not match a process marker.
    if (marker.process)
        return seen.pid && *seen.pid == marker.process->pid &&
               seen.started_at == marker.process->started_at;
    // A static site has no process: the instance must carry no pid, and its start must equal the
    // recorded mount time.
    if (marker.static_info) return !seen.pid && seen.started_at == marker.static_info->mounted_at;
    return false;
}

// Starts out as a success with the state unchanged; the callers then overwrite what turned out
// differently.
ReconcileResult result_of(std::string name, ReconcileAction action, ServiceState previous) {
    ReconcileResult r;
    r.service_name = std::move(name);
    r.success = true;
    r.action = action;
    r.previous_state = previous;
    r.new_state = previous;
    return r;
}

// Leaves `action` and `previous_state` alone, so the result still tells what was attempted.
void fail(ReconcileResult& r, const KelvaneError& e, ServiceState new_state) {
    r.success = false;
    r.error = e.message();
    r.new_state = new_state;
}

}  // namespace

ServiceHandling::ServiceHandling(std::shared_ptr<InstanceStore> store,
                                 std::shared_ptr<ServiceController> controller,
                                 ServiceRecords& records, Parts parts)
    : store_(std::move(store)),
      controller_(std::move(controller)),
      records_(records),
      parts_(std::move(parts)) {}

UtcTime ServiceHandling::now() const { return parts_.clock ? parts_.clock() : base::now_utc(); }

// Name and service are taken by value because the coroutine uses them after several waits, when a
// caller's originals might be gone.
async::awaitable<ReconcileResult> ServiceHandling::handle(std::string name,
                                                          manifest::Service service,
                                                          std::optional<ServiceInstance> instance,
                                                          UtcTime pass_began) {
    // Declared before the guard and so destroyed after it: the mutex outlives its lock.
    auto handling = records_.handling(name);
    auto guard = co_await handling->lock();
    // Taken now because `instance` is moved away below, and the timeout result still needs the
    // state.
    const ServiceState seen = instance ? instance->status.state : ServiceState::Stopped;
    if (!instance) {
        // An event's handling may have started it since the pass: not a second start.
        auto marker = co_await store_->load(name);
        // With a pass begun at 12:00:00, a marker created at 12:00:02 means the service was
        // started since, and the result is Running with nothing done. One created at 11:59:00 does
        // not count, nor does a marker that could not be read; both go on to the decision.
        if (marker && *marker && (*marker)->created_at >= pass_began) {
            ReconcileResult r = result_of(std::move(name), ReconcileAction::Nothing, seen);
            r.new_state = ServiceState::Running;
            co_return r;
        }
    }
    auto done = co_await async::with_timeout(reconcile_service(name, service, std::move(instance)),
                                             parts_.service_timeout);
    // Runs after a timeout too, and with the service's lock still held, so the hook must not wait
    // for that lock. The early return above skips it.
    if (parts_.after) co_await parts_.after(name, service);
    if (done) co_return std::move(*done);
    const auto secs = whole_seconds(parts_.service_timeout);
    KV_LOG_ERROR(kTarget, "Service '{}' reconciliation TIMED OUT after {}s", name, secs);
    // The action chosen was lost with the coroutine that timed out, so the result names Nothing
    // and keeps the state seen before.
    ReconcileResult r = result_of(std::move(name), ReconcileAction::Nothing, seen);
    r.success = false;
    r.error = fmt::format("Reconciliation timed out after {}s", secs);
    co_return r;
}

async::awaitable<ReconcileResult> ServiceHandling::stop_orphan(std::string name,
                                                               ServiceInstance instance) {
    const ServiceState state = instance.status.state;
    auto stopped = co_await stop_seen_instance(instance, parts_.forced_timeout);
    ReconcileResult r = result_of(std::move(name), ReconcileAction::Stop, state);
    // Success includes the case where the marker no longer records this instance and
    // `stop_seen_instance` left things as they were.
    if (stopped)
        r.new_state = ServiceState::Stopped;
    else
        fail(r, stopped.error(), state);
    co_return r;
}

async::awaitable<Result<void>> ServiceHandling::stop_seen_instance(const ServiceInstance& instance,
                                                                   base::Duration forced) {
    const std::string name = instance.service.name;
    KV_CO_TRY(std::optional<InstanceMarker> marker, co_await store_->load(name));
    // Without the marker of the instance seen, the controller would stop whatever holds the
    // port now; that may be somebody else's process or a newer start of the service.
    if (!marker || !records_instance(*marker, instance)) {
        KV_LOG_DEBUG(kTarget,
                     "Instance of {} seen by discovery is no longer recorded, not stopping", name);
        co_return Result<void>{};
    }
    // Uses the configuration the instance was discovered with, as an orphan has none in the
    // manifest.
    co_return co_await controller_->stop(instance.service, forced);
}

// The reference parameters must outlive the coroutine; they do because the callers await it at
// once and keep the arguments in their own frames.
async::awaitable<void> ServiceHandling::restart_recorded(ReconcileResult& result,
                                                         const ServiceInstance& instance,
                                                         const manifest::Service& service,
                                                         base::Duration forced,
                                                         RestartInfo record) {
    auto restarted = co_await restart(instance, service, forced, record);
    if (!restarted) {
        // No advanced record is passed here, unlike after a failed Start.
        co_await records_.start_failed(service.name, restarted.error().message(), {});
        fail(result, restarted.error(), ServiceState::Failed);
        co_return;
    }
    result.new_state = restarted->status.state;
    // The same record went to the controller for the new instance, so the two agree on the
    // back-off.
    records_.restarted(service.name, record);
}

async::awaitable<ReconcileResult> ServiceHandling::reconcile_service(
    std::string name, manifest::Service service, std::optional<ServiceInstance> instance) {
    KV_LOG_DEBUG(kTarget, "Reconciling service: {}", name);
    DecisionInput in;
    in.name = service.name;
    in.has_instance = instance.has_value();
    in.policy = service.restart;
    // With no instance there is no status to read, so the history comes from the records;
    // otherwise the instance's own status supplies it.
    if (!instance) {
        const ServiceRecords::View seen = records_.view(service.name);
        in.intentionally_stopped = seen.stopped_on_request;
        in.seen_running = seen.seen_running;
        in.start_failed = seen.start_error.has_value();
        in.restart = seen.restart.value_or(RestartInfo{});
    } else {
        in.state = instance->status.state;
        in.health = instance->status.health;
        in.restart = instance->status.restart;
        in.declared_hash = service.calculate_runtime_hash();
        auto marker = co_await store_->load(service.name);
        // Stays empty when the marker is missing or unreadable, which the Restart case below
        // treats as an unchanged configuration.
        if (marker && *marker) in.recorded_hash = (*marker)->service_runtime_hash;
    }
    // Read once, so that the decision and the back-off computed from it rest on the same instant.
    in.now = now();
    const ReconcileAction action = decide(in);
    const ServiceState previous = instance ? instance->status.state : ServiceState::Stopped;
    const base::Duration forced = parts_.forced_timeout;
    ReconcileResult result = result_of(name, action, previous);

    switch (action) {
        case ReconcileAction::Start: {
            // A service seen running that is gone has crashed: this start is a restart. It
            // counts whether or not it succeeds, so that a start that keeps failing backs off;
            // the new instance's marker carries the advanced record from its first save.
            std::optional<RestartInfo> advanced;
            // `seen_running` is filled in only when there is no instance. A service not seen
            // running gets no advanced record and starts with an empty one.
            if (in.seen_running)
                advanced = PolicyEnforcer::after_restart(in.policy, in.restart, in.now);
            auto started = co_await controller_->start(service, advanced.value_or(RestartInfo{}));
            if (!started) {
                co_await records_.start_failed(service.name, started.error().message(), advanced);
                fail(result, started.error(), ServiceState::Failed);
                break;
            }
            co_await records_.started(service.name, advanced);
            result.new_state = started->status.state;
            break;
        }
        // This case and HealthCheck dereference `instance`, so `decide` may choose them only when
        // `has_instance` is set.
        case ReconcileAction::Restart: {
            // A new configuration is no crash: the record goes on unchanged.
            const bool changed = in.recorded_hash && *in.recorded_hash != in.declared_hash;
            const RestartInfo record =
                changed ? in.restart : PolicyEnforcer::after_restart(in.policy, in.restart, in.now);
            co_await restart_recorded(result, *instance, service, forced, record);
            break;
        }
        case ReconcileAction::HealthCheck: {
            auto health = co_await health_check(name, service, *instance);
            // A check that could not be carried out is an error, not an unhealthy verdict: the
            // state is kept and no restart follows.
            if (!health) {
                fail(result, health.error(), previous);
                break;
            }
            // Discovery makes a check due every cycle, so an unhealthy verdict is acted on here:
            // once the failures reach the configured retries, the restart policy decides.
            const auto retries = std::max<std::uint32_t>(service.health_check.retries, 1);
            if (!health->status.is_unhealthy() || health->consecutive_failures < retries ||
                !PolicyEnforcer::should_restart_at(in.policy, in.restart, in.now))
                break;
            // The instance still carries the health from discovery; the copy has the verdict just
            // obtained.
            ServiceInstance checked = *instance;
            checked.status.health = *health;
            // The result was created as a HealthCheck; callers are to see the restart that came of
            // it.
            result.action = ReconcileAction::Restart;
            // `in.restart` is still current here, because `health_check` resets the record only
            // after a healthy verdict.
            const RestartInfo record = PolicyEnforcer::after_restart(in.policy, in.restart, in.now);
            co_await restart_recorded(result, checked, service, forced, record);
            break;
        }
        // Neither is acted on here; an instance is stopped through `stop_orphan`.
        case ReconcileAction::Nothing:
        case ReconcileAction::Stop:
            KV_LOG_DEBUG(kTarget, "No action needed for service: {}", name);
            break;
    }
    co_return result;
}

async::awaitable<Result<ServiceInstance>> ServiceHandling::restart(const ServiceInstance& instance,
                                                                   const manifest::Service& service,
                                                                   base::Duration forced,
                                                                   RestartInfo record) {
    const std::string name = instance.service.name;
    KV_CO_TRY(std::optional<InstanceMarker> marker, co_await store_->load(name));
    // No marker means no recorded instance to replace, so this becomes a plain start that carries
    // the same record.
    if (!marker) co_return co_await controller_->start(service, record);
    if (!records_instance(*marker, instance))
        co_return Unexpected(KelvaneError::service(
            name, "Instance changed since it was discovered; restart left to the next cycle"));
    // Takes both configurations: the one the instance was discovered with and the one now wanted.
    co_return co_await controller_->restart(instance.service, service, forced, record);
}

async::awaitable<Result<HealthInfo>> ServiceHandling::health_check(
    const std::string& name, const manifest::Service& service, const ServiceInstance& instance) {
    KV_LOG_DEBUG(kTarget, "Checking health of service: {}", name);
    // Runs before the controller's mutex is taken, so a slow check does not hold up a start or
    // stop that needs that mutex.
    auto health = co_await checker_.check(instance, service.health_check);
    if (!health) {
        KV_LOG_WARN(kTarget, "Health check failed for {}: {}", name, health.error().message());
        co_return health;
    }
    KV_LOG_DEBUG(kTarget, "Health check result for {}: {}", name, debug_text(*health));
    const bool settled = health->status.is_healthy() &&
                         PolicyEnforcer::settled(service.restart, instance.status.restart, now());
    // Serialised with start and stop of the service: the verdict never lands on a newer marker.
    auto mutex = controller_->service_mutex(service.name);
    auto guard = co_await mutex->lock();
    auto marker = co_await store_->load(service.name);
    // The verdict still goes back to the caller, but it is not stored, as it belongs to an
    // instance the marker does not describe.
    if (!marker || !*marker || !records_instance(**marker, instance)) {
        KV_LOG_WARN(kTarget, "No marker found for service {} to update health info", name);
        co_return health;
    }
    // Built from the marker just loaded, so that fields other than health and the restart record
    // are saved as they were.
    InstanceMarker updated = std::move(**marker);
    updated.health = *health;
    if (settled) {
        // Cleared in the marker and in the records together; if one kept the old history, the next
        // crash would be judged by it.
        updated.restart = RestartInfo{};
        records_.settled(service.name);
    }
    // A failed save is logged and does not fail the check, so the caller can still act on the
    // verdict.
    if (auto saved = co_await store_->save(updated); !saved)
        KV_LOG_WARN(kTarget, "Failed to save health check update for {}: {}", name,
                    saved.error().message());
    co_return health;
}
}  // namespace kelvane::reconciler
