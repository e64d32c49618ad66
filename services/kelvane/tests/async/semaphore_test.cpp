/*
 * Checks that a semaphore grants permits in arrival order and loses none when waiters time out,
 * then that the async mutex excludes tasks even while its holder is suspended. The tests hold the
 * only permit to make others queue, let it go, and compare the counters afterwards. Tasks take the
 * semaphore, mutex and counters by reference, so each is joined before those locals go away.
 */
#include "base/async/semaphore.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kelvane::async {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Arrivals {
    std::mutex mutex;
    std::vector<int> order;
    void add(int id) {
        std::lock_guard lock(mutex);
        order.push_back(id);
    }
};

// The permit lives until the coroutine returns, so the id is recorded while it is held. With a
// single permit, the recorded order is therefore the order of the grants.
awaitable<void> take_turn(Semaphore& semaphore, Arrivals& arrivals, int id) {
    auto permit = co_await semaphore.acquire();
    arrivals.add(id);
}

TEST(Semaphore, AdmitsWaitersInArrivalOrder) {
    Runtime runtime(4, 2);
    Semaphore semaphore(1);
    Arrivals arrivals;
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    std::vector<JoinHandle<void>> tasks;
    for (int id = 0; id < 5; ++id) {
        tasks.push_back(spawn(runtime.executor(), take_turn(semaphore, arrivals, id)));
        // Without this wait the four workers could queue the tasks in any order. After id 2 is
        // spawned, for example, waiting() must reach 3 before id 3 starts.
        ASSERT_TRUE(eventually([&] { return semaphore.waiting() == std::size_t(id + 1); }));
    }
    EXPECT_FALSE(semaphore.try_acquire());  // never jumps the queue
    held->release();
    for (auto& t : tasks) runtime.block_on(t.join());
    EXPECT_EQ(arrivals.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, AWaiterCancelledByATimeoutLeavesTheQueueAndLeaksNoPermit) {
    Runtime runtime(4, 2);
    Semaphore semaphore(1);
    {
        auto held = semaphore.try_acquire();
        EXPECT_EQ(runtime.block_on(with_timeout(semaphore.acquire(), 5ms)), std::nullopt);
        EXPECT_EQ(semaphore.waiting(), 0u);
    }
    EXPECT_EQ(semaphore.available(), 1u);

    // Releases racing time-outs: whichever wins, the permit comes back.
    for (int i = 0; i < 200; ++i) {
        auto held = semaphore.try_acquire();
        ASSERT_TRUE(held);
        auto racer = spawn(runtime.executor(), with_timeout(semaphore.acquire(), 100us));
        held->release();
        // The racer may have won a permit or timed out. Its result is a temporary, so a permit it
        // won is given back before available() is read below.
        runtime.block_on(racer.join());
        ASSERT_EQ(semaphore.available(), 1u) << "iteration " << i;
        ASSERT_EQ(semaphore.waiting(), 0u);
    }
}

TEST(Semaphore, RefusesZeroPermits) { EXPECT_THROW(Semaphore(0), std::invalid_argument); }

awaitable<void> count_under_lock(Mutex& mutex, int& counter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        // The read and the write sit on either side of a wait point, so two tasks inside at once
        // would both write the same seen + 1 and lose a count. Four tasks of 50 rounds reach 200
        // only if that never happens.
        int seen = counter;
        co_await sleep(0ms);  // a wait point inside the critical section
        counter = seen + 1;
    }
}

TEST(Mutex, ExcludesAcrossWaitPoints) {
    Runtime runtime(4, 2);
    Mutex mutex;
    int counter = 0;
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(spawn(runtime.executor(), count_under_lock(mutex, counter, 50)));
    for (auto& t : tasks) runtime.block_on(t.join());
    EXPECT_EQ(counter, 200);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(runtime.block_on(with_timeout(mutex.lock(), 1ms)), std::nullopt);
    guard->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace kelvane::async
