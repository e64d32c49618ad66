// ServiceController: starts and stops one service of the manifest, keeps the artifact cache and
// the map of the static sites this run serves.
//
//   auto controller = ServiceController::create(runtime.executor(), store, data_dir, cache_dir);
//   KV_CO_TRY(ServiceInstance started, co_await controller->start(service));
//   KV_CO_TRY_VOID(co_await controller->stop(service, base::Duration::from_secs(30)));
//   co_await controller->shutdown();          // at program exit: sites end, binary services run on
//
// Artifact cache (`download_and_extract`): <cache>/services/<name>/<source hash>/ holds the
// archive (named after the last segment of the source URL's path, query and fragment removed;
// "archive.tar.gz" when that is "", "." or "..") and `extracted/`, the unpacked tree, which is the
// result. A fill is never half-reused: the archive is downloaded into a temporary file of the hash
// directory and renamed, and the tree is unpacked into a temporary directory and renamed to
// `extracted`; a failed step removes its temporary. One fill per hash directory at a time: a
// second caller waits for the first and then finds its result. A complete `extracted` is reused
// whatever it holds; so is a complete archive. A fill runs as a task of the controller, so it
// outlives a caller that stops waiting for it (a reconciliation cycle that ran out of time).
//
// Start (`start`): the port test (bind 0.0.0.0:port, listen, close), the owner of a taken port
// named from the markers, then the launch and the marker save. A binary service runs from the
// unpacked tree in its own process group with stdin /dev/null; its stdout and stderr are pipes
// read by `kelvane-logrelay` (a process of its own, in its own group), which writes the rotated
// `stdout.log` and `stderr.log` in <data>/services/<name>/, so the service keeps logging while
// this program is gone. Both children are reaped by tasks of the controller's own task group. The
// spawn and the marker save are shielded from cancellation; when the save fails, what was launched
// is stopped (the new group killed, the new site shut down) before the error is returned. The
// `binary` must be a relative path without ".." whose real path lies inside the unpacked tree.
//
// Stop (`stop`): ends the recorded instance (the process group of the marker's pid, or the
// static site of this run), waits for the port to be free and only then deletes the marker;
// without a marker it stops whatever holds the declared port. It never signals a process that
// cannot be shown to be this service's: with a marker, the pid's start time must match the
// marker's `started_at` within `start_time_tolerance` (a recycled pid counts as gone); without
// one, the port owner's executable, or the script an interpreter runs, must lie inside an
// unpacked tree of this service under the cache directory. Pid 0, 1, our own pid and our own
// process group are refused, and EPERM is a refusal (ServiceControl error), never a success. A
// stop ends only when the whole process group is gone.
//
// Start and stop of one service are serialised by a per-service async mutex; other services
// run concurrently. Log target "kelvane::reconciler::controller".
//
// Thread-safety: share the controller through its shared_ptr; every member may be called from
// any task. Cancellation: a start or stop abandoned at a wait ends there (signals sent stay sent;
// a blocking-pool job, such as an unpacking, runs to its end and keeps the cache consistent).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/task.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "manifest/service.hpp"
#include "reconciler/static_server.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

// Waits and limits of the controller; tests shorten them.
struct ControllerSettings {
    // The log relay program; empty: "kelvane-logrelay" beside this program's executable.
    std::filesystem::path relay_program;
    // Between the liveness tests of a stop, in the graceful and the forced phase.
    std::chrono::milliseconds stop_poll_interval{500};
    // Liveness tests after SIGKILL before the stop gives up.
    int kill_confirm_attempts = 20;
    // Between two looks at the socket table while waiting for a port.
    std::chrono::milliseconds port_poll_interval{100};
    // How long a stop waits for the service's port to be released.
    std::chrono::milliseconds port_release_timeout{5000};
    // How long a stop waits for a static site's server task to end.
    std::chrono::milliseconds static_join_timeout{5000};
    // Largest difference between a marker's `started_at` and the process's start time.
    std::chrono::milliseconds start_time_tolerance{2000};
};

class ServiceController : public std::enable_shared_from_this<ServiceController> {
public:
    static constexpr std::uint64_t kMaxLogSize = 10'485'760;
    static constexpr std::size_t kMaxLogFiles = 5;

    // Does no file or network work and cannot fail. A relative cache or data directory is made
    // absolute (from the current directory) here.
    static std::shared_ptr<ServiceController> create(async::Executor executor,
                                                     std::shared_ptr<InstanceStore> store,
                                                     std::filesystem::path data_dir,
                                                     std::filesystem::path cache_dir,
                                                     ControllerSettings settings = {});
    ~ServiceController();

    // Starts the service and saves its marker; see the header comment.
    async::awaitable<Result<ServiceInstance>> start(manifest::Service service);
    // Stops the service; `forced_timeout` caps the service's own `shutdown_timeout`.
    async::awaitable<Result<void>> stop(manifest::Service service, base::Duration forced_timeout);

    // The unpacked tree of the service's source, downloading and unpacking it when needed.
    async::awaitable<Result<std::filesystem::path>> download_and_extract(manifest::Service service);

    // The launches of `start`, without the port test and the marker (and without the lock).
    async::awaitable<Result<ProcessInfo>> start_binary(manifest::Service service);
    async::awaitable<Result<StaticInfo>> start_static(manifest::Service service);

