#include "base/async/runtime.hpp"

#include "base/async/blocking.hpp"

#include <pthread.h>
#include <csignal>
#include <stdexcept>

namespace kelvane::async {

namespace {

// While alive, threads started by this thread inherit a signal mask with SIGPIPE blocked. A
// write to a socket or pipe whose reader has gone then fails with EPIPE instead of ending the
// process: sendfile and write cannot be told MSG_NOSIGNAL. (Children get a mask of their own.)
class SigpipeBlockedInNewThreads {
public:
    SigpipeBlockedInNewThreads() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    }
    ~SigpipeBlockedInNewThreads() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigpipeBlockedInNewThreads(const SigpipeBlockedInNewThreads&) = delete;
    SigpipeBlockedInNewThreads& operator=(const SigpipeBlockedInNewThreads&) = delete;

private:
    sigset_t previous_;
};

std::size_t worker_count(std::size_t workers) {
    if (workers != 0) return workers;
    return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : context_(static_cast<int>(worker_count(workers))),
      shards_(std::make_unique<detail::Shards>(worker_count(workers))) {
    SigpipeBlockedInNewThreads masked;  // for the blocking pool's threads, workers and shards
    auto& pool = boost::asio::make_service<detail::BlockingPoolService>(
        context_, blocking_threads == 0 ? default_blocking_threads : blocking_threads);
    for (std::size_t i = 0; i < shards_->size(); ++i) {
        boost::asio::make_service<detail::BlockingPoolService>(shards_->context(i), pool);
    }
    boost::asio::use_service<detail::ShardRegistry>(context_).attach(*shards_);
    work_.emplace(context_.get_executor());
    const std::size_t n = worker_count(workers);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this] { detail::run_logging_escapes(context_); });
    }
    shards_->start();
}

Runtime::~Runtime() {
    shutdown();
    // A coroutine on a shard may own objects of the shared context (timers, strands), so the
    // shards go first, while the shared context still exists.
    shards_.reset();
}

Executor Runtime::executor() { return context_.get_executor(); }

boost::asio::io_context& Runtime::context() { return context_; }

bool Runtime::running_in_this_thread() {
    return context_.get_executor().running_in_this_thread() || shards_->running_in_this_thread();
}

void Runtime::check_block_on() {
    if (running_in_this_thread())
        throw std::logic_error("Runtime::block_on called from a runtime worker");
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::logic_error("Runtime::block_on called after shutdown");
}

void Runtime::shutdown() {
    if (running_in_this_thread())
        throw std::logic_error("Runtime::shutdown called from a runtime worker");
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    shards_->stop();
    boost::asio::use_service<detail::BlockingPoolService>(context_).pool().join();
}

}  // namespace kelvane::async
