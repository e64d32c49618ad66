#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvane::async {
namespace {

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
    Runtime runtime(2, 2);
    EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 42; }()), 42);
    EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
                     throw std::runtime_error("boom");
                     co_return;
                 }()),
                 std::runtime_error);
    runtime.shutdown();
    EXPECT_THROW(runtime.block_on([]() -> awaitable<int> { co_return 1; }()), std::logic_error);
}

TEST(Blocking, RunsOnThePoolAndPropagatesExceptions) {
    Runtime runtime(2, 2);
    auto value = runtime.block_on([]() -> awaitable<int> {
        co_return co_await blocking([] { return 7; });
    }());
    EXPECT_EQ(value, 7);
    EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
                     co_await blocking([] { throw std::runtime_error("disk"); });
                 }()),
                 std::runtime_error);
}

}  // namespace
}  // namespace kelvane::async
