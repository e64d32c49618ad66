#include "base/async/runtime.hpp"
#include "base/async/blocking.hpp"
#include "base/async/mutex.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/shards.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <barrier>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace kelvane::async {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
    Runtime runtime(2, 2);
    EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 42; }()), 42);
    EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }()),
                 std::runtime_error);
    Mutex mutex;  // a guard has no default state: block_on must not need one
    auto guard = runtime.block_on(mutex.lock());
    EXPECT_TRUE(guard);
    runtime.shutdown();
    EXPECT_THROW(runtime.block_on([]() -> awaitable<int> { co_return 1; }()), std::logic_error);
}

// Writes to a pipe whose reader is gone; the errno of the write (0 when it succeeded).
int write_to_closed_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[0]);
    int err = ::write(fds[1], "x", 1) < 0 ? errno : 0;
    ::close(fds[1]);
    return err;
}

TEST(Runtime, AWriteToAGonePeerFailsInsteadOfEndingTheProcess) {
    Runtime runtime(1, 1);
    // On a worker and on the blocking pool alike (this process would end here otherwise).
    auto errors = runtime.block_on([]() -> awaitable<std::pair<int, int>> {
        int on_worker = write_to_closed_pipe();
        int on_pool = co_await blocking([] { return write_to_closed_pipe(); });
        co_return std::pair{on_worker, on_pool};
    }());
    EXPECT_EQ(errors.first, EPIPE);
    EXPECT_EQ(errors.second, EPIPE);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));  // the thread that made the runtime is unchanged
}

awaitable<void> wait_forever(std::shared_ptr<Semaphore> semaphore) {
    auto permit = co_await semaphore->acquire();  // never granted: the test holds the permit
}

TEST(Runtime, DestroysCoroutinesStillSuspendedWhenItShutsDown) {
    // The waiter keeps the semaphore alive and the semaphore queues the waiter: only the
    // runtime's shutdown can break that cycle (LeakSanitizer checks that it does).
    auto semaphore = std::make_shared<Semaphore>(1);
    auto held = semaphore->try_acquire();
    {
        Runtime runtime(2, 2);
        auto handle = spawn(runtime.executor(), wait_forever(semaphore));
        ASSERT_TRUE(test::eventually([&] { return semaphore->waiting() == 1; }));
    }
}

const void* context_of(const Executor& executor) {
    return &boost::asio::query(executor, boost::asio::execution::context);
}

// The threads the process has now (the kernel's count, not the runtime's).
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(Runtime, AnIdleRuntimeKeepsOnlyItsWorkers) {
    // A sanitizer's runtime starts a thread of its own with the process's second thread; one
    // started and joined here puts it into `before`.
    std::thread([] {}).join();
    const std::size_t before = process_threads();
    Runtime runtime;
    const auto idle = runtime.threads();
    EXPECT_EQ(idle.workers, 2u);
    EXPECT_EQ(idle.shards, 0u);
    EXPECT_EQ(idle.blocking, 0u);
    EXPECT_EQ(process_threads(), before + idle.total());
    // A job and a connection's worth of work leave it at that once they are done.
    EXPECT_EQ(runtime.block_on(blocking([] { return 1; })), 1);
    {
        auto lease = lease_shard(runtime.executor());
        EXPECT_EQ(runtime.threads().shards, 1u);
    }
}

RuntimeOptions quick_retiring(std::size_t shards, std::size_t blocking_threads) {
    RuntimeOptions options;
    options.workers = 1;
    options.max_shards = shards;
    options.max_blocking_threads = blocking_threads;
    options.idle_timeout = 20ms;
    return options;
}

TEST(Shards, StartWithTheLoadUpToTheirLimitAndRetireWhenIdle) {
    Runtime runtime(quick_retiring(3, 1));
    std::vector<ShardLease> leases;
    std::set<const void*> contexts;
    for (int i = 0; i < 4; ++i) {
        leases.push_back(lease_shard(runtime.executor()));
        contexts.insert(context_of(leases.back().executor()));
    }
    EXPECT_EQ(contexts.size(), 3u);  // the fourth shares the first shard
    EXPECT_EQ(runtime.threads().shards, 3u);
    leases.clear();
    ASSERT_TRUE(test::eventually([&] { return runtime.threads().shards == 0; }));

    // A retired shard starts again for the next connection, as often as load comes and goes.
    for (int i = 0; i < 200; ++i) {
        auto lease = lease_shard(runtime.executor());
        auto done = boost::asio::co_spawn(
            lease.executor(), [i]() -> awaitable<int> { co_return i; }, boost::asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << i;
        EXPECT_EQ(done.get(), i);
        if (i % 20 == 0) std::this_thread::sleep_for(25ms);  // let it retire now and then
    }
}

TEST(Blocking, ThreadsStartForQueuedJobsUpToTheLimitAndRetireWhenIdle) {
    Runtime runtime(quick_retiring(1, 3));
    // Three jobs that can only finish together: each needs a thread of its own.
    auto together = std::make_shared<std::barrier<>>(3);
    auto job = [together] {
        together->arrive_and_wait();
        return std::this_thread::get_id();
    };
    auto ids = runtime.block_on([job]() -> awaitable<std::set<std::thread::id>> {
        auto a = spawn(co_await boost::asio::this_coro::executor, blocking(job));
        auto b = spawn(co_await boost::asio::this_coro::executor, blocking(job));
        auto c = spawn(co_await boost::asio::this_coro::executor, blocking(job));
        std::set<std::thread::id> seen;
        seen.insert(co_await a.join());
        seen.insert(co_await b.join());
        seen.insert(co_await c.join());
        co_return seen;
    }());
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_LE(runtime.threads().blocking, 3u);

    // Past the limit, jobs wait for a thread instead of starting another.
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto gated = [gate, &running, &most] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        --running;
    };
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 6; ++i) {
        waits.push_back(
            boost::asio::co_spawn(runtime.executor(), blocking(gated), boost::asio::use_future));
    }
    ASSERT_TRUE(test::eventually([&] { return running.load() == 3; }));
    EXPECT_EQ(runtime.threads().blocking, 3u);
    release.set_value();
    for (auto& w : waits) w.get();
    EXPECT_EQ(most.load(), 3);

    ASSERT_TRUE(test::eventually([&] { return runtime.threads().blocking == 0; }));
    EXPECT_EQ(runtime.block_on(blocking([] { return 4; })), 4);  // and it starts again
}

