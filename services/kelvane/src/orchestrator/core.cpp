/*
 * Runs the life cycle of manifests and services on top of a store and a reconciler. Every manifest
 * applied here passes through set_manifest, which processes it, gives the effective form to the
 * reconciler and appends the resolved form to the store. Starting restores the latest stored
 * manifest once, starts the reconciler and spawns two loops: one reloads the manifest from its
 * source, the other reprocesses it when the LAN address changes. Stopping cancels the token both
 * loops share, joins them and then stops the reconciler. Life-cycle operations run as tasks of
 * their own, which an abandoned caller does not cut short.
 */
#include "orchestrator/core.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/time.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "orchestrator/manifest_source.hpp"
#include "utils/network.hpp"

namespace kelvane::orchestrator {
namespace {

constexpr std::string_view kLifecycle = "kelvane::orchestrator::lifecycle";
constexpr std::string_view kManifestTarget = "kelvane::orchestrator::manifest";

// A whole-second part of 0 turns a loop off; text that does not parse runs with the fallback.
std::chrono::nanoseconds loop_period(const std::expected<base::Duration, std::string>& parsed,
                                     base::Duration fallback) {
    base::Duration d = parsed.value_or(fallback);
    // Half a second also has `seconds` 0 and gives zero, which do_start reads as "off" and not as
    // a loop without pauses.
    return d.seconds == 0 ? std::chrono::nanoseconds::zero() : d.to_chrono();
}

// Removes `dir` with everything below it and makes it again, empty, with `mode` (less the
// umask). `what` names it in the messages ("cache", "data").
Result<void> recreate_dir(const std::filesystem::path& dir, mode_t mode, std::string_view what) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (!ec && fs::exists(st)) {
        if (!fs::is_directory(st))
            ec = std::make_error_code(std::errc::not_a_directory);
        else
            fs::remove_all(dir, ec);
        if (ec) {
            return Unexpected(KelvaneError::state(
                fmt::format("Failed to remove {} directory: {}", what, ec.message())));
        }
    }
    // Looking up a path that does not exist can leave an error in `ec`; that is the normal case of
    // a first creation and must not stop it.
    ec.clear();
    // mkdir makes only the last level, so the parents come first. A bare relative name such as
    // "cache" has an empty parent path, which create_directories would reject.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    // mkdir takes the mode at creation, so the directory is at no moment open wider than asked.
    // EEXIST counts as success: someone else made it in the meantime.
    if (!ec && ::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::system_category());
    }
    if (ec) {
        return Unexpected(KelvaneError::state(
            fmt::format("Failed to recreate {} directory: {}", what, ec.message())));
    }
    return {};
}

}  // namespace

// Doubles the interval once per failure, up to one hour: an interval of 5 minutes gives 10, 20, 40
// and then 60 minutes for 1 to 4 failures. Comparing with half the cap before doubling keeps the
// product from overflowing, and the loop ends at the cap, however high the count. An interval
// above one hour is cut to one hour.
std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds interval,
                                         std::uint32_t failures) {
    constexpr std::chrono::nanoseconds cap = std::chrono::hours(1);
    if (failures == 0) return std::chrono::nanoseconds::zero();
    std::chrono::nanoseconds wait = interval;
    for (std::uint32_t i = 0; i < failures && wait < cap; ++i)
        wait = wait > cap / 2 ? cap : wait * 2;
    return std::min(wait, cap);
}

// The secret is drawn once per object, so each manifest this orchestrator processes is given the
// same one.
Orchestrator::Orchestrator(async::Executor executor, OrchestratorConfig config,
                           OrchestratorOptions options, Store store,
                           std::shared_ptr<reconciler::Reconciler> reconciler)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      options_(std::move(options)),
      platform_(utils::Platform::detect()),
      transient_secret_(generate_transient_secret()),
      store_(std::move(store)),
      reconciler_(std::move(reconciler)),
      started_at_(now()) {}

async::awaitable<Result<std::shared_ptr<Orchestrator>>> Orchestrator::with_config(
    async::Executor executor, OrchestratorConfig config) {
    return with_config(std::move(executor), std::move(config), OrchestratorOptions{});
}

