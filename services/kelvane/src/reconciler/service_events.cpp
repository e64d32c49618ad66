/*
 * Turns the end of a watched process, or of a back-off wait, into a handling of that service
 * without waiting for the next cycle. `follow` arms a task from the service's marker or its
 * records; once its wait is over, the task takes its own entry out of `watched_` or `timers_` and
 * goes on to `handle_event`, which checks the event against the manifest and the marker before it
 * calls ServiceHandling. The two maps hold what is armed now, so a task that finds another entry
 * under its name knows it was superseded.
 */
#include "reconciler/service_events.hpp"

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "reconciler/exit_watch.hpp"
#include "reconciler/policy.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::reconciler";

}  // namespace

// The executor is copied into `executor_` first and moved into `tasks_` last, which relies on
// `tasks_` being declared after it in the class.
ServiceEvents::ServiceEvents(async::Executor executor, std::shared_ptr<InstanceStore> store,
                             std::shared_ptr<ServiceController> controller,
                             std::shared_ptr<InstanceDiscovery> discovery, ServiceRecords& records,
                             ServiceHandling& handling, Parts parts)
    : executor_(executor),
      store_(std::move(store)),
      controller_(std::move(controller)),
      discovery_(std::move(discovery)),
      records_(records),
      handling_(handling),
      parts_(std::move(parts)),
      tasks_(std::move(executor)) {}

UtcTime ServiceEvents::now() const { return parts_.clock ? parts_.clock() : base::now_utc(); }

void ServiceEvents::on(std::weak_ptr<void> owner) {
    std::lock_guard lock(mutex_);
    on_ = true;
    owner_ = std::move(owner);
    // A token taken from `wake_signal` before this point is not the one that later wakes cancel,
    // so the loop has to fetch it after `on`.
    wake_ = async::CancellationToken::make();
}

void ServiceEvents::off() {
    {
        std::lock_guard lock(mutex_);
        on_ = false;
        watched_.clear();
        timers_.clear();
    }
    // Cancelled with the mutex released, because the tasks lock it themselves when they resume.
    tasks_.cancel();
}

bool ServiceEvents::is_on() {
    std::lock_guard lock(mutex_);
    return on_;
}

async::awaitable<bool> ServiceEvents::join(std::chrono::nanoseconds bound) {
    tasks_.cancel();
    co_return co_await async::with_timeout(tasks_.wait(), bound);
}

void ServiceEvents::wake() {
    std::lock_guard lock(mutex_);
    if (on_) wake_.cancel();
}

async::CancellationToken ServiceEvents::wake_signal() {
    std::lock_guard lock(mutex_);
    return wake_;
}

void ServiceEvents::rearm_wake() {
    std::lock_guard lock(mutex_);
    // A token not yet cancelled is kept, since a loop may already be waiting on a copy of it.
    // Several wakes before a rearm count as one.
    if (wake_.is_cancelled()) wake_ = async::CancellationToken::make();
}

async::awaitable<void> ServiceEvents::follow(const std::string& name,
                                             const manifest::Service& service) {
    if (!is_on()) co_return;
    auto marker = co_await store_->load(name);
    if (!marker) co_return;
    if (*marker) {
        // A marker that is not binary has no process to watch; it ends the method as well, with no
        // timer armed.
        if ((*marker)->is_binary()) watch(name, *(*marker)->process);
        co_return;
    }
    const ServiceRecords::View seen = records_.view(name);
    if (!seen.seen_running || seen.stopped_on_request || !seen.restart ||
        !seen.restart->next_eligible)
        co_return;
    // Only a wait for the back-off; a policy that refuses for good needs no timer.
    if (!PolicyEnforcer::allows_more(service.restart, *seen.restart)) co_return;
    // The instant may already have passed; the timer task then skips its sleep and handles the
    // service at once.
    arm_restart_timer(name, *seen.restart->next_eligible);
}

// A task may begin inline in `spawn`, so it is spawned once the lock is let go.
void ServiceEvents::watch(const std::string& name, const ProcessInfo& process) {
    std::shared_ptr<void> keep;
    {
        std::lock_guard lock(mutex_);
        if (!on_) return;
        keep = owner_.lock();
        if (!keep) return;
        auto [it, added] = watched_.try_emplace(name, process);
        if (!added) {
            // The pid alone is not enough, as the system reuses pids: 4120 started at 10:00 and
            // 4120 started at 10:05 are two processes. The second replaces the entry and gets its
            // own task.
            if (it->second.pid == process.pid && it->second.started_at == process.started_at)
                return;
            it->second = process;
        }
    }
    KV_LOG_DEBUG(kTarget, "Watching process {} of service '{}'", process.pid, name);
    tasks_.spawn(watch_exit(std::move(keep), name, process), "exit watch of " + name);
}

