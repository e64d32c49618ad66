#include "base/async/mutex.hpp"

namespace kelvane::async {

// The acquire holds the shared state, not `this`, so a pending lock never dangles.
awaitable<MutexGuard> Mutex::lock() { return guard(semaphore_.acquire()); }

awaitable<MutexGuard> Mutex::guard(awaitable<SemaphorePermit> acquire) {
    co_return MutexGuard(co_await std::move(acquire));
}

std::optional<MutexGuard> Mutex::try_lock() {
    if (auto permit = semaphore_.try_acquire()) return MutexGuard(std::move(*permit));
    return std::nullopt;
}

}  // namespace kelvane::async
