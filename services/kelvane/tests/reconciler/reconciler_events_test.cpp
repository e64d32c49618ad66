// What the loop does between its ticks: the exit of a started or adopted process and the end
// of a back-off are handled when they happen, and a new manifest is acted on at once. The loop
// runs with an interval of one hour, so only its first tick comes: anything later is an event's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/reconciler_test_env.hpp"
#include "support/log_capture.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using namespace std::chrono_literals;
using base::log::Level;

manifest::Service listening(ReconcilerEnv& env, const std::string& name) {
    const std::uint16_t port = free_port();
    manifest::Service s = env.base.binary_service(name, {"--port", std::to_string(port)}, port);
    s.health_check.method.value = manifest::HealthCheckMethod::Tcp{};
    s.restart.delay = "1s";
    s.restart.max_delay = "1m";
    return s;
}

// The service runs a process other than `before` (0: any), and it is alive.
bool runs_another(ReconcilerEnv& env, const std::string& name, pid_t before) {
    const pid_t now = env.pid_of(name);
    return now > 0 && now != before && process_alive(now);
}

void start_loop(ReconcilerEnv& env) {
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
}

TEST(ReconcilerEvents, ACrashedProcessIsRestartedAtOnceThenAfterItsBackOff) {
    ReconcilerEnv env;
    env.set_services({listening(env, "web")});
    start_loop(env);
    ASSERT_TRUE(eventually([&] { return runs_another(env, "web", 0); }));

    const pid_t first = env.pid_of("web");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return runs_another(env, "web", first); }));
    EXPECT_EQ(env.marker("web")->restart.count, 1u);

    // Within the back-off of one second: the restart waits for its timer, not for a tick.
    const pid_t second = env.pid_of("web");
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return runs_another(env, "web", second); }));
    const RestartInfo record = env.marker("web")->restart;
    EXPECT_EQ(record.count, 2u);
    ASSERT_TRUE(record.last_restart && record.next_eligible);
    EXPECT_EQ(*record.next_eligible - *record.last_restart, 2s);
}

// An instance that an earlier run started is adopted by the next run's first cycle, and its
// exit is seen there too, though this run is not its parent's reaper.
TEST(ReconcilerEvents, AnAdoptedProcessIsWatchedToo) {
    ReconcilerEnv env;
    const manifest::Service web = listening(env, "web");
    env.set_services({web});
    ASSERT_EQ(env.cycle().size(), 1u);
    const pid_t adopted = env.pid_of("web");
    env.base.runtime.block_on(env.rec->controller()->shutdown());
    env.rec = env.another_run();
    ASSERT_TRUE(env.rec);
    env.set_services({web});
    test::LogCapture logs;
    start_loop(env);
    ASSERT_TRUE(logs.wait_for({Level::Debug, "kelvane::reconciler::reconciler",
                               "Reconciliation completed successfully with 1 actions"}));
    EXPECT_EQ(env.pid_of("web"), adopted);

    ASSERT_EQ(::kill(adopted, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return runs_another(env, "web", adopted); }));
    ::waitpid(adopted, nullptr, WNOHANG);  // the earlier run's child, no longer reaped by it
}

TEST(ReconcilerEvents, ANewManifestIsActedOnWithoutWaitingForATick) {
    ReconcilerEnv env;
    test::LogCapture logs;
    start_loop(env);
    ASSERT_TRUE(logs.wait_for({Level::Info, "kelvane::reconciler::reconciler",
                               "No manifest set, skipping reconciliation"}));
    env.set_services({listening(env, "web")});
    EXPECT_TRUE(eventually([&] { return runs_another(env, "web", 0); }));
}

}  // namespace
}  // namespace kelvane::reconciler
