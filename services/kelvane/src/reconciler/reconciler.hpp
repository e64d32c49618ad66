// Reconciler: keeps the running services in line with the current manifest.
//
//   KV_CO_TRY(auto rec, co_await Reconciler::with_config(runtime.executor(), config));
//   co_await rec->set_manifest(manifest);
//   KV_CO_TRY_VOID(co_await rec->start());      // the loop: one cycle now, then every interval
//   ...
//   KV_CO_TRY_VOID(co_await rec->stop());       // ends the loop, then stops every live service
//
// The loop runs one cycle per tick of a timer whose first tick is due at once; ticks missed
// while a cycle overran are dropped (the next cycle starts at once, later ones stay on the grid
// of the first tick). A cycle is bounded by twice the interval. `is_running` answers no when the
// loop has not ticked for three intervals. A new manifest (`set_manifest`, so also new
// overrides) wakes the loop: a cycle begins at once, and the grid of ticks stays as it was.
//
// Between cycles, while the loop runs, events handle one service at once, under the rules of a
// cycle (service_events.hpp): the exit of a binary instance this run started or adopted, and
// the end of a crashed service's back-off. They are on from `start` and off from `stop` (before
// the services are stopped, so a stop is never taken for a crash). The cycle stays the net
// under every event.
//
// One cycle: discovery (adopts the live instances, cleans up the dead), then every manifest
// service handled with at most 10 in flight, of which at most `max_parallel_downloads` work at
// once (one fair semaphore per cycle), each within `service_timeout` (30 s) of its permit; then
// the live instances whose name is not in the manifest are stopped as orphans. A manifest
// service whose handling failed or timed out keeps its instance: a probe error must not stop a
// healthy service; its restart policy decides.
//
// One service's step, a cycle's or an event's, is ServiceHandling's (service_handling.hpp): the
// decision (`decide`, decision.hpp) and its action, under the service's handling lock, so two never
// act on one service at once. What this run knows of each service beyond its marker (seen running,
// the restart record, the last start error, stopped on request) lives in ServiceRecords
// (service_records.hpp), changed only through its named operations. Crash restarts follow the
// service's restart policy: the restart record (in memory and in the marker) has a `next_eligible`
// that backs off from `delay`, doubled per consecutive restart, up to `max_delay`; a service that
// stays healthy for one `max_delay` after a restart starts afresh. A service that was running and
// is found gone is a crash unless it was stopped on request or by `stop` / `stop_all_services` (an
// orchestrator stop: every service starts afresh afterwards). So is a binary instance that an
// earlier run recorded and that ended, during this boot, while no run watched it (the orchestrator
// was killed): this run takes over the restart record its marker carried. While a crashed service
// has no marker, its record is kept in the store's restart record file, which the next run takes
// over the same way. A start that fails leaves the service Failed, with the start's error as
// `error_message` on the read side, until a start succeeds or the service leaves the manifest.
//
// The read side (`get_service`, `list_services`, `list_service_logs`, `check_health_service`,
// `get_status`) joins the manifest with the markers and the service records (read_side.hpp); it
// never starts or stops anything. `shown_now` and `status_now` answer at once, on the caller's
// thread, from the join of the latest published manifest, markers and records (a ReadModel),
// once the store has made its first full scan; the awaitable reads answer from it too then. The
// manifest lock is held only for a lookup or a copy, never across a probe, file reading or
// another lock.
//
// Thread-safety: share through the shared_ptr; every member may be called from any task. The
// loop holds the shared pointer, never `this`. Log target "kelvane::reconciler::reconciler".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/mutex.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/task.hpp"
#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/config.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/discovery.hpp"
#include "reconciler/health.hpp"
#include "reconciler/loop_beacon.hpp"
#include "reconciler/read_side.hpp"
#include "reconciler/service_events.hpp"
#include "reconciler/service_handling.hpp"
#include "reconciler/service_records.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

// Clocks, bounds and the parts the reconciler builds; tests shorten and replace them.
struct ReconcilerOptions {
    // The wall clock of heartbeats, time stamps, restart records and due tests.
    std::function<UtcTime()> clock;
    // Bound of one service's handling, counted from its permit.
    std::chrono::nanoseconds service_timeout = std::chrono::seconds(30);
    // How long `stop` waits for the loop task before it goes on.
    std::chrono::nanoseconds loop_join_timeout = std::chrono::seconds(10);
    ControllerSettings controller;
    ProcSource proc = ProcSource::system();
};

