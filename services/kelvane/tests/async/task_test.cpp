/*
 * Covers the life of spawned tasks: joining, detaching, aborting, grouping them, and shielding a
 * step from cancellation. Tokens and promises decide when a task may go on, so most outcomes do
 * not depend on timing. Where no handle is left to join, the test watches a promise or the
 * captured log instead. The shield test runs its task on a strand so that the abort is delivered
 * before the step is released.
 */
#include "base/async/task.hpp"
#include "base/async/blocking.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/runtime.hpp"
#include "base/async/shield.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scope_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace kelvane::async {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using test::eventually;

constexpr const char* kTaskTarget = "kelvane::async::task";

// The promise reports completion separately from the return value, so a test can still see the
// task finish after its handle has detached.
awaitable<int> wait_then(CancellationToken gate, std::promise<int>& finished, int value) {
    co_await gate.cancelled();
    finished.set_value(value);
    co_return value;
}

// The wait before the throw makes the failure happen after a suspension rather than in the task's
// first run.
awaitable<void> fail(std::string what) {
    co_await sleep(0ms);
    throw std::runtime_error(what);
}

TEST(JoinHandle, JoinYieldsTheValueOrRethrows) {
    Runtime runtime(4, 2);
    auto ok = spawn(runtime.executor(), []() -> awaitable<int> { co_return 3; }());
    EXPECT_EQ(runtime.block_on(ok.join()), 3);
    EXPECT_THROW(runtime.block_on(ok.join()), std::logic_error);  // joined once only
    auto bad = spawn(runtime.executor(), fail("boom"));
    EXPECT_THROW(runtime.block_on(bad.join()), std::runtime_error);
}

TEST(JoinHandle, JoinForTimesOutDetachesAndTheTaskStillFinishes) {
    Runtime runtime(4, 2);
    auto gate = CancellationToken::make();
    std::promise<int> finished;
    auto handle = spawn(runtime.executor(), wait_then(gate, finished, 9));
    // The gate is still closed, so the task cannot finish within the 5ms and the time-out is
    // certain.
    EXPECT_EQ(runtime.block_on(handle.join_for(5ms)), std::nullopt);
    EXPECT_THROW(runtime.block_on(handle.join()), std::logic_error);  // detached now
    gate.cancel();
    EXPECT_EQ(finished.get_future().get(), 9);
}

TEST(JoinHandle, AbortCancelsTheTaskAtItsWaitPoint) {
    Runtime runtime(4, 2);
    std::atomic<bool> cleaned_up = false;
    // The flag is a parameter, not a capture: the lambda object dies with this statement, while
    // the coroutine frame and its parameters live on.
    auto handle = spawn(runtime.executor(), [](std::atomic<bool>& flag) -> awaitable<void> {
        test::ScopeGuard mark{[&flag] { flag = true; }};
        co_await sleep(1h);
    }(cleaned_up));
    handle.abort();
    try {
        runtime.block_on(handle.join());
        FAIL() << "the aborted task completed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_TRUE(cleaned_up);
}

TEST(JoinHandle, ADroppedHandleDetachesAndAFailureIsLogged) {
    // Declared before the runtime, so it is destroyed after it and outlives the tasks that may
    // still log.
    test::LogCapture logs;
    Runtime runtime(4, 2);
    { auto dropped = spawn(runtime.executor(), fail("disk full"), "writer"); }
    const test::LogLine failed{Level::Error, kTaskTarget, "Task writer failed: disk full"};
    ASSERT_TRUE(logs.wait_for(failed));
    EXPECT_EQ(logs.lines(kTaskTarget), std::vector<test::LogLine>{failed});
}

TEST(TaskGroup, LogsAnEscapedExceptionAndWaitsForAll) {
    test::LogCapture logs;
    Runtime runtime(4, 2);
    TaskGroup group(runtime.executor());
    std::promise<int> finished;
    group.spawn(fail("port in use"), "static server");
    group.spawn(wait_then(CancellationToken(), finished, 1), "never woken");  // until cancelled
    group.spawn(sleep(0ms));
    // The time-out abandons only this wait, not the group: the tasks stay in it and wait() is
    // called again below.
    EXPECT_FALSE(runtime.block_on(with_timeout(group.wait(), 5ms)));  // one task is still waiting
    group.cancel();
    runtime.block_on(group.wait());
    EXPECT_EQ(group.size(), 0u);
    // The cancelled task is not an error; the failed one is logged once.
    EXPECT_EQ(logs.lines(kTaskTarget),
              (std::vector<test::LogLine>{
                  {Level::Error, kTaskTarget, "Task static server failed: port in use"}}));
}

// The promise holds the shielded step open while the abort arrives. The two flags then tell
// whether the step ran to its end and whether the cancellation was still visible after it.
struct ShieldProbe {
    std::promise<void> release;
    std::atomic<bool> step_done = false;
    std::atomic<bool> cancel_seen_after = false;
};

awaitable<void> step(std::shared_future<void> release, ShieldProbe& probe) {
    auto wait = [release] { release.wait(); };
    co_await blocking(wait);  // would be abandoned here if the step were not shielded
    probe.step_done = true;
}

awaitable<void> guarded(CancellationToken started, ShieldProbe& probe) {
    // Serves as a signal to the test thread that the task is running; nothing waits on this token
    // for cancellation.
    started.cancel();
    co_await shield(step(probe.release.get_future().share(), probe));
    // Read after the shield returns: the abort that the step did not feel must still be recorded
    // for the caller.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    probe.cancel_seen_after = state.cancelled() != boost::asio::cancellation_type::none;
    co_await sleep(1h);  // the next wait point notices the abort
}

TEST(Shield, CancellationOfTheCallerDoesNotCutTheStep) {
    Runtime runtime(4, 2);
    ShieldProbe probe;
    auto started = CancellationToken::make();
    auto strand = boost::asio::make_strand(runtime.context());
    auto handle = spawn(strand, guarded(started, probe));
    ASSERT_TRUE(eventually([&] { return started.is_cancelled(); }));
    handle.abort();
    // Runs on the task's strand after the abort was delivered.
    boost::asio::post(strand, [&] { probe.release.set_value(); });
    // The throw comes from the hour-long sleep after the shield, so by the time join() returns
    // both flags have been written.
    EXPECT_THROW(runtime.block_on(handle.join()), boost::system::system_error);
    EXPECT_TRUE(probe.step_done);
    EXPECT_TRUE(probe.cancel_seen_after);
}

}  // namespace
}  // namespace kelvane::async
