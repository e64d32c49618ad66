// A step that cancellation cannot cut in half.
//
//   auto child = co_await shield(spawn_service(config));   // runs to its end even if the
//   co_await shield(save_marker(child));                     // caller is cancelled meanwhile
//
// `shield(step)` runs `step` as a child coroutine on the caller's executor with no cancellation
// slot connected, and waits for it. Cancelling the caller (with_timeout, abort, TaskGroup
// cancel) does not reach the step: the step completes, its value (or exception) is delivered to
// the caller, and the caller then notices its cancellation at its next wait point. So a time
// bound around a shielded step waits for the step; keep shielded steps short and bounded by
// themselves. A caller cancelled before `shield` starts never starts the step.
//
// Refuses nothing; a step that never completes makes its caller wait forever, shielded or not.
//
// Thread-safety: as any coroutine; the step runs on the caller's executor (strand).
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <type_traits>

namespace kelvane::async {

template <class T>
awaitable<T> shield(awaitable<T> step) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                     boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(executor, std::move(step), token);
    } else {
        auto r =
            co_await boost::asio::co_spawn(executor, detail::as_optional(std::move(step)), token);
        co_return std::move(*r);
    }
}

}  // namespace kelvane::async