// The loop's timer: a tick due at `due` is delivered at `now` (not before it); the next tick is
// one period after `due`, unless the delivery was late by more than 5 ms: then it is the first
// point of the grid due + k * period after `now` (missed ticks are dropped, never replayed).
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::nanoseconds period);

class Reconciler : public std::enable_shared_from_this<Reconciler> {
public:
    static constexpr std::size_t kMaxInFlight = 10;

    // Validates the settings, builds the store, the controller and discovery. Errors: those of
    // ReconcilerConfig::validate and InstanceStore::create. Nothing is started.
    static async::awaitable<Result<std::shared_ptr<Reconciler>>> with_config(
        async::Executor executor, ReconcilerConfig config, ReconcilerOptions options);
    // The same with the default options. An overload, not a default argument: a defaulted
    // aggregate argument is a temporary of the caller's co_await, which g++ 12 destroys twice.
    static async::awaitable<Result<std::shared_ptr<Reconciler>>> with_config(
        async::Executor executor, ReconcilerConfig config);

    // Spawns the loop. State "Reconciler is already running" while a loop is held; Config
    // "Invalid reconcile interval: {e}" for an interval that does not parse or is zero.
    async::awaitable<Result<void>> start();
    // Ends the loop (waits for a running cycle), then stops every live service. The error is
    // discovery's, from stopping the services.
    async::awaitable<Result<void>> stop();
    // A loop is held, its task runs and it ticked within three intervals (or not yet at all).
    async::awaitable<bool> is_running();
    // The same, answered at once from the loop's beacon (no lock a start or stop holds).
    bool is_running_now() const;
    std::optional<UtcTime> last_successful_reconciliation_now() const;

    // One cycle; the loop's only job. Fails only with discovery's error.
    async::awaitable<Result<std::vector<ReconcileResult>>> reconcile();
    // One service of the manifest; never fails (a failure is a result).
    async::awaitable<ReconcileResult> reconcile_service(std::string name, manifest::Service service,
                                                        std::optional<ServiceInstance> instance);
    // Stops every instance discovery finds alive, 10 at a time; fails only with discovery's error.
    // An orchestrator stop, not a crash: the records forget every service's crashes, and the
    // event handling ends until the next `start`.
    async::awaitable<Result<void>> stop_all_services();

    // Takes the manifest and wakes the loop (see `wake`).
    async::awaitable<void> set_manifest(manifest::Manifest manifest);
    // While the loop runs, a cycle begins at once (after the running one, if any), off the grid
    // of ticks, which stays as it was. Otherwise nothing.
    void wake();
    async::awaitable<std::optional<manifest::Manifest>> get_manifest();

    // Stop on request: the service kind and launch data come from the marker, only
    // `shutdown_timeout` from the manifest. The name joins the stopped-on-request set first, so
    // the loop does not start it again. ServiceNotFound when neither knows the name.
    async::awaitable<Result<void>> stop_service(std::string name);
    // Start on request: starts the manifest's service, then leaves the stopped-on-request set
    // and forgets the restart record (a failed start leaves both as they were). ServiceNotFound
    // when the manifest lacks it; Service "Service is already running" when the marker records
    // a binary instance whose process is still the recorded one (pid and start time: a reused
    // pid does not count).
    async::awaitable<Result<ServiceInstance>> start_service(std::string name);
    async::awaitable<bool> is_intentionally_stopped(std::string name);

    // Read side.
    async::awaitable<std::optional<ServiceInstance>> get_service(std::string name);
    async::awaitable<std::vector<ServiceInstance>> list_services();
    // The last `lines` lines of each current log file, stdout's first. Bytes that are not UTF-8
    // are shown as U+FFFD; only a file that cannot be opened or read fails the listing.
    async::awaitable<Result<std::vector<LogEntry>>> list_service_logs(
        std::string name, std::optional<std::size_t> lines);
    async::awaitable<Result<HealthInfo>> check_health_service(std::string name);
    async::awaitable<ReconcilerStatus> get_status();
    // The same, answered at once without waiting; null (none) until the store has published
    // its first full scan of the markers, which the awaitable forms make when it is missing.
    std::shared_ptr<const ShownServices> shown_now() const;
    std::optional<ReconcilerStatus> status_now() const;
    async::awaitable<std::optional<UtcTime>> last_successful_reconciliation_at();

