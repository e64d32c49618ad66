/*
 * Keeps a reader count, a writer flag and a queue of waiters in one state, shared by the lock, its
 * guards and the pending coroutines. An acquire books the lock under the mutex when nobody is
 * ahead of it, and otherwise queues itself. Dropping a guard or cancelling a waiter runs `admit`,
 * which books the lock for the waiters it pops before they are woken.
 */
#include "base/async/rwlock.hpp"

#include "base/async/wait_queue.hpp"

#include <vector>

namespace kelvane::async {

namespace detail {

enum WaiterKind : int { kReader = 0, kWriter = 1 };

struct RwLockState {
    mutable std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    WaitQueue waiters;

    // Under `mutex`: pops the waiters that may hold the lock now, in queue order.
    std::vector<WaiterPtr> admit() {
        std::vector<WaiterPtr> admitted;
        // With readers 0 and a queue of reader, reader, writer, reader, this pops two, leaves
        // readers at 2 and stops at the writer; the last reader stays behind it.
        while (!waiters.empty() && !writer) {
            if (waiters.front()->kind == kWriter) {
                if (readers != 0) break;
                writer = true;
            } else {
                ++readers;
            }
            admitted.push_back(waiters.pop());
        }
        return admitted;
    }

    // Called with the mutex released, so nothing that `complete` leads to runs under it.
    static void wake(std::vector<WaiterPtr> admitted) {
        for (auto& w : admitted) w->complete();
    }

    void release_read() {
        std::vector<WaiterPtr> admitted;
        {
            std::lock_guard lock(mutex);
            --readers;
            admitted = admit();
        }
        wake(std::move(admitted));
    }

    void release_write() {
        std::vector<WaiterPtr> admitted;
        {
            std::lock_guard lock(mutex);
            writer = false;
            admitted = admit();
        }
        wake(std::move(admitted));
    }

    // Returns false when `w` is no longer queued, for example because `admit` has popped it and
    // already booked the lock for it. Removing a writer can unblock readers: with readers 1 and a
    // queue of writer, reader, cancelling the writer makes readers 2.
    bool cancel(const WaiterPtr& w) {
        std::vector<WaiterPtr> admitted;
        {
            std::lock_guard lock(mutex);
            if (!waiters.remove(w)) return false;
            admitted = admit();
        }
        wake(std::move(admitted));
        return true;
    }

    // Under `mutex`.
    bool can_read_now() const { return !writer && waiters.empty(); }
    bool can_write_now() const { return !writer && readers == 0 && waiters.empty(); }
};

}  // namespace detail

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}
ReadGuard::~ReadGuard() { unlock(); }
void ReadGuard::unlock() {
    // Moving `state_` out leaves it null, so a second unlock, or the destructor after an early
    // one, does nothing.
    if (auto state = std::move(state_)) state->release_read();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}
WriteGuard::~WriteGuard() { unlock(); }
void WriteGuard::unlock() {
    if (auto state = std::move(state_)) state->release_write();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

// The coroutine gets its own shared_ptr and does not touch the RwLock, which may be destroyed
// while it waits.
awaitable<ReadGuard> RwLock::read() { return read_from(state_); }
awaitable<WriteGuard> RwLock::write() { return write_from(state_); }

awaitable<ReadGuard> RwLock::read_from(std::shared_ptr<detail::RwLockState> state) {
    {
        std::unique_lock lock(state->mutex);
        if (state->can_read_now()) {
            ++state->readers;
            lock.unlock();
            co_return ReadGuard(std::move(state));
        }
    }
    auto enqueue = [&](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        // Checked again because the mutex was free since the first check, and a release in between
        // found no waiter to wake.
        if (state->can_read_now()) {
            ++state->readers;
            return false;
        }
        state->waiters.push(w);
        return true;
    };
    auto dequeue = [state](const detail::WaiterPtr& w) { return state->cancel(w); };
    co_await detail::suspend(enqueue, dequeue, detail::kReader);
    // The reader was already counted, by `enqueue` or by `admit`, so it must not be counted again
    // here.
    co_return ReadGuard(std::move(state));
}

awaitable<WriteGuard> RwLock::write_from(std::shared_ptr<detail::RwLockState> state) {
    {
        std::unique_lock lock(state->mutex);
        if (state->can_write_now()) {
            state->writer = true;
            lock.unlock();
            co_return WriteGuard(std::move(state));
        }
    }
    auto enqueue = [&](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        if (state->can_write_now()) {
            state->writer = true;
            return false;
        }
        state->waiters.push(w);
        return true;
    };
    auto dequeue = [state](const detail::WaiterPtr& w) { return state->cancel(w); };
    co_await detail::suspend(enqueue, dequeue, detail::kWriter);
    co_return WriteGuard(std::move(state));
}

std::optional<ReadGuard> RwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    if (!state_->can_read_now()) return std::nullopt;
    ++state_->readers;
    // The temporary guard is emptied by the move into the optional, so its destructor does not
    // reach `release_read`, which would lock the mutex held here.
    return ReadGuard(state_);
}

std::optional<WriteGuard> RwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    if (!state_->can_write_now()) return std::nullopt;
    state_->writer = true;
    return WriteGuard(state_);
}

std::size_t RwLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace kelvane::async
