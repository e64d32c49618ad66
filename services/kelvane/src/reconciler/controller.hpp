// ServiceController: starts and stops one service of the manifest. It composes the modules that
// do the work: the artifact cache (artifact_cache.hpp), the port tests (port_ownership.hpp), the
// binary launch (binary_launch.hpp), the proofs of ownership (process_ownership.hpp), the group
// stop (group_stop.hpp) and the static sites of this run (static_sites.hpp).
//
//   auto controller = ServiceController::create(runtime.executor(), store, data_dir, cache_dir);
//   KV_CO_TRY(ServiceInstance started, co_await controller->start(service));
//   KV_CO_TRY_VOID(co_await controller->stop(service, base::Duration::from_secs(30)));
//   co_await controller->shutdown();          // at program exit: sites end, binary services run on
//
// Start (`start`): the port test, the owner of a taken port named from the markers ("Port {port}
// is already in use by service '{owner}'" / "by an unknown process"), the unpacked tree, then the
// launch and the marker save. A port held by a process that carries this program's instance tag
// (instance_tag.hpp) is not unknown: another service's is named as its owner; one of the service
// itself that no marker records (left by a kill, or by its directory deleted by hand) is stopped
// (WARN "Port {port} is held by process {pid} of service '{name}', which no record names
// (started at {time}); stopping it"), the port awaited, and the start goes on. A binary launch
// writes the intent record (store.hpp) and gives the program its tag (KELVANE_INSTANCE_ID)
// before the spawn, and removes the record after the marker save. A binary service runs from the
// unpacked tree in its own process group; its output goes to a log relay, so it keeps logging while
// this program is gone. Both children are reaped by tasks of the controller's own task group. The
// spawn and the marker save are shielded from cancellation; when the save fails, what was launched
// is stopped (the new group killed, the new site shut down) before the error is returned.
//
// Stop (`stop`): ends the recorded instance (the process group of the marker's pid, or the
// static site of this run), waits for the port to be free and only then deletes the marker
// ("Port {port} not released after stop: {e}. Marker preserved for retry." keeps it); without a
// marker it stops whatever holds the declared port. It never signals a process that cannot be
// shown to be this service's: with a marker, the pid's start time must match the marker's
// `started_at` within `start_time_tolerance` (a recycled pid counts as gone); without one, the
// port owner must lie inside an unpacked tree of this service. A stop ends only when the whole
// process group is gone.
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
#include "base/async/task.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "manifest/service.hpp"
#include "reconciler/artifact_cache.hpp"
#include "reconciler/binary_launch.hpp"
#include "reconciler/duration_text.hpp"
#include "reconciler/group_stop.hpp"
#include "reconciler/instance_tag.hpp"
#include "reconciler/log_writer.hpp"
#include "reconciler/static_sites.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

// Waits and limits of the controller; tests shorten them.
struct ControllerSettings {
    // The log relay program; empty: "kelvane-logrelay" beside this program's executable.
    std::filesystem::path relay_program;
    // Between the liveness tests of a stop, in the graceful and the forced phase.
    std::chrono::milliseconds stop_poll_interval{500};
    // The forced phase of a stop lasts this many poll intervals before it gives up.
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
    struct Private {
        explicit Private() = default;
    };

public:
    static constexpr std::uint64_t kMaxLogSize = RotatingLogWriter::kMaxLogSize;
    static constexpr std::size_t kMaxLogFiles = RotatingLogWriter::kMaxLogFiles;

    // Does no file or network work and cannot fail. A relative cache or data directory is made
    // absolute (from the current directory) here.
    static std::shared_ptr<ServiceController> create(async::Executor executor,
                                                     std::shared_ptr<InstanceStore> store,
                                                     std::filesystem::path data_dir,
                                                     std::filesystem::path cache_dir,
                                                     ControllerSettings settings = {});
    ServiceController(Private, async::Executor executor, std::shared_ptr<InstanceStore> store,
                      std::filesystem::path data_dir, std::filesystem::path cache_dir,
                      ControllerSettings settings);
    ~ServiceController();

    // Starts the service and saves its marker; see the header comment.
    async::awaitable<Result<ServiceInstance>> start(manifest::Service service);
    // The same, with `restart` as the new marker's restart record in place of a zeroed one: a
    // restart after a crash records its advanced record with the instance, so that no reader
    // ever sees the new instance with a zeroed one.
    async::awaitable<Result<ServiceInstance>> start(manifest::Service service, RestartInfo restart);
    // Stops the service; `forced_timeout` caps the service's own `shutdown_timeout`.
    async::awaitable<Result<void>> stop(manifest::Service service, base::Duration forced_timeout);
    // Stops `running` (the instance's own definition) and then starts `declared` with `restart`
    // as its marker's restart record. Logs INFO "Restarting service: {running.name}". A failed
    // stop ends it with the stop's error and nothing is started; otherwise the start's result.
    async::awaitable<Result<ServiceInstance>> restart(manifest::Service running,
                                                      manifest::Service declared,
                                                      base::Duration forced_timeout,
                                                      RestartInfo restart);