    // The in-memory restart record of a service (what the next marker will carry).
    std::optional<RestartInfo> restart_record(const std::string& name) const;

    const ReconcilerConfig& config() const { return config_; }
    const std::shared_ptr<InstanceStore>& store() const { return store_; }
    const std::shared_ptr<ServiceController>& controller() const { return controller_; }
    const std::shared_ptr<InstanceDiscovery>& discovery() const { return discovery_; }

    // Use `with_config`; public for std::make_shared only.
    Reconciler(async::Executor executor, ReconcilerConfig config, ReconcilerOptions options,
               std::shared_ptr<InstanceStore> store, std::shared_ptr<ServiceController> controller,
               std::shared_ptr<InstanceDiscovery> discovery);

private:
    struct Timestamp {
        async::RwLock lock;
        std::optional<UtcTime> value;  // guarded by lock
    };

    static async::awaitable<void> run_loop(std::shared_ptr<Reconciler> self,
                                           async::CancellationToken token,
                                           std::chrono::nanoseconds period, std::uint64_t run);
    async::awaitable<void> run_cycle(std::chrono::nanoseconds period);
    async::awaitable<ReconcileResult> handle_bounded(std::shared_ptr<async::Semaphore> permits,
                                                     std::string name, manifest::Service service,
                                                     std::optional<ServiceInstance> instance,
                                                     UtcTime pass_began);
    async::awaitable<ReconcileResult> stop_orphan(std::shared_ptr<async::Semaphore> permits,
                                                  std::string name, ServiceInstance instance);
    async::awaitable<bool> stop_one(std::string name, ServiceInstance instance,
                                    base::Duration forced);
    // A full scan of the markers; none, with an ERROR, when they cannot be loaded.
    async::awaitable<MarkerSnapshot> markers_shown();
    // The join of the awaitable reads: the published one, or one made from a fresh load.
    async::awaitable<std::shared_ptr<const ShownServices>> shown();
    // `counts` with the loop's times and `running`.
    ReconcilerStatus with_loop(ReconcilerStatus counts, bool running) const;
    // A copy of the manifest's service of that name, taken under the read lock.
    async::awaitable<std::optional<manifest::Service>> manifest_service(std::string name);
    static async::awaitable<void> set_time(Timestamp& t, UtcTime value);
    static async::awaitable<std::optional<UtcTime>> get_time(Timestamp& t);
    base::Duration forced_timeout() const;
    UtcTime now() const;

    async::Executor executor_;
    ReconcilerConfig config_;
    ReconcilerOptions options_;
    std::shared_ptr<InstanceStore> store_;
    std::shared_ptr<ServiceController> controller_;
    std::shared_ptr<InstanceDiscovery> discovery_;
    HealthChecker checker_;  // the probes on request

    async::RwLock manifest_lock_;
    std::optional<manifest::Manifest> manifest_;  // guarded by manifest_lock_

    async::Mutex loop_slot_;  // guards the three below
    std::optional<async::JoinHandle<void>> loop_handle_;
    async::CancellationToken cancel_token_;
    // Held by the loop for each cycle, so that `stop` can wait for a running one.
    std::shared_ptr<async::Mutex> cycle_mutex_ = std::make_shared<async::Mutex>();

    Timestamp last_heartbeat_;
    LoopBeacon beacon_;  // the loop's liveness for the readers that must not wait
    Timestamp last_successful_reconciliation_at_;

    ServiceRecords records_;
    ServiceHandling handling_;  // one service's step, a cycle's or an event's
    ServiceEvents events_;      // exit watches and back-off timers, on while the loop runs

    // What the read side shows, published as it changes (see read_side.hpp).
    base::Published<manifest::Manifest> shown_manifest_;
    ReadModel read_model_{{&shown_manifest_, &store_->published(), &records_.shown()}};
};

}  // namespace kelvane::reconciler
