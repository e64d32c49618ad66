/*
 * Drives discovery, per-service handling and orphan stops from one timer loop, and serves start,
 * stop and read requests beside it. Each tick or wake goes from `run_loop` through `run_cycle` to
 * `reconcile`, which joins what discovery found with a copy of the manifest and hands every
 * service to `handling_`. The loop and `stop` meet through three things: the cancel token, the
 * loop slot and the cycle mutex. `stop` cancels first, then waits for the running cycle, and only
 * then stops the services. Liveness is kept twice, in lock-guarded time stamps for the awaitable
 * reads and in `beacon_` for the reads that must not wait.
 */
#include "reconciler/reconciler.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/blocking.hpp"
#include "base/async/fan_out.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "reconciler/process_ownership.hpp"
#include "reconciler/read_side.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::reconciler";
constexpr auto kDefaultForcedTimeout = base::Duration::from_secs(30);
constexpr auto kDefaultInterval = std::chrono::seconds(5);

// An interval that does not parse gives 5 s here, so the liveness test and the status have a
// number to work with; `start` refuses such an interval instead.
std::chrono::nanoseconds interval_or_default(const ReconcilerConfig& config) {
    auto d = config.reconcile_interval_duration();
    return d ? d->to_chrono() : std::chrono::nanoseconds(kDefaultInterval);
}

// Completes when either token is cancelled.
async::awaitable<void> first_of(async::CancellationToken a, async::CancellationToken b) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The `||` operator resumes with the first wait to finish and cancels the other, so no waiter
    // is left behind on the token that did not fire.
    co_await (a.cancelled() || b.cancelled());
}

// Rounds toward zero: 1.9 s is logged as 1.
long long whole_seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// With a 5 s period, a tick due at 0 s and delivered at 12 s gives 12 / 5 + 1 = 3, so the next is
// at 15 s and those of 5 s and 10 s are dropped. Delivered at exactly 10 s it is 15 s as well: the
// result of this branch lies strictly after `now`. The division needs a period above zero, which
// `start` checks.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::nanoseconds period) {
    constexpr auto kSlack = std::chrono::milliseconds(5);
    if (now - due <= kSlack) return due + period;
    const auto behind = (now - due) / period + 1;
    return due + behind * period;
}

// The members are built in the order of their declaration: `records_`, then `handling_`, which
// refers to it, then `events_`, which refers to both. The `after` callback uses `events_`, which
// does not exist yet when `handling_` is built, so it may be called only once the whole object
// stands.
Reconciler::Reconciler(async::Executor executor, ReconcilerConfig config, ReconcilerOptions options,
                       std::shared_ptr<InstanceStore> store,
                       std::shared_ptr<ServiceController> controller,
                       std::shared_ptr<InstanceDiscovery> discovery)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      options_(std::move(options)),
      store_(std::move(store)),
      controller_(std::move(controller)),
      discovery_(std::move(discovery)),
      records_(store_, controller_),
      handling_(store_, controller_, records_,
                ServiceHandling::Parts{
                    .clock = options_.clock,
                    .forced_timeout =
                        config_.forced_shutdown_timeout_duration().value_or(kDefaultForcedTimeout),
                    .service_timeout = options_.service_timeout,
                    .after =
                        [this](const std::string& name, const manifest::Service& service) {
                            return events_.follow(name, service);
                        }}),
      events_(executor_, store_, controller_, discovery_, records_, handling_,
              ServiceEvents::Parts{.clock = options_.clock,
                                   .manifest = [this] { return get_manifest(); }}) {}

async::awaitable<Result<std::shared_ptr<Reconciler>>> Reconciler::with_config(
    async::Executor executor, ReconcilerConfig config) {
    return with_config(std::move(executor), std::move(config), ReconcilerOptions{});
}

