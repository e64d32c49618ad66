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

namespace kelvane::async {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace kelvane::async
