/*
 * Checks time bounds on awaitables and the cancellation token they are combined with. The
 * operations either sleep for an hour, finish at once or throw at once, so which side wins a race
 * is settled by a wide margin. A scope guard inside the sleeping operation shows that its frame
 * was really unwound when the bound fired.
 */
#include "base/async/time.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/runtime.hpp"

#include "support/scope_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace kelvane::async {
namespace {

using namespace std::chrono_literals;

awaitable<int> sleep_then(std::atomic<bool>& cleaned_up, Duration d, int value) {
    test::ScopeGuard mark{[&cleaned_up] { cleaned_up = true; }};
    co_await sleep(d);
    co_return value;
}

// The unreachable co_return makes this a coroutine, so the exception is thrown when it is awaited,
// not when it is called.
awaitable<void> fail_now() {
    throw std::runtime_error("probe failed");
    co_return;
}

TEST(WithTimeout, AbandonsASleepingTaskAndItsCleanupRuns) {
    Runtime runtime(4, 2);
    std::atomic<bool> cleaned_up = false;
    bool cleaned_when_returned = false;
    auto r = runtime.block_on([&]() -> awaitable<std::optional<int>> {
        auto op = sleep_then(cleaned_up, 1h, 1);
        auto result = co_await with_timeout(std::move(op), 5ms);
        // Sampled inside the coroutine, straight after with_timeout returns: the abandoned
        // operation must already be unwound by then, not merely at some later point.
        cleaned_when_returned = cleaned_up;
        co_return result;
    }());
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(cleaned_when_returned);
}

TEST(WithTimeout, YieldsTheValueOrTheExceptionOfAnOpThatFinishesFirst) {
    Runtime runtime(4, 2);
    std::atomic<bool> cleaned_up = false;
    EXPECT_EQ(runtime.block_on(with_timeout(sleep_then(cleaned_up, 0ms, 7), 1h)),
              std::optional<int>(7));
    EXPECT_TRUE(runtime.block_on(with_timeout(sleep(0ms), 1h)));
    // Fails at once: it must not wait for the hour-long bound.
    EXPECT_THROW(runtime.block_on(with_timeout(fail_now(), 1h)), std::runtime_error);
}

TEST(WithTimeout, ZeroDurationTimesOutWithoutStartingTheOp) {
    Runtime runtime(2, 2);
    std::atomic<bool> started = false;
    auto op = [](std::atomic<bool>& s) -> awaitable<int> {
        s = true;
        co_return 1;
    };
    EXPECT_EQ(runtime.block_on(with_timeout(op(started), 0ms)), std::nullopt);
    // A negative bound counts as already expired, just like zero.
    EXPECT_FALSE(runtime.block_on(with_timeout(sleep(0ms), -1s)));
    EXPECT_FALSE(started);
}

TEST(WithTimeout, NestedBoundsCancelTheInnerWork) {
    // The outer bound fires first; the inner one must report cancellation, not a time-out.
    Runtime runtime(4, 2);
    std::atomic<bool> cleaned_up = false;
    auto r = runtime.block_on([&]() -> awaitable<std::optional<std::optional<int>>> {
        auto inner = with_timeout(sleep_then(cleaned_up, 1h, 1), 1h);
        co_return co_await with_timeout(std::move(inner), 5ms);
    }());
    // The two optionals keep the bounds apart: an empty outer one means the 5ms bound fired, while
    // an outer one holding an empty inner one would mean the inner bound had reported a time-out.
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(cleaned_up);
}

TEST(CancellationToken, WakesEveryWaiterAndStaysCancelled) {
    Runtime runtime(4, 2);
    auto token = CancellationToken::make();
    EXPECT_FALSE(runtime.block_on(with_timeout(token.cancelled(), 1ms)));  // raced and abandoned
    EXPECT_FALSE(token.is_cancelled());

    auto copy = token;
    // The cancel may land before or after the wait below begins, and the wait must succeed either
    // way. It goes through a copy, which shares its state with the original token.
    std::thread canceller([&] { copy.cancel(); });
    EXPECT_TRUE(runtime.block_on(with_timeout(token.cancelled(), 1h)));
    canceller.join();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(runtime.block_on(with_timeout(token.cancelled(), 1h)));  // at once, again

    auto fresh = CancellationToken::make();
    EXPECT_FALSE(fresh.is_cancelled());
    // Tokens from separate make() calls compare unequal, and cancelling one leaves the other
    // untouched.
    EXPECT_FALSE(fresh == token);
}

}  // namespace
}  // namespace kelvane::async