async::awaitable<Result<std::shared_ptr<Reconciler>>> Reconciler::with_config(
    async::Executor executor, ReconcilerConfig config, ReconcilerOptions options) {
    // Checked before anything else, so a refused config returns without a store having been
    // created.
    KV_CO_TRY_VOID(co_await config.validate());
    KV_CO_TRY(auto store, co_await InstanceStore::create(config.data_dir));
    auto controller = ServiceController::create(executor, store, config.data_dir, config.cache_dir,
                                                options.controller);
    auto discovery = InstanceDiscovery::create(store, controller, options.proc);
    // Logged before the return below, which moves `config` away.
    KV_LOG_INFO(kTarget, "Initialized Reconciler with config: {}", debug_text(config));
    co_return std::make_shared<Reconciler>(std::move(executor), std::move(config),
                                           std::move(options), std::move(store),
                                           std::move(controller), std::move(discovery));
}

// The clock of the options stands in for the system's when one is set; heartbeats, time stamps and
// the age tests must all read the same one, or the ages mean nothing.
UtcTime Reconciler::now() const { return options_.clock ? options_.clock() : base::now_utc(); }

base::Duration Reconciler::forced_timeout() const { return handling_.forced_timeout(); }

// `t` is held by reference across the wait for the lock, so it must outlive the call; the callers
// pass members of this object.
async::awaitable<void> Reconciler::set_time(Timestamp& t, UtcTime value) {
    auto guard = co_await t.lock.write();
    t.value = value;
}

async::awaitable<std::optional<UtcTime>> Reconciler::get_time(Timestamp& t) {
    auto guard = co_await t.lock.read();
    co_return t.value;
}

// ---------------------------------------------------------------------------------------------
// The loop and its lifecycle

async::awaitable<Result<void>> Reconciler::start() {
    // Held until the return, so that two starts at once cannot both find the slot empty and spawn
    // two loops.
    auto slot = co_await loop_slot_.lock();
    // Tests that a handle is held, not that its task still runs: after a loop has ended by itself,
    // `stop` must clear the slot before a new start is accepted.
    if (loop_handle_) co_return Unexpected(KelvaneError::state("Reconciler is already running"));
    // An earlier `stop` leaves the token cancelled, and a loop given that token would end at its
    // first check.
    if (cancel_token_.is_cancelled()) cancel_token_ = async::CancellationToken::make();
    KV_LOG_INFO(kTarget, "Starting reconciliation loop");
    auto period = config_.reconcile_interval_duration();
    if (!period)
        co_return Unexpected(KelvaneError::config("Invalid reconcile interval: " + period.error()));
    // A zero period cannot drive a timer; it would spin one cycle after another.
    if (period->is_zero())
        co_return Unexpected(KelvaneError::config(
            "Invalid reconcile interval: the interval must be greater than 0"));
    // Takes a weak pointer, which needs this object to be owned by a shared_ptr already, as
    // `with_config` arranges.
    events_.on(weak_from_this());
    // The number names this run. The loop gives it back when it ends, so the beacon can tell which
    // run the end belongs to.
    const auto run = beacon_.started();
    loop_handle_.emplace(async::spawn(
        executor_, run_loop(shared_from_this(), cancel_token_, period->to_chrono(), run),
        "reconciliation loop"));
    co_return Result<void>{};
}