async::awaitable<Result<std::shared_ptr<Orchestrator>>> Orchestrator::with_config(
    async::Executor executor, OrchestratorConfig config, OrchestratorOptions options) {
    std::filesystem::path data_dir = config.data_dir;
    auto open = [data_dir] { return Store::with_config(data_dir); };
    // The store is opened first, so a failure here returns before a reconciler has been made. The
    // job holds the path by value, as it may outlive this coroutine.
    KV_CO_TRY(Store store, co_await async::blocking(open));
    // Copies out of `config`, which is moved into the orchestrator only at the end.
    reconciler::ReconcilerConfig rc{config.reconcile_interval, config.data_dir, config.cache_dir,
                                    config.max_parallel_downloads, config.forced_shutdown_timeout};
    KV_CO_TRY(auto rec, co_await reconciler::Reconciler::with_config(executor, std::move(rc),
                                                                     options.reconciler));
    // Must be owned by a shared_ptr: set_manifest, start, stop and restart call shared_from_this.
    co_return std::make_shared<Orchestrator>(std::move(executor), std::move(config),
                                             std::move(options), std::move(store), std::move(rec));
}

std::optional<std::string> Orchestrator::lan_ip() const {
    return options_.lan_ip ? options_.lan_ip() : utils::get_lan_ip();
}

base::UtcTime Orchestrator::now() const {
    return options_.clock ? options_.clock() : base::now_utc();
}

// `op` must own what it uses, as it may go on after the caller's frame is gone. The callers here
// therefore hand it shared pointers and strings by value.
template <class T>
async::awaitable<T> Orchestrator::on_own_task(async::awaitable<T> op, std::string name) {
    // The handle is joined here; if this wait is abandoned the task still runs to its end.
    auto handle = async::spawn(executor_, std::move(op), std::move(name));
    co_return co_await handle.join();
}

// The lifecycle operations defined in other sources (service_operations.cpp) use this one.
template async::awaitable<Result<void>> Orchestrator::on_own_task(async::awaitable<Result<void>>,
                                                                  std::string);

// ---- manifests ----

ManifestPipeline Orchestrator::create_pipeline() const {
    // An unreadable overrides document counts as none: a manifest must still apply.
    auto overrides = store_.get_service_overrides();
    // The address function captures a bare `this`, so the pipeline must not be used after the
    // orchestrator is gone; set_manifest sees to that by keeping `self` in the job that builds and
    // runs it.
    PipelineInputs inputs{platform_,
                          transient_secret_,
                          config_.data_dir,
                          config_.cache_dir,
                          overrides ? std::move(*overrides) : std::nullopt,
                          [this] { return lan_ip(); },
                          options_.home_dir ? options_.home_dir : current_home_dir};
    return ManifestPipeline::build(inputs);
}

// A failure in processing changes neither the reconciler nor the store. A failure to append is
// returned as an error although the reconciler already has the new manifest. The caller gets the
// resolved form, the same one that is stored.
async::awaitable<Result<manifest::Manifest>> Orchestrator::set_manifest(
    manifest::Manifest manifest) {
    auto self = shared_from_this();
    // Holds `self` because create_pipeline reads members, and the job may still run when nobody
    // waits for it any more.
    auto process = [self, m = std::move(manifest)] { return self->create_pipeline().process(m); };
    KV_CO_TRY(ProcessedManifests both, co_await async::blocking(process));
    co_await reconciler_->set_manifest(std::move(both.effective));
    // The job owns its copy: a blocking job outlives an abandoned wait.
    auto resolved = std::make_shared<const manifest::Manifest>(std::move(both.resolved));
    Store store = store_;
    auto append = [store, resolved] { return store.append_manifest(*resolved); };
    KV_CO_TRY_VOID(co_await async::blocking(append));
    co_return *resolved;
}

async::awaitable<Result<std::optional<manifest::Manifest>>> Orchestrator::get_manifest() {
    // The job carries its own Store instead of `this`, so it needs no hold on the orchestrator if
    // the wait is abandoned.
    Store store = store_;
    auto latest = [store] { return store.get_latest_manifest(); };
    co_return co_await async::blocking(latest);
}

async::awaitable<Result<std::vector<manifest::Manifest>>> Orchestrator::list_manifests() {
    Store store = store_;
    auto list = [store] { return store.list_manifests(); };
    KV_CO_TRY(auto all, co_await async::blocking(list));
    // Entries without an applied_at are left out here; get_manifest has no such filter.
    std::erase_if(all, [](const manifest::Manifest& m) { return !m.applied_at; });
    co_return all;
}

