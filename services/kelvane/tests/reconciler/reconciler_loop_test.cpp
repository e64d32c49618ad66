// Construction of the reconciler and the lifecycle of its loop: refused settings, start, a
// second start, stop, start again, the first tick at once, the heartbeat rule on a moved clock,
// and the summary the loop logs.

#include <algorithm>
#include <string>
#include <thread>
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
using test::LogLine;

// Drives a real Reconciler through construction, start, is_running and stop, and reads most of its
// inner progress from captured log lines. A test waits for a known line before it takes the next
// step, because the loop runs on the runtime's own threads and would otherwise race with the
// assertions. The interval is chosen per test, so that either a single cycle comes or the
// heartbeat limit is easy to pass by moving the clock.
const std::string kTarget = "kelvane::reconciler::reconciler";

// The row "interval first" has three bad settings at once and expects the interval's message,
// which fixes the order of validation. The other two rows have one bad setting each.
TEST(ReconcilerConstruction, RefusesBadSettingsBeforeTouchingTheDisk) {
    async::Runtime runtime{1};
    kelvane::test::TempDir dir;
    struct Case {
        const char* what;
        std::string interval;
        std::uint64_t parallel;
        std::string forced;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no parallelism", "5s", 0, "30s",
         "Configuration error: max_parallel_downloads must be greater than 0"},
        {"interval first", "5x", 0, "nope",
         "Configuration error: Invalid reconcile_interval '5x': unknown time unit \"x\"" +
             std::string(base::kUnknownUnitTail)},
        {"forced time-out", "5s", 3, "",
         "Configuration error: Invalid forced_shutdown_timeout '': value was empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The directories are named below the temporary one and not created here, so their absence
        // after the refusal proves that validation ran before any directory was made.
        ReconcilerConfig config{c.interval, dir.path() / "d", dir.path() / "c", c.parallel,
                                c.forced};
        auto made = runtime.block_on(Reconciler::with_config(runtime.executor(), config));
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().message(), c.message);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "d"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "c"));
    }
}

TEST(ReconcilerConstruction, BuildsItsDirectoriesAndStartsNothing) {
    // Declared before the environment, whose constructor builds the reconciler. A capture made
    // later would miss the one line expected here.
    test::LogCapture logs;
    ReconcilerEnv env;
    const auto data = env.base.dir.path() / "rdata";
    EXPECT_TRUE(std::filesystem::is_directory(data / "services"));
    EXPECT_TRUE(std::filesystem::is_directory(env.base.dir.path() / "rcache"));
    EXPECT_FALSE(env.base.runtime.block_on(env.rec->get_manifest()));
    EXPECT_FALSE(env.base.runtime.block_on(env.rec->is_running()));
    EXPECT_EQ(logs.lines(kTarget),
              (std::vector<LogLine>{
                  {Level::Info, kTarget,
                   fmt::format("Initialized Reconciler with config: ReconcilerConfig {{ "
                               "reconcile_interval: \"1h\", data_dir: \"{}\", cache_dir: \"{}\", "
                               "max_parallel_downloads: 3, forced_shutdown_timeout: \"2s\" }}",
                               data.string(), (env.base.dir.path() / "rcache").string())}}));
}

// The exact log list fixes the order of the lifecycle: the loop is cancelled and reported stopped
// before the services are stopped. The refused second start adds no line of its own to that list.
TEST(ReconcilerLoop, StartsWithACycleAtOnceRefusesASecondStartAndRestarts) {
    ReconcilerEnv env;  // an interval of one hour: only the first tick can come
    test::LogCapture logs;
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
    // The cycle's last line, so that the stop below cannot overtake it.
    ASSERT_TRUE(logs.wait_for(
        {Level::Debug, kTarget, "Reconciliation completed successfully with 0 actions"}));
    EXPECT_TRUE(env.base.runtime.block_on(env.rec->is_running()));
    auto again = env.base.runtime.block_on(env.rec->start());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "State error: Reconciler is already running");

    ASSERT_TRUE(env.base.runtime.block_on(env.rec->stop()).has_value());
    EXPECT_FALSE(env.base.runtime.block_on(env.rec->is_running()));
    EXPECT_EQ(logs.lines(kTarget),
              (std::vector<LogLine>{
                  {Level::Info, kTarget, "Starting reconciliation loop"},
                  {Level::Info, kTarget, "Reconciliation loop started with interval: 1h"},
                  {Level::Debug, kTarget, "Starting reconciliation cycle"},
                  {Level::Info, kTarget, "Manual reconciliation triggered"},
                  {Level::Info, kTarget, "Discovered 0 running instances"},
                  {Level::Info, kTarget, "No manifest set, skipping reconciliation"},
                  {Level::Debug, kTarget, "Reconciliation completed successfully with 0 actions"},
                  {Level::Info, kTarget, "Stopping reconciliation loop"},
                  {Level::Info, kTarget, "Reconciliation loop cancelled"},
                  {Level::Info, kTarget, "Reconciliation loop stopped"},
                  {Level::Info, kTarget, "Stopping all services"},
                  {Level::Info, kTarget, "No services to stop"}}));
    // A cycle that finds no manifest still counts as a success, so the time is set although
    // nothing was reconciled.
    EXPECT_TRUE(env.base.runtime.block_on(env.rec->last_successful_reconciliation_at()));

    // The first run logged the same line that is awaited below. Without the clear, that old line
    // could satisfy the wait and hide a second run that never began a cycle.
    logs.clear();
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
    EXPECT_TRUE(logs.wait_for({Level::Info, kTarget, "Manual reconciliation triggered"}));
    EXPECT_TRUE(env.base.runtime.block_on(env.rec->is_running()));
}

