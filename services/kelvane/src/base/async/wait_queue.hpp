// The suspension point shared by the primitives of base/async (semaphore, locks, one-shot,
// cancellation token, blocking calls, join handles). Not for use outside this folder.
//
// A `Waiter` is one suspended coroutine. The primitive that owns it keeps it in its own queue,
// guarded by its own std::mutex; whoever removes the waiter from that queue (under that mutex)
// completes it, exactly once:
//
//   auto enqueue = [&](const WaiterPtr& w) { lock; if (ready) return false; queue.push(w); return true; };
//   auto dequeue = [state](const WaiterPtr& w) { lock; return queue.remove(w); };
//   co_await detail::suspend(enqueue, dequeue);
//
// `enqueue` runs once when the coroutine suspends; returning false resumes it at once (the
// condition already holds). `dequeue` runs when the awaiting coroutine's cancellation slot fires
// (any cancellation type): if it removed the waiter, the coroutine resumes by throwing
// boost::system::system_error(operation_aborted); if the waiter was already granted, cancellation
// is ignored and the grant stands (the caller's RAII result then releases it if it is dropped).
//
// Completion is always posted to the waiter's executor, never run inline, so a release called
// from inside a coroutine cannot recurse into another. A pending waiter counts as outstanding
// work on its executor. When the io_context shuts down, the waiters still pending on it are
// destroyed without being resumed (as Asio does with its own pending operations), so a coroutine
// frame never outlives the context it ran on.
//
// Thread-safety: `complete` may be called from any thread; `suspend` must run on the awaiting
// coroutine's executor (a strand when the io_context is multi-threaded, so the cancellation slot
// is never emitted and emplaced at the same time).
#pragma once

#include "base/async/awaitable.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

namespace kelvane::async::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct RegistryCore;

class Waiter {
public:
    // Takes the handler and registers with the waiter registry of its executor's context.
    static std::shared_ptr<Waiter> make(WaitHandler handler, Executor executor);

    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Resumes the waiter with `ec` (posted to its executor). Only the first call has an effect.
    void complete(boost::system::error_code ec = {});

    // Primitive-specific tag (e.g. reader or writer); set before the waiter is queued.
    int kind = 0;

private:
    friend class WaiterRegistry;
    void unregister();
    // Takes the handler and the executor out, leaving the waiter spent; false if already spent.
    bool take(WaitHandler& handler, Executor& executor);

    std::mutex mutex_;
    WaitHandler handler_;
    Executor work_;  // the handler's executor, tracking outstanding work while pending
    std::shared_ptr<RegistryCore> registry_;
    std::list<std::weak_ptr<Waiter>>::iterator position_;  // guarded by the registry's mutex
    bool registered_ = false;                              // guarded by the registry's mutex
};

using WaiterPtr = std::shared_ptr<Waiter>;

// A FIFO of waiters; the owner guards it with its own mutex.
class WaitQueue {
public:
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    void push(WaiterPtr w) { queue_.push_back(std::move(w)); }
    const WaiterPtr& front() const { return queue_.front(); }
    WaiterPtr pop() {
        WaiterPtr w = std::move(queue_.front());
        queue_.pop_front();
        return w;
    }
    // Removes `w` if it is still queued.
    bool remove(const WaiterPtr& w) {
        auto it = std::find(queue_.begin(), queue_.end(), w);
        if (it == queue_.end()) return false;
        queue_.erase(it);
        return true;
    }
    std::deque<WaiterPtr> take_all() { return std::exchange(queue_, {}); }

private:
    std::deque<WaiterPtr> queue_;
};

template <class Dequeue>
class CancelWaiter {
public:
    CancelWaiter(WaiterPtr waiter, Dequeue dequeue)
        : waiter_(std::move(waiter)), dequeue_(std::move(dequeue)) {}
    void operator()(boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (dequeue_(waiter_)) waiter_->complete(boost::asio::error::operation_aborted);
    }

private:
    WaiterPtr waiter_;
    Dequeue dequeue_;
};

// Suspends the calling coroutine as described above. Throws system_error(operation_aborted)
// when the waiter was cancelled before it was granted. Pass named callables (see the compiler
// caveat in awaitable.hpp): they are copied into the operation.
template <class Enqueue, class Dequeue>
awaitable<void> suspend(const Enqueue& enqueue, const Dequeue& dequeue, int kind = 0) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
        [enqueue, dequeue, kind](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            Executor ex = boost::asio::get_associated_executor(handler);
            auto waiter = Waiter::make(WaitHandler(std::move(handler)), std::move(ex));
            waiter->kind = kind;
            // The slot is armed before the waiter becomes visible to any other thread.
            if (slot.is_connected()) slot.template emplace<CancelWaiter<Dequeue>>(waiter, dequeue);
            if (!enqueue(waiter)) waiter->complete();
        },
        boost::asio::use_awaitable);
}

}  // namespace kelvane::async::detail
