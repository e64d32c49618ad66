/*
 * Ends sites by moving them out of the shared map first, so that signalling and joining work on a
 * local value while the lock is free. `stop` does this through `take`, and `stop_all` by swapping
 * the whole map. In both, the shutdown signal must precede the join, since a site still serving
 * would use up the limit.
 */
#include "reconciler/static_sites.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "reconciler/duration_text.hpp"

namespace kelvane::reconciler {

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

}  // namespace

async::awaitable<void> StaticSites::put(std::string name, StaticServer server) {
    std::optional<StaticServer> replaced;
    {
        auto guard = co_await lock_.write();
        if (auto it = sites_.find(name); it != sites_.end()) {
            // Moved out, not assigned over, because assignment would destroy the earlier server
            // while the lock is held.
            replaced.emplace(std::move(it->second));
            it->second = std::move(server);
        } else {
            sites_.emplace(std::move(name), std::move(server));
        }
    }
    // Dropped outside the lock: its sender unsent ends the earlier site; its task runs on.
}

async::awaitable<std::optional<StaticServer>> StaticSites::take(std::string name) {
    auto guard = co_await lock_.write();
    auto node = sites_.extract(name);
    if (!node) co_return std::nullopt;
    co_return std::move(node.mapped());
}

async::awaitable<void> StaticSites::stop(std::string name, std::chrono::milliseconds limit) {
    auto site = co_await take(name);
    if (!site) {
        KV_LOG_WARN(
            kTarget,
            "No static server handle found for service '{}' (may have already been stopped)", name);
        co_return;
    }
    // A failed send is only logged; the join still follows, to collect how the task ended.
    if (!site->shutdown.send({})) {
        KV_LOG_WARN(kTarget,
                    "Failed to send shutdown signal to static server '{}' (server may have already "
                    "exited)",
                    name);
    }
    std::optional<std::string> failure;
    bool ended = false;
    try {
        ended = co_await site->task.join_for(limit);
    } catch (const std::exception& e) {
        // Copied because the exception, and the text it owns, is gone after the handler.
        failure = e.what();
    }
    if (failure) {
        KV_LOG_WARN(kTarget, "Static server '{}' task panicked: {}", name, *failure);
    } else if (ended) {
        KV_LOG_DEBUG(kTarget, "Static server '{}' shut down cleanly", name);
    } else {
        KV_LOG_WARN(kTarget, "Static server '{}' shutdown timed out after {}", name,
                    compact_duration(limit));
    }
}

async::awaitable<void> StaticSites::stop_all(std::chrono::milliseconds limit) {
    std::map<std::string, StaticServer> sites;
    {
        auto guard = co_await lock_.write();
        sites.swap(sites_);
    }
    // With each signal sent before the first join, the sites drain side by side. The limit counts
    // per join: three hung sites at 5 s take up to 15 s.
    for (auto& [name, site] : sites) (void)site.shutdown.send({});
    for (auto& [name, site] : sites) {
        try {
            (void)co_await site.task.join_for(limit);
        } catch (const std::exception&) {
            // A site that failed has ended all the same.
        }
    }
}

}  // namespace kelvane::reconciler
