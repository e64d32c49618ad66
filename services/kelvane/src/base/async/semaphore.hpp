// A fair counting semaphore for coroutines: at most `permits` holders at a time, waiters admitted
// strictly in arrival order.
//
//   kelvane::async::Semaphore downloads(4);
//   auto permit = co_await downloads.acquire();   // held until `permit` is destroyed
//   co_await download(url);
//
// `try_acquire()` takes a permit only when one is free and nobody is queued (it never jumps the
// queue). A permit is a move-only RAII value; `release()` gives it back early. Permits and the
// semaphore share their state, so a permit may outlive the Semaphore object.
//
// Refuses: zero permits would never admit anyone and throws std::invalid_argument.
//
// Thread-safety: all members may be called from any thread; the internal std::mutex is held
// only for bookkeeping, never across a wait.
// Cancellation: a waiter whose coroutine is cancelled (with_timeout, abort) leaves the queue and
// resumes with system_error(operation_aborted); it never holds a permit. If the permit was
// handed to it in the same instant, the acquire completes and the permit is released as soon as
// the abandoned result is dropped, so no permit is ever lost.
#pragma once

#include "base/async/awaitable.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace kelvane::async {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
public:
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

    // Gives the permit back now (the destructor then does nothing).
    void release();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    awaitable<SemaphorePermit> acquire();
    std::optional<SemaphorePermit> try_acquire();

    // Free permits and queued waiters right now (for diagnostics and tests).
    std::size_t available() const;
    std::size_t waiting() const;

private:
    static awaitable<SemaphorePermit> acquire_from(std::shared_ptr<detail::SemaphoreState> state);
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace kelvane::async