    // True when 0.0.0.0:port could be bound and listened on.
    static bool check_port(std::uint16_t port);
    // The first owner of a socket on the port; Process "Failed to get sockets: {e}".
    static Result<std::optional<pid_t>> check_port_ownership(std::uint16_t port);
    // Success once no process holds the port; Timeout when `timeout` passed first.
    async::awaitable<Result<void>> wait_for_port_release(std::uint16_t port,
                                                         std::chrono::nanoseconds timeout);
    // TERM to the group, polls, KILL, confirmation; success once the group is gone.
    async::awaitable<Result<void>> stop_process(std::string name, pid_t pid,
                                                std::chrono::nanoseconds timeout);

    // Shuts the static sites down, then cancels and awaits the reaper tasks. Binary services and
    // their relays keep running.
    async::awaitable<void> shutdown();

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    const std::shared_ptr<InstanceStore>& store() const { return store_; }
    const ControllerSettings& settings() const { return settings_; }
    // Whether the static-site map holds an entry for the name.
    async::awaitable<bool> serves_static(std::string name);
    // The mutex that serialises start and stop of one service. Another step on the service's
    // recorded instance (discovery's marker clean-up) holds it too, so that it never acts on a
    // marker that a start or stop is replacing.
    std::shared_ptr<async::Mutex> service_mutex(const std::string& name);

    ServiceController(async::Executor executor, std::shared_ptr<InstanceStore> store,
                      std::filesystem::path data_dir, std::filesystem::path cache_dir,
                      ControllerSettings settings);

private:
    struct Launch;

    async::awaitable<Result<ServiceInstance>> start_locked(manifest::Service service);
    async::awaitable<Result<void>> stop_locked(manifest::Service service,
                                               base::Duration forced_timeout);
    async::awaitable<Result<std::optional<std::string>>> find_port_owner(std::uint16_t port);
    async::awaitable<Result<ServiceInstance>> launch_binary_and_record(manifest::Service service,
                                                                       std::shared_ptr<Launch> launch);
    async::awaitable<Result<ServiceInstance>> launch_static_and_record(manifest::Service service,
                                                                       std::filesystem::path tree);
    async::awaitable<Result<StaticInfo>> serve_static(manifest::Service service,
                                                      std::filesystem::path tree);
    async::awaitable<Result<std::filesystem::path>> fill_cache(manifest::Service service,
                                                               std::filesystem::path hash_dir);
    static async::awaitable<void> fill_task(std::shared_ptr<ServiceController> self,
                                            manifest::Service service,
                                            std::filesystem::path hash_dir,
                                            async::OneShotSender<Result<std::filesystem::path>> done);
    async::awaitable<Result<void>> stop_without_marker(const manifest::Service& service,
                                                       base::Duration forced_timeout);
    async::awaitable<Result<void>> stop_recorded_process(const std::string& name,
                                                         const ProcessInfo& process,
                                                         std::chrono::nanoseconds timeout);
    // TERM, polls, KILL and confirmation for one process that does not lead its group.
    async::awaitable<Result<void>> stop_lone_process(const std::string& name, pid_t pid,
                                                     std::uint64_t start_ticks,
                                                     std::chrono::nanoseconds timeout);
    async::awaitable<Result<void>> end_orphaned_group(pid_t pgid);
    async::awaitable<void> stop_static_site(const std::string& name);
    // Under the write lock: takes the site recorded under `name` out (if any) and records
    // `next` in its place (if given).
    async::awaitable<std::optional<StaticServer>> exchange_static_server(
        const std::string& name, std::optional<StaticServer> next);
    async::awaitable<Result<void>> confirm_group_gone(pid_t pid);
    Result<std::shared_ptr<Launch>> prepare_binary(const manifest::Service& service,
                                                   const std::filesystem::path& tree);
    Result<void> check_owner_in_tree(const std::string& name, pid_t pid) const;
    std::filesystem::path relay_program() const;
    InstanceMarker build_marker(const manifest::Service& service) const;
    std::shared_ptr<async::Mutex> cache_mutex(const std::filesystem::path& hash_dir);

    async::Executor executor_;
    std::shared_ptr<InstanceStore> store_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    ControllerSettings settings_;
    std::shared_ptr<async::RwLock> static_lock_;
    std::map<std::string, StaticServer> static_servers_;  // guarded by static_lock_
    async::TaskGroup reapers_;
    async::TaskGroup fills_;
    std::mutex mutexes_lock_;  // guards the two maps below; held for lookups only
    std::map<std::string, std::shared_ptr<async::Mutex>> service_mutexes_;
    std::map<std::filesystem::path, std::shared_ptr<async::Mutex>> cache_mutexes_;

public:
    // Stops `running` (the instance's own definition) and then starts `declared`. Logs INFO
    // "Restarting service: {running.name}". A failed stop ends it with the stop's error and
    // nothing is started; otherwise the start's result.
    async::awaitable<Result<ServiceInstance>> restart(manifest::Service running,
                                                      manifest::Service declared,
                                                      base::Duration forced_timeout);
};

// The archive file name for a source URL: the last segment of its path, query and fragment
// removed; "archive.tar.gz" for "", "." and "..".
std::string archive_file_name(std::string_view source);

// A duration for log and error texts: "5s", "2.5s", "500ms", "0ns".
std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace kelvane::reconciler
