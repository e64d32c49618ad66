// ServiceRecords: what this run knows about each service beyond its marker, and the only code
// that changes it. Per service:
//   - seen running: adopted or started by this run; one found gone has crashed;
//   - the restart record (count, back-off), kept in memory while an instance's marker carries
//     it too, and in the store's restart record file while no marker does;
//   - the last start error: the service shows as Failed with it until a start succeeds or the
//     service leaves the manifest;
//   - stopped on request: the loop does not start it again until a start on request.
//
//   ServiceRecords records(store, controller);
//   co_await records.pass_seen(pass, manifest);                  // each cycle, after discovery
//   ServiceRecords::View v = records.view("web");                // what the decision reads
//   co_await records.started("web", advanced);                   // a start succeeded
//   co_await records.start_failed("web", e.message(), advanced); // one failed
//
// Every transition is one named operation, which also writes what must survive a kill of this
// run (the restart record file, or the record in the marker) before it returns:
//
//   operation               seen   record                       start error   on request
//   adopted (pass_seen)     set    a dead marker's taken over   -             -
//   exit seen (pass_seen)   -      to the record file           -             -
//   left the manifest       clear  cleared, file removed        cleared       -
//   started                 set    the advanced one, file gone  cleared       -
//   restarted               set    the one the marker carries   cleared       -
//   start failed            -      the advanced one, saved      set           -
//   settled                 -      cleared                      -             -
//   stopped on request      clear  cleared, file removed        -             set
//   started on request      set    cleared, file removed        cleared       cleared
//   stopped by orchestrator clear  cleared, files removed       cleared       -
//
// An orchestrator stop is not a crash: after it, every service starts afresh. A record file
// that a killed run left behind is taken over (once per service and run) when it was written
// during this boot; an older one is dropped.
//
// Published views (`shown`): every transition publishes the views of all services at once (under
// the lock that orders the transitions), for readers that must not wait (reconciler/read_side).
//
// Thread-safety: every member may be called from any task. The in-memory state has one lock,
// held for in-memory steps only; file writes happen outside it (a record's marker write under
// the controller's mutex of that service, so it never lands on a marker a start replaces). A
// per-service handling lock (`handling`) serialises the handlings of one service (a cycle's and
// an event's). Failures to write are logged (target "kelvane::reconciler::service_records") and
// the in-memory state stands.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/mutex.hpp"
#include "base/published.hpp"
#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/discovery.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

class ServiceRecords {
public:
    // What one service's handling reads.
    struct View {
        bool seen_running = false;
        bool stopped_on_request = false;
        std::optional<RestartInfo> restart;
        std::optional<std::string> start_error;
    };
    // Every service's view, by name; a service not in it has the empty view.
    using Views = std::map<std::string, View>;

    ServiceRecords(std::shared_ptr<InstanceStore> store,
                   std::shared_ptr<ServiceController> controller);

    View view(const std::string& name) const;
    std::optional<RestartInfo> restart_record(const std::string& name) const;
    std::optional<std::string> start_error(const std::string& name) const;
    bool is_stopped_on_request(const std::string& name) const;
    // The views as they are now, updated by every transition.
    const base::Published<Views>& shown() const { return shown_; }

    // The lock that one handling of the service holds throughout.
    std::shared_ptr<async::Mutex> handling(const std::string& name);

    // After a discovery pass: the live instances are seen running; a dead marker's record is
    // taken over for a service this run has not seen (it ended while no run watched it); the
    // records of crashed services that lost their marker go to their files; services that left
    // the manifest are forgotten; record files of earlier runs are looked for once.
    async::awaitable<void> pass_seen(const DiscoveryPass& pass, const manifest::Manifest& manifest);
    // A start by the cycle succeeded; `advanced` is the crash restart's record its marker carries.
    async::awaitable<void> started(const std::string& name, std::optional<RestartInfo> advanced);
    // An instance was replaced by a new one whose marker carries `record`.
    void restarted(const std::string& name, const RestartInfo& record);
    // A start failed with `error`; `advanced` (a crash restart's record) counts all the same.
    async::awaitable<void> start_failed(const std::string& name, std::string error,
                                        std::optional<RestartInfo> advanced);
    // The service stayed up for a whole back-off: its next crash starts a new record.
    void settled(const std::string& name);
    async::awaitable<void> stopped_on_request(const std::string& name);
    async::awaitable<void> started_on_request(const std::string& name);
    // Every service was stopped with the orchestrator: none of them crashed.
    async::awaitable<void> stopped_by_orchestrator();

private:
    struct Entry {
        bool seen_running = false;
        bool stopped_on_request = false;
        bool looked_up = false;  // its record file was looked for in this run
        std::optional<RestartInfo> restart;
        std::optional<std::string> start_error;
    };

    // The record written into the service's marker, or into its file when it has none.
    async::awaitable<void> save_record(const std::string& name, RestartInfo record);
    async::awaitable<void> drop_file(const std::string& name);
    async::awaitable<void> take_over_file(const std::string& name, const Result<UtcTime>& boot);
    // Called with mutex_ held.
    void take_over_marker(const InstanceMarker& marker, const Result<UtcTime>& boot);
    // Publishes the views after a transition. Called with mutex_ held.
    void publish_locked();

    std::shared_ptr<InstanceStore> store_;
    std::shared_ptr<ServiceController> controller_;

    mutable std::mutex mutex_;  // in-memory steps only; guards the two maps
    std::map<std::string, Entry> entries_;
    std::map<std::string, std::shared_ptr<async::Mutex>> handling_;
    base::Published<Views> shown_;
};

}  // namespace kelvane::reconciler
