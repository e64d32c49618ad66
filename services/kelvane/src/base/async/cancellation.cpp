/*
 * Implements a one-way flag that coroutines can wait on. Tokens share a TokenState, whose mutex
 * guards both the flag and the waiter queue. cancel sets the flag and empties the queue in one
 * locked step, so a waiter is either queued in time to be woken or sees the flag and does not
 * wait.
 */
#include "base/async/cancellation.hpp"

#include "base/async/wait_queue.hpp"

namespace kelvane::async {

namespace detail {
struct TokenState {
    mutable std::mutex mutex;
    bool cancelled = false;
    WaitQueue waiters;
};
}  // namespace detail

namespace {
awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenState> state) {
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) co_return;
    }
    auto enqueue = [&](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        // Checked again because cancel may have run since the first check; a waiter queued after
        // it would never be woken.
        if (state->cancelled) return false;
        state->waiters.push(w);
        return true;
    };
    auto dequeue = [state](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        return state->waiters.remove(w);
    };
    co_await detail::suspend(enqueue, dequeue);
}
}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::make() { return CancellationToken(); }

void CancellationToken::cancel() {
    std::deque<detail::WaiterPtr> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        waiters = state_->waiters.take_all();
    }
    // Waiters are completed after the mutex is released.
    for (auto& w : waiters) w->complete();
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace kelvane::async
