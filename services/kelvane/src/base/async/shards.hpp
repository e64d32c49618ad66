// Shards: single-threaded io_contexts that carry connections beside a runtime's shared context.
//
//   auto executor = kelvane::async::shard_executor(acceptor.get_executor());
//   auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
//   // the connection lives on that shard from now on
//
// A Runtime makes one shard per worker: an io_context run by a thread of its own. A server gives
// each accepted connection to the next shard (round robin), so the whole life of a connection
// runs on one thread: no strand, no scheduler lock and no wake-up of another thread per
// operation, as with one event loop per core. Everything else stays on the shared context.
//
// A coroutine on a shard may await anything of base/async (completions are posted to the
// waiter's own executor), and `blocking` there runs on the runtime's blocking pool. A shard's
// thread must not block, like a worker's; work that holds the CPU for long delays the other
// connections of that shard only.
//
// For an executor whose context has no shards (an io_context made elsewhere), `shard_executor`
// gives a new strand of that executor instead, so a server behaves the same anywhere.
//
// Thread-safety: `shard_executor` may be called from any thread. Shutdown belongs to the
// runtime: it stops the shards after its workers, and destroys them (with the coroutines still
// suspended on them) before its shared context.
#pragma once

#include "base/async/awaitable.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kelvane::async {

// The next shard of the runtime that owns `executor`'s context; without shards, a new strand of
// `executor`.
Executor shard_executor(const Executor& executor);

namespace detail {

// The shards of one runtime: `count` io_contexts, each run by a thread of its own once started.
class Shards {
public:
    explicit Shards(std::size_t count);
    ~Shards();  // stops and joins, then destroys the contexts
    Shards(const Shards&) = delete;
    Shards& operator=(const Shards&) = delete;

    void start();
    // Stops every context and joins the threads: pending work is not resumed again.
    void stop();

    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    Executor next();
    bool running_in_this_thread() const;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::optional<WorkGuard>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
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

// Runs `context` until it is stopped; an exception escaping a handler is logged and the loop
// goes on.
void run_logging_escapes(boost::asio::io_context& context);

}  // namespace detail

}  // namespace kelvane::async
