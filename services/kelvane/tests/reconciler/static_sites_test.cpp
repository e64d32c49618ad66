// The registry of this run's static sites: replacement ends the earlier site, and a stop says
// how the site ended.
#include "reconciler/static_sites.hpp"

#include <gtest/gtest.h>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"

namespace kelvane::reconciler {
namespace {

using base::log::Level;

// Passed to the capture's messages() as the target, so the expected lists hold what the registry
// logs under this name.
constexpr std::string_view kTarget = "kelvane::reconciler::controller";
// Kept short because the Ignore case uses up the whole limit. The value is repeated in the
// expected text, "timed out after 50ms", so change both together.
constexpr std::chrono::milliseconds kLimit{50};

enum class OnShutdown { End, Ignore, Throw };

// A stand-in for a site's server task. It waits for its shutdown (a send or a dropped sender),
// fulfils `seen`, and then ends, throws, or (Ignore) runs on until `release` is sent or dropped.
struct FakeSite {
    // Moved into the registry by the tests; afterwards the test holds just the two other members.
    StaticServer server;
    std::future<void> seen;
    // Must stay alive while an Ignore site is meant to keep running, since dropping it wakes the
    // task and ends it.
    async::OneShotSender<std::monostate> release;
};

FakeSite fake_site(async::Executor executor, OnShutdown behaviour) {
    auto [tx, rx] = async::make_oneshot<std::monostate>();
    auto [release_tx, release_rx] = async::make_oneshot<std::monostate>();
    std::promise<void> seen;
    std::future<void> seen_future = seen.get_future();
    // The lambda has no captures and takes its state as parameters. Parameters are moved into the
    // coroutine frame, while captures would live in the lambda object, which is gone once
    // fake_site returns.
    auto task = [](OnShutdown b, async::OneShotReceiver<std::monostate> stop,
                   async::OneShotReceiver<std::monostate> release,
                   std::promise<void> seen) -> async::awaitable<void> {
        (void)co_await stop.recv();
        // Fulfilled before the behaviours part, so `seen` becomes ready for a site that throws or
        // runs on as well.
        seen.set_value();
        if (b == OnShutdown::Throw) throw std::runtime_error("boom");
        if (b == OnShutdown::Ignore) (void)co_await release.recv();
    };
    auto handle = async::spawn(
        executor, task(behaviour, std::move(rx), std::move(release_rx), std::move(seen)));
    return FakeSite{StaticServer{std::move(handle), std::move(tx), {}}, std::move(seen_future),
                    std::move(release_tx)};
}

// With the default of zero this is a poll: it tells whether the signal has already come, without
// waiting for it.
bool ready(std::future<void>& f, std::chrono::seconds within = std::chrono::seconds(0)) {
    return f.wait_for(within) == std::future_status::ready;
}

TEST(StaticSites, StopSaysHowTheSiteEnded) {
    struct Case {
        const char* what;
        std::optional<OnShutdown> site;  // none: nothing recorded under the name
        Level level;
        std::string message;
    };
    const Case cases[] = {
        {"ends on shutdown", OnShutdown::End, Level::Debug,
         "Static server 'site' shut down cleanly"},
        {"keeps running", OnShutdown::Ignore, Level::Warn,
         "Static server 'site' shutdown timed out after 50ms"},
        {"fails", OnShutdown::Throw, Level::Warn, "Static server 'site' task panicked: boom"},
        {"was never recorded", std::nullopt, Level::Warn,
         "No static server handle found for service 'site' (may have already been stopped)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base::log::ScopedCapture log;
        async::Runtime runtime(1);
        auto sites = std::make_shared<StaticSites>();
        // Declared after the runtime and so destroyed before it: the release sender is dropped,
        // and an Ignore task let go, while the runtime still exists.
        std::optional<FakeSite> fake;
        if (c.site) {
            fake.emplace(fake_site(runtime.executor(), *c.site));
            runtime.block_on(sites->put("site", std::move(fake->server)));
        }
        runtime.block_on(sites->stop("site", kLimit));
        if (fake) {
            EXPECT_TRUE(ready(fake->seen, std::chrono::seconds(10)));
        }
        // One message is expected at the case's level and none at the other, so a duplicate or a
        // second warning fails too.
        const std::vector<std::string> said{c.message};
        EXPECT_EQ(log->messages(Level::Warn, kTarget),
                  c.level == Level::Warn ? said : std::vector<std::string>{});
        EXPECT_EQ(log->messages(Level::Debug, kTarget),
                  c.level == Level::Debug ? said : std::vector<std::string>{});
        // The entry is gone after every outcome, a timeout included, so a later stop would not
        // find the site again.
        EXPECT_FALSE(runtime.block_on(sites->take("site")).has_value());
    }
}

TEST(StaticSites, APutUnderATakenNameEndsTheEarlierSite) {
    async::Runtime runtime(1);
    auto sites = std::make_shared<StaticSites>();
    FakeSite first = fake_site(runtime.executor(), OnShutdown::End);
    FakeSite second = fake_site(runtime.executor(), OnShutdown::End);
    runtime.block_on(sites->put("site", std::move(first.server)));
    runtime.block_on(sites->put("site", std::move(second.server)));
    EXPECT_TRUE(ready(first.seen, std::chrono::seconds(10)));  // its sender was dropped
    // The registry still holds this site's sender, so its task is waiting.
    EXPECT_FALSE(ready(second.seen));
    runtime.block_on(sites->stop_all(std::chrono::seconds(10)));
    EXPECT_TRUE(ready(second.seen));
}

TEST(StaticSites, StopAllEndsEverySite) {
    async::Runtime runtime(1);
    auto sites = std::make_shared<StaticSites>();
    std::vector<FakeSite> fakes;
    for (const char* name : {"a", "b", "c"}) {
        fakes.push_back(fake_site(runtime.executor(), OnShutdown::End));
        runtime.block_on(sites->put(name, std::move(fakes.back().server)));
    }
    runtime.block_on(sites->stop_all(std::chrono::seconds(10)));
    // Polled without a wait: stop_all may return only after each site has seen its shutdown.
    for (auto& f : fakes) EXPECT_TRUE(ready(f.seen));
    EXPECT_FALSE(runtime.block_on(sites->take("a")).has_value());
}

}  // namespace
}  // namespace kelvane::reconciler