async::awaitable<Result<manifest::Manifest>> Orchestrator::set_manifest_from_file(
    std::string path) {
    auto load = [path] { return load_manifest_file(path); };
    KV_CO_TRY(manifest::Manifest m, co_await async::blocking(load));
    // refresh_manifest later reads the source back from the store to load the manifest again, so
    // it has to be set before set_manifest stores it. It replaces a source already in the loaded
    // manifest.
    m.source = std::move(path);
    co_return co_await set_manifest(std::move(m));
}

async::awaitable<Result<manifest::Manifest>> Orchestrator::set_manifest_from_url(std::string url) {
    KV_CO_TRY(manifest::Manifest m, co_await load_manifest_url(url, options_.url_timeout));
    // Moved only now, after the load that needed the text has finished.
    m.source = std::move(url);
    co_return co_await set_manifest(std::move(m));
}

async::awaitable<Result<manifest::Manifest>> Orchestrator::refresh_manifest() {
    {
        // Marks the start of an attempt, so it moves on even when the attempt fails; status_of
        // counts the next refresh from it. The block ends before the first co_await, so the mutex
        // is not held across a suspension.
        std::lock_guard lock(refresh_mutex_);
        last_manifest_refresh_at_ = now();
    }
    KV_CO_TRY(std::optional<manifest::Manifest> latest, co_await get_manifest());
    if (!latest) {
        KV_LOG_DEBUG(kManifestTarget, "No manifest currently loaded");
        co_return Unexpected(KelvaneError::config("No manifest currently loaded"));
    }
    // This is the case for a manifest handed straight to set_manifest without a source. The
    // refresh loop counts this error like a failed download and backs off.
    if (!latest->source) {
        KV_LOG_DEBUG(kManifestTarget, "No manifest source tracked, cannot refresh");
        co_return Unexpected(
            KelvaneError::config("Cannot refresh manifest: no source URL available"));
    }
    std::string source = *latest->source;
    // The prefix alone decides: whatever does not begin with one of the two schemes in lower case
    // is taken as a file path.
    if (source.starts_with("http://") || source.starts_with("https://")) {
        KV_LOG_DEBUG(kManifestTarget, "Refreshing manifest from URL: {}", redact_url(source));
        co_return co_await set_manifest_from_url(std::move(source));
    }
    // A source stored through the API body was never checked: check it as the file route does.
    KV_CO_TRY_VOID(check_manifest_path(source));
    KV_LOG_DEBUG(kManifestTarget, "Refreshing manifest from file: {}", source);
    co_return co_await set_manifest_from_file(std::move(source));
}

// ---- start and stop ----

async::CancellationToken Orchestrator::fresh_token() {
    std::lock_guard lock(token_mutex_);
    // A cancelled token stays cancelled, and loops started with it would end at their first wait.
    // A live one is handed out again, so a second start shares it with the loops already running
    // and one cancel reaches them all.
    if (shutdown_token_.is_cancelled()) shutdown_token_ = async::CancellationToken::make();
    return shutdown_token_;
}

// Applies the latest stored manifest unless the reconciler already has one. It goes through
// set_manifest and is so processed with this run's inputs. Nothing is returned: a failure is
// logged, and the start goes on without a manifest.
async::awaitable<void> Orchestrator::restore() {
    if (co_await reconciler_->get_manifest()) {
        KV_LOG_DEBUG(kLifecycle, "Active manifest already exists, skipping restoration");
        co_return;
    }
    auto latest = co_await get_manifest();
    if (!latest || !*latest) {
        KV_LOG_DEBUG(kLifecycle, "No manifest history found");
        co_return;
    }
    KV_LOG_INFO(kLifecycle, "Restoring manifest from history: version {}", (*latest)->version);
    auto restored = co_await set_manifest(std::move(**latest));
    if (restored) {
        KV_LOG_INFO(kLifecycle, "Successfully restored manifest with {} services",
                    restored->services.size());
    } else {
        KV_LOG_WARN(kLifecycle, "Failed to restore manifest: {}", restored.error().message());
    }
}

