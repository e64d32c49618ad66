// Waiting and bounding work in time: the one way to put a time limit on anything.
//
//   co_await kelvane::async::sleep(interval);
//   std::optional<Probe> r = co_await kelvane::async::with_timeout(probe(url), timeout);
//   if (!r) { /* timed out: probe() was abandoned at its wait point and unwound */ }
//   bool done = co_await kelvane::async::with_timeout(stop_group(), grace);   // void form
//
// `with_timeout` runs `op` as a child coroutine beside a timer. Whichever completes first
// decides: the op's value (or its exception, rethrown), or std::nullopt / false when the time
// ran out. When the time runs out, the op is cancelled (terminal cancellation through its
// cancellation slot) and abandoned at its next wait point: the wait throws
// system_error(operation_aborted) inside it, its destructors run, and `with_timeout` returns
// only after it has unwound, so its RAII cleanup is done by then. A value it produced in the
// same instant is dropped (its destructor releases what it held). Work inside `op` that does
// not wait (or is shielded, see shield.hpp) finishes before `with_timeout` returns.
//
// A zero or negative duration times out at once: `op` is never started, so it cannot win;
// callers get std::nullopt / false deterministically.
//
// Refuses nothing. Durations are steady-clock time, so wall-clock jumps do not move a bound.
//
// Cancellation: `sleep` throws system_error(operation_aborted) when its coroutine is cancelled;
// so does `with_timeout`, after cancelling `op` and waiting for it, unless `op` completed first.
//
// Thread-safety: call from a coroutine that runs on a strand (spawn, TaskGroup and
// Runtime::block_on give every task one); the child runs on the same executor.
#pragma once

#include "base/async/awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace kelvane::async {

using Duration = std::chrono::steady_clock::duration;

awaitable<void> sleep(Duration d);

namespace detail {

template <class T>
awaitable<std::optional<T>> bounded(awaitable<std::optional<T>> op, Duration d) {
    if (d <= Duration::zero()) co_return std::nullopt;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, d);
    auto [order, error, value, timer_error] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        co_return std::move(value);
    }
    // The timer finished first: either the time ran out or the caller itself was cancelled.
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return std::nullopt;
}

}  // namespace detail

template <class T>
requires(!std::is_void_v<T>) awaitable<std::optional<T>> with_timeout(awaitable<T> op, Duration d) {
    co_return co_await detail::bounded(detail::as_optional(std::move(op)), d);
}

// true = `op` completed within `d`.
awaitable<bool> with_timeout(awaitable<void> op, Duration d);

}  // namespace kelvane::async
