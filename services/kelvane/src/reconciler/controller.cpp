/*
 * Starts, stops and restarts services, as spawned process groups or as static sites served inside
 * this program, with a stored marker as the record of each recorded start. A start checks the
 * port, fetches the artifact tree, launches and saves the marker; a stop reads the marker, ends
 * what it names, waits for the port and removes the marker last. Starts and stops of one service
 * share a mutex, while other services go on beside them. A binary's intent record and environment
 * tag exist before its process, so the port check and the sweep for unrecorded processes can
 * recognise one that never got a marker.
 */
#include "reconciler/controller.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/async/shield.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "reconciler/instance_tag.hpp"
#include "reconciler/port_ownership.hpp"
#include "reconciler/process_ownership.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// Writes the map as one flat JSON object in the map's own order. Values stay strings whatever they
// look like: an entry limit = 3 comes out as {"limit":"3"}.
std::string runtime_config_json(const manifest::TextMap& config) {
    json::Writer w;
    w.begin_object();
    for (const auto& [k, v] : config) {
        w.key(k);
        w.string_value(v);
    }
    w.end_object();
    return std::move(w).take();
}

std::chrono::nanoseconds to_nanos(base::Duration d) { return d.to_chrono(); }

}  // namespace

std::shared_ptr<ServiceController> ServiceController::create(async::Executor executor,
                                                             std::shared_ptr<InstanceStore> store,
                                                             fs::path data_dir, fs::path cache_dir,
                                                             ControllerSettings settings) {
    // A relative directory would be read differently by the spawned program, which changes its
    // working directory first.
    std::error_code ec;
    // The path is normalised as text: with /srv as the working directory, x/../data becomes
    // /srv/data. If the working directory cannot be read, the path stays as given and no error is
    // reported.
    if (data_dir.is_relative()) {
        if (auto abs = fs::absolute(data_dir, ec); !ec) data_dir = abs.lexically_normal();
    }
    if (cache_dir.is_relative()) {
        if (auto abs = fs::absolute(cache_dir, ec); !ec) cache_dir = abs.lexically_normal();
    }
    return std::make_shared<ServiceController>(Private{}, std::move(executor), std::move(store),
                                               std::move(data_dir), std::move(cache_dir),
                                               std::move(settings));
}

// The cache and the tag scope are built from the members cache_dir_, executor_ and data_dir_,
// since the parameters have been moved from by then. Members initialise in the order the class
// declares them, so those three must stay declared ahead of cache_ and tag_scope_.
ServiceController::ServiceController(Private, async::Executor executor,
                                     std::shared_ptr<InstanceStore> store, fs::path data_dir,
                                     fs::path cache_dir, ControllerSettings settings)
    : executor_(std::move(executor)),
      store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      settings_(std::move(settings)),
      cache_(ArtifactCache::create(executor_, cache_dir_)),
      sites_(std::make_shared<StaticSites>()),
      reapers_(executor_),
      tag_scope_(reconciler::tag_scope(data_dir_)) {}

// A destructor cannot await, so it only asks the reap tasks to end; shutdown is the way to wait
// for them as well.
ServiceController::~ServiceController() { reapers_.cancel(); }

async::awaitable<void> ServiceController::shutdown() {
    co_await cache_->shutdown();
    // Static sites live in this program and end with it; binary services run on.
    co_await sites_->stop_all(settings_.static_join_timeout);
    // Cancelled before the wait, because a reap task otherwise lasts as long as its child and the
    // wait would go on until the services ended.
    reapers_.cancel();
    co_await reapers_.wait();
}

// The first request for a name finds a null pointer in the new map entry and fills it, and later
// ones get the same mutex. The inner lock covers only the map and is released on return, so it is
// not held while a caller awaits the service's mutex. Nothing here erases entries, which keeps one
// name tied to one mutex.
std::shared_ptr<async::Mutex> ServiceController::service_mutex(const std::string& name) {
    std::lock_guard lock(mutexes_lock_);
    auto& m = service_mutexes_[name];
    if (!m) m = std::make_shared<async::Mutex>();
    return m;
}

StopTimings ServiceController::timings() const {
    return StopTimings{settings_.stop_poll_interval, settings_.kill_confirm_attempts};
}

