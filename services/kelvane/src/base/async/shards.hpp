// Shards: single-threaded io_contexts that carry connections beside a runtime's shared context.
//
//   co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);   // a connection is there
//   auto lease = kelvane::async::lease_shard(acceptor.get_executor());
//   tcp::socket socket = acceptor.accept(lease.executor(), ec);
//   // the connection lives on that shard from now on; keep `lease` as long as it does
//
// A Runtime has up to `max_shards` shards: io_contexts each run by a thread of its own while it
// carries work. A server gives each accepted connection to the shard that carries the fewest
// connections (an empty one first, so that connections spread over the cores as they come), so
// the whole life of a connection runs on one thread: no strand, no scheduler lock and no wake-up
// of another thread per operation, as with one event loop per core. Everything else stays on the
// shared context.
//
// Threads follow the load: a shard's thread starts when a lease is taken on it, and ends once
// the shard has had no lease and no work for the runtime's idle time; the next lease starts it
// again. An idle program keeps none. A lease holds its shard's context open (as a work guard
// does) and counts one connection there; take it before the work is handed to the shard, and
// drop it once the connection is done (what the connection left behind still runs).
//
// A coroutine on a shard may await anything of base/async (completions are posted to the
// waiter's own executor), and `blocking` there runs on the runtime's blocking pool. A shard's
// thread must not block, like a worker's; work that holds the CPU for long delays the other
// connections of that shard only.
//
// For an executor whose context has no shards (an io_context made elsewhere), `lease_shard`
// gives a new strand of that executor instead (and counts nothing), so a server behaves the same
// anywhere.
//
// Signals: shard threads keep SIGPIPE blocked, as the runtime's workers do.
//
// Thread-safety: `lease_shard` may be called from any thread; a lease may be dropped on any
// thread. Shutdown belongs to the runtime: it stops the shards after its workers, and destroys
// them (with the coroutines still suspended on them) before its shared context.
#pragma once

#include "base/async/awaitable.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelvane::async {

namespace detail {
struct Shard;
class Shards_access;
}  // namespace detail

// One connection's place on a shard. Movable; an empty (moved-from) lease holds nothing.
class ShardLease {
public:
    ShardLease() = default;
    ShardLease(ShardLease&& other) noexcept;
    ShardLease& operator=(ShardLease&& other) noexcept;
    ShardLease(const ShardLease&) = delete;
    ShardLease& operator=(const ShardLease&) = delete;
    ~ShardLease();

    const Executor& executor() const { return executor_; }

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

private:
    friend class detail::Shards_access;
    ShardLease(Executor executor, detail::Shard* shard, std::unique_ptr<WorkGuard> work);
    void release();

    Executor executor_;
    detail::Shard* shard_ = nullptr;
    std::unique_ptr<WorkGuard> work_;
};

// A place on the least loaded shard of the runtime that owns `executor`'s context; without
// shards, a new strand of `executor`.
ShardLease lease_shard(const Executor& executor);

namespace detail {

// One shard: its context and the thread that runs it while there is work.
struct Shard {
    std::atomic<std::size_t> load{0};  // leases held
    std::unique_ptr<boost::asio::io_context> context;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;     // guarded by mutex
    bool running = false;   // guarded by mutex: the thread is alive (running or waiting)
    bool waiting = false;   // guarded by mutex: it ran out of work and waits for a lease
    bool demand = false;    // guarded by mutex: a lease came since the context last ran
    bool stopping = false;  // guarded by mutex
};

// The shards of one runtime: up to `count` io_contexts, each run by a thread while it has work.
class Shards {
public:
    Shards(std::size_t count, std::chrono::milliseconds idle_timeout);
    ~Shards();  // stops and joins, then destroys the contexts
    Shards(const Shards&) = delete;
    Shards& operator=(const Shards&) = delete;

    // Stops every context and joins the threads: pending work is not resumed again, and later
    // leases get a shard that never runs.
    void stop();

    std::size_t size() const { return shards_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *shards_[i]->context; }
    ShardLease lease();
    bool running_in_this_thread() const;
    std::size_t threads() const;  // shard threads alive now
    std::size_t load(std::size_t i) const { return shards_[i]->load.load(); }

private:
    void start_locked(Shard& shard);
    void run(Shard& shard);

    std::chrono::milliseconds idle_timeout_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::mutex pick_mutex_;  // one lease picked at a time, so that two do not take one empty shard
};

// Builds leases (the constructor is private to the lease).
class Shards_access {
public:
    static ShardLease make(Executor executor, Shard* shard,
                           std::unique_ptr<ShardLease::WorkGuard> work) {
        return ShardLease(std::move(executor), shard, std::move(work));
    }
};

// Lets the executors of a runtime's shared context find that runtime's shards (none on a
// context that no runtime made).
class ShardRegistry final : public boost::asio::execution_context::service {
public:
    using key_type = ShardRegistry;
    static inline boost::asio::execution_context::id id;

    explicit ShardRegistry(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}
    void attach(Shards& shards) { shards_ = &shards; }  // before any executor is handed out
    Shards* shards() const { return shards_; }

private:
    void shutdown() override {}
    Shards* shards_ = nullptr;
};

// Runs `context` until it is stopped or out of work; an exception escaping a handler is logged
// and the loop goes on.
void run_logging_escapes(boost::asio::io_context& context);

}  // namespace detail

}  // namespace kelvane::async