TEST(Shards, CarryWorkOnThreadsOfTheirOwnAndShareTheBlockingPool) {
    Runtime runtime(2, 2);
    const Executor main = runtime.executor();
    auto first_lease = lease_shard(main);
    auto second_lease = lease_shard(main);
    const Executor first = first_lease.executor();
    const Executor second = second_lease.executor();
    EXPECT_NE(context_of(first), context_of(main));
    EXPECT_NE(context_of(first), context_of(second));  // an empty shard before a loaded one
    EXPECT_EQ(context_of(lease_shard(main).executor()), context_of(first));  // then the first
    EXPECT_EQ(&detail::blocking_pool_of(first), &detail::blocking_pool_of(main));

    // Work on a shard may use blocking(), and may not block on the runtime itself.
    auto body = [&runtime]() -> awaitable<int> {  // named: it outlives the coroutine
        int value = co_await blocking([] { return 7; });
        try {
            runtime.block_on([]() -> awaitable<void> { co_return; }());
        } catch (const std::logic_error&) {
            value += 1;
        }
        co_return value;
    };
    EXPECT_EQ(boost::asio::co_spawn(first, body(), boost::asio::use_future).get(), 8);

    // Without a runtime there are no shards: a strand of the executor itself.
    boost::asio::io_context plain;
    EXPECT_EQ(context_of(lease_shard(plain.get_executor()).executor()),
              static_cast<const void*>(&plain));
}

awaitable<void> wait_forever_holding(std::shared_ptr<Semaphore> semaphore, Executor main) {
    boost::asio::steady_timer timer(main);  // an object of the shared context, in a shard's frame
    auto permit = co_await semaphore->acquire();
}

TEST(Shards, CoroutinesSuspendedOnThemAreDestroyedBeforeTheSharedContext) {
    // AddressSanitizer checks that the shard's frame does not outlive the timer's context.
    auto semaphore = std::make_shared<Semaphore>(1);
    auto held = semaphore->try_acquire();
    {
        Runtime runtime(1, 1);
        auto lease = lease_shard(runtime.executor());
        boost::asio::co_spawn(lease.executor(), wait_forever_holding(semaphore, runtime.executor()),
                              [](std::exception_ptr) {});
        ASSERT_TRUE(test::eventually([&] { return semaphore->waiting() == 1; }));
    }
}

TEST(Blocking, RunsOffTheWorkersAndPropagatesExceptions) {
    Runtime runtime(2, 2);
    auto [worker, job] =
        runtime.block_on([]() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
            auto here = std::this_thread::get_id();
            auto there = co_await blocking([] { return std::this_thread::get_id(); });
            co_return std::pair{here, there};
        }());
    EXPECT_NE(worker, job);
    EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
        co_await blocking([] { throw std::runtime_error("disk"); });
    }()),
                 std::runtime_error);
}

TEST(Blocking, AJobAbandonedByItsAwaiterStillCompletes) {
    Runtime runtime(4, 2);
    std::promise<void> release;
    std::promise<int> finished;
    auto job = [gate = release.get_future().share(), &finished] {
        gate.wait();  // holds the pool thread until the test lets go
        finished.set_value(5);
        return 5;
    };
    // The job cannot finish before the bound: the awaiter is abandoned and resumes at once.
    EXPECT_EQ(runtime.block_on(with_timeout(blocking(job), 5ms)), std::nullopt);
    release.set_value();
    EXPECT_EQ(finished.get_future().get(), 5);
}

TEST(Blocking, WorksOnAnIoContextNotMadeByRuntime) {
    boost::asio::io_context context;
    auto result =
        boost::asio::co_spawn(context, blocking([] { return 3; }), boost::asio::use_future);
    context.run();
    EXPECT_EQ(result.get(), 3);
}

}  // namespace
}  // namespace kelvane::async