async::awaitable<void> Reconciler::run_loop(std::shared_ptr<Reconciler> self,
                                            async::CancellationToken token,
                                            std::chrono::nanoseconds period, std::uint64_t run) {
    // Reports the end of the loop from a destructor, so the beacon hears of it on a break and on
    // an exception alike. `self` is a parameter and outlives this local, which keeps the beacon
    // reference valid.
    struct Ended {
        LoopBeacon& beacon;
        std::uint64_t run;
        ~Ended() { beacon.ended(run); }
    } ended{self->beacon_, run};
    using Clock = std::chrono::steady_clock;
    KV_LOG_INFO(kTarget, "Reconciliation loop started with interval: {}",
                self->config_.reconcile_interval);
    // Due now, so the first pass skips the wait and runs a cycle at once.
    auto due = Clock::now();
    for (;;) {
        if (token.is_cancelled()) break;
        auto at = Clock::now();
        bool woken = false;
        // Waits only while the tick lies ahead; after a cycle that overran its period the next one
        // follows without a pause. `woken` is true when a signal ended the wait before the tick
        // was due, and as cancellation is tested right after, what remains is a wake-up.
        if (at < due) {
            woken = co_await async::with_timeout(first_of(token, self->events_.wake_signal()),
                                                 due - at);
            if (token.is_cancelled()) break;
            at = Clock::now();
        }
        // A wake-up's cycle comes between ticks; the grid stays.
        if (!woken) due = next_tick_after(due, std::max(at, due), period);
        // Taken anew for each cycle and released at the end of the pass. `stop` cancels the token
        // before it takes this mutex, so the check after the lock keeps a loop that had to wait
        // here from beginning a cycle once `stop` has gone on.
        auto cycle = co_await self->cycle_mutex_->lock();
        if (token.is_cancelled()) break;
        // Must come before the cycle. A wake-up that arrived earlier is covered by this cycle,
        // which reads the manifest afterwards; one that arrives during it sets the fresh signal
        // and ends the next wait at once. Rearmed after the cycle, the latter would be lost.
        self->events_.rearm_wake();
        co_await self->run_cycle(period);
    }
    KV_LOG_INFO(kTarget, "Reconciliation loop cancelled");
}

// The heartbeat is written at the start of a cycle, not at its end. With an interval of 5 s a
// cycle is cut off after 10 s, while the liveness test allows 15 s, so a cycle that uses up its
// whole bound is not yet reported as hung.
async::awaitable<void> Reconciler::run_cycle(std::chrono::nanoseconds period) {
    KV_LOG_DEBUG(kTarget, "Starting reconciliation cycle");
    beacon_.beat(now());
    co_await set_time(last_heartbeat_, now());
    const auto bound = period * 2;
    auto outcome = co_await async::with_timeout(reconcile(), bound);
    // Two layers: an empty `outcome` means the time ran out, and an error inside it is the failure
    // of `reconcile`. Both return before the success time is set.
    if (!outcome) {
        KV_LOG_ERROR(kTarget,
                     "CRITICAL: Entire reconciliation cycle TIMED OUT after {}s - possible system "
                     "deadlock!",
                     whole_seconds(bound));
        co_return;
    }
    if (!*outcome) {
        KV_LOG_ERROR(kTarget, "Reconciliation cycle failed: {}", outcome->error().message());
        co_return;
    }
    // Counts as a success once the pass itself came through, even when single services failed in
    // it or no manifest was set.
    beacon_.succeeded(now());
    co_await set_time(last_successful_reconciliation_at_, now());
    const auto& results = **outcome;
    const auto failures = std::count_if(results.begin(), results.end(),
                                        [](const ReconcileResult& r) { return !r.success; });
    if (failures == 0) {
        KV_LOG_DEBUG(kTarget, "Reconciliation completed successfully with {} actions",
                     results.size());
        co_return;
    }
    KV_LOG_WARN(kTarget, "Reconciliation completed with {} failures out of {} actions", failures,
                results.size());
    for (const auto& r : results) {
        if (r.success) continue;
        KV_LOG_ERROR(kTarget, "Service '{}' {} failed: {}", r.service_name, to_text(r.action),
                     r.error.value_or("unknown error"));
    }
}

