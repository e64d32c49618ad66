#include "base/async/runtime.hpp"

#include "base/async/blocking.hpp"
#include "base/log.hpp"

#include <csignal>
#include <pthread.h>
#include <stdexcept>

namespace kelvane::async {

namespace {
constexpr std::string_view kTarget = "kelvane::async::runtime";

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
    : context_(static_cast<int>(worker_count(workers))) {
    SigpipeBlockedInNewThreads masked;  // for the blocking pool's threads and the workers
    boost::asio::make_service<detail::BlockingPoolService>(
        context_, blocking_threads == 0 ? default_blocking_threads : blocking_threads);
    work_.emplace(context_.get_executor());
    const std::size_t n = worker_count(workers);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run_worker(); });
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return context_.get_executor(); }

boost::asio::io_context& Runtime::context() { return context_; }

void Runtime::run_worker() {
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            KV_LOG_ERROR(kTarget, "Exception escaped a completion handler: {}", e.what());
        } catch (...) {
            KV_LOG_ERROR(kTarget, "Exception escaped a completion handler");
        }
    }
}

void Runtime::check_block_on() {
    if (context_.get_executor().running_in_this_thread())
        throw std::logic_error("Runtime::block_on called from a runtime worker");
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::logic_error("Runtime::block_on called after shutdown");
}

void Runtime::shutdown() {
    if (context_.get_executor().running_in_this_thread())
        throw std::logic_error("Runtime::shutdown called from a runtime worker");
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    boost::asio::use_service<detail::BlockingPoolService>(context_).pool().join();
}

}  // namespace kelvane::async
