/*
 * Runs queued jobs on threads that come and go with the load, and ties such a pool to an Asio
 * execution context. post queues a job and either wakes an idle thread or starts one; each thread
 * loops in run until it times out or the pool is joining. The queue, the counters and the thread
 * handles share one mutex, which is released while a job runs. A thread cannot join itself, so a
 * retiring one leaves its id in ended_ for a later post to join.
 */
#include "base/async/blocking.hpp"

#include "base/async/runtime.hpp"
#include "base/async/signal_mask.hpp"
#include "base/log.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace kelvane::async::detail {

namespace {

constexpr std::string_view kTarget = "kelvane::async::runtime";

}  // namespace

// The limit is raised to at least 1: with 0, post could never start a thread and its jobs would
// stay queued.
BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { join(); }

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

// Takes the handles of the threads that have retired, to be joined outside the lock (each has
// left `run` or is about to: the join is short).
void BlockingPool::reap_locked(std::vector<std::thread>& out) {
    for (auto id : ended_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        out.push_back(std::move(*it));
        threads_.erase(it);
    }
    ended_.clear();
}

void BlockingPool::post(Job job) {
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(mutex_);
        if (joining_) return;
        jobs_.push_back(std::move(job));
        reap_locked(retired);
        // A notified thread still counts as idle until it retakes the lock, so idle threads are
        // compared with all queued jobs. With one idle thread, a first post sees 1 >= 1 and
        // notifies; a second post right behind it sees 1 >= 2 fail and starts another thread.
        if (idle_ >= jobs_.size()) {
            wake_.notify_one();
        } else if (alive_ < max_threads_) {
            ++alive_;
            threads_.emplace_back([this] { run(); });
        }
    }
    for (auto& t : retired) t.join();
}

void BlockingPool::run() {
    block_sigpipe_in_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            // Tested only once the queue is empty, so jobs queued before join still run.
            if (joining_) break;
            ++idle_;
            // The result is the predicate's final value, so a job that arrives just as the time
            // runs out is still taken.
            const bool woken =
                wake_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || joining_; });
            --idle_;
            if (!woken) break;  // nothing to do for the idle time: retire
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            KV_LOG_ERROR(kTarget, "Exception escaped a blocking job: {}", e.what());
        } catch (...) {
            KV_LOG_ERROR(kTarget, "Exception escaped a blocking job");
        }
        job = nullptr;  // what the job held goes before the lock is taken again
        lock.lock();
    }
    // The lock has been held since the decision to leave, so post never counts on a thread that is
    // retiring.
    --alive_;
    ended_.push_back(std::this_thread::get_id());
}

void BlockingPool::join() {
    std::vector<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        joining_ = true;
        wake_.notify_all();
        all = std::move(threads_);
        threads_.clear();
        ended_.clear();
    }
    for (auto& t : all) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

BlockingPoolService::BlockingPoolService(boost::asio::execution_context& context)
    : BlockingPoolService(context, Runtime::default_blocking_threads,
                          BlockingPool::default_idle_timeout) {}

BlockingPoolService::BlockingPoolService(boost::asio::execution_context& context,
                                         std::size_t threads,
                                         std::chrono::milliseconds idle_timeout)
    : boost::asio::execution_context::service(context),
      own_(std::make_unique<BlockingPool>(threads, idle_timeout)),
      pool_(own_.get()) {}

BlockingPoolService::BlockingPoolService(boost::asio::execution_context& context,
                                         BlockingPoolService& shared)
    : boost::asio::execution_context::service(context), pool_(&shared.pool()) {}

void BlockingPoolService::shutdown() {
    // A service built on a shared pool has no own_, and leaves the joining to the pool's owner.
    if (own_) own_->join();
}

BlockingPool& blocking_pool_of(const Executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    // use_service returns the service already installed in the context, or else creates one
    // through the single-argument constructor.
    return boost::asio::use_service<BlockingPoolService>(context).pool();
}

}  // namespace kelvane::async::detail