// Three intervals of 5s allow 15s, and moving the clock by 16s passes that limit without waiting
// for it.
TEST(ReconcilerLoop, AHeartbeatOlderThanThreeIntervalsIsAHungLoop) {
    ReconcilerEnv env("5s");
    test::LogCapture logs;
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
    ASSERT_TRUE(logs.wait_for(
        {Level::Debug, kTarget, "Reconciliation completed successfully with 0 actions"}));
    EXPECT_TRUE(env.base.runtime.block_on(env.rec->is_running()));
    env.clock.advance(16s);
    EXPECT_FALSE(env.base.runtime.block_on(env.rec->is_running()));
    EXPECT_TRUE(logs.wait_for({Level::Warn, kTarget,
                               "Reconciliation loop appears HUNG (last heartbeat 16 seconds ago, "
                               "max allowed 15s)"}));
    // A hung loop reports as not running, yet start is still refused. Callers therefore cannot
    // take a false is_running to mean that start will succeed.
    auto again = env.base.runtime.block_on(env.rec->start());
    EXPECT_FALSE(again.has_value());
}

// The port must stay held until the cycle has tried to start the service, so held lives for the
// whole test. One failed action yields two lines, a warning with the totals and an error that
// names the service and the cause.
TEST(ReconcilerLoop, ReportsFailedResultsOfACycle) {
    ReconcilerEnv env;
    const std::uint16_t port = free_port();
    HeldPort held(port);
    env.set_services({env.base.binary_service("web", {}, port)});
    test::LogCapture logs;
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
    EXPECT_TRUE(logs.wait_for(
        {Level::Warn, kTarget, "Reconciliation completed with 1 failures out of 1 actions"}));
    EXPECT_TRUE(logs.wait_for(
        {Level::Error, kTarget,
         fmt::format("Service 'web' Start failed: Service 'web' error: Port {} is already in use "
                     "by an unknown process",
                     port)}));
}

TEST(ReconcilerLoop, StopWaitsForARunningCycleBeforeStoppingServices) {
    // The gate holds back the archive download, which keeps the first cycle busy for as long as
    // the test needs.
    DownloadGate gate;
    ReconcilerEnv env("1h", 30s, 50ms);
    env.base.http.route("/gate.tar.gz", gate.handler(service_archive()));
    manifest::Service web = env.base.binary_service("web", {});
    web.source = env.base.http.url("/gate.tar.gz");
    env.set_services({web});
    test::LogCapture logs;
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
    // Stop must arrive while the cycle is already working on the service; called earlier, it could
    // cancel the loop before there was a cycle to wait for.
    ASSERT_TRUE(logs.wait_for({Level::Debug, kTarget, "Reconciling service: web"}));
    // stop blocks until the cycle ends, and the cycle ends only once this thread opens the gate,
    // so stop needs a thread of its own. For the same reason the gate is opened before the join;
    // the reverse order would deadlock.
    std::thread stopper([&] { EXPECT_TRUE(env.base.runtime.block_on(env.rec->stop())); });
    // The loop is held up in its cycle, so the wait for it runs out; only then is it let go.
    EXPECT_TRUE(
        logs.wait_for({Level::Warn, kTarget, "Reconciliation task did not finish within timeout"}));
    gate.open();
    stopper.join();
    const auto lines = logs.lines(kTarget);
    // Gives the index of the first matching line, or the size of the list when there is none.
    auto at = [&](const std::string& message) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const LogLine& l) { return l.message == message; }) -
               lines.begin();
    };
    EXPECT_LT(at("Reconciliation completed successfully with 1 actions"),
              at("Reconciliation loop stopped"));
    EXPECT_LT(at("Reconciliation loop stopped"), at("Successfully stopped service: web"));
    // Closes the chain of comparisons. A missing line has the index lines.size(), which would pass
    // as the larger side of a single check; with the last index below the size, all three lines
    // must be present and in order.
    EXPECT_LT(at("Successfully stopped service: web"), static_cast<long>(lines.size()));
}

// "0s" is a valid duration text, so construction accepts it and the refusal comes from start. The
// failed start must also leave the reconciler reporting that it is not running.
TEST(ReconcilerLoop, RefusesAnIntervalThatCannotDriveATimer) {
    ReconcilerEnv env("0s");
    auto started = env.base.runtime.block_on(env.rec->start());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(
        started.error().message(),
        "Configuration error: Invalid reconcile interval: the interval must be greater than 0");
    EXPECT_FALSE(env.base.runtime.block_on(env.rec->is_running()));
}

}  // namespace
}  // namespace kelvane::reconciler
