// The two names every coroutine in Kelvane is written with.
//
//   kelvane::async::awaitable<int> answer() { co_return 42; }
//
// `awaitable<T>` is Asio's coroutine type on the type-erased `Executor`; everything in
// base/async takes and returns these, so plain Asio operations with `use_awaitable` mix freely.
//
// Compiler caveat (g++ 12.2): inside a coroutine, a capturing lambda or a braced aggregate that is
// a temporary of a co_await expression is destroyed twice (`co_await run(Opts{a})`,
// `co_await blocking([path] {...})`, `co_await f(g([x] {...}))`): use-after-free. Name it
// first: `auto job = [path] {...}; co_await blocking(job);`, `Opts o{a}; co_await run(o);`.
// Captureless lambdas and temporaries of classes with user-provided constructors are safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace kelvane::async {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

namespace detail {
// Wraps a result in std::optional (std::monostate for void): Asio's co_spawn needs a
// default-constructible result, and this lets any T through.
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
    co_return co_await std::move(op);
}
inline awaitable<std::optional<std::monostate>> as_optional(awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}
}  // namespace detail

}  // namespace kelvane::async
