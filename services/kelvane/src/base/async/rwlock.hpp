// A fair asynchronous read-write lock with writer preference.
//
//   kelvane::async::RwLock lock;
//   { auto r = co_await lock.read();  copy = manifest; }      // many readers at once
//   { auto w = co_await lock.write(); manifest = next; }      // one writer, no readers
//
// Waiters are admitted in arrival order: once a writer waits, readers that ask after it wait
// behind it (so a stream of readers cannot starve a writer); consecutive waiting readers are
// admitted together. The lock is plain (it holds no value) and not re-entrant: a task that holds
// a read guard and asks for another one can deadlock behind a waiting writer, so never do.
// `try_read()` / `try_write()` succeed only when they would not jump the queue. Guards are
// move-only RAII with an early `unlock()`; they share the lock's state, so they may outlive it.
//
// Thread-safety: any member from any thread; the internal std::mutex is held only for
// bookkeeping. Cancellation: a cancelled waiter leaves the queue (readers waiting behind a
// cancelled writer are admitted at once) and throws system_error(operation_aborted); it never
// holds the lock afterwards.
#pragma once

#include "base/async/awaitable.hpp"

#include <memory>
#include <optional>

namespace kelvane::async {

namespace detail {
struct RwLockState;
}

class ReadGuard {
public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
};

class WriteGuard {
public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
};

class RwLock {
public:
    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    awaitable<ReadGuard> read();
    awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    // Queued readers and writers right now (for diagnostics and tests).
    std::size_t waiting() const;

private:
    static awaitable<ReadGuard> read_from(std::shared_ptr<detail::RwLockState> state);
    static awaitable<WriteGuard> write_from(std::shared_ptr<detail::RwLockState> state);
    std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace kelvane::async
