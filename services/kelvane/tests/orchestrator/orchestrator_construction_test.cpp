#include <gtest/gtest.h>

#include "orchestrator/orchestrator_test_env.hpp"

namespace kelvane::orchestrator::test {
namespace {

// Built from inside a coroutine with the default options, as a program's main task does: the
// options must survive the caller's co_await intact (the sanitizer build sees a double free
// otherwise).
async::awaitable<bool> build_and_drop(async::Executor executor, OrchestratorConfig config) {
    std::weak_ptr<Orchestrator> weak;
    {
        auto made = co_await Orchestrator::with_config(executor, config);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        if (!made) co_return false;
        weak = *made;
    }
    // Nothing of its own keeps it alive: dropping it closes its database.
    co_return weak.expired();
}

async::awaitable<bool> build_reconciler(async::Executor executor,
                                        reconciler::ReconcilerConfig config) {
    auto made = co_await reconciler::Reconciler::with_config(executor, config);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    co_return made.has_value();
}

TEST(OrchestratorConstruction, DefaultOptionsFromInsideACoroutine) {
    OrchestratorEnv env;
    EXPECT_TRUE(env.run(build_and_drop(env.base.runtime.executor(), env.config)));
    reconciler::ReconcilerConfig rc{"5s", env.base.dir.path() / "rdata",
                                    env.base.dir.path() / "rcache", 3, "30s"};
    EXPECT_TRUE(env.run(build_reconciler(env.base.runtime.executor(), rc)));
}

}  // namespace
}  // namespace kelvane::orchestrator::test