    // The unpacked tree of the service's source (see artifact_cache.hpp).
    async::awaitable<Result<std::filesystem::path>> download_and_extract(manifest::Service service);

    // The launches of `start`, without the port test and the marker (and without the lock).
    async::awaitable<Result<ProcessInfo>> start_binary(manifest::Service service);
    async::awaitable<Result<StaticInfo>> start_static(manifest::Service service);

    // The port operations of start and stop (see port_ownership.hpp).
    static bool check_port(std::uint16_t port);
    static Result<std::optional<pid_t>> check_port_ownership(std::uint16_t port);
    async::awaitable<Result<void>> wait_for_port_release(std::uint16_t port,
                                                         std::chrono::nanoseconds timeout);
    // Ends the process group that `pid` leads (see group_stop.hpp).
    async::awaitable<Result<void>> stop_process(std::string name, pid_t pid,
                                                std::chrono::nanoseconds timeout);

    // Stops every process of ours that no record names: a live process of our user carrying an
    // instance tag of this data directory (instance_tag.hpp), started no earlier than its tag,
    // whose group is not the one its service's marker records. Each service is handled under
    // its mutex, so that a start between its spawn and its marker save is never taken for one;
    // intent records left behind are removed there too. `grace` is each stop's time-out. Failures
    // are logged (ERROR "Failed to stop process {pid} of service '{name}': {e}"), never returned:
    // there is no one to hand them to. Logs WARN "Process {pid} of service '{name}' is not
    // recorded (started at {time}); stopping it" for each. Costs one scan of /proc (every
    // process of our user's environment): called at the first discovery of a run, when a
    // record vanished under a live process, and at a graceful shutdown.
    async::awaitable<void> stop_unrecorded(std::chrono::nanoseconds grace);
    // The grace of such a stop, as an instance rebuilt from its marker has.
    static constexpr std::chrono::seconds kUnrecordedGrace{5};

    // The scope of the instance tags given to this data directory's processes.
    const std::string& tag_scope() const { return tag_scope_; }

    // Shuts the static sites down, then cancels and awaits the fills and the reaper tasks.
    // Binary services and their relays keep running.
    async::awaitable<void> shutdown();

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    const std::shared_ptr<InstanceStore>& store() const { return store_; }
    const ControllerSettings& settings() const { return settings_; }
    // The mutex that serialises start and stop of one service. Another step on the service's
    // recorded instance (discovery's marker clean-up) holds it too, so that it never acts on a
    // marker that a start or stop is replacing.
    std::shared_ptr<async::Mutex> service_mutex(const std::string& name);

private:
    async::awaitable<Result<ServiceInstance>> start_locked(manifest::Service service,
                                                           RestartInfo restart);
    async::awaitable<Result<void>> stop_locked(manifest::Service service,
                                               base::Duration forced_timeout);
    async::awaitable<Result<std::optional<std::string>>> find_port_owner(std::uint16_t port);
    async::awaitable<Result<ServiceInstance>> launch_binary_and_record(manifest::Service service,
                                                                       BinaryLaunch launch,
                                                                       RestartInfo restart);
    async::awaitable<Result<ServiceInstance>> launch_static_and_record(manifest::Service service,
                                                                       std::filesystem::path tree,
                                                                       RestartInfo restart);
    async::awaitable<Result<StaticInfo>> serve_static(manifest::Service service,
                                                      std::filesystem::path tree);
    async::awaitable<Result<void>> stop_without_marker(const manifest::Service& service,
                                                       base::Duration forced_timeout);
    async::awaitable<Result<void>> stop_recorded_process(const std::string& name,
                                                         const ProcessInfo& process,
                                                         std::chrono::nanoseconds timeout);
    async::awaitable<Result<std::optional<std::string>>> take_back_port(
        const manifest::Service& service, std::uint16_t port);
    async::awaitable<Result<void>> stop_tagged(const TaggedProcess& p,
                                               std::chrono::nanoseconds grace);
    async::awaitable<void> drop_intent(const std::string& name);
    InstanceMarker build_marker(const manifest::Service& service) const;
    StopTimings timings() const;

    async::Executor executor_;
    std::shared_ptr<InstanceStore> store_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    ControllerSettings settings_;
    std::shared_ptr<ArtifactCache> cache_;
    std::shared_ptr<StaticSites> sites_;
    async::TaskGroup reapers_;
    std::mutex mutexes_lock_;  // guards the map below; held for lookups only
    std::map<std::string, std::shared_ptr<async::Mutex>> service_mutexes_;
    std::string tag_scope_;
};

}  // namespace kelvane::reconciler