// Each part is started only if it is not there yet, so starting twice adds no second loop, and a
// start after a failed one fills in what is lacking.
async::awaitable<Result<void>> Orchestrator::do_start() {
    async::CancellationToken token = fresh_token();
    if (!co_await reconciler_->is_running()) {
        // The exchange sets the flag before restoring, so history is used at most once per object,
        // whatever comes of it. It runs before the reconciler starts, which then begins with the
        // manifest in place.
        if (!restore_used_.exchange(true)) co_await restore();
        KV_CO_TRY_VOID(co_await reconciler_->start());
    }
    {
        // The lock covers both the check and the spawn, so two starts at the same time cannot each
        // create a loop.
        auto guard = co_await refresh_task_lock_.lock();
        if (!refresh_task_) {
            auto period = loop_period(config_.manifest_refresh_interval_duration(),
                                      base::Duration::from_secs(300));
            if (period == std::chrono::nanoseconds::zero()) {
                KV_LOG_INFO(kLifecycle, "Manifest auto-refresh disabled (interval set to 0)");
            } else {
                // The loop holds a shared pointer to the orchestrator, which therefore lives until
                // the loop ends. Dropping the outside pointers does not end it; stop() does.
                refresh_task_ = async::spawn(
                    executor_, refresh_loop(shared_from_this(), period, token), "manifest refresh");
                // Mirrors the slot for is_running_now, which cannot wait for the lock.
                refresh_held_ = true;
                KV_LOG_INFO(kLifecycle, "Manifest auto-refresh enabled (interval: {})",
                            config_.manifest_refresh_interval);
            }
        }
    }
    // Same pattern under a lock of its own, but without a flag: neither is_running nor
    // is_running_now looks at the address loop.
    auto guard = co_await ip_task_lock_.lock();
    if (!ip_monitor_task_) {
        auto period =
            loop_period(config_.ip_check_interval_duration(), base::Duration::from_secs(5));
        if (period == std::chrono::nanoseconds::zero()) {
            KV_LOG_INFO(kLifecycle, "IP change monitoring disabled (interval set to 0)");
        } else {
            ip_monitor_task_ = async::spawn(
                executor_, ip_monitor_loop(shared_from_this(), period, token), "ip monitor");
            KV_LOG_INFO(kLifecycle, "IP change monitoring enabled (interval: {})",
                        config_.ip_check_interval);
        }
    }
    co_return Result<void>{};
}

// Empties a loop slot and waits for its task within `timeout`, holding the slot's lock meanwhile
// so that is_running answers after the wait. A task that overruns is left to end by itself.
static async::awaitable<void> join_loop(async::Mutex& lock,
                                        std::optional<async::JoinHandle<void>>& slot,
                                        std::chrono::nanoseconds timeout, std::string_view loop) {
    auto guard = co_await lock.lock();
    // Emptied before the wait, so that a later start finds the slot free even if the old task
    // overran.
    auto task = std::exchange(slot, std::nullopt);
    // Nothing to join when the loop was turned off, never started or already stopped.
    if (!task) co_return;
    if (co_await task->join_for(timeout)) {
        KV_LOG_INFO(kLifecycle, "{} loop stopped gracefully", loop);
    } else {
        KV_LOG_WARN(kLifecycle, "{} loop did not stop within timeout", loop);
    }
}

async::awaitable<Result<void>> Orchestrator::do_stop() {
    KV_LOG_INFO(kLifecycle, "Stopping orchestrator - shutting down all services...");
    {
        std::lock_guard lock(token_mutex_);
        // Cancelled once, ahead of both joins, so the address loop can wind down while the refresh
        // loop is being waited for.
        shutdown_token_.cancel();
    }
    KV_LOG_INFO(kLifecycle, "Manifest refresh loop stop requested");
    co_await join_loop(refresh_task_lock_, refresh_task_, options_.loop_join_timeout,
                       "Manifest refresh");
    // Cleared only after the join, so is_running_now keeps saying true while the refresh loop
    // winds down.
    refresh_held_ = false;
    KV_LOG_INFO(kLifecycle, "IP monitoring loop stop requested");
    co_await join_loop(ip_task_lock_, ip_monitor_task_, options_.loop_join_timeout,
                       "IP monitoring");
    // Comes last because the loops can still hand manifests to the reconciler. If it fails, the
    // loops are already gone; calling stop again finds empty slots and goes straight to this step.
    KV_CO_TRY_VOID(co_await reconciler_->stop());
    KV_LOG_INFO(kLifecycle, "Orchestrator stopped successfully");
    co_return Result<void>{};
}

