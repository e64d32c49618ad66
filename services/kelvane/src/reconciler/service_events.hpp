// ServiceEvents: what makes one service's handling run between reconciliation cycles, and the
// signal that wakes the loop for a cycle off its grid of ticks.
//
//   ServiceEvents events(executor, store, controller, discovery, records, handling, parts);
//   events.on(owner);                      // the loop starts: events act from now
//   co_await events.follow("web", service); // after a handling: watch it, or wait out its back-off
//   events.wake();                         // a cycle at once (a new manifest)
//   events.off();                          // the loop stops: nothing acts any more
//   co_await events.join(bound);
//
// Two kinds of event, each a task of one group:
//   - the exit of a binary instance that this run started or adopted, watched through a pidfd
//     (exit_watch.hpp). When the marker still records the process that ended, its marker is
//     cleaned up, the records learn of the exit (so it counts as a crash) and the service is
//     handled at once;
//   - the end of a crashed service's back-off: a timer for its record's `next_eligible`, armed
//     only while the service is gone, was seen running, was not stopped on request and its
//     policy still allows a restart. At the end the service is handled.
// A handling is ServiceHandling::handle with no instance and the epoch as the pass's begin, so
// a service that some start has recorded meanwhile is left alone. A service that left the
// manifest is the cycle's (an orphan). One watch per process and one timer per instant: a
// second `follow` for the same ones arms nothing.
//
// `follow` reads the service's marker: a binary instance is watched; with no marker, a crashed
// service that waits out its back-off gets its timer. While off, `follow`, `wake` and the tasks
// do nothing. `off` comes before the services are stopped, so that a stop is never taken for a
// crash. Every task keeps the owner given to `on` alive while it runs.
//
// Thread-safety: every member may be called from any task; one mutex guards the in-memory
// state and is never held across a wait or a spawn. Log target "kelvane::reconciler::reconciler"
// (its lines are the reconciler's).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/task.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/discovery.hpp"
#include "reconciler/service_handling.hpp"
#include "reconciler/service_records.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

class ServiceEvents {
public:
    struct Parts {
        // The wall clock of the back-off timers.
        std::function<UtcTime()> clock;
        // A copy of the current manifest, if any.
        std::function<async::awaitable<std::optional<manifest::Manifest>>()> manifest;
    };

    ServiceEvents(async::Executor executor, std::shared_ptr<InstanceStore> store,
                  std::shared_ptr<ServiceController> controller,
                  std::shared_ptr<InstanceDiscovery> discovery, ServiceRecords& records,
                  ServiceHandling& handling, Parts parts);
    ServiceEvents(const ServiceEvents&) = delete;
    ServiceEvents& operator=(const ServiceEvents&) = delete;

    // Events act from now on, and the wake signal is a fresh one.
    void on(std::weak_ptr<void> owner);
    // No watch or timer acts any more, until the next `on`; their tasks are cancelled.
    void off();
    bool is_on();
    // Cancels the tasks and waits for them, up to `bound`; false when they outlived it.
    async::awaitable<bool> join(std::chrono::nanoseconds bound);

    // While on, cancels the wake signal: the loop's wait ends.
    void wake();
    async::CancellationToken wake_signal();
    // The wake seen: the next one needs a new signal.
    void rearm_wake();

    async::awaitable<void> follow(const std::string& name, const manifest::Service& service);

private:
    void watch(const std::string& name, const ProcessInfo& process);
    void arm_restart_timer(const std::string& name, UtcTime at);
    async::awaitable<void> watch_exit(std::shared_ptr<void> keep, std::string name,
                                      ProcessInfo process);
    async::awaitable<void> restart_when_eligible(std::shared_ptr<void> keep, std::string name,
                                                 UtcTime at);
    // The service's handling: its watched process ended (`ended`), or its back-off ran out.
    async::awaitable<void> handle_event(std::string name, std::optional<ProcessInfo> ended);
    UtcTime now() const;

    async::Executor executor_;
    std::shared_ptr<InstanceStore> store_;
    std::shared_ptr<ServiceController> controller_;
    std::shared_ptr<InstanceDiscovery> discovery_;
    ServiceRecords& records_;
    ServiceHandling& handling_;
    Parts parts_;

    std::mutex mutex_;  // in-memory steps only; guards the five below
    bool on_ = false;
    std::weak_ptr<void> owner_;
    async::CancellationToken wake_;  // cancelled to wake the loop
    std::map<std::string, ProcessInfo> watched_;
    std::map<std::string, UtcTime> timers_;
    async::TaskGroup tasks_;
};

}  // namespace kelvane::reconciler