async::awaitable<Result<void>> Reconciler::stop() {
    KV_LOG_INFO(kTarget, "Stopping reconciliation loop");
    // Kept until this function returns, so a `start` or an `is_running` called meanwhile waits
    // until the services have been stopped too; `is_running_now` does not wait.
    auto slot = co_await loop_slot_.lock();
    events_.off();
    // Cancelled under the slot's lock: a start cannot slip a second loop in meanwhile.
    cancel_token_.cancel();
    std::optional<async::JoinHandle<void>> handle = std::move(loop_handle_);
    // Moving out of an optional leaves it engaged, so without this reset the next `start` would
    // answer that a loop is already running.
    loop_handle_.reset();
    beacon_.stopped();
    // Without a loop there is nothing to join, but the steps below still run and the services are
    // stopped all the same.
    if (handle) {
        // An exception from the join is logged and goes no further, since the services must be
        // stopped even after a loop that broke off.
        try {
            if (!co_await handle->join_for(options_.loop_join_timeout))
                KV_LOG_WARN(kTarget, "Reconciliation task did not finish within timeout");
        } catch (const std::exception& e) {
            KV_LOG_ERROR(kTarget, "Reconciliation task panicked: {}", e.what());
        }
    }
    // A loop that outlived the wait is inside a cycle (bounded by twice the interval); the
    // services are stopped only once it has ended, and no further cycle begins.
    { auto cycle = co_await cycle_mutex_->lock(); }
    if (!co_await events_.join(options_.loop_join_timeout))
        KV_LOG_WARN(kTarget, "Exit watches did not finish within timeout");
    KV_LOG_INFO(kTarget, "Reconciliation loop stopped");
    co_return co_await stop_all_services();
}

// Holds the slot only to look at the handle and releases it before the heartbeat is read, so the
// two locks are not held together.
async::awaitable<bool> Reconciler::is_running() {
    bool alive = false;
    {
        auto slot = co_await loop_slot_.lock();
        alive = loop_handle_ && !loop_handle_->is_finished();
    }
    if (!alive) co_return false;
    auto heartbeat = co_await get_time(last_heartbeat_);
    if (!heartbeat) {
        KV_LOG_DEBUG(kTarget, "No heartbeat yet, assuming reconciliation loop is starting up");
        co_return true;
    }
    const auto allowed = interval_or_default(config_) * 3;
    const UtcTime at = now();
    // A heartbeat later than the present, after the wall clock was set back, gets the largest
    // possible age, so the answer is no until the next beat is written.
    const auto age = at >= *heartbeat ? at - *heartbeat : std::chrono::nanoseconds::max();
    if (age > allowed) {
        KV_LOG_WARN(kTarget,
                    "Reconciliation loop appears HUNG (last heartbeat {} seconds ago, max allowed "
                    "{}s)",
                    whole_seconds(age), whole_seconds(allowed));
        co_return false;
    }
    co_return true;
}

// Reads one view of the beacon, so `alive` and the heartbeat come from the same moment. The limit
// is that of `is_running` and the two must stay alike: three intervals, and an age of exactly that
// much still passes.
bool Reconciler::is_running_now() const {
    const LoopBeacon::View loop = beacon_.view();
    if (!loop.alive) return false;
    if (!loop.heartbeat) return true;  // starting up
    const auto allowed = interval_or_default(config_) * 3;
    const UtcTime at = now();
    const auto age = at >= *loop.heartbeat ? at - *loop.heartbeat : std::chrono::nanoseconds::max();
    if (age > allowed) {
        KV_LOG_WARN(kTarget,
                    "Reconciliation loop appears HUNG (last heartbeat {} seconds ago, max allowed "
                    "{}s)",
                    whole_seconds(age), whole_seconds(allowed));
        return false;
    }
    return true;
}

// Set by `run_cycle` alone, as is its awaitable twin below; a direct call of `reconcile` moves
// neither of them.
std::optional<UtcTime> Reconciler::last_successful_reconciliation_now() const {
    return beacon_.view().last_success;
}

async::awaitable<std::optional<UtcTime>> Reconciler::last_successful_reconciliation_at() {
    co_return co_await get_time(last_successful_reconciliation_at_);
}

// ---------------------------------------------------------------------------------------------
// The cycle

