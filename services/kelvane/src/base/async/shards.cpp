#include "base/async/shards.hpp"

#include "base/log.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace kelvane::async {

namespace detail {

namespace {
constexpr std::string_view kTarget = "kelvane::async::runtime";
}  // namespace

void run_logging_escapes(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            KV_LOG_ERROR(kTarget, "Exception escaped a completion handler: {}", e.what());
        } catch (...) {
            KV_LOG_ERROR(kTarget, "Exception escaped a completion handler");
        }
    }
}

Shards::Shards(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));  // one thread runs it
        work_.emplace_back(contexts_.back()->get_executor());
    }
}

Shards::~Shards() {
    stop();
    contexts_.clear();  // the coroutines still suspended on a shard are destroyed here
}

void Shards::start() {
    for (auto& context : contexts_) {
        threads_.emplace_back([c = context.get()] { run_logging_escapes(*c); });
    }
}

void Shards::stop() {
    for (auto& guard : work_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

Executor Shards::next() {
    auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

bool Shards::running_in_this_thread() const {
    for (const auto& context : contexts_) {
        if (context->get_executor().running_in_this_thread()) return true;
    }
    return false;
}

}  // namespace detail

Executor shard_executor(const Executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto* shards = boost::asio::use_service<detail::ShardRegistry>(context).shards();
    if (shards && shards->size() > 0) return shards->next();
    // A strand over the io_context's own executor type fits inside the type-erased executor,
    // so copying it (every operation does) allocates nothing.
    if (auto* io = executor.target<boost::asio::io_context::executor_type>()) {
        return boost::asio::make_strand(*io);
    }
    return boost::asio::make_strand(executor);
}

}  // namespace kelvane::async