void ServiceEvents::arm_restart_timer(const std::string& name, UtcTime at) {
    std::shared_ptr<void> keep;
    {
        std::lock_guard lock(mutex_);
        if (!on_) return;
        keep = owner_.lock();
        if (!keep) return;
        auto [it, added] = timers_.try_emplace(name, at);
        if (!added) {
            if (it->second == at) return;
            it->second = at;
        }
    }
    KV_LOG_DEBUG(kTarget, "Service '{}' waits for its restart until {}", name,
                 base::format_display(at));
    tasks_.spawn(restart_when_eligible(std::move(keep), name, at), "back-off of " + name);
}

// Name and process are taken by value so that they live in the coroutine's frame, beyond the call
// to `watch` that spawned it.
async::awaitable<void> ServiceEvents::watch_exit([[maybe_unused]] std::shared_ptr<void> keep,
                                                 std::string name, ProcessInfo process) {
    auto ended =
        co_await wait_for_end(executor_, process, controller_->settings().start_time_tolerance);
    {
        // The entry goes before the outcome is looked at, so after a failed wait a later `follow`
        // can arm the same process again. An entry for a newer process stays.
        std::lock_guard lock(mutex_);
        auto it = watched_.find(name);
        if (it != watched_.end() && it->second.pid == process.pid &&
            it->second.started_at == process.started_at)
            watched_.erase(it);
    }
    if (!ended) {
        // The cycle is the net: it finds the service's state on its own.
        KV_LOG_WARN(kTarget, "Cannot watch the process of {}: {}", name, ended.error().message());
        co_return;
    }
    co_await handle_event(std::move(name), process);
}

async::awaitable<void> ServiceEvents::restart_when_eligible(
    [[maybe_unused]] std::shared_ptr<void> keep, std::string name, UtcTime at) {
    const UtcTime from = now();
    // The wait is worked out once: with `at` 10:00:30 and now 10:00:10 it sleeps 20 seconds.
    if (at > from) co_await async::sleep(at - from);
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(name);
        // If the entry moved from 10:00:30 to 10:01:00 during the sleep, the first task stops here
        // and the second one acts. After `off` there is no entry left to find.
        if (it == timers_.end() || it->second != at) co_return;  // a newer timer took over
        timers_.erase(it);
    }
    co_await handle_event(std::move(name), std::nullopt);
}

async::awaitable<void> ServiceEvents::handle_event(std::string name,
                                                   std::optional<ProcessInfo> ended) {
    if (!is_on()) co_return;
    // This copy lives in the coroutine's frame, which keeps the reference `service` valid across
    // the waits below.
    std::optional<manifest::Manifest> manifest = co_await parts_.manifest();
    if (!manifest) co_return;
    auto it = manifest->services.find(name);
    if (it == manifest->services.end()) co_return;  // an orphan: the cycle stops it
    const manifest::Service& service = it->second;
    if (ended) {
        auto handling = records_.handling(name);
        // Held for this block alone: `handle` below takes the same lock, and would wait for itself
        // if the guard were still alive.
        auto guard = co_await handling->lock();
        // Asked again because `off` may have come while this waited for the lock, and a process
        // stopped after that must not be recorded as a crash.
        if (!is_on()) co_return;
        auto marker = co_await store_->load(name);
        if (!marker || !*marker) co_return;  // stopped meanwhile, or unreadable: the cycle's
        const InstanceMarker& m = **marker;
        if (!m.is_binary() || m.process->pid != ended->pid ||
            m.process->started_at != ended->started_at)
            co_return;  // a newer instance is recorded
        KV_LOG_INFO(kTarget, "Process {} of service '{}' ended", ended->pid, name);
        if (auto cleaned = co_await discovery_->cleanup_dead_instance(m); !cleaned)
            KV_LOG_WARN(kTarget, "Failed to clean up the marker of {}: {}", name,
                        cleaned.error().message());
        // A pass made up of this one dead instance tells the records of the exit, even when the
        // clean-up above failed. It has to precede `handle`, which reads those records to choose
        // its action.
        DiscoveryPass pass;
        pass.dead.push_back(m);
        co_await records_.pass_seen(pass, *manifest);
    }
    // Any marker found now is of a newer start: nothing to do (an epoch as the pass's begin).
    ReconcileResult r = co_await handling_.handle(name, service, std::nullopt, UtcTime{});
    if (!r.success)
        KV_LOG_ERROR(kTarget, "Service '{}' {} failed: {}", r.service_name, to_text(r.action),
                     r.error.value_or("unknown error"));
}

}  // namespace kelvane::reconciler
