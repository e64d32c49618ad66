/*
 * Sleeps on a steady timer, and turns the optional that bounded yields for a void operation into
 * true for completed, false for timed out.
 */
#include "base/async/time.hpp"

namespace kelvane::async {

awaitable<void> sleep(Duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

awaitable<bool> with_timeout(awaitable<void> op, Duration d) {
    auto r = co_await detail::bounded(detail::as_optional(std::move(op)), d);
    co_return r.has_value();
}

}  // namespace kelvane::async