async::awaitable<Result<void>> Orchestrator::start() {
    // The lambda captures nothing and takes the pointer as a parameter: parameters are kept in the
    // coroutine's frame, whereas captures would vanish with the lambda object while the task still
    // runs.
    auto op = [](std::shared_ptr<Orchestrator> o) -> async::awaitable<Result<void>> {
        co_return co_await o->do_start();
    };
    co_return co_await on_own_task(op(shared_from_this()), "orchestrator start");
}

async::awaitable<Result<void>> Orchestrator::stop() {
    auto op = [](std::shared_ptr<Orchestrator> o) -> async::awaitable<Result<void>> {
        co_return co_await o->do_stop();
    };
    co_return co_await on_own_task(op(shared_from_this()), "orchestrator stop");
}

// Both halves run in one task, so a caller that goes away cannot leave the orchestrator stopped in
// between. If stopping fails, the start is not tried. The start gets a new token, since the stop
// cancelled the old one.
async::awaitable<Result<void>> Orchestrator::restart() {
    auto self = shared_from_this();
    auto both = [](std::shared_ptr<Orchestrator> o) -> async::awaitable<Result<void>> {
        KV_CO_TRY_VOID(co_await o->do_stop());
        co_return co_await o->do_start();
    };
    co_return co_await on_own_task(both(self), "orchestrator restart");
}

std::optional<base::UtcTime> Orchestrator::last_successful_reconciliation_now() const {
    return reconciler_->last_successful_reconciliation_now();
}

// Goes straight to the reconciler's controller and leaves the loops and their token alone; ending
// those is the work of stop().
async::awaitable<void> Orchestrator::shutdown() { co_await reconciler_->controller()->shutdown(); }

// With auto-refresh off the slot stays empty and the reconciler alone decides. The slot's lock is
// released before the reconciler is asked.
async::awaitable<bool> Orchestrator::is_running() {
    bool loop_held = false;
    {
        auto guard = co_await refresh_task_lock_.lock();
        loop_held = refresh_task_.has_value();
    }
    bool reconciling = co_await reconciler_->is_running();
    co_return loop_held || reconciling;
}

bool Orchestrator::is_running_now() const {
    return refresh_held_.load() || reconciler_->is_running_now();
}

// ---- the loops ----

