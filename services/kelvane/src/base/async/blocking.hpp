// Blocking work off the runtime's workers: file I/O, extraction, curl, slow SQLite writes.
//
//   auto read = [path] { return read_whole_file(path); };   // named: see awaitable.hpp
//   auto bytes = co_await kelvane::async::blocking(read);
//
// `fn` runs on the blocking pool of the execution context that owns the awaiting coroutine's
// executor: the pool a `Runtime` sized, or, for an io_context made elsewhere, a pool of at most
// Runtime::default_blocking_threads threads created on first use. Either pool lives as an Asio
// service of that context and is joined when the context shuts down. A runtime's shards use the
// runtime's pool.
//
// The pool follows the work: a job that finds no idle thread starts one (up to the pool's
// limit; past it, jobs queue), and a thread that has found nothing to do for the pool's idle
// time ends. An idle program keeps none.
//
// `fn` is moved to the pool and must own what it uses (no references to the caller's locals:
// the caller may be gone when it runs). Its return value (or void) is the awaited value; an
// exception it throws is rethrown to the awaiter. Reference return types are refused.
//
// Cancellation: when the awaiting coroutine is cancelled (e.g. by with_timeout) it resumes at
// once with system_error(operation_aborted); the job itself is never interrupted, it runs to
// completion and its result (or exception) is dropped. A job that needs to stop early watches
// its own flag (curl checks one in its progress callback).
//
// Signals: the pool's threads keep SIGPIPE blocked, as the runtime's do.
//
// Thread-safety: call from a coroutine running on any executor of an io_context.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/wait_queue.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvane::async {

namespace detail {

// Threads started on demand, up to `max_threads`, each ending after `idle_timeout` without a job.
class BlockingPool {
public:
    using Job = std::move_only_function<void()>;
    static constexpr std::chrono::milliseconds default_idle_timeout{2000};

    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::milliseconds idle_timeout = default_idle_timeout);
    ~BlockingPool();  // joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; starts a thread when none is idle and the limit allows. After `join`, the
    // job is dropped unrun.
    void post(Job job);
    // Runs the jobs already queued, then ends every thread and waits for them. Later posts are
    // dropped.
    void join();

    std::size_t max_threads() const { return max_threads_; }
    std::size_t threads() const;  // alive now

private:
    void run();
    void reap_locked(std::vector<std::thread>& out);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;                // guarded by mutex_
    std::vector<std::thread> threads_;    // guarded by mutex_: alive or ended, not yet joined
    std::vector<std::thread::id> ended_;  // guarded by mutex_: threads that have retired
    std::size_t alive_ = 0;               // guarded by mutex_
    std::size_t idle_ = 0;                // guarded by mutex_
    bool joining_ = false;                // guarded by mutex_
};

// The blocking pool of one execution context.
class BlockingPoolService final : public boost::asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    static inline boost::asio::execution_context::id id;

    explicit BlockingPoolService(boost::asio::execution_context& context);
    BlockingPoolService(boost::asio::execution_context& context, std::size_t threads,
                        std::chrono::milliseconds idle_timeout);
    // Uses the pool of `shared` (another context's, which must outlive this one).
    BlockingPoolService(boost::asio::execution_context& context, BlockingPoolService& shared);

    BlockingPool& pool() { return *pool_; }

private:
    void shutdown() override;

    std::unique_ptr<BlockingPool> own_;
    BlockingPool* pool_;
};

BlockingPool& blocking_pool_of(const Executor& executor);

template <class R, class F>
class BlockingCall {
public:
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    explicit BlockingCall(F fn) : fn_(std::move(fn)) {}

    // On the pool.
    void run() {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(*fn_);
                value_.emplace();
            } else {
                value_.emplace(std::invoke(*fn_));
            }
        } catch (...) {
            error_ = std::current_exception();
        }
        fn_.reset();  // what the job captured is released on the pool, before the awaiter resumes
        WaiterPtr waiter;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->complete();
    }

    // Under the call's lock: waits unless the job is already done.
    bool attach(const WaiterPtr& w) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        waiter_ = w;
        return true;
    }
    bool detach(const WaiterPtr& w) {
        std::lock_guard lock(mutex_);
        if (waiter_ != w) return false;
        waiter_.reset();
        return true;
    }

    R take() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

private:
    std::optional<F> fn_;
    std::mutex mutex_;
    bool done_ = false;
    WaiterPtr waiter_;
    std::optional<Value> value_;  // written by the job before done_, read after
    std::exception_ptr error_;
};

template <class R, class F>
awaitable<R> run_blocking(std::shared_ptr<BlockingCall<R, F>> call) {
    auto executor = co_await boost::asio::this_coro::executor;
    blocking_pool_of(executor).post([call] { call->run(); });
    auto enqueue = [&](const WaiterPtr& w) { return call->attach(w); };
    auto dequeue = [call](const WaiterPtr& w) { return call->detach(w); };
    co_await suspend(enqueue, dequeue);
    if constexpr (std::is_void_v<R>) {
        call->take();
    } else {
        R result = call->take();
        co_return result;
    }
}

}  // namespace detail

// Not a coroutine itself, so `fn` is never a coroutine parameter (see awaitable.hpp). The job
// is handed to the pool when the returned awaitable is first awaited.
template <class F>
awaitable<std::invoke_result_t<F&>> blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "blocking() returns values, not references");
    return detail::run_blocking<R, F>(std::make_shared<detail::BlockingCall<R, F>>(std::move(fn)));
}

}  // namespace kelvane::async
