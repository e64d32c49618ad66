// Restart on request: the stop and the start run to their end on a task of their own.
#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "orchestrator/orchestrator_test_env.hpp"
#include "support/log_capture.hpp"

namespace kelvane::orchestrator::test {
namespace {

using kelvane::test::LogCapture;

// The restart is given up from outside after one millisecond, and the test shows that the service
// still ends with a new process and not merely stopped.
TEST(OrchestratorServiceOperations, AnAbandonedRestartStillStartsTheServiceAgain) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({env.base.binary_service("web", {})})))
                    .has_value());
    ASSERT_TRUE(env.run(orch.start_service("web")).has_value());
    auto store = orch.reconciler()->store();
    auto first = env.run(store->load("web"));
    ASSERT_TRUE(first && *first && (*first)->process);
    const auto old_pid = static_cast<pid_t>((*first)->process->pid);

    // The capture begins after the first start, so the awaited line can come only from the
    // restart.
    LogCapture logs;
    auto abandoned =
        env.run(async::with_timeout(orch.restart_service("web"), std::chrono::milliseconds(1)));
    EXPECT_FALSE(abandoned.has_value());
    ASSERT_TRUE(logs.wait_for(
        {base::log::Level::Info, "kelvane::reconciler::reconciler", "Service 'web' started"}));
    // Reading the record before this line appears could still find the old process or none.
    auto second = env.run(store->load("web"));
    ASSERT_TRUE(second && *second && (*second)->process);
    EXPECT_NE((*second)->process->pid, (*first)->process->pid);
    EXPECT_TRUE(process_alive(static_cast<pid_t>((*second)->process->pid)));
    // The old process is polled for, as its end need not be visible yet.
    EXPECT_TRUE(eventually([&] { return !process_alive(old_pid); }));
    // The restart's own stop must not leave the service marked as stopped on purpose.
    EXPECT_FALSE(env.run(orch.reconciler()->is_intentionally_stopped("web")));
}

}  // namespace
}  // namespace kelvane::orchestrator::test
