// An asynchronous mutex: one holder at a time, waiters admitted in arrival order.
//
//   kelvane::async::Mutex mutex;
//   {
//       auto guard = co_await mutex.lock();
//       state.mode = next;            // in-memory steps only
//   }                                 // unlocked here
//
// Unlike std::mutex it suspends the coroutine instead of the thread, so a coroutine may hold it
// across a co_await; keep that to in-memory work: never hold it across I/O, probes or another
// lock's wait. It is not recursive: locking it again while holding it waits forever.
// `try_lock()` succeeds only when it is free and nobody waits. The guard is move-only RAII;
// `unlock()` releases early. Guards share the mutex's state, so a guard may outlive the Mutex.
//
// Thread-safety: any member from any thread; the guard may be released on another thread.
// Cancellation: a cancelled `lock()` leaves the queue and throws
// system_error(operation_aborted); it never leaves the mutex locked.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/semaphore.hpp"

#include <optional>

namespace kelvane::async {

class MutexGuard {
public:
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&&) noexcept = default;

    void unlock() { permit_.release(); }
    explicit operator bool() const { return static_cast<bool>(permit_); }

private:
    friend class Mutex;
    explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
    SemaphorePermit permit_;
};

class Mutex {
public:
    Mutex() : semaphore_(1) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    awaitable<MutexGuard> lock();
    std::optional<MutexGuard> try_lock();

private:
    static awaitable<MutexGuard> guard(awaitable<SemaphorePermit> acquire);
    Semaphore semaphore_;
};

}  // namespace kelvane::async
