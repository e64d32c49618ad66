// Orchestrator: one run of the service orchestrator. It owns the state database (manifest
// history, overrides), the reconciler, its own LAN-address loop and the status snapshot.
//
//   KV_CO_TRY(auto orch, co_await Orchestrator::with_config(executor, config));
//   KV_CO_TRY_VOID(co_await orch->start());       // restore once, reconciler, loops
//   KV_CO_TRY(Manifest resolved, co_await orch->set_manifest(manifest));
//   OrchestratorStatus s = co_await orch->get_status();
//   KV_CO_TRY_VOID(co_await orch->stop());        // loops, then every live service
//
// Manifests: every operation builds a fresh ManifestPipeline (current LAN address, home
// directory, stored overrides). The effective manifest goes to the reconciler, the resolved one
// to the history; set_manifest returns the resolved one as it was before the store stamped it.
// When the history write fails the error is returned although the reconciler already runs the
// new manifest (nothing is rolled back). set_manifest does not validate: API bodies are accepted
// as read.
//
// Start: the first start that finds the reconciliation loop not running restores the newest
// stored manifest (once per object, whatever the outcome), then starts the reconciler and the
// LAN-address loop. A start after a stop puts a fresh shutdown token in place. `started_at` is
// the construction instant for the object's whole life.
//
// Lifecycle operations (start, stop, restart, start_service, stop_service) run on a task of their
// own: a caller that stops waiting (time bound, cancellation) abandons only its wait, the
// operation completes, so no stop is left half done.
//
// Thread-safety: share through the shared_ptr; every member may be called from any task. Loops
// hold a shared_ptr, never `this`. Store calls run on the blocking pool. Log targets:
// kelvane::orchestrator::lifecycle (start, stop, loops) and kelvane::orchestrator::manifest.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/time.hpp"
#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/pipeline.hpp"
#include "orchestrator/status.hpp"
#include "orchestrator/store.hpp"
#include "reconciler/reconciler.hpp"
#include "utils/platform.hpp"

namespace kelvane::orchestrator {

// What tests replace: the reconciler's options, the LAN-address and home look-ups, the wall clock
// and the bounded waits of stop.
struct OrchestratorOptions {
    reconciler::ReconcilerOptions reconciler;
    std::function<std::optional<std::string>()> lan_ip;    // default utils::get_lan_ip
    std::function<std::optional<std::string>()> home_dir;  // default current_home_dir
    std::function<base::UtcTime()> clock;                  // default base::now_utc
    std::chrono::nanoseconds loop_join_timeout = std::chrono::seconds(5);
    // Whole-request bound of a manifest URL load.
    std::chrono::nanoseconds url_timeout = std::chrono::seconds(3);
};

// The refresh loop's wait after `failures` failed refreshes in a row: interval * 2^failures,
// exact and saturating, at most one hour; zero after none.
std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds interval, std::uint32_t failures);

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
public:
    // Opens the state database, then builds the reconciler (which validates the settings and
    // makes the directories). Their errors are returned unchanged.
    static async::awaitable<Result<std::shared_ptr<Orchestrator>>> with_config(
        async::Executor executor, OrchestratorConfig config, OrchestratorOptions options);
    // The same with the default options. An overload, not a default argument: a defaulted
    // aggregate argument is a temporary of the caller's co_await, which g++ 12 destroys twice.
    static async::awaitable<Result<std::shared_ptr<Orchestrator>>> with_config(
        async::Executor executor, OrchestratorConfig config);

    async::awaitable<Result<void>> start();
    // Fails only with discovery's error while stopping the services; the loops are stopped then.
    async::awaitable<Result<void>> stop();
    async::awaitable<Result<void>> restart();
    // The refresh loop is held, or the reconciliation loop is alive and beating.
    async::awaitable<bool> is_running();
    // The same, answered at once (no lock that a start or stop holds), for the probes.
    bool is_running_now() const;
    // When a reconciliation cycle last succeeded, answered at once, for the probes.
    std::optional<base::UtcTime> last_successful_reconciliation_now() const;
    // At program exit, after `stop`: the service controller's own tasks (static sites,
    // downloads, reapers) are cancelled and awaited, so that none runs on while the orchestrator
    // is dropped. Binary services run on (a stop has ended them already, or they are left to be
    // adopted by the next run).
    async::awaitable<void> shutdown();

    ManifestPipeline create_pipeline() const;
    async::awaitable<Result<manifest::Manifest>> set_manifest(manifest::Manifest manifest);
    async::awaitable<Result<std::optional<manifest::Manifest>>> get_manifest();
    // Loaders: `source` becomes the path or URL as given (redacted nowhere: it is the caller's).
    async::awaitable<Result<manifest::Manifest>> set_manifest_from_file(std::string path);
    async::awaitable<Result<manifest::Manifest>> set_manifest_from_url(std::string url);
    // Reloads the newest stored manifest from its source. A file source must pass the file
    // route's checks (absolute, no ".."), whichever route stored it. Records the attempt's time.
    async::awaitable<Result<manifest::Manifest>> refresh_manifest();
    // The history newest first, without entries that carry no applied_at.
    async::awaitable<Result<std::vector<manifest::Manifest>>> list_manifests();

    // Service "Failed to start: {e}" / "Failed to stop: {e}" around the reconciler's error.
    async::awaitable<Result<void>> start_service(std::string name);
    async::awaitable<Result<void>> stop_service(std::string name);

    // Service operations (orchestrator/service_operations.cpp): the reconciler's read side, and
    // restart = stop, a short pause, start (the stop's error is returned without starting).
    async::awaitable<std::optional<reconciler::ServiceInstance>> get_service(std::string name);
    async::awaitable<std::vector<reconciler::ServiceInstance>> list_services();
    async::awaitable<Result<void>> restart_service(std::string name);
    async::awaitable<Result<reconciler::HealthInfo>> check_service_health(std::string name);
    // At most `lines` (100 when absent) of each current log file, stdout's before stderr's.
    async::awaitable<Result<std::vector<reconciler::LogEntry>>> list_service_logs(
        std::string name, std::optional<std::size_t> lines);

    // Overrides (orchestrator/service_overrides.cpp): replace or remove the stored document, then
    // process the newest stored manifest again when the reconciliation loop runs.
    async::awaitable<Result<void>> set_service_overrides(manifest::ServiceOverrides overrides);
    async::awaitable<Result<void>> clear_service_overrides();

    async::awaitable<OrchestratorStatus> get_status();
    // The same, answered at once on the caller's thread (no lock a start or stop holds, no
    // hand-off), for the read endpoints; none until the reconciler's read side has markers to
    // show (Reconciler::status_now), when get_status answers.
    std::optional<OrchestratorStatus> status_now();
    // What list_services and get_service answer, at once; null as for status_now.
    std::shared_ptr<const reconciler::ShownServices> shown_services_now() const;

    // Resets, each refused while the orchestrator runs (State "Cannot reset {what} while
    // orchestrator is running"), touching nothing then. reset_database empties the store;
    // reset_cache and reset_data remove their directory and make it again, empty. reset_data
    // closes the database first (it is opened again on its next use) and makes the services
    // directory again, so that a later start can start services.
    async::awaitable<Result<void>> reset_database();
    async::awaitable<Result<void>> reset_cache();
    async::awaitable<Result<void>> reset_data();

    const OrchestratorConfig& config() const { return config_; }
    const utils::Platform& platform() const { return platform_; }
    const std::shared_ptr<reconciler::Reconciler>& reconciler() const { return reconciler_; }
    const Store& store() const { return store_; }

    Orchestrator(async::Executor executor, OrchestratorConfig config, OrchestratorOptions options,
                 Store store, std::shared_ptr<reconciler::Reconciler> reconciler);

