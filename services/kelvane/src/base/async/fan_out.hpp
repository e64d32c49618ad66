// Bounded fan-out: runs a list of operations with at most `limit` in flight, inside the calling
// task (each time one ends, the next begins), and gives their results in completion order.
//
//   std::vector<async::awaitable<Result>> ops = ...;
//   std::vector<Result> done = co_await async::fan_out(std::move(ops), 10);
//
// An exception that ends an operation is rethrown once all have ended (the first one). A limit
// of 0, or no operations, yields no results at once.
//
// Cancellation: cancelling the awaiting coroutine cancels every operation in flight at its next
// wait point; those not begun are never started. Call from a coroutine on a strand (spawn,
// TaskGroup and Runtime::block_on give every task one); the workers run on its executor.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "base/async/awaitable.hpp"

namespace kelvane::async {

namespace detail {

template <class T>
struct FanOut {
    std::vector<awaitable<T>> ops;
    std::size_t next = 0;
    std::vector<T> done;
};

template <class T>
awaitable<void> fan_out_worker(std::shared_ptr<FanOut<T>> state) {
    while (state->next < state->ops.size()) {
        auto op = std::move(state->ops[state->next++]);
        state->done.push_back(co_await std::move(op));
    }
}

}  // namespace detail

template <class T>
awaitable<std::vector<T>> fan_out(std::vector<awaitable<T>> ops, std::size_t limit) {
    auto state = std::make_shared<detail::FanOut<T>>();
    state->ops = std::move(ops);
    const std::size_t workers = std::min(limit, state->ops.size());
    if (workers == 0) co_return std::vector<T>{};
    auto executor = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(executor, detail::fan_out_worker(state),
                                              boost::asio::deferred));
    std::vector<Op> group;
    for (std::size_t i = 0; i < workers; ++i)
        group.push_back(
            boost::asio::co_spawn(executor, detail::fan_out_worker(state), boost::asio::deferred));
    auto [order, errors] =
        co_await boost::asio::experimental::make_parallel_group(std::move(group))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    co_return std::move(state->done);
}

}  // namespace kelvane::async
