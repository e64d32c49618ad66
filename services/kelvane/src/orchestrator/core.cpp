#include "orchestrator/core.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/time.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "utils/network.hpp"

namespace kelvane::orchestrator {
namespace {

constexpr std::string_view kLifecycle = "kelvane::orchestrator::lifecycle";

// A whole-second part of 0 turns a loop off; text that does not parse runs with the fallback.
std::chrono::nanoseconds loop_period(const std::expected<base::Duration, std::string>& parsed,
                                     base::Duration fallback) {
    base::Duration d = parsed.value_or(fallback);
    return d.seconds == 0 ? std::chrono::nanoseconds::zero() : d.to_chrono();
}

// Removes `dir` with everything below it and makes it again, empty, with `mode` (less the
// umask). `what` names it in the messages ("cache", "data").
Result<void> recreate_dir(const std::filesystem::path& dir, mode_t mode, std::string_view what) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (!ec && fs::exists(st)) {
        if (!fs::is_directory(st)) ec = std::make_error_code(std::errc::not_a_directory);
        else fs::remove_all(dir, ec);
        if (ec) {
            return Unexpected(KelvaneError::state(
                fmt::format("Failed to remove {} directory: {}", what, ec.message())));
        }
    }
    ec.clear();
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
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
    async::Executor executor, OrchestratorConfig config, OrchestratorOptions options) {
    std::filesystem::path data_dir = config.data_dir;
    auto open = [data_dir] { return Store::with_config(data_dir); };
    KV_CO_TRY(Store store, co_await async::blocking(open));
    reconciler::ReconcilerConfig rc{config.reconcile_interval, config.data_dir, config.cache_dir,
                                    config.max_parallel_downloads, config.forced_shutdown_timeout};
    KV_CO_TRY(auto rec, co_await reconciler::Reconciler::with_config(executor, std::move(rc),
                                                                     options.reconciler));
    co_return std::make_shared<Orchestrator>(std::move(executor), std::move(config),
                                             std::move(options), std::move(store), std::move(rec));
}

std::optional<std::string> Orchestrator::lan_ip() const {
    return options_.lan_ip ? options_.lan_ip() : utils::get_lan_ip();
}

base::UtcTime Orchestrator::now() const {
    return options_.clock ? options_.clock() : base::now_utc();
}

template <class T>
async::awaitable<T> Orchestrator::on_own_task(async::awaitable<T> op, std::string name) {
    // The handle is joined here; if this wait is abandoned the task still runs to its end.
    auto handle = async::spawn(executor_, std::move(op), std::move(name));
    co_return co_await handle.join();
}

// ---- manifests ----

ManifestPipeline Orchestrator::create_pipeline() const {
    // An unreadable overrides document counts as none: a manifest must still apply.
    auto overrides = store_.get_service_overrides();
    PipelineInputs inputs{platform_,
                          transient_secret_,
                          config_.data_dir,
                          config_.cache_dir,
                          overrides ? std::move(*overrides) : std::nullopt,
                          [this] { return lan_ip(); },
                          options_.home_dir ? options_.home_dir : current_home_dir};
    return ManifestPipeline::build(inputs);
}

async::awaitable<Result<manifest::Manifest>> Orchestrator::set_manifest(manifest::Manifest manifest) {
    auto self = shared_from_this();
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
    Store store = store_;
    auto latest = [store] { return store.get_latest_manifest(); };
    co_return co_await async::blocking(latest);
}

async::awaitable<Result<std::vector<manifest::Manifest>>> Orchestrator::list_manifests() {
    Store store = store_;
    auto list = [store] { return store.list_manifests(); };
    KV_CO_TRY(auto all, co_await async::blocking(list));
    std::erase_if(all, [](const manifest::Manifest& m) { return !m.applied_at; });
    co_return all;
}

// ---- start and stop ----

async::CancellationToken Orchestrator::fresh_token() {
    std::lock_guard lock(token_mutex_);
    if (shutdown_token_.is_cancelled()) shutdown_token_ = async::CancellationToken::make();
    return shutdown_token_;
}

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

async::awaitable<Result<void>> Orchestrator::do_start() {
    async::CancellationToken token = fresh_token();
    if (!co_await reconciler_->is_running()) {
        if (!restore_used_.exchange(true)) co_await restore();
        KV_CO_TRY_VOID(co_await reconciler_->start());
    }
    auto guard = co_await ip_task_lock_.lock();
    if (!ip_monitor_task_) {
        auto period = loop_period(config_.ip_check_interval_duration(), base::Duration::from_secs(5));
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

async::awaitable<Result<void>> Orchestrator::do_stop() {
    KV_LOG_INFO(kLifecycle, "Stopping orchestrator - shutting down all services...");
    {
        std::lock_guard lock(token_mutex_);
        shutdown_token_.cancel();
    }
    KV_LOG_INFO(kLifecycle, "IP monitoring loop stop requested");
    {
        auto guard = co_await ip_task_lock_.lock();
        if (auto task = std::exchange(ip_monitor_task_, std::nullopt)) {
            if (co_await task->join_for(options_.loop_join_timeout)) {
                KV_LOG_INFO(kLifecycle, "IP monitoring loop stopped gracefully");
            } else {
                KV_LOG_WARN(kLifecycle, "IP monitoring loop did not stop within timeout");
            }
        }
    }
    KV_CO_TRY_VOID(co_await reconciler_->stop());
    KV_LOG_INFO(kLifecycle, "Orchestrator stopped successfully");
    co_return Result<void>{};
}

async::awaitable<Result<void>> Orchestrator::start() {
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

async::awaitable<Result<void>> Orchestrator::restart() {
    auto self = shared_from_this();
    auto both = [](std::shared_ptr<Orchestrator> o) -> async::awaitable<Result<void>> {
        KV_CO_TRY_VOID(co_await o->do_stop());
        co_return co_await o->do_start();
    };
    co_return co_await on_own_task(both(self), "orchestrator restart");
}

async::awaitable<bool> Orchestrator::is_running() {
    bool loop_held = false;
    {
        auto guard = co_await ip_task_lock_.lock();
        loop_held = ip_monitor_task_.has_value();
    }
    bool reconciling = co_await reconciler_->is_running();
    co_return loop_held || reconciling;
}

// ---- the LAN-address loop ----

async::awaitable<void> Orchestrator::ip_monitor_loop(std::shared_ptr<Orchestrator> self,
                                                     std::chrono::nanoseconds period,
                                                     async::CancellationToken token) {
    // Cancellation is seen only at the wait: a re-processing under way finishes first.
    for (;;) {
        if (co_await async::with_timeout(token.cancelled(), period)) {
            KV_LOG_INFO(kLifecycle, "IP monitoring loop shutdown signal received, exiting gracefully");
            break;
        }
        std::optional<std::string> found = self->lan_ip();
        if (!found) KV_LOG_DEBUG(kLifecycle, "Failed to detect LAN IP, using 127.0.0.1");
        std::string current = found.value_or("127.0.0.1");

        auto guard = co_await self->lan_ip_lock_.lock();
        if (self->last_lan_ip_ == current) continue;
        std::optional<std::string> previous = std::exchange(self->last_lan_ip_, current);
        auto stored = co_await self->get_manifest();
        guard.unlock();
        if (!stored || !*stored) continue;
        KV_LOG_INFO(kLifecycle, "LAN IP changed: {} -> {}, reprocessing manifest",
                    previous ? "Some(\"" + *previous + "\")" : std::string("None"), current);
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
    auto op = [](std::shared_ptr<reconciler::Reconciler> rec,
                 std::string n) -> async::awaitable<Result<void>> {
        auto started = co_await rec->start_service(n);
        if (!started) {
            co_return Unexpected(KelvaneError::service(n, "Failed to start: " +
                                                              started.error().message()));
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
            co_return Unexpected(KelvaneError::service(n, "Failed to stop: " +
                                                              stopped.error().message()));
        }
        co_return Result<void>{};
    };
    co_return co_await on_own_task(op(reconciler_, std::move(name)), "stop service");
}

// ---- status ----

async::awaitable<OrchestratorStatus> Orchestrator::get_status() {
    OrchestratorStatus s;
    s.status = co_await is_running() ? OrchestratorStatusEnum::Running
                                     : OrchestratorStatusEnum::Stopped;
    s.version = std::string(kOrchestratorVersion);
    s.started_at = started_at_;
    s.reconciler = co_await reconciler_->get_status();
    base::Duration every =
        config_.manifest_refresh_interval_duration().value_or(base::Duration::from_secs(300));
    s.manifest_refresh_enabled = every.seconds != 0;
    // No refresh has run yet in this build of the orchestrator: both refresh times stay absent.
    s.host = HostInfo{platform_.os, platform_.arch, lan_ip().value_or("127.0.0.1")};
    co_return s;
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
        co_return Unexpected(KelvaneError::state("Cannot reset cache while orchestrator is running"));
    }
    auto wipe = [dir = config_.cache_dir] { return recreate_dir(dir, 0777, "cache"); };
    co_return co_await async::blocking(wipe);
}

async::awaitable<Result<void>> Orchestrator::reset_data() {
    if (co_await is_running()) {
        co_return Unexpected(KelvaneError::state("Cannot reset data while orchestrator is running"));
    }
    // The directory holds the database and the markers (service environment values): it is made
    // again private, as the store and the marker store make it. The services directory comes
    // back too, so that the next start can start services again.
    Store store = store_;
    auto wipe = [store, dir = config_.data_dir]() -> Result<void> {
        store.close();
        KV_TRY_VOID(recreate_dir(dir, 0700, "data"));
        if (::mkdir((dir / "services").c_str(), 0700) != 0 && errno != EEXIST) {
            return Unexpected(KelvaneError::state(fmt::format(
                "Failed to recreate data directory: {}",
                std::error_code(errno, std::system_category()).message())));
        }
        return {};
    };
    co_return co_await async::blocking(wipe);
}

}  // namespace kelvane::orchestrator
