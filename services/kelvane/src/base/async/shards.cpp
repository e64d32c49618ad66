#include "base/async/shards.hpp"

#include "base/async/signal_mask.hpp"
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

Shards::Shards(std::size_t count, std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout) {
    for (std::size_t i = 0; i < count; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->context = std::make_unique<boost::asio::io_context>(1);  // one thread runs it
        shards_.push_back(std::move(shard));
    }
}

Shards::~Shards() {
    stop();
    // The coroutines still suspended on a shard are destroyed here, while every shard (whose
    // leases they may hold) still exists.
    for (auto& shard : shards_) shard->context.reset();
    shards_.clear();
}

void Shards::stop() {
    for (auto& shard : shards_) {
        std::thread thread;
        {
            std::lock_guard lock(shard->mutex);
            shard->stopping = true;
            shard->context->stop();
            shard->wake.notify_all();
            thread = std::move(shard->thread);
        }
        if (thread.joinable()) thread.join();
        std::lock_guard lock(shard->mutex);
        shard->running = false;
    }
}

// Under the shard's mutex, with no thread running it.
void Shards::start_locked(Shard& shard) {
    if (shard.thread.joinable()) shard.thread.join();  // the last one retired: it is leaving
    shard.context->restart();
    shard.running = true;
    shard.demand = false;
    shard.thread = std::thread([this, &shard] { run(shard); });
}

void Shards::run(Shard& shard) {
    block_sigpipe_in_this_thread();
    auto& context = *shard.context;
    for (;;) {
        run_logging_escapes(context);  // until stopped, or out of work (no lease, nothing queued)
        std::unique_lock lock(shard.mutex);
        if (shard.stopping) return;
        if (!shard.demand) {
            shard.waiting = true;
            const bool woken = shard.wake.wait_for(
                lock, idle_timeout_, [&shard] { return shard.demand || shard.stopping; });
            shard.waiting = false;
            if (shard.stopping) return;
            if (!woken) {
                shard.running = false;  // retire; the next lease joins this thread
                return;
            }
        }
        shard.demand = false;
        context.restart();
    }
}

ShardLease Shards::lease() {
    std::lock_guard pick(pick_mutex_);
    Shard* best = nullptr;
    bool best_running = false;
    for (auto& shard : shards_) {
        const std::size_t load = shard->load.load();
        bool running;
        {
            std::lock_guard lock(shard->mutex);
            running = shard->running;
        }
        // The fewest connections; among equals a shard whose thread is alive, then the first.
        if (!best || load < best->load.load() ||
            (load == best->load.load() && running && !best_running)) {
            best = shard.get();
            best_running = running;
        }
    }
    best->load.fetch_add(1);
    std::unique_ptr<ShardLease::WorkGuard> work;
    {
        std::lock_guard lock(best->mutex);
        work = std::make_unique<ShardLease::WorkGuard>(best->context->get_executor());
        if (!best->stopping) {
            if (!best->running) {
                start_locked(*best);
            } else {
                // Its context may have run out of work a moment ago: it must run again.
                best->demand = true;
                if (best->waiting) best->wake.notify_one();
            }
        }
    }
    return Shards_access::make(best->context->get_executor(), best, std::move(work));
}

bool Shards::running_in_this_thread() const {
    for (const auto& shard : shards_) {
        if (shard->context && shard->context->get_executor().running_in_this_thread()) return true;
    }
    return false;
}

std::size_t Shards::threads() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        if (shard->running) ++n;
    }
    return n;
}

}  // namespace detail

ShardLease::ShardLease(Executor executor, detail::Shard* shard, std::unique_ptr<WorkGuard> work)
    : executor_(std::move(executor)), shard_(shard), work_(std::move(work)) {}

ShardLease::ShardLease(ShardLease&& other) noexcept
    : executor_(std::move(other.executor_)),
      shard_(std::exchange(other.shard_, nullptr)),
      work_(std::move(other.work_)) {}

ShardLease& ShardLease::operator=(ShardLease&& other) noexcept {
    if (this != &other) {
        release();
        executor_ = std::move(other.executor_);
        shard_ = std::exchange(other.shard_, nullptr);
        work_ = std::move(other.work_);
    }
    return *this;
}

ShardLease::~ShardLease() { release(); }

void ShardLease::release() {
    work_.reset();
    if (shard_) std::exchange(shard_, nullptr)->load.fetch_sub(1);
}

ShardLease lease_shard(const Executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto* shards = boost::asio::use_service<detail::ShardRegistry>(context).shards();
    if (shards && shards->size() > 0) return shards->lease();
    // A strand over the io_context's own executor type fits inside the type-erased executor,
    // so copying it (every operation does) allocates nothing.
    if (auto* io = executor.target<boost::asio::io_context::executor_type>()) {
        return detail::Shards_access::make(boost::asio::make_strand(*io), nullptr, nullptr);
    }
    return detail::Shards_access::make(boost::asio::make_strand(executor), nullptr, nullptr);
}

}  // namespace kelvane::async
