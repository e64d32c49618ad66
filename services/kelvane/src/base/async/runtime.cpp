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

std::size_t per_core(std::size_t n) {
    if (n != 0) return n;
    return std::max(1u, std::thread::hardware_concurrency());
}

RuntimeOptions sized(std::size_t workers, std::size_t blocking_threads) {
    RuntimeOptions options;
    options.workers = per_core(workers);
    options.max_shards = options.workers;
    options.max_blocking_threads =
        blocking_threads == 0 ? Runtime::default_blocking_threads : blocking_threads;
    return options;
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : Runtime(sized(workers, blocking_threads)) {}

Runtime::Runtime(RuntimeOptions options)
    : context_(static_cast<int>(per_core(options.workers))),
      shards_(
          std::make_unique<detail::Shards>(per_core(options.max_shards), options.idle_timeout)) {
    SigpipeBlockedInNewThreads masked;  // for the workers; shards and the pool block it themselves
    auto& pool = boost::asio::make_service<detail::BlockingPoolService>(
        context_,
        options.max_blocking_threads == 0 ? default_blocking_threads : options.max_blocking_threads,
        options.idle_timeout);
    for (std::size_t i = 0; i < shards_->size(); ++i) {
        boost::asio::make_service<detail::BlockingPoolService>(shards_->context(i), pool);
    }
    boost::asio::use_service<detail::ShardRegistry>(context_).attach(*shards_);
    work_.emplace(context_.get_executor());
    const std::size_t n = per_core(options.workers);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this] { detail::run_logging_escapes(context_); });
    }
}

Runtime::~Runtime() {
    shutdown();
    // A coroutine on a shard may own objects of the shared context (timers, strands), so the
    // shards go first, while the shared context still exists.
    shards_.reset();
}

Executor Runtime::executor() { return context_.get_executor(); }

boost::asio::io_context& Runtime::context() { return context_; }

Runtime::Threads Runtime::threads() {
    Threads t;
    {
        std::lock_guard lock(mutex_);
        t.workers = stopped_ ? 0 : threads_.size();
    }
    t.shards = shards_->threads();
    t.blocking = boost::asio::use_service<detail::BlockingPoolService>(context_).pool().threads();
    return t;
}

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