async::awaitable<Result<fs::path>> ServiceController::download_and_extract(
    manifest::Service service) {
    co_return co_await cache_->download_and_extract(std::move(service));
}

bool ServiceController::check_port(std::uint16_t port) { return port_is_free(port); }

Result<std::optional<pid_t>> ServiceController::check_port_ownership(std::uint16_t port) {
    return port_owner(port);
}

async::awaitable<Result<void>> ServiceController::wait_for_port_release(
    std::uint16_t port, std::chrono::nanoseconds timeout) {
    // The namespace qualifier is needed: inside the class the bare name finds this member first
    // and hides the free function.
    co_return co_await reconciler::wait_for_port_release(port, timeout,
                                                         settings_.port_poll_interval);
}

// The pid is taken as the id of a process group, so callers pass a group leader. A process that is
// merely a member goes through stop_lone_process or through its leader.
async::awaitable<Result<void>> ServiceController::stop_process(std::string name, pid_t pid,
                                                               std::chrono::nanoseconds timeout) {
    co_return co_await stop_group(std::move(name), pid, timeout, timings());
}

// ---------------------------------------------------------------------------------------------
// Start

async::awaitable<Result<std::optional<std::string>>> ServiceController::find_port_owner(
    std::uint16_t port) {
    // Answers from the stored markers alone, without looking at live processes. All of them are
    // turned into a port-to-name map first; if two markers name the same port, the later one in
    // iteration order wins.
    KV_CO_TRY(MarkerSnapshot markers, co_await store_->load_all());
    std::map<std::uint16_t, std::string> owners;
    for (const auto& [name, m] : *markers) {
        if (m.service_type == "binary" && m.process && m.process->port) {
            owners[*m.process->port] = name;
        } else if (m.service_type == "static" && m.static_info) {
            owners[m.static_info->port] = name;
        }
    }
    auto it = owners.find(port);
    if (it == owners.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(it->second);
}

// Fills in what both kinds of service share. The caller still has to add the process or static
// part and the restart data before saving; without the first, find_port_owner passes the marker
// over and a stop has no recorded port to wait for.
InstanceMarker ServiceController::build_marker(const manifest::Service& service) const {
    InstanceMarker m;
    m.service_name = service.name;
    m.service_type = std::string(manifest::to_text(service.config.type()));
    m.service_runtime_hash = service.calculate_runtime_hash();
    const base::UtcTime now = base::now_utc();
    // A delay that does not parse, or is too long to count in milliseconds, counts as zero.
    std::chrono::nanoseconds delay{0};
    if (auto d = service.health_check.delay_duration();
        d && d->seconds <= static_cast<std::uint64_t>(INT64_MAX / 1000)) {
        delay = d->to_chrono();
    }
    const auto latest = base::UtcTime::max();
    m.health.status = HealthStatus::unknown();
    // Compares the delay with the room left before adding, as now + delay could overflow. With now
    // at 10, the maximum at 100 and a delay of 95, 95 > 90 picks 100; a delay of 20 gives 30.
    m.health.next_check = delay > latest - now ? latest : now + delay;
    m.created_at = now;
    m.updated_at = base::now_utc();
    return m;
}

async::awaitable<Result<ServiceInstance>> ServiceController::start(manifest::Service service) {
    return start(std::move(service), RestartInfo{});
}

async::awaitable<Result<ServiceInstance>> ServiceController::start(manifest::Service service,
                                                                   RestartInfo restart) {
    // The shared pointer is declared before the guard and so destroyed after it, which keeps the
    // mutex alive until it has been unlocked.
    auto mutex = service_mutex(service.name);
    auto guard = co_await mutex->lock();
    co_return co_await start_locked(std::move(service), std::move(restart));
}

// Must run with the service's mutex held; take_back_port relies on that to tell a leftover process
// from a start in progress. The port is settled before the download, so a conflict fails without
// fetching anything.
async::awaitable<Result<ServiceInstance>> ServiceController::start_locked(manifest::Service service,
                                                                          RestartInfo restart) {
    KV_LOG_INFO(kTarget, "Starting service: {}", service.name);
    // Stays empty for a binary that declares no port, and the whole port check is then skipped.
    std::optional<std::uint16_t> port;
    if (const auto* st = service.config.as_static()) port = st->port;
    if (const auto* bin = service.config.as_binary()) port = bin->port;
    if (port) {
        if (!port_is_free(*port)) {
            // The records are asked first and the holder's tag second. A service that is already
            // running is found by its own marker, so starting it again fails with its own name as
            // the port's owner.
            KV_CO_TRY(auto owner, co_await find_port_owner(*port));
            if (!owner) {
                KV_CO_TRY(owner, co_await take_back_port(service, *port));
            }
            if (owner) {
                co_return Unexpected(KelvaneError::service(
                    service.name,
                    fmt::format("Port {} is already in use by service '{}'", *port, *owner)));
            }
            // Probed a second time because an empty owner has two meanings: a leftover was stopped
            // and the port is free now, or the holder could not be tied to any service. Only the
            // second is an error.
            if (!port_is_free(*port)) {
                co_return Unexpected(KelvaneError::service(
                    service.name,
                    fmt::format("Port {} is already in use by an unknown process", *port)));
            }
        }
        KV_LOG_DEBUG(kTarget, "Port {} is available", *port);
    }

    if (service.config.as_static()) {
        // Passes a copy of the service, because the launch below still needs it.
        KV_CO_TRY(fs::path tree, co_await cache_->download_and_extract(service));
        // The download may be abandoned with its caller, but launch and marker belong together:
        // cut off between them, a site would be served with no record of it. The arguments go by
        // value, so the shielded work owns them once the caller is gone.
        co_return co_await async::shield(
            launch_static_and_record(std::move(service), std::move(tree), std::move(restart)));
    }
    // Points into service, so it may be read only until service is moved into the launch below.
    const auto* bin = service.config.as_binary();
    if (!bin->binary) {
        co_return Unexpected(
            KelvaneError::service(service.name, "Binary service has no binary specified"));
    }
    KV_CO_TRY(fs::path tree, co_await cache_->download_and_extract(service));
    KV_CO_TRY(BinaryLaunch launch, prepare_binary_launch(service, tree, data_dir_));
    co_return co_await async::shield(
        launch_binary_and_record(std::move(service), std::move(launch), std::move(restart)));
}

// Launches without the service mutex, the port check, the intent record or the marker that start
// uses. The caller gets the process details and is left to record them.
async::awaitable<Result<ProcessInfo>> ServiceController::start_binary(manifest::Service service) {
    const auto* bin = service.config.as_binary();
    if (!bin) co_return Unexpected(KelvaneError::service(service.name, "Not a binary service"));
    if (!bin->binary) {
        co_return Unexpected(
            KelvaneError::service(service.name, "Binary service has no binary specified"));
    }
    KV_CO_TRY(fs::path tree, co_await cache_->download_and_extract(service));
    KV_CO_TRY(BinaryLaunch launch, prepare_binary_launch(service, tree, data_dir_));
    // Unrecorded, it is found again by its tag (and stopped by the next look for such).
    const InstanceTag tag = InstanceTag::make(tag_scope_, service.name, base::now_utc());
    launch.options.env.emplace_back(std::string(kInstanceTagVariable), tag.text());
    KV_CO_TRY(LaunchedBinary spawned,
              spawn_binary(service, launch, relay_program(settings_.relay_program), reapers_));
    reapers_.spawn(reap_child(std::move(spawned.service)), "service reaper");
    co_return std::move(spawned.info);
}

// A failure is logged and not returned, since it does not undo the start or stop around it. A
// record that stays behind is picked up by a later stop_unrecorded.
async::awaitable<void> ServiceController::drop_intent(const std::string& name) {
    if (auto removed = co_await store_->remove_intent(name); !removed) {
        KV_LOG_WARN(kTarget, "Failed to remove the intent record of service '{}': {}", name,
                    removed.error().message());
    }
}

// The order is intent, spawn, marker, intent removed, so that one of the two records exists at
// each moment the process may be alive. Each failure after the intent is saved removes it again
// before returning.
async::awaitable<Result<ServiceInstance>> ServiceController::launch_binary_and_record(
    manifest::Service service, BinaryLaunch launch, RestartInfo restart) {
    // The tag and its intent record exist before the process does: killed at any instant from
    // here on, this program finds the process again, by its marker or by its tag.
    const InstanceTag tag = InstanceTag::make(tag_scope_, service.name, base::now_utc());
    IntentRecord intent{service.name, tag.text(), base::now_utc()};
    // Nothing has been spawned yet, so a failure here can return with nothing to undo.
    KV_CO_TRY_VOID(co_await store_->save_intent(std::move(intent)));
    // Children inherit the environment unless it is changed for them, so processes the service
    // starts can carry the same tag. That is why the code looking for tagged processes handles
    // group members as well as leaders.
    launch.options.env.emplace_back(std::string(kInstanceTagVariable), tag.text());
    auto spawned = spawn_binary(service, launch, relay_program(settings_.relay_program), reapers_);
    if (!spawned) {
        co_await drop_intent(service.name);
        co_return Unexpected(std::move(spawned).error());
    }
    InstanceMarker marker = build_marker(service);
    marker.process = spawned->info;
    // Copied here, because the returned instance takes the original further down.
    marker.restart = restart;
    auto saved = co_await store_->save(std::move(marker));
    if (!saved) {
        // Nothing would record this process: end it rather than leave it running unseen.
        ignore_error(spawned->service.kill_group(SIGKILL), "the child is reaped below either way");
        reapers_.spawn(reap_child(std::move(spawned->service)), "service reaper");
        co_await drop_intent(service.name);
        co_return Unexpected(std::move(saved).error());
    }
    // Only after the marker is stored: the other way round, a crash between the two steps would
    // leave the process with neither record.
    co_await drop_intent(service.name);
    LaunchedBinary& started = *spawned;
    reapers_.spawn(reap_child(std::move(started.service)), "service reaper");
    ServiceInstance instance{service.clone(),
                             ServiceStatus::from_process_info(started.info, started.info.port)};
    instance.status.restart = std::move(restart);
    KV_LOG_INFO(kTarget, "Service '{}' started successfully", service.name);
    co_return instance;
}

// Serves the site without the port check or the marker of a full start. The download runs outside
// the shield, while starting the server and registering it run inside.
async::awaitable<Result<StaticInfo>> ServiceController::start_static(manifest::Service service) {
    if (!service.config.as_static()) {
        co_return Unexpected(KelvaneError::service(service.name, "Not a static service"));
    }
    KV_CO_TRY(fs::path tree, co_await cache_->download_and_extract(service));
    co_return co_await async::shield(serve_static(std::move(service), std::move(tree)));
}

async::awaitable<Result<StaticInfo>> ServiceController::serve_static(manifest::Service service,
                                                                     fs::path tree) {
    // A reference into service, which therefore must not be moved from while the rest of this
    // method reads the port and the root path.
    const auto& st = *service.config.as_static();
    KV_LOG_INFO(kTarget, "Starting static HTTP server for '{}' on port {} at path '{}'",
                service.name, st.port, st.root_path);
    StaticServerOptions o;
    o.service_name = service.name;
    o.port = st.port;
    o.directory = tree;
    o.root_path = st.root_path;
    o.spa_mode = st.spa_mode;
    if (!st.runtime_config.empty()) o.runtime_config_json = runtime_config_json(st.runtime_config);
    // A server that fails to start returns here, before the registration, so sites_ gets no entry
    // for it.
    KV_CO_TRY(StaticServer server, spawn_static_server(executor_, std::move(o)));

    // Registered under the service's name, the key by which a stop, or a failed marker save, finds
    // the server again.
    co_await sites_->put(service.name, std::move(server));
    KV_LOG_INFO(kTarget, "Static service '{}' started successfully on port {}", service.name,
                st.port);
    co_return StaticInfo{st.port, tree, st.root_path, base::now_utc()};
}

async::awaitable<Result<ServiceInstance>> ServiceController::launch_static_and_record(
    manifest::Service service, fs::path tree, RestartInfo restart) {
    KV_CO_TRY(StaticInfo info, co_await serve_static(service, std::move(tree)));
    InstanceMarker marker = build_marker(service);
    marker.static_info = info;
    marker.restart = restart;
    auto saved = co_await store_->save(std::move(marker));
    if (!saved) {
        // Nothing would record this site: shut it down rather than serve it unseen.
        auto ours = co_await sites_->take(service.name);
        // The entry may already have been taken, hence the check. The shutdown is only signalled
        // here, not awaited, and the save error is what the caller sees.
        if (ours) (void)ours->shutdown.send({});
        co_return Unexpected(std::move(saved).error());
    }
    // Filled in by hand, as a site has no process details to derive a status from; the mount time
    // serves as its start time.
    ServiceStatus status;
    status.state = ServiceState::Running;
    status.port = info.port;
    status.started_at = info.mounted_at;
    status.restart = std::move(restart);
    KV_LOG_INFO(kTarget, "Service '{}' started successfully", service.name);
    co_return ServiceInstance{service.clone(), std::move(status)};
}

// ---------------------------------------------------------------------------------------------
// Stop

async::awaitable<Result<void>> ServiceController::stop(manifest::Service service,
                                                       base::Duration forced_timeout) {
    auto mutex = service_mutex(service.name);
    auto guard = co_await mutex->lock();
    co_return co_await stop_locked(std::move(service), forced_timeout);
}

namespace {

// The shorter of the service's own timeout and the forced one: 10s against 30s gives 10s, and 60s
// against 30s gives 30s.
std::chrono::nanoseconds effective_timeout(const manifest::Service& service,
                                           base::Duration forced) {
    const auto own = to_nanos(service.shutdown_timeout_duration());
    const auto cap = to_nanos(forced);
    return cap < own ? cap : own;
}

// A service that is not static is taken to be a binary, and its port may be empty.
std::optional<std::uint16_t> declared_port(const manifest::Service& service) {
    if (const auto* st = service.config.as_static()) return st->port;
    return service.config.as_binary()->port;
}

}  // namespace

// The marker goes last, so a failure at an earlier step leaves it for another stop to work from.
// That later stop may find the process gone already and then continues with the port wait.
async::awaitable<Result<void>> ServiceController::stop_locked(manifest::Service service,
                                                              base::Duration forced_timeout) {
    const std::string& name = service.name;
    KV_LOG_INFO(kTarget, "Stopping service: {}", name);
    KV_CO_TRY(std::optional<InstanceMarker> marker, co_await store_->load(name));
    if (!marker) co_return co_await stop_without_marker(service, forced_timeout);

    const bool is_static = service.config.as_static() != nullptr;
    // Taken from the marker and not from the manifest, because the marker holds the port the
    // service was launched with, and the manifest passed in may name another.
    std::optional<std::uint16_t> recorded_port;
    if (is_static && marker->static_info) recorded_port = marker->static_info->port;
    if (!is_static && marker->process) recorded_port = marker->process->port;
    const auto own = to_nanos(service.shutdown_timeout_duration());
    const auto effective = effective_timeout(service, forced_timeout);
    KV_LOG_DEBUG(kTarget, "Stopping service '{}' with timeout: service={}, forced={}, effective={}",
                 name, compact_duration(own), compact_duration(to_nanos(forced_timeout)),
                 compact_duration(effective));

    if (is_static) {
        KV_LOG_INFO(kTarget, "Shutting down static service '{}' on port {}", name,
                    service.config.as_static()->port);
        co_await sites_->stop(name, settings_.static_join_timeout);
    } else if (marker->process) {
        KV_CO_TRY_VOID(co_await stop_recorded_process(name, *marker->process, effective));
    }

    // Without a recorded port there is nothing to wait for, and the marker is removed right after
    // the stop.
    if (recorded_port) {
        auto released =
            co_await wait_for_port_release(*recorded_port, settings_.port_release_timeout);
        if (!released) {
            co_return Unexpected(KelvaneError::service(
                name,
                fmt::format("Port {} not released after stop: {}. Marker preserved for retry.",
                            *recorded_port, released.error().message())));
        }
        KV_LOG_DEBUG(kTarget, "Port {} successfully released for service '{}'", *recorded_port,
                     name);
    }
    KV_CO_TRY_VOID(co_await store_->remove(name));
    KV_LOG_INFO(kTarget, "Service '{}' stopped successfully", name);
    co_return Result<void>{};
}

// Success means that nothing more is to be signalled, not that something was. If a spared process
// still holds the service's recorded port, the port wait in stop_locked fails and the marker is
// kept.
async::awaitable<Result<void>> ServiceController::stop_recorded_process(
    const std::string& name, const ProcessInfo& process, std::chrono::nanoseconds timeout) {
    const auto pid = static_cast<pid_t>(process.pid);
    // A pid and its start time name one process: a pid now used by another process is not ours.
    KV_CO_TRY(RecordedProcess seen, find_recorded(process, settings_.start_time_tolerance));
    if (seen.state == RecordedProcess::Gone) {
        KV_LOG_DEBUG(kTarget, "Process {} of service '{}' is gone", pid, name);
        // Nothing ties a group that outlived its leader before this stop to the record (the
        // leader's pid may have been reused for another group since): its members are signalled
        // only when each is shown to be the service's by its executable.
        KV_CO_TRY(utils::Presence group, utils::group_exists(pid));
        if (group == utils::Presence::Gone) co_return Result<void>{};
        KV_CO_TRY(auto table, utils::process_table());
        for (const auto& p : table) {
            // Zombies have already ended and hold no port, so they need no proof of ownership.
            if (p.pgrp != pid || p.zombie()) continue;
            // One member that cannot be shown to be the service's spares the whole group, because
            // a group signal would reach that member too.
            if (auto ours = check_owner_in_tree(name, p.pid, cache_dir_); !ours) {
                KV_LOG_WARN(kTarget,
                            "Process group {} of service '{}' outlived its leader; not signalling "
                            "it: {}",
                            pid, name, ours.error().text());
                co_return Result<void>{};
            }
        }
        co_return co_await end_orphaned_group(pid, timings());
    }
    if (seen.state == RecordedProcess::Recycled) {
        KV_LOG_WARN(kTarget,
                    "PID {} now belongs to another process than service '{}' (started at {}, "
                    "recorded {}); not signalling it",
                    pid, name, base::format_rfc3339(seen.entry->start_time),
                    base::format_rfc3339(process.started_at));
        co_return Result<void>{};
    }
    co_return co_await stop_process(name, pid, timeout);
}

// With no record to go by, the declared port is the only lead to the process. No declared port, or
// a port nobody holds, counts as already stopped and succeeds.
async::awaitable<Result<void>> ServiceController::stop_without_marker(
    const manifest::Service& service, base::Duration forced_timeout) {
    const std::string& name = service.name;
    KV_LOG_WARN(kTarget,
                "Instance marker not found for service '{}'. Attempting graceful stop via port "
                "check.",
                name);
    const auto port = declared_port(service);
    if (!port) {
        KV_LOG_WARN(kTarget, "Service '{}' has no port and no marker. Assuming already stopped.",
                    name);
        co_return Result<void>{};
    }
    KV_CO_TRY(std::optional<pid_t> owner, port_owner(*port));
    if (!owner) {
        KV_LOG_INFO(kTarget, "Port {} not in use. Service '{}' appears already stopped.", *port,
                    name);
        co_return Result<void>{};
    }
    KV_LOG_INFO(kTarget, "Port {} is owned by PID {}. Stopping process for service '{}'", *port,
                *owner, name);
    // The holder has to be shown to be this service's by its executable in the cache tree.
    // Otherwise the error is returned and nothing is signalled, so an unrelated program on the
    // same port is left alone.
    KV_CO_TRY_VOID(check_owner_in_tree(name, *owner, cache_dir_));
    const auto timeout = effective_timeout(service, forced_timeout);
    // The owner may be a member of a group it does not lead (a child of the service): its group
    // is stopped when the group's leader lies in the tree too, else the owner alone.
    KV_CO_TRY(std::optional<utils::ProcessEntry> entry, utils::read_process(*owner));
    // If the holder ended after the port lookup there is nothing to signal, and only the wait for
    // the port remains.
    if (entry && !entry->zombie()) {
        // Holder 420 in group 420 leads it, so the group is stopped. Holder 425 in group 420 has
        // the group stopped only if 420 passes the same tree check; if not, 425 is stopped alone.
        if (entry->pgrp == *owner) {
            KV_CO_TRY_VOID(co_await stop_process(name, *owner, timeout));
        } else if (auto leader = check_owner_in_tree(name, entry->pgrp, cache_dir_); leader) {
            KV_LOG_INFO(kTarget, "PID {} belongs to process group {} of service '{}'", *owner,
                        entry->pgrp, name);
            KV_CO_TRY_VOID(co_await stop_process(name, entry->pgrp, timeout));
        } else {
            KV_LOG_INFO(kTarget,
                        "PID {} belongs to process group {}, which is not shown to be service "
                        "'{}''s ({}); stopping PID {} alone",
                        *owner, entry->pgrp, name, leader.error().text(), *owner);
            // The start ticks go along with the pid, since the number by itself could come to name
            // a different process during the wait.
            KV_CO_TRY_VOID(
                co_await stop_lone_process(name, *owner, entry->start_ticks, timeout, timings()));
        }
    }
    KV_CO_TRY_VOID(co_await wait_for_port_release(*port, settings_.port_release_timeout));
    KV_LOG_INFO(kTarget, "Service '{}' stopped successfully (no marker)", name);
    co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// Processes of ours that no record names

async::awaitable<Result<std::optional<std::string>>> ServiceController::take_back_port(
    const manifest::Service& service, std::uint16_t port) {
    // The caller must hold the service's mutex. A name in the result is the service whose process
    // holds the port; an empty result means the port was freed or its holder could not be tied to
    // a service, which start_locked tells apart by probing again.
    KV_CO_TRY(std::optional<pid_t> holder, port_owner(port));
    if (!holder) co_return std::optional<std::string>{};
    const auto tagged = read_tagged(*holder, tag_scope_);
    if (!tagged || !tagged_since_spawn(*tagged, settings_.start_time_tolerance)) {
        co_return std::optional<std::string>{};
    }
    // Another service's process: its own start takes it back, under its own lock.
    if (tagged->tag.service != service.name) co_return std::optional(tagged->tag.service);
    // We hold the service's lock, so no start of it is between its spawn and its marker save:
    // a process of its recorded group is recorded, any other is left over by an earlier run.
    KV_CO_TRY(std::optional<InstanceMarker> marker, co_await store_->load(service.name));
    // Compares the holder's group, not its pid, with the recorded pid. If the marker records 420
    // and a child 425 in group 420 holds the port, the service counts as running and is not
    // stopped.
    if (marker && marker->process && marker->process->pid == std::uint32_t(tagged->entry.pgrp)) {
        co_return std::optional(service.name);
    }
    KV_LOG_WARN(kTarget,
                "Port {} is held by process {} of service '{}', which no record names (started "
                "at {}); stopping it",
                port, *holder, service.name, base::format_rfc3339(tagged->entry.start_time));
    // Thirty seconds is only the upper limit: a service with a shutdown timeout of 10s gets 10s,
    // and one with 60s gets 30s.
    const auto grace = effective_timeout(service, base::Duration::from_secs(30));
    KV_CO_TRY_VOID(co_await stop_tagged(*tagged, grace));
    // start_locked probes the port again straight after this returns, so ending the process is not
    // enough: the port has to be released as well.
    KV_CO_TRY_VOID(co_await wait_for_port_release(port, settings_.port_release_timeout));
    co_return std::optional<std::string>{};
}

// Picks the widest stop that can be proven: the whole group if this process leads it, the group
// through its leader if that carries the same tag, else this process alone.
async::awaitable<Result<void>> ServiceController::stop_tagged(const TaggedProcess& p,
                                                              std::chrono::nanoseconds grace) {
    const auto tolerance = settings_.start_time_tolerance;
    const std::string& name = p.tag.service;
    if (leads_tagged_group(p, tolerance)) co_return co_await stop_process(name, p.entry.pid, grace);
    if (!tagged_since_spawn(p, tolerance)) {
        co_return Unexpected(
            signal_refusal(p.entry.pid, "it started before the instance tag it carries was made"));
    }
    // A member of a group: the group when its leader is proven the spawned process, else itself.
    if (auto leader = read_tagged(p.entry.pgrp, tag_scope_);
        leader && leader->tag == p.tag && leads_tagged_group(*leader, tolerance)) {
        // The equal tag matters: a leader with a different tag comes from another launch, and
        // stopping its group would end that launch too.
        co_return co_await stop_process(name, leader->entry.pid, grace);
    }
    co_return co_await stop_lone_process(name, p.entry.pid, p.entry.start_ticks, grace, timings());
}

// Collects the tagged processes and the intent records by service, then settles one service at a
// time under its mutex. Processes in the recorded group are left running, others are stopped, and
// the intent records found at the start are cleared.
async::awaitable<void> ServiceController::stop_unrecorded(std::chrono::nanoseconds grace) {
    std::map<std::string, std::vector<TaggedProcess>> by_service;
    for (TaggedProcess& p : find_tagged(tag_scope_)) {
        if (tagged_since_spawn(p, settings_.start_time_tolerance)) {
            // The name is read as the map key before push_back moves from p; std::move itself
            // moves nothing.
            by_service[p.tag.service].push_back(std::move(p));
        }
    }
    std::set<std::string> intents;
    if (auto listed = co_await store_->load_intents(); listed) {
        for (const auto& r : *listed) intents.insert(r.service_name);
    } else {
        KV_LOG_WARN(kTarget, "Failed to list intent records: {}", listed.error().message());
    }
    // Adds services that have an intent but no tagged process, with an empty list, so that the
    // loop clears their intents too. Lists already there are kept.
    for (const auto& name : intents) by_service.try_emplace(name);
    for (auto& [name, found] : by_service) {
        // Held while deciding and stopping: a start of the service that is between its spawn and
        // its marker save finishes first, and its process is then recorded.
        auto mutex = service_mutex(name);
        // The process list was gathered before this lock was held, so it may be out of date; the
        // marker is loaded and each process is read again from here on.
        auto guard = co_await mutex->lock();
        auto marker = co_await store_->load(name);
        std::optional<pid_t> recorded;
        if (marker && *marker && (*marker)->process) {
            recorded = static_cast<pid_t>((*marker)->process->pid);
        }
        // Leaders first: their group stop takes the members with them.
        std::ranges::stable_sort(found, [](const TaggedProcess& a, const TaggedProcess& b) {
            // True compares as 1, so a leader against a member gives 1 > 0 and comes first. Two of
            // the same kind keep their order.
            return (a.entry.pid == a.entry.pgrp) > (b.entry.pid == b.entry.pgrp);
        });
        std::set<pid_t> stopped_groups;
        for (const TaggedProcess& seen : found) {
            // Comparing by group spares the children of the recorded process along with it. When
            // no pid is recorded, the comparison is false for each process.
            if (seen.entry.pgrp == recorded || stopped_groups.contains(seen.entry.pgrp)) continue;
            // Looked at again: it may have ended, or been stopped with its group, meanwhile.
            const auto now = read_tagged(seen.entry.pid, tag_scope_);
            // The same pid with different start ticks is another process that has since taken the
            // number.
            if (!now || now->entry.start_ticks != seen.entry.start_ticks) continue;
            KV_LOG_WARN(kTarget,
                        "Process {} of service '{}' is not recorded (started at {}); stopping it",
                        seen.entry.pid, name, base::format_rfc3339(seen.entry.start_time));
            auto stopped = co_await stop_tagged(*now, grace);
            if (!stopped) {
                // A failed stop is logged and the loop goes on, so one stubborn process does not
                // keep the others from being handled.
                KV_LOG_ERROR(kTarget, "Failed to stop process {} of service '{}': {}",
                             seen.entry.pid, name, stopped.error().message());
            } else if (leads_tagged_group(*now, settings_.start_time_tolerance)) {
                // Noted only when the process led its group, as then the whole group was stopped.
                // After a lone stop the other members come up in their own turn.
                stopped_groups.insert(now->entry.pgrp);
            }
        }
        // Any intent record left is of a start that ended without removing it.
        if (intents.contains(name)) co_await drop_intent(name);
    }
}

// The running and declared versions are separate because they can differ, for instance in port or
// timeout: the first tells how to stop what is there, the second what to launch. The restart data
// ends up in the new marker and status.
async::awaitable<Result<ServiceInstance>> ServiceController::restart(manifest::Service running,
                                                                     manifest::Service declared,
                                                                     base::Duration forced_timeout,
                                                                     RestartInfo restart) {
    KV_LOG_INFO(kTarget, "Restarting service: {}", running.name);
    // A failed stop returns here, so the declared version is not launched while the old one may
    // still be running.
    KV_CO_TRY_VOID(co_await stop(std::move(running), forced_timeout));
    co_return co_await start(std::move(declared), restart);
}

}  // namespace kelvane::reconciler
