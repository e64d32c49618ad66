/*
 * Counts free permits and queues waiters in a state shared by the semaphore, its permits and
 * pending acquires. An acquire takes a free permit under the mutex or queues itself; a release
 * passes its permit to the first waiter, or adds it to the count when none waits. An acquire that
 * returns from its wait therefore builds its permit without touching the count.
 */
#include "base/async/semaphore.hpp"

#include "base/async/wait_queue.hpp"

#include <stdexcept>

namespace kelvane::async {

namespace detail {
// Invariant: waiters are queued only while no permit is free; a release hands its permit
// straight to the first waiter.
struct SemaphoreState {
    mutable std::mutex mutex;
    std::size_t available;
    WaitQueue waiters;

    void release() {
        WaiterPtr next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                ++available;
                return;
            }
            // `available` is left alone: with 0 free and one waiter it stays 0 while the permit
            // changes hands, so no newcomer can take it in between.
            next = waiters.pop();
        }
        next->complete();
    }
};
}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
    if (auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    if (permits == 0) throw std::invalid_argument("Semaphore needs at least one permit");
    state_->available = permits;
}

awaitable<SemaphorePermit> Semaphore::acquire() { return acquire_from(state_); }

awaitable<SemaphorePermit> Semaphore::acquire_from(std::shared_ptr<detail::SemaphoreState> state) {
    {
        std::unique_lock lock(state->mutex);
        if (state->waiters.empty() && state->available > 0) {
            --state->available;
            lock.unlock();
            co_return SemaphorePermit(std::move(state));
        }
    }
    auto enqueue = [&](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        // A permit may have come back since the first check; queueing without this second look
        // would leave the waiter asleep beside a free permit.
        if (state->waiters.empty() && state->available > 0) {
            --state->available;
            return false;
        }
        state->waiters.push(w);
        return true;
    };
    auto dequeue = [state](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        // Nobody needs admitting after a removal: a queued waiter holds no permit, so its leaving
        // frees none.
        return state->waiters.remove(w);
    };
    co_await detail::suspend(enqueue, dequeue);
    co_return SemaphorePermit(std::move(state));
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || state_->available == 0) return std::nullopt;
    --state_->available;
    return SemaphorePermit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace kelvane::async
