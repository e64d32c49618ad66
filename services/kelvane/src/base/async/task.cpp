/*
 * Runs the tasks of a group and carries aborts to them. A control is listed under the group's
 * mutex before its coroutine is spawned; when the task ends, run marks the control ended, logs a
 * failure, unlists it and wakes the waiters if none is left. The state is held by shared pointer,
 * so running tasks do not depend on the TaskGroup object.
 */
#include "base/async/task.hpp"

#include "base/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace kelvane::async {

namespace detail {

namespace {
constexpr std::string_view kTarget = "kelvane::async::task";

bool is_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}
}  // namespace

// A strand made here has type strand<Executor>, the second one tested, so passing it back in does
// not wrap it twice.
Executor strand_for(const Executor& executor) {
    if (executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() ||
        executor.target<boost::asio::strand<Executor>>())
        return executor;
    return boost::asio::make_strand(executor);
}

void log_task_failure(const std::string& name, const std::exception_ptr& error, bool aborted) {
    // An aborted task that ends with a different error, say a runtime_error thrown while
    // unwinding, is still logged.
    if (!error || (aborted && is_abort(error))) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        KV_LOG_ERROR(kTarget, "Task {} failed: {}", name, e.what());
    } catch (...) {
        KV_LOG_ERROR(kTarget, "Task {} failed: unknown exception", name);
    }
}

void TaskControl::abort() {
    // Set before posting, so the flag is already true when the cancelled task ends and its error
    // is judged.
    abort_requested_ = true;
    boost::asio::post(strand_, [self = shared_from_this()] {
        if (!self->ended_) self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
}

}  // namespace detail

struct TaskGroup::State {
    mutable std::mutex mutex;
    std::list<std::shared_ptr<detail::TaskControl>> tasks;
    detail::WaitQueue waiters;
};

TaskGroup::TaskGroup(Executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

std::shared_ptr<detail::TaskControl> TaskGroup::add(std::string name) {
    auto control =
        std::make_shared<detail::TaskControl>(detail::strand_for(executor_), std::move(name));
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(control);
    return control;
}

awaitable<void> TaskGroup::run(std::shared_ptr<State> state,
                               std::shared_ptr<detail::TaskControl> control, awaitable<void> task) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    control->mark_ended();
    detail::log_task_failure(control->name(), error, control->abort_requested());
    std::deque<detail::WaiterPtr> waiters;
    {
        std::lock_guard lock(state->mutex);
        state->tasks.remove(control);
        // Taken under the mutex that wait's enqueue holds while testing for empty, so a waiter is
        // either queued before this or sees the empty list.
        if (state->tasks.empty()) waiters = state->waiters.take_all();
    }
    for (auto& w : waiters) w->complete();
}

void TaskGroup::cancel() {
    std::list<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        // The copy lets abort run without the group's mutex; tasks added after it are not aborted.
        tasks = state_->tasks;
    }
    for (auto& t : tasks) t->abort();
}

awaitable<void> TaskGroup::wait() {
    // Passed as a coroutine parameter, so the frame owns the state while it waits.
    auto state = state_;
    return [](std::shared_ptr<State> s) -> awaitable<void> {
        auto enqueue = [&](const detail::WaiterPtr& w) {
            std::lock_guard lock(s->mutex);
            if (s->tasks.empty()) return false;
            s->waiters.push(w);
            return true;
        };
        auto dequeue = [s](const detail::WaiterPtr& w) {
            std::lock_guard lock(s->mutex);
            return s->waiters.remove(w);
        };
        co_await detail::suspend(enqueue, dequeue);
    }(std::move(state));
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

}  // namespace kelvane::async
