// InstanceDiscovery: which recorded instances still run. Reads every marker, verifies the
// instance it records against the process and socket tables, adopts the live ones (rebuilt as
// ServiceInstances) and cleans up the markers of the others. It signals no recorded process;
// what it stops is only what no record names (below).
//
// Processes without a record: a pass first has the controller stop the processes of ours that
// no record names (ServiceController::stop_unrecorded, each with a 5 s grace) when there may be
// some: at the first pass of this object, when an intent record is left (a start was cut short
// between its spawn and its marker save), and when a process adopted by the previous pass still
// runs while its marker has vanished (its service's directory was deleted). Otherwise a pass
// costs no look at other processes than the recorded ones.
//
//   auto discovery = InstanceDiscovery::create(store, controller);
//   KV_CO_TRY(InstanceMap running, co_await discovery->discover());   // every cycle
//   KV_TRY(ServiceInstance shown, InstanceDiscovery::marker_to_instance(marker));  // no checks
//
// Verdict on one marker (`verify_instance`; a marker that fails validation is a Manifest error
// "Invalid instance marker: {reason}", the only error):
// - binary: the recorded pid must be the recorded process: it exists and may be signalled by us
//   (EPERM means not ours), its start time lies within the controller's start_time_tolerance of
//   the marker's `started_at` (a recycled pid is another process), and it still leads its own
//   process group. Then, when a port is recorded, the instance is alive unless the port is held
//   only by processes outside it: a port not held yet (a slow start), held by the pid, by a
//   member of its process group or by one of its descendants (a launcher script and its worker)
//   keeps it alive. A socket or process table that cannot be read keeps it alive, with a WARN.
// - static: its unpacked tree (`extracted_path`) exists and some process holds its port.
//
// Adoption verifies again and rebuilds the instance with placeholder settings (defaults for
// health check and restart, `shutdown_timeout` "5s", the launch data from the marker, `source`
// empty) and a health check due at once. `marker_to_instance` builds the same without any
// check, with `source` "recovered" and the recorded `next_check`.
//
// Clean-up (`cleanup_dead_instance`) runs while holding the controller's mutex of that service,
// and acts only when the service's marker is still the one judged dead (same `updated_at` and
// pid): a start, stop or health write-back that saved a newer marker in between keeps it, and a
// static site keeps its tree. It removes a static site's unpacked tree (only when it lies in
// the controller's artifact cache of that service), then the marker, then the service directory
// when it is empty; log files stay.
//
// A missing services directory counts as no markers (it is created again, 0700); one that
// cannot be read fails the pass with the store's error, and nothing is removed then.
//
// Cost: within one pass the socket table is read once for every recorded port, and the process
// table at most once (only when a port is held by another pid than the recorded one); the
// liveness and identity of each pid are read afresh for each of its two verifications. Only the
// fd tables of the recorded processes (and of this one, for its sites) are read while each port
// is held by one of them; otherwise every process's.
//
// Concurrency: share through the shared_ptr; calls may overlap. A pass does one marker at a
// time. The clean-up takes a service's controller mutex, which is not recursive: never run a
// pass or a clean-up while holding one. Log target "kelvane::reconciler::discovery".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

// Service name -> adopted instance; iteration order is unspecified.
using InstanceMap = std::unordered_map<std::string, ServiceInstance>;

// What one pass found: the adopted instances, and the markers it judged dead (as they were read;
// the pass removed their files, or tried to).
struct DiscoveryPass {
    InstanceMap running;
    std::vector<InstanceMarker> dead;
};

// Where verification looks at processes and sockets. `system()` reads the real tables; tests
// replace single members (an unreadable socket table, a probe that answers EPERM).
struct ProcSource {
    using PortOwners = std::map<std::uint16_t, std::vector<pid_t>>;

    // The signal-0 probe.
    std::function<Result<utils::Presence>(pid_t)> probe;
    std::function<Result<std::optional<utils::ProcessEntry>>(pid_t)> read_process;
    std::function<Result<std::vector<utils::ProcessEntry>>()> process_table;
    // The holders of each asked port, as utils::port_owners gives them with the likely holders
    // (the recorded processes, and this one for its static sites).
    std::function<Result<PortOwners>(std::span<const std::uint16_t>, std::span<const pid_t>)>
        port_owners;

    static ProcSource system();
};

class InstanceDiscovery {
public:
    // The controller provides the per-service mutexes, the artifact cache directory and the
    // start-time tolerance. Cannot fail; does no I/O.
    static std::shared_ptr<InstanceDiscovery> create(std::shared_ptr<InstanceStore> store,
                                                     std::shared_ptr<ServiceController> controller,
                                                     ProcSource proc = ProcSource::system());

    // The discovery pass: the adopted instances by service name. Fails only with the store's
    // error when the markers cannot be loaded; a marker that fails verification, adoption or
    // clean-up is logged and the pass goes on.
    async::awaitable<Result<InstanceMap>> discover();
    // The same pass, telling the dead markers too: their restart records are gone with their
    // files, and the reconciler takes over those of instances that ended while it was away.
    async::awaitable<Result<DiscoveryPass>> discover_pass();

    // True when the marker's instance still runs (rules above). Reads the tables afresh.
    async::awaitable<Result<bool>> verify_instance(InstanceMarker marker);

    // Verifies again and rebuilds the instance; Service "Instance is no longer valid for
    // adoption" when it no longer runs.
    async::awaitable<Result<ServiceInstance>> adopt_process(InstanceMarker marker);

    // Removes what the instance judged dead left behind (see above). Error: FileSystem
    // "Failed to delete marker file: {e}" when the marker file cannot be removed.
    async::awaitable<Result<void>> cleanup_dead_instance(InstanceMarker judged);

    // The recorded instance as the read side shows it: binary when the type is exactly
    // "binary" and a process is recorded, else static when static information is; otherwise
    // Service "Static service missing static info". State Running: nothing is checked.
    static Result<ServiceInstance> marker_to_instance(const InstanceMarker& marker);

    // Use `create`; public for std::make_shared only.
    InstanceDiscovery(std::shared_ptr<InstanceStore> store,
                      std::shared_ptr<ServiceController> controller, ProcSource proc);

private:
    class Tables;

    Result<bool> verify(const InstanceMarker& marker, Tables& tables) const;
    Result<bool> verify_binary(const InstanceMarker& marker, Tables& tables) const;
    Result<bool> verify_static(const InstanceMarker& marker, Tables& tables) const;
    // The pid names the recorded process and it leads its group.
    bool is_recorded_process(const std::string& name, const ProcessInfo& process) const;
    Result<ServiceInstance> adopt(const InstanceMarker& marker, Tables& tables) const;
    async::awaitable<void> remove_static_content(const std::string& name,
                                                 const StaticInfo& info) const;

    // Whether processes without a record may exist now (see the header comment).
    async::awaitable<bool> unrecorded_may_exist(const MarkerMap& markers);

    std::shared_ptr<InstanceStore> store_;
    std::shared_ptr<ServiceController> controller_;
    ProcSource proc_;
    std::mutex adopted_lock_;  // guards the two below; held for in-memory steps only
    bool looked_for_unrecorded_ = false;
    std::map<std::string, ProcessInfo> adopted_;  // the binary instances of the last pass
};

}  // namespace kelvane::reconciler
