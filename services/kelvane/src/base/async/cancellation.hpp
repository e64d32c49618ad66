// A cancellation token: the shared flag that stops a loop.
//
//   auto token = kelvane::async::CancellationToken::make();
//   group.spawn(loop(token));                 // the loop keeps a copy
//   ...
//   token.cancel();                           // every copy sees it; waiters wake
//
//   // inside the loop, at its wait for the next tick:
//   if (co_await with_timeout(token.cancelled(), interval)) co_return;   // cancelled: stop
//
// Copies share one state. Cancelling is permanent: a cancelled token never resets; a restart
// puts a fresh token (`make()`) in place of the cancelled one. A default-constructed token is a
// fresh one too.
//
// Refuses nothing: cancelling twice is harmless.
//
// Thread-safety: every member may be called from any thread; `cancelled()` from a coroutine.
// Cancellation: `cancelled()` completes when the token is cancelled (at once if it already
// is); cancelling the coroutine that awaits it (with_timeout, `||`, abort) abandons the wait
// with system_error(operation_aborted) and leaves the token untouched, so it can be raced
// against other work.
#pragma once

#include "base/async/awaitable.hpp"

#include <memory>

namespace kelvane::async {

namespace detail {
struct TokenState;
}

class CancellationToken {
public:
    CancellationToken();
    static CancellationToken make();

    void cancel();
    bool is_cancelled() const;
    awaitable<void> cancelled() const;

    // Same shared state.
    friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

private:
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace kelvane::async
