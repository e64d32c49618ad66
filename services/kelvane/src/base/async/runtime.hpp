// The program's one asynchronous runtime: a multi-threaded io_context run by `workers` threads,
// plus a blocking pool of up to `max_blocking_threads` threads for blocking work (see
// blocking.hpp) and up to `max_shards` connection shards, each a single-threaded io_context (see
// shards.hpp). Only the workers run for the runtime's whole life: shard and blocking threads
// start when work comes and end after `idle_timeout` without any, so an idle program keeps
// `workers` threads besides its own.
//
//   kelvane::async::Runtime runtime;              // 2 workers, shards and blocking threads on
//   demand int n = runtime.block_on(count_services());   // from main or a test, never from a
//   worker
//
// `executor()` is the plain io_context executor: code that spawns onto it gets its own strand
// (spawn, TaskGroup, block_on do that), because every coroutine of base/async assumes it is
// resumed on one strand.
//
// Refuses: `block_on` and `shutdown` from one of its own worker or shard threads (they would
// deadlock it), and `block_on` after `shutdown()`; all throw std::logic_error.
//
// Thread-safety: `executor()`, `context()`, `threads()` and `block_on` may be called from any
// thread. `shutdown()` stops the io_context (pending coroutines are not resumed again), joins the
// workers, then the shards, then the blocking pool (jobs already queued finish); the
// coroutines still suspended are destroyed in the destructor, those on the shards first. Call
// it from outside the runtime. An exception that escapes a completion handler is logged
// (target "kelvane::async::runtime") and the thread keeps running.
//
// Signals: the runtime's threads (workers, shards and blocking pool) keep SIGPIPE blocked, so a
// write to a peer that has gone fails with EPIPE on them instead of ending the process.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/shards.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvane::async {

struct RuntimeOptions {
    std::size_t workers = 2;     // 0: one per hardware thread
    std::size_t max_shards = 0;  // 0: one per hardware thread
    std::size_t max_blocking_threads = 16;
    // How long a shard or blocking thread with nothing to do lives on.
    std::chrono::milliseconds idle_timeout{2000};
};

class Runtime {
public:
    static constexpr std::size_t default_blocking_threads = 16;

    explicit Runtime(RuntimeOptions options = {});
    // `workers` workers and at most as many shards (0: one per hardware thread); 0 blocking
    // threads = default_blocking_threads.
    explicit Runtime(std::size_t workers, std::size_t blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor();
    boost::asio::io_context& context();
    std::size_t workers() const { return threads_.size(); }

    // What runs now besides the caller's threads: workers, shard threads, blocking threads.
    struct Threads {
        std::size_t workers = 0;
        std::size_t shards = 0;
        std::size_t blocking = 0;
        std::size_t total() const { return workers + shards + blocking; }
    };
    Threads threads();

    // Runs `task` on its own strand and waits for it; returns its value or rethrows what escaped.
    template <class T>
    T block_on(awaitable<T> task) {
        check_block_on();
        auto strand = boost::asio::make_strand(context_);
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
        } else {
            auto future = boost::asio::co_spawn(strand, detail::as_optional(std::move(task)),
                                                boost::asio::use_future);
            return std::move(*future.get());
        }
    }

    void shutdown();

private:
    void check_block_on();
    bool running_in_this_thread();

    boost::asio::io_context context_;
    std::unique_ptr<detail::Shards> shards_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    bool stopped_ = false;
};

}  // namespace kelvane::async