async::awaitable<Result<std::vector<ReconcileResult>>> Reconciler::reconcile() {
    // Reached from each cycle of the loop as well as from a direct call. A direct call takes no
    // cycle mutex and writes no heartbeat.
    KV_LOG_INFO(kTarget, "Manual reconciliation triggered");
    beacon_.reconciled(now());
    // Taken before discovery, so it marks the beginning of what this pass saw. A service may wait
    // long for its permit, and its handling gets this time along with the instance found back
    // then. It reads the system clock, not the one of the options.
    const UtcTime pass_began = base::now_utc();
    KV_CO_TRY(DiscoveryPass pass, co_await discovery_->discover_pass());
    InstanceMap& discovered = pass.running;
    KV_LOG_INFO(kTarget, "Discovered {} running instances", discovered.size());
    std::optional<manifest::Manifest> manifest = co_await get_manifest();
    // No manifest differs from an empty one: without a manifest nothing is stopped, whereas a
    // manifest with no services makes every discovered instance an orphan. Discovery has already
    // done its work by this point in both cases.
    if (!manifest) {
        KV_LOG_INFO(kTarget, "No manifest set, skipping reconciliation");
        co_return std::vector<ReconcileResult>{};
    }
    // Comes before any handling, so that the decisions below find the records brought up to date
    // with this pass.
    co_await records_.pass_seen(pass, *manifest);
    // One semaphore for the whole pass, shared by the handlings and the orphan stops. With 12
    // services and a limit of 3, ten are in flight, three of them work and seven wait for a
    // permit; a limit above 10 has no further effect.
    auto permits = std::make_shared<async::Semaphore>(config_.max_parallel_downloads);
    std::vector<async::awaitable<ReconcileResult>> services;
    for (const auto& [key, service] : manifest->services) {
        std::optional<ServiceInstance> instance;
        if (auto it = discovered.find(key); it != discovered.end()) instance = it->second;
        // The key, the service and the instance go in by value, so each task owns what it works on
        // however long it waits.
        services.push_back(handle_bounded(permits, key, service, std::move(instance), pass_began));
    }
    auto results = co_await async::fan_out(std::move(services), kMaxInFlight);
    // Only instances whose service left the manifest are orphans: a service whose handling
    // failed or timed out keeps its instance, and its restart policy decides.
    std::vector<async::awaitable<ReconcileResult>> orphans;
    for (const auto& [name, instance] : discovered)
        if (!manifest->services.contains(name))
            orphans.push_back(stop_orphan(permits, name, instance));
    auto stopped = co_await async::fan_out(std::move(orphans), kMaxInFlight);
    results.insert(results.end(), std::make_move_iterator(stopped.begin()),
                   std::make_move_iterator(stopped.end()));
    co_return results;
}

// The permit comes first and is held until the handling is done. As `handle` is entered only
// afterwards, the time spent waiting here does not count against the service's own timeout.
async::awaitable<ReconcileResult> Reconciler::handle_bounded(
    std::shared_ptr<async::Semaphore> permits, std::string name, manifest::Service service,
    std::optional<ServiceInstance> instance, UtcTime pass_began) {
    auto permit = co_await permits->acquire();
    co_return co_await handling_.handle(std::move(name), std::move(service), std::move(instance),
                                        pass_began);
}

async::awaitable<ReconcileResult> Reconciler::stop_orphan(std::shared_ptr<async::Semaphore> permits,
                                                          std::string name,
                                                          ServiceInstance instance) {
    KV_LOG_INFO(kTarget, "Stopping orphaned service: {}", name);
    auto permit = co_await permits->acquire();
    co_return co_await handling_.stop_orphan(std::move(name), std::move(instance));
}

// One step outside a pass: it takes no permit and hands on no pass time.
async::awaitable<ReconcileResult> Reconciler::reconcile_service(
    std::string name, manifest::Service service, std::optional<ServiceInstance> instance) {
    co_return co_await handling_.reconcile_service(std::move(name), std::move(service),
                                                   std::move(instance));
}