private:
    template <class T>
    async::awaitable<T> on_own_task(async::awaitable<T> op, std::string name);

    async::awaitable<Result<void>> do_start();
    async::awaitable<Result<void>> do_stop();
    async::awaitable<void> restore();
    async::CancellationToken fresh_token();
    static async::awaitable<void> refresh_loop(std::shared_ptr<Orchestrator> self,
                                               std::chrono::nanoseconds period,
                                               async::CancellationToken token);
    static async::awaitable<void> ip_monitor_loop(std::shared_ptr<Orchestrator> self,
                                                  std::chrono::nanoseconds period,
                                                  async::CancellationToken token);
    std::optional<std::string> lan_ip() const;
    // The status around the reconciler's part.
    OrchestratorStatus status_of(bool running, reconciler::ReconcilerStatus reconciler);
    base::UtcTime now() const;

    async::Executor executor_;
    OrchestratorConfig config_;
    OrchestratorOptions options_;
    utils::Platform platform_;
    std::string transient_secret_;
    Store store_;
    std::shared_ptr<reconciler::Reconciler> reconciler_;
    base::UtcTime started_at_;

    std::mutex token_mutex_;
    async::CancellationToken shutdown_token_;  // guarded by token_mutex_

    async::Mutex refresh_task_lock_;
    std::optional<async::JoinHandle<void>> refresh_task_;  // guarded by refresh_task_lock_
    std::atomic<bool> refresh_held_{false};  // refresh_task_ is set, for is_running_now

    std::mutex refresh_mutex_;
    std::optional<base::UtcTime> last_manifest_refresh_at_;  // guarded by refresh_mutex_
    std::uint32_t refresh_failures_ = 0;                     // guarded by refresh_mutex_

    async::Mutex ip_task_lock_;
    std::optional<async::JoinHandle<void>> ip_monitor_task_;  // guarded by ip_task_lock_

    async::Mutex lan_ip_lock_;
    std::optional<std::string> last_lan_ip_;  // guarded by lan_ip_lock_; only the loop writes it

    std::atomic<bool> restore_used_{false};
};

}  // namespace kelvane::orchestrator
