// Tasks: coroutines spawned to run on their own, and the handles and groups that own them.
//
//   auto handle = kelvane::async::spawn(runtime.executor(), reap(child));
//   int code = co_await handle.join();                      // value, or the task's exception
//   if (auto r = co_await handle.join_for(5s)) use(*r);      // nullopt: handle detached, task runs on
//
//   kelvane::async::TaskGroup loops(runtime.executor());
//   loops.spawn(reconcile_loop(token), "reconcile loop");
//   ...
//   loops.cancel();                                          // at shutdown
//   co_await loops.wait();
//
// Every task runs on its own strand (made from the executor given, unless that already is a
// strand), so its cancellation slot is only ever touched on that strand.
//
// JoinHandle<T>: `join()` waits and returns the task's value or rethrows its exception; it may be
// awaited once (a second join throws std::logic_error). `join_for(d)` is join within `d`: on time
// out the handle detaches (the task keeps running) and it yields std::nullopt (false for void).
// `detach()` lets the task run on unobserved; destroying the handle detaches too. `abort()` asks
// the task to stop: it is cancelled (terminal) at its next wait point and ends with
// system_error(operation_aborted), which `join()` then rethrows. An exception that a detached
// task ends with is logged (target "kelvane::async::task", ERROR, "Task <name> failed: <what>",
// <name> being the optional last argument of spawn, "unnamed" by default)
// instead of being lost; a task ended by its own abort is not logged.
//
// TaskGroup: owns every task spawned into it (values are dropped). `cancel()` aborts all tasks
// running now; `wait()` completes when none is left. An escaped exception is logged as above.
// Destroying a group does not stop its tasks: cancel and wait first, at shutdown.
//
// Thread-safety: every member may be called from any thread. Cancellation: cancelling a
// coroutine awaiting `join()` or `wait()` abandons only that wait (system_error(operation_aborted));
// the tasks are not affected.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/time.hpp"
#include "base/async/wait_queue.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace kelvane::async {

namespace detail {

// The executor itself if it is a strand, otherwise a new strand on it.
Executor strand_for(const Executor& executor);

// Logs an exception that ended a task nobody will join.
void log_task_failure(const std::string& name, const std::exception_ptr& error, bool aborted);

// What abort needs of a running task; touched on the task's strand only (apart from `name`).
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
    TaskControl(Executor strand, std::string name)
        : strand_(std::move(strand)), name_(std::move(name)) {}
    virtual ~TaskControl() = default;

    const Executor& strand() const { return strand_; }
    const std::string& name() const { return name_; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }
    bool abort_requested() const { return abort_requested_.load(); }

    // Posts a terminal cancellation to the task, unless it has ended by then.
    void abort();
    // Called on the strand as the task's coroutine ends.
    void mark_ended() { ended_ = true; }

private:
    Executor strand_;
    std::string name_;
    boost::asio::cancellation_signal signal_;
    std::atomic<bool> abort_requested_{false};
    bool ended_ = false;
};

template <class T>
class TaskState final : public TaskControl {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using TaskControl::TaskControl;

    void finish(std::optional<Value> value, std::exception_ptr error) {
        WaiterPtr joiner;
        bool log = false;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            error_ = std::move(error);
            done_ = true;
            joiner = std::move(joiner_);
            log = detached_ && error_;
        }
        if (log) log_task_failure(name(), error_, abort_requested());
        if (joiner) joiner->complete();
    }

    void detach() {
        std::exception_ptr unobserved;
        {
            std::lock_guard lock(mutex_);
            if (detached_ || joined_) return;
            detached_ = true;
            if (done_) unobserved = error_;
        }
        if (unobserved) log_task_failure(name(), unobserved, abort_requested());
    }

    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

    static awaitable<T> join(std::shared_ptr<TaskState> s) {
        if (!s) throw std::logic_error("JoinHandle: the task was already joined or detached");
        {
            std::lock_guard lock(s->mutex_);
            if (s->joined_ || s->detached_ || s->joiner_)
                throw std::logic_error("JoinHandle: the task was already joined or detached");
        }
        auto enqueue = [&](const WaiterPtr& w) {
            std::lock_guard lock(s->mutex_);
            if (s->done_) return false;
            s->joiner_ = w;
            return true;
        };
        auto dequeue = [s](const WaiterPtr& w) {
            std::lock_guard lock(s->mutex_);
            if (s->joiner_ != w) return false;
            s->joiner_.reset();
            return true;
        };
        co_await suspend(enqueue, dequeue);
        std::optional<Value> value;
        std::exception_ptr error;
        {
            std::lock_guard lock(s->mutex_);
            s->joined_ = true;
            value = std::move(s->value_);
            error = s->error_;
        }
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*value);
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    bool joined_ = false;
    bool detached_ = false;
    std::optional<Value> value_;
    std::exception_ptr error_;
    WaiterPtr joiner_;
};

template <class T>
awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, awaitable<T> task) {
    std::optional<typename TaskState<T>::Value> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace();
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    state->mark_ended();
    state->finish(std::move(value), std::move(error));
}

}  // namespace detail

template <class T>
class JoinHandle {
public:
    using JoinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~JoinHandle() { detach(); }

    awaitable<T> join() { return detail::TaskState<T>::join(state_); }

    awaitable<JoinResult> join_for(Duration d) { return join_within(state_, d); }

    void detach() {
        if (auto s = std::move(state_)) s->detach();
    }

    void abort() {
        if (state_) state_->abort();
    }

    bool is_finished() const { return state_ && state_->done(); }

    // Made by spawn().
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

private:
    static awaitable<JoinResult> join_within(std::shared_ptr<detail::TaskState<T>> s, Duration d) {
        if (!s) throw std::logic_error("JoinHandle: the task was already joined or detached");
        auto r = co_await with_timeout(detail::TaskState<T>::join(s), d);
        if (!r) s->detach();
        co_return r;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(Executor executor, awaitable<T> task, std::string name = "unnamed") {
    auto state =
        std::make_shared<detail::TaskState<T>>(detail::strand_for(executor), std::move(name));
    boost::asio::co_spawn(
        state->strand(), detail::run_task(state, std::move(task)),
        boost::asio::bind_cancellation_slot(
            state->slot(), [state](std::exception_ptr) { /* run_task catches all */ }));
    return JoinHandle<T>(std::move(state));
}

class TaskGroup {
public:
    explicit TaskGroup(Executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class T>
    void spawn(awaitable<T> task, std::string name = "unnamed") {
        auto control = add(std::move(name));
        boost::asio::co_spawn(
            control->strand(), run(state_, control, discard(std::move(task))),
            boost::asio::bind_cancellation_slot(
                control->slot(), [control](std::exception_ptr) { /* run catches all */ }));
    }

    // Aborts every task running now.
    void cancel();
    // Completes when no task of the group is left.
    awaitable<void> wait();
    // Tasks still running.
    std::size_t size() const;

    struct State;

private:
    template <class T>
    static awaitable<void> discard(awaitable<T> task) {
        co_await std::move(task);
    }
    static awaitable<void> discard(awaitable<void> task) { return task; }

    std::shared_ptr<detail::TaskControl> add(std::string name);
    static awaitable<void> run(std::shared_ptr<State> state,
                               std::shared_ptr<detail::TaskControl> control, awaitable<void> task);

    Executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace kelvane::async