std::optional<RestartInfo> Reconciler::restart_record(const std::string& name) const {
    return records_.restart_record(name);
}

// ---------------------------------------------------------------------------------------------
// Stopping all

async::awaitable<Result<void>> Reconciler::stop_all_services() {
    // Ends the event handling but not the loop. `stop` ends the loop beforehand; called alone
    // while the loop runs, this leaves the next cycle free to handle the manifest's services
    // again.
    KV_LOG_INFO(kTarget, "Stopping all services");
    // No exit of a service stopped here may be taken for a crash.
    events_.off();
    const base::Duration forced = forced_timeout();
    // When discovery fails this returns with no service stopped and the records unchanged, though
    // the events are already off.
    KV_CO_TRY(InstanceMap live, co_await discovery_->discover());
    co_await controller_->stop_unrecorded(ServiceController::kUnrecordedGrace);
    // Stopped with the orchestrator, not crashed: the next start of each is a fresh one.
    co_await records_.stopped_by_orchestrator();
    // Tested only here because the two steps above are due even when discovery found nothing
    // alive.
    if (live.empty()) {
        KV_LOG_INFO(kTarget, "No services to stop");
        co_return Result<void>{};
    }
    KV_LOG_INFO(kTarget, "Stopping {} services in parallel", live.size());
    std::vector<async::awaitable<bool>> stops;
    for (const auto& [name, instance] : live) stops.push_back(stop_one(name, instance, forced));
    (void)co_await async::fan_out(std::move(stops), kMaxInFlight);
    KV_LOG_INFO(kTarget, "All {} services stopped", live.size());
    co_return Result<void>{};
}

// A failed stop is logged and given back as false, which the caller drops: one stubborn service
// neither holds back the others nor makes `stop_all_services` fail.
async::awaitable<bool> Reconciler::stop_one(std::string name, ServiceInstance instance,
                                            base::Duration forced) {
    auto stopped = co_await handling_.stop_seen_instance(instance, forced);
    if (stopped)
        KV_LOG_INFO(kTarget, "Successfully stopped service: {}", name);
    else
        KV_LOG_ERROR(kTarget, "Failed to stop service {}: {}", name, stopped.error().message());
    co_return stopped.has_value();
}

// ---------------------------------------------------------------------------------------------
// Manifest and requests

void Reconciler::wake() { events_.wake(); }

async::awaitable<void> Reconciler::set_manifest(manifest::Manifest manifest) {
    KV_LOG_INFO(kTarget, "Setting new manifest with {} services", manifest.services.size());
    {
        auto guard = co_await manifest_lock_.write();
        // The stored manifest and the published copy change under the same write lock, so two
        // calls at once cannot leave the read side showing a different manifest from the one the
        // cycles use.
        manifest_ = std::move(manifest);
        shown_manifest_.set(std::make_shared<const manifest::Manifest>(*manifest_));
    }
    // Woken only after the new manifest is in place and the lock is free, so the cycle this starts
    // reads the new one.
    events_.wake();
}

// Gives a copy, so a pass works on one manifest from start to end even if another is set
// meanwhile.
async::awaitable<std::optional<manifest::Manifest>> Reconciler::get_manifest() {
    auto guard = co_await manifest_lock_.read();
    co_return manifest_;
}

async::awaitable<std::optional<manifest::Service>> Reconciler::manifest_service(std::string name) {
    auto guard = co_await manifest_lock_.read();
    if (!manifest_) co_return std::nullopt;
    auto it = manifest_->services.find(name);
    if (it == manifest_->services.end()) co_return std::nullopt;
    co_return it->second;
}

async::awaitable<bool> Reconciler::is_intentionally_stopped(std::string name) {
    co_return records_.is_stopped_on_request(name);
}