async::awaitable<void> Orchestrator::refresh_loop(std::shared_ptr<Orchestrator> self,
                                                  std::chrono::nanoseconds period,
                                                  async::CancellationToken token) {
    // Ticks on a fixed grid; ticks that fell due during a long back-off come at once, in turn.
    auto due = std::chrono::steady_clock::now() + period;
    for (;;) {
        // `due` may already have passed after a long refresh or back-off, so the wait is kept from
        // going negative.
        auto wait = std::max(due - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
        // A result means the token was cancelled during the wait; running out of time is the
        // normal tick.
        if (co_await async::with_timeout(token.cancelled(), wait)) {
            KV_LOG_INFO(kLifecycle,
                        "Manifest refresh loop shutdown signal received, exiting gracefully");
            break;
        }
        // Counts on from the planned time, not from now, so the length of a refresh does not shift
        // the grid. With a period of 5 minutes, a failure at minute 5 delays the tick of minute 10
        // to minute 20; the tick of minute 15 is then taken without a further grid wait.
        due += period;
        std::uint32_t failures = 0;
        {
            std::lock_guard lock(self->refresh_mutex_);
            failures = self->refresh_failures_;
        }
        if (failures > 0) {
            const auto backoff = refresh_backoff(period, failures);
            KV_LOG_INFO(kLifecycle,
                        "Manifest refresh backoff active: waiting {} seconds (failure count: {})",
                        std::chrono::duration_cast<std::chrono::seconds>(backoff).count(),
                        failures);
            // The back-off can last an hour, so it watches the token too; otherwise a stop would
            // run into its join timeout.
            if (co_await async::with_timeout(token.cancelled(), backoff)) {
                KV_LOG_INFO(kLifecycle, "Manifest refresh loop shutdown during backoff");
                break;
            }
        }
        auto refreshed = co_await self->refresh_manifest();
        // Taken after the refresh, which locks the same mutex itself. No co_await follows before
        // the end of the round, where it is released.
        std::lock_guard lock(self->refresh_mutex_);
        if (refreshed) {
            if (self->refresh_failures_ > 0) {
                KV_LOG_INFO(kLifecycle, "Manifest refresh recovered after {} failures",
                            self->refresh_failures_);
            }
            self->refresh_failures_ = 0;
            KV_LOG_DEBUG(kLifecycle, "Manifest refreshed successfully: version {}",
                         refreshed->version);
        } else {
            // Stays at the maximum instead of wrapping to 0, which would read as "no failures" and
            // end the back-off.
            if (self->refresh_failures_ < std::numeric_limits<std::uint32_t>::max()) {
                ++self->refresh_failures_;
            }
            KV_LOG_WARN(kLifecycle, "Manifest refresh failed (attempt {}): {}",
                        self->refresh_failures_, refreshed.error().message());
        }
    }
    KV_LOG_INFO(kLifecycle, "Manifest refresh loop exited cleanly");
}

async::awaitable<void> Orchestrator::ip_monitor_loop(std::shared_ptr<Orchestrator> self,
                                                     std::chrono::nanoseconds period,
                                                     async::CancellationToken token) {
    // Cancellation is seen only at the wait: a re-processing under way finishes first.
    for (;;) {
        // The wait comes first, so the address is first looked at one period after the start.
        if (co_await async::with_timeout(token.cancelled(), period)) {
            KV_LOG_INFO(kLifecycle,
                        "IP monitoring loop shutdown signal received, exiting gracefully");
            break;
        }
        std::optional<std::string> found = self->lan_ip();
        if (!found) KV_LOG_DEBUG(kLifecycle, "Failed to detect LAN IP, using 127.0.0.1");
        std::string current = found.value_or("127.0.0.1");

        auto guard = co_await self->lan_ip_lock_.lock();
        // An empty last_lan_ip_ differs from every address, so the first one found also leads to
        // reprocessing. Leaving the round here releases the lock through the guard.
        if (self->last_lan_ip_ == current) continue;
        // Recorded before the reprocessing, so the same address does not trigger it again,
        // whatever the outcome.
        std::optional<std::string> previous = std::exchange(self->last_lan_ip_, current);
        auto stored = co_await self->get_manifest();
        // Released early, so the lock is not held while the manifest is processed and applied.
        guard.unlock();
        if (!stored || !*stored) continue;
        KV_LOG_INFO(
            kLifecycle, "LAN IP changed: {} -> {}, reprocessing manifest",
            base::debug_optional(previous, [](const std::string& ip) { return "\"" + ip + "\""; }),
            current);
        auto applied = co_await self->set_manifest(std::move(**stored));
        if (applied) {
            KV_LOG_INFO(kLifecycle, "Manifest reprocessed successfully with new IP");
        } else {
            KV_LOG_WARN(kLifecycle, "Failed to reprocess manifest after IP change: {}",
                        applied.error().message());
        }
    }
    KV_LOG_INFO(kLifecycle, "IP monitoring loop exited cleanly");
}

// ---- services on request ----

async::awaitable<Result<void>> Orchestrator::start_service(std::string name) {
    // The task holds the reconciler, not the orchestrator, and its own copy of the name, which is
    // needed again for the error after the call. The reconciler's message is wrapped so that the
    // error names the service.
    auto op = [](std::shared_ptr<reconciler::Reconciler> rec,
                 std::string n) -> async::awaitable<Result<void>> {
        auto started = co_await rec->start_service(n);
        if (!started) {
            co_return Unexpected(
                KelvaneError::service(n, "Failed to start: " + started.error().message()));
        }
        co_return Result<void>{};
    };
    co_return co_await on_own_task(op(reconciler_, std::move(name)), "start service");
}

async::awaitable<Result<void>> Orchestrator::stop_service(std::string name) {
    auto op = [](std::shared_ptr<reconciler::Reconciler> rec,
                 std::string n) -> async::awaitable<Result<void>> {
        auto stopped = co_await rec->stop_service(n);
        if (!stopped) {
            co_return Unexpected(
                KelvaneError::service(n, "Failed to stop: " + stopped.error().message()));
        }
        co_return Result<void>{};
    };
    co_return co_await on_own_task(op(reconciler_, std::move(name)), "stop service");
}

// ---- status ----

async::awaitable<OrchestratorStatus> Orchestrator::get_status() {
    // The two answers are fetched one after the other, so the state may change between them.
    const bool running = co_await is_running();
    co_return status_of(running, co_await reconciler_->get_status());
}

// The variant that never waits: it uses is_running_now and gives nullopt when the reconciler has
// no status to offer at once.
std::optional<OrchestratorStatus> Orchestrator::status_now() {
    auto reconciler = reconciler_->status_now();
    if (!reconciler) return std::nullopt;
    return status_of(is_running_now(), std::move(*reconciler));
}

std::shared_ptr<const reconciler::ShownServices> Orchestrator::shown_services_now() const {
    return reconciler_->shown_now();
}

OrchestratorStatus Orchestrator::status_of(bool running, reconciler::ReconcilerStatus reconciler) {
    OrchestratorStatus s;
    s.status = running ? OrchestratorStatusEnum::Running : OrchestratorStatusEnum::Stopped;
    s.version = std::string(kOrchestratorVersion);
    s.started_at = started_at_;
    s.reconciler = std::move(reconciler);
    // Uses the same fall-back and the same whole-second test as do_start, so the flag agrees with
    // what a start would do. It describes the setting, not whether the loop is running now.
    base::Duration every =
        config_.manifest_refresh_interval_duration().value_or(base::Duration::from_secs(300));
    s.manifest_refresh_enabled = every.seconds != 0;
    {
        std::lock_guard lock(refresh_mutex_);
        s.last_manifest_refresh_at = last_manifest_refresh_at_;
    }
    if (s.manifest_refresh_enabled && s.last_manifest_refresh_at) {
        // An interval too long to add to a time counts as the default five minutes.
        const auto max_add = base::UtcTime::max() - *s.last_manifest_refresh_at;
        std::chrono::nanoseconds step = every.to_chrono();
        if (step >= max_add) step = std::chrono::minutes(5);
        // Last attempt plus one interval: 12:00 and "5m" give 12:05. The back-off after failures
        // is not included.
        s.next_manifest_refresh_at = *s.last_manifest_refresh_at + step;
    }
    s.host = HostInfo{platform_.os, platform_.arch, lan_ip().value_or("127.0.0.1")};
    return s;
}

// ---- resets ----

async::awaitable<Result<void>> Orchestrator::reset_database() {
    if (co_await is_running()) {
        co_return Unexpected(
            KelvaneError::state("Cannot reset database while orchestrator is running"));
    }
    Store store = store_;
    auto reset = [store] { return store.reset(); };
    co_return co_await async::blocking(reset);
}

async::awaitable<Result<void>> Orchestrator::reset_cache() {
    if (co_await is_running()) {
        co_return Unexpected(
            KelvaneError::state("Cannot reset cache while orchestrator is running"));
    }
    // 0777 less the umask gives ordinary directory permissions, unlike the private data directory.
    auto wipe = [dir = config_.cache_dir] { return recreate_dir(dir, 0777, "cache"); };
    co_return co_await async::blocking(wipe);
}

async::awaitable<Result<void>> Orchestrator::reset_data() {
    if (co_await is_running()) {
        co_return Unexpected(
            KelvaneError::state("Cannot reset data while orchestrator is running"));
    }
    // The directory holds the database and the markers (service environment values): it is made
    // again private, as the store and the marker store make it. The services directory comes
    // back too, so that the next start can start services again.
    Store store = store_;
    auto wipe = [store, dir = config_.data_dir]() -> Result<void> {
        // Closed before the removal, so that no open database goes on using files that have been
        // deleted.
        store.close();
        KV_TRY_VOID(recreate_dir(dir, 0700, "data"));
        // Needs the data directory just made, since mkdir creates no parents. It is reached only
        // if recreate_dir succeeded.
        if (::mkdir((dir / "services").c_str(), 0700) != 0 && errno != EEXIST) {
            return Unexpected(KelvaneError::state(
                fmt::format("Failed to recreate data directory: {}",
                            std::error_code(errno, std::system_category()).message())));
        }
        return {};
    };
    co_return co_await async::blocking(wipe);
}

}  // namespace kelvane::orchestrator
