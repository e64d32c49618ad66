#include "base/async/time.hpp"

namespace kelvane::async {

awaitable<void> sleep(Duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {
awaitable<std::optional<std::monostate>> as_optional(awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}
}  // namespace detail

awaitable<bool> with_timeout(awaitable<void> op, Duration d) {
    auto r = co_await detail::bounded(detail::as_optional(std::move(op)), d);
    co_return r.has_value();
}

}  // namespace kelvane::async