async::awaitable<Result<void>> Reconciler::stop_service(std::string name) {
    std::optional<manifest::Service> declared = co_await manifest_service(name);
    KV_CO_TRY(std::optional<InstanceMarker> marker, co_await store_->load(name));
    // Either source is enough: a service that has left the manifest can still be stopped through
    // its marker.
    if (!declared && !marker) co_return Unexpected(KelvaneError::service_not_found(name));
    // Recorded before the stop, or a cycle running in between could take the exit for a crash and
    // start the service again. The request stays recorded when the stop then fails.
    co_await records_.stopped_on_request(name);
    // `declared` is set here, as the check above has returned when both are missing.
    if (!marker) co_return co_await controller_->stop(*declared, forced_timeout());
    // What runs is what the marker recorded; the manifest may declare another kind by now.
    KV_CO_TRY(ServiceInstance recorded, InstanceDiscovery::marker_to_instance(*marker));
    if (declared) recorded.service.shutdown_timeout = declared->shutdown_timeout;
    co_return co_await controller_->stop(recorded.service, forced_timeout());
}

async::awaitable<Result<ServiceInstance>> Reconciler::start_service(std::string name) {
    std::optional<manifest::Service> declared = co_await manifest_service(name);
    if (!declared) co_return Unexpected(KelvaneError::service_not_found(name));
    // A failed load goes on to the start, which fails on its own if something is wrong.
    if (auto marker = co_await store_->load(name); marker && *marker) {
        const InstanceMarker& m = **marker;
        // Only a binary with a recorded process is looked up here; for any other kind the
        // controller's start decides. A zombie has already ended and does not count as running.
        if (m.service_type == "binary" && m.process) {
            auto seen = find_recorded(*m.process, controller_->settings().start_time_tolerance);
            if (seen && seen->state == RecordedProcess::Same && seen->entry &&
                !seen->entry->zombie()) {
                co_return Unexpected(KelvaneError::service(name, "Service is already running"));
            }
        }
    }
    auto started = co_await controller_->start(*declared);
    if (!started) {
        // Keeps the error for the read side. The stopped-on-request mark is lifted only after a
        // start that succeeded, so a failed one does not hand the service back to the loop.
        co_await records_.start_failed(name, started.error().message(), std::nullopt);
        co_return started;
    }
    co_await records_.started_on_request(name);
    co_await events_.follow(name, *declared);
    KV_LOG_INFO(kTarget, "Service '{}' started", name);
    co_return started;
}

// ---------------------------------------------------------------------------------------------
// Read side

std::shared_ptr<const ShownServices> Reconciler::shown_now() const { return read_model_.current(); }

async::awaitable<std::shared_ptr<const ShownServices>> Reconciler::shown() {
    if (auto published = shown_now()) co_return published;
    // No full scan yet: this one publishes its markers, unless it fails.
    MarkerSnapshot markers = co_await markers_shown();
    // Looks again because the load above normally publishes its scan. The join made by hand below
    // is for the case that it did not, and is not published.
    if (auto published = shown_now()) co_return published;
    std::optional<manifest::Manifest> manifest = co_await get_manifest();
    // May be null before any record has been published; an empty set of views then takes its
    // place. The result of `shown` is thus not null, which its callers rely on when they use it
    // without a test.
    auto records = records_.shown().get().value;
    co_return std::make_shared<const ShownServices>(show(
        manifest ? &*manifest : nullptr, *markers, records ? *records : ServiceRecords::Views{}));
}

async::awaitable<std::optional<ServiceInstance>> Reconciler::get_service(std::string name) {
    auto joined = co_await shown();
    auto at = joined->find(name);
    if (!at) co_return std::nullopt;
    co_return joined->services[*at];
}

async::awaitable<MarkerSnapshot> Reconciler::markers_shown() {
    auto all = co_await store_->load_all_fresh();
    if (all) co_return *all;
    // A failed load is logged and answered with an empty map, so the reads still show the
    // manifest's services, only without their recorded state.
    KV_LOG_ERROR(kTarget, "Failed to load service markers: {}", all.error().message());
    co_return std::make_shared<const MarkerMap>();
}

