/*
 * Checks how a reader-writer lock orders readers against writers, with coroutines queued behind a
 * guard that the test itself holds. Each coroutine logs its name while it holds its guard, so the
 * log shows the order of entry. The tests poll waiting() after each spawn and go on only when the
 * task is queued, which fixes the arrival order despite several workers.
 */
#include "base/async/rwlock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kelvane::async {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Coroutines may log from different worker threads, hence the mutex. The tests read entries
// without it, but only after joining the tasks that write.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
    }
};

awaitable<void> reader(RwLock& lock, Log& log, std::string name) {
    auto guard = co_await lock.read();
    log.add(name);
}

awaitable<void> writer(RwLock& lock, Log& log, std::string name) {
    auto guard = co_await lock.write();
    log.add(name);
}

TEST(RwLock, AWaitingWriterBlocksNewReaders) {
    Runtime runtime(4, 2);
    RwLock lock;
    Log log;
    auto first = lock.try_read();
    ASSERT_TRUE(first);
    // This guard is a temporary and is gone by the end of the statement, which leaves `first` as
    // the only reader.
    EXPECT_TRUE(lock.try_read());  // readers share while nobody waits

    auto w = spawn(runtime.executor(), writer(lock, log, "writer"));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_FALSE(lock.try_read());
    auto r = spawn(runtime.executor(), reader(lock, log, "late reader"));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

    first->unlock();
    runtime.block_on(w.join());
    runtime.block_on(r.join());
    EXPECT_EQ(log.entries, (std::vector<std::string>{"writer", "late reader"}));
    EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, ReadersQueuedBehindACancelledWriterGoIn) {
    Runtime runtime(4, 2);
    RwLock lock;
    Log log;
    auto held = lock.try_read();
    // The hour cannot run out during the test, so only the abort below ends this wait.
    auto w = spawn(runtime.executor(), with_timeout(lock.write(), 1h));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto r = spawn(runtime.executor(), reader(lock, log, "reader"));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

    w.abort();  // the writer gives up: the reader behind it shares with `held`
    EXPECT_THROW(runtime.block_on(w.join()), boost::system::system_error);
    runtime.block_on(r.join());
    EXPECT_EQ(log.entries, (std::vector<std::string>{"reader"}));
    held->unlock();
    EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace kelvane::async
