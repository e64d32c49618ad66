/*
 * Holds suspended coroutines until they are completed or their execution context shuts down.
 * Waiter::make stores the handler and lists the waiter in a per-context registry; complete and
 * shutdown both go through take, so whichever empties the handler first wins. complete then posts
 * the handler, while shutdown drops it unresumed. The waiter's mutex and the registry's are never
 * held together.
 */
#include "base/async/wait_queue.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace kelvane::async::detail {

// Shared by the service and its waiters, so a waiter destroyed after the context can still lock
// this mutex.
struct RegistryCore {
    std::mutex mutex;
    bool closed = false;
    std::list<std::weak_ptr<Waiter>> waiters;
};

// Knows every waiter pending on one execution context, so that its shutdown can destroy them.
class WaiterRegistry final : public boost::asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static inline boost::asio::execution_context::id id;

    explicit WaiterRegistry(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context),
          core_(std::make_shared<RegistryCore>()) {}

    const std::shared_ptr<RegistryCore>& core() const { return core_; }

private:
    void shutdown() override {
        std::vector<WaiterPtr> pending;
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
            for (auto& weak : core_->waiters) {
                if (auto w = weak.lock()) {
                    // The clear() below invalidates position_, so a later unregister must not
                    // erase it.
                    w->registered_ = false;
                    // Moved out so that the last reference cannot drop under this lock, where
                    // ~Waiter would lock the same mutex again.
                    pending.push_back(std::move(w));
                }
            }
            core_->waiters.clear();
        }
        for (auto& w : pending) {
            WaitHandler handler;
            Executor executor;
            w->take(handler, executor);
            // `handler` (the suspended coroutine) is destroyed here, outside every lock.
        }
    }

    std::shared_ptr<RegistryCore> core_;
};

std::shared_ptr<Waiter> Waiter::make(WaitHandler handler, Executor executor) {
    auto w = std::make_shared<Waiter>();
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    // Tracked work keeps io_context::run from returning for lack of work while the waiter is
    // pending.
    w->work_ = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    w->handler_.swap(handler);  // (Boost 1.81's move assignment recurses; swap does not)
    auto registry = boost::asio::use_service<WaiterRegistry>(context).core();
    std::lock_guard lock(registry->mutex);
    // Once the registry is closed the waiter stays unlisted, and its null registry_ makes
    // unregister return at once.
    if (!registry->closed) {
        w->position_ = registry->waiters.insert(registry->waiters.end(), w);
        w->registered_ = true;
        w->registry_ = std::move(registry);
    }
    return w;
}

Waiter::~Waiter() { unregister(); }

bool Waiter::take(WaitHandler& handler, Executor& executor) {
    std::lock_guard lock(mutex_);
    // An empty handler means an earlier complete or the shutdown already took it.
    if (!handler_) return false;
    handler.swap(handler_);
    executor = std::move(work_);
    work_ = Executor();
    return true;
}

void Waiter::unregister() {
    if (!registry_) return;
    std::lock_guard lock(registry_->mutex);
    if (registered_) {
        registry_->waiters.erase(position_);
        registered_ = false;
    }
}

void Waiter::complete(boost::system::error_code ec) {
    WaitHandler handler;
    Executor executor;
    if (!take(handler, executor)) return;
    unregister();
    boost::asio::post(executor,
                      [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace kelvane::async::detail