async::awaitable<std::vector<ServiceInstance>> Reconciler::list_services() {
    co_return (co_await shown())->services;
}

async::awaitable<Result<std::vector<LogEntry>>> Reconciler::list_service_logs(
    std::string name, std::optional<std::size_t> lines) {
    {
        // The guard ends with this block, before the files are read. A service known only by its
        // marker is refused here, although `get_service` would show it.
        auto guard = co_await manifest_lock_.read();
        if (!manifest_) co_return Unexpected(KelvaneError::manifest("No manifest loaded"));
        if (!manifest_->services.contains(name))
            co_return Unexpected(KelvaneError::service(name, "Service not found in manifest"));
    }
    std::optional<ServiceInstance> instance = co_await get_service(name);
    // The manifest may have changed since the check above, so the service can be gone by now; that
    // gives an empty list, not an error.
    if (!instance) {
        KV_LOG_DEBUG(kTarget, "Service '{}' not running, no logs available", name);
        co_return std::vector<LogEntry>{};
    }
    const std::size_t n = lines.value_or(kDefaultLogLines);
    // Every entry carries the time of the listing, not of the output.
    auto read = [status = std::move(instance->status), n, stamp = now()] {
        return read_log_tails(status, n, stamp);
    };
    co_return co_await async::blocking(read);
}

async::awaitable<Result<HealthInfo>> Reconciler::check_health_service(std::string name) {
    std::optional<manifest::Service> declared = co_await manifest_service(name);
    if (!declared) co_return Unexpected(KelvaneError::service_not_found(name));
    std::optional<ServiceInstance> instance = co_await get_service(name);
    if (!instance) co_return Unexpected(KelvaneError::service(name, "Service is not running"));
    // The probe runs before the service's mutex is taken, so a slow one does not hold up others
    // that need it.
    KV_CO_TRY(HealthInfo health, co_await checker_.check(*instance, declared->health_check));
    auto mutex = controller_->service_mutex(name);
    auto guard = co_await mutex->lock();
    // Loaded afresh under the mutex, so that only `health` changes and whatever else was written
    // during the probe is kept. If the marker is gone by now, none is written, which would bring
    // back a service that has been stopped.
    auto marker = co_await store_->load(name);
    if (marker && *marker) {
        InstanceMarker updated = std::move(**marker);
        updated.health = health;
        if (auto saved = co_await store_->save(updated); !saved)
            KV_LOG_WARN(kTarget, "Failed to save health check update for {}: {}", name,
                        saved.error().message());
    }
    co_return health;
}

ReconcilerStatus Reconciler::with_loop(ReconcilerStatus counts, bool running) const {
    ReconcilerStatus status = std::move(counts);
    status.last_reconciliation_at = beacon_.view().last_reconciliation;
    // Both times stay unset until a first pass. The next one is an estimate, the start of the last
    // pass plus the interval, and not the loop's tick: after a direct `reconcile` at 12:00:03 with
    // 5 s it reads 12:00:08, wherever the grid lies.
    if (status.last_reconciliation_at) {
        status.next_reconciliation_at =
            *status.last_reconciliation_at + interval_or_default(config_);
    }
    status.status = running ? ReconcilerStatusEnum::Running : ReconcilerStatusEnum::Stopped;
    return status;
}

async::awaitable<ReconcilerStatus> Reconciler::get_status() {
    auto joined = co_await shown();
    co_return with_loop(joined->counts, co_await is_running());
}

// Waits for nothing and loads nothing; the caller must be ready for no answer before the first
// full scan, where `get_status` would make that scan itself.
std::optional<ReconcilerStatus> Reconciler::status_now() const {
    auto joined = shown_now();
    if (!joined) return std::nullopt;
    return with_loop(joined->counts, is_running_now());
}

}  // namespace kelvane::reconciler
