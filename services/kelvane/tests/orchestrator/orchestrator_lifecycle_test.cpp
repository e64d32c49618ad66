/*
 * Runs a whole orchestrator inside a test environment and checks it from outside, through the
 * results of its calls, its status and the lines it logs. Calls are coroutines that `env.run`
 * drives to their end; what goes on in background tasks afterwards is awaited with `eventually` or
 * `wait_for`. Order matters in the set-up: stored history and changed settings come before
 * `env.build()`, and a LogCapture must exist before the call whose lines are examined.
 */
#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "orchestrator/orchestrator_test_env.hpp"
#include "support/log_capture.hpp"

namespace kelvane::orchestrator::test {
namespace {

using base::log::Level;
using kelvane::test::LogCapture;
using kelvane::test::LogLine;

// The log target of the lines under test. It serves both as a filter for captured lines and as a
// part of the expected ones.
constexpr std::string_view kLifecycle = "kelvane::orchestrator::lifecycle";

// An expected line matches on level, target and the whole text, so a message logged at another
// level does not count.
LogLine info(std::string text) { return {Level::Info, std::string(kLifecycle), std::move(text)}; }

// Counts exact matches in what has been captured up to now. It does not wait, so for background
// work it has to be called again or after a stop.
std::size_t count(const LogCapture& logs, const LogLine& line) {
    auto all = logs.lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// Stores a manifest before the orchestrator exists, as an earlier run would have.
void store_history(OrchestratorEnv& env, const manifest::Manifest& m) {
    // The ASSERTs need a function that returns void, and they leave this helper only: the calling
    // test goes on after a failure here.
    auto store = Store::with_config(env.config.data_dir);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE(store->append_manifest(m).has_value());
    // Closed before the caller builds the orchestrator, so that two stores are not open on the
    // same directory.
    store->close();
}

TEST(OrchestratorStart, RestoresTheNewestStoredManifestOnceAndStartsItsServices) {
    OrchestratorEnv env;
    store_history(env, env.manifest_of({env.base.binary_service("web", {})}, "3"));
    Orchestrator& orch = env.build();
    // Created after the build, so the first line captured belongs to the start and can be checked
    // by its index.
    LogCapture logs;

    ASSERT_TRUE(env.run(orch.start()).has_value());
    EXPECT_TRUE(env.run(orch.is_running()));
    auto lines = logs.lines(kLifecycle);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], info("Restoring manifest from history: version 3"));
    EXPECT_EQ(lines[1], info("Successfully restored manifest with 1 services"));
    // A successful start does not mean the services are up yet; they come up in the background, so
    // the status is polled.
    ASSERT_TRUE(eventually([&] {
        auto s = env.run(orch.get_status());
        return s.reconciler.services_running == 1;
    }));

    // A later start after a stop does not restore again, even with a newer history entry.
    ASSERT_TRUE(env.run(orch.stop()).has_value());
    EXPECT_FALSE(env.run(orch.is_running()));
    // Sets version 4 while the orchestrator is stopped. It has no services, and its version
    // differs from the restored one, so the last check can tell which manifest is in force.
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({}, "4"))).has_value());
    // The first start has logged its restore lines, and without the clearing the loop below would
    // find them.
    logs.clear();
    ASSERT_TRUE(env.run(orch.start()).has_value());
    for (const LogLine& l : logs.lines(kLifecycle)) {
        EXPECT_FALSE(l.message.starts_with("Restor")) << l.message;
    }
    // The manifest set between the two starts survives the second one; a repeated restore could
    // have replaced it.
    EXPECT_EQ(env.run(orch.reconciler()->get_manifest())->version, "4");
}

TEST(OrchestratorStart, EmptyHistoryAndFailingRestoreAreNotErrors) {
    {
        OrchestratorEnv env;
        Orchestrator& orch = env.build();
        LogCapture logs;
        ASSERT_TRUE(env.run(orch.start()).has_value());
        // An empty history is reported at debug level, and that is the first line the start logs.
        EXPECT_EQ(logs.lines(kLifecycle).front(),
                  (LogLine{Level::Debug, std::string(kLifecycle), "No manifest history found"}));
    }
    {
        OrchestratorEnv env;
        // The argument is a template that does not parse, since `if` needs a condition. The
        // manifest can still be stored, so the fault appears only when the start tries to apply
        // it.
        manifest::Manifest bad = env.manifest_of({env.base.binary_service("web", {"{{#if}}"})});
        store_history(env, bad);
        Orchestrator& orch = env.build();
        LogCapture logs;
        ASSERT_TRUE(env.run(orch.start()).has_value());
        auto lines = logs.lines(kLifecycle);
        ASSERT_GE(lines.size(), 2u);
        // The failure is a warning in second place, and start() has still returned success.
        EXPECT_EQ(lines[1].level, Level::Warn);
        EXPECT_TRUE(lines[1].message.starts_with("Failed to restore manifest: "))
            << lines[1].message;
        // A failed restore leaves no manifest loaded, not a half-applied one.
        EXPECT_FALSE(env.run(orch.reconciler()->get_manifest()).has_value());
    }
}

TEST(OrchestratorStart, StopThenStartRunsTheLoopsAgain) {
    // The argument is the interval of the IP check, as the "enabled" line with its 1s shows.
    OrchestratorEnv env("1s");
    Orchestrator& orch = env.build();
    LogCapture logs;
    const LogLine exited = info("IP monitoring loop exited cleanly");
    const LogLine enabled = info("IP change monitoring enabled (interval: 1s)");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(env.run(orch.start()).has_value());
        ASSERT_TRUE(env.run(orch.start()).has_value()) << "a second start is a no-op";
        // The capture is never cleared, so the counts add up: start is called twice in a round,
        // yet round 2 expects two lines in all, not four.
        EXPECT_EQ(count(logs, enabled), static_cast<std::size_t>(round));
        EXPECT_TRUE(env.run(orch.is_running()));
        EXPECT_EQ(env.run(orch.get_status()).status, OrchestratorStatusEnum::Running);
        ASSERT_TRUE(env.run(orch.stop()).has_value());
        // Checked without waiting: stop() returns only after the loop has ended, so its last line
        // must already be there.
        EXPECT_EQ(count(logs, exited), static_cast<std::size_t>(round));
        EXPECT_EQ(count(logs, info("IP monitoring loop stopped gracefully")),
                  static_cast<std::size_t>(round));
        EXPECT_FALSE(env.run(orch.is_running()));
        EXPECT_EQ(env.run(orch.get_status()).status, OrchestratorStatusEnum::Stopped);
    }
}

// A stop and start of the orchestrator is no crash: each start runs every service afresh, with
// no restart counted or pending.
TEST(OrchestratorStart, StopAndStartTenTimesCountsNoRestart) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    auto m = env.manifest_of(
        {env.base.binary_service("web", {}), env.base.binary_service("api", {})}, "1");
    // Set once, before the first start. The later rounds run both services from the manifest that
    // stays loaded.
    ASSERT_TRUE(env.run(orch.set_manifest(m)).has_value());
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(env.run(orch.start()).has_value());
        ASSERT_TRUE(eventually(
            [&] { return env.run(orch.get_status()).reconciler.services_running == 2; }));
        // Comparing with a default RestartInfo covers all of its fields at once. The check comes
        // after both services are running, so a restart counted on the way up would show.
        for (const auto& s : env.run(orch.list_services()))
            EXPECT_EQ(s.status.restart, reconciler::RestartInfo{}) << s.service.name;
        ASSERT_TRUE(env.run(orch.stop()).has_value());
    }
}

TEST(OrchestratorLanWatch, AChangedAddressReappliesTheStoredManifest) {
    OrchestratorEnv env("1s");
    // The template is stored unexpanded, and the address is filled in when the manifest is
    // applied.
    store_history(env, env.manifest_of({env.base.binary_service("web", {"{{HostLanIp}}"})}));
    Orchestrator& orch = env.build();
    LogCapture logs;
    ASSERT_TRUE(env.run(orch.start()).has_value());

    const LogLine done = info("Manifest reprocessed successfully with new IP");
    // The first check after construction counts as a change.
    ASSERT_TRUE(logs.wait_for(info("LAN IP changed: None -> 192.0.2.10, reprocessing manifest")));
    // Waits until the first change is fully handled before the address moves again, so that the
    // two changes cannot merge into one and spoil the count below.
    ASSERT_TRUE(logs.wait_for(done));
    env.lan.set("192.0.2.20");
    ASSERT_TRUE(logs.wait_for(
        info("LAN IP changed: Some(\"192.0.2.10\") -> 192.0.2.20, reprocessing manifest")));
    // Counting is needed here, since the same line is already in the capture from the first change
    // and a plain wait could be met by it.
    ASSERT_TRUE(eventually([&] { return count(logs, done) == 2; }));
    // With the loops stopped no further line can arrive, so the count that follows is final.
    ASSERT_TRUE(env.run(orch.stop()).has_value());
    EXPECT_EQ(count(logs, done), 2u) << "an unchanged address re-applies nothing";

    // The loaded manifest holds the expanded address, and it is the second one. That works only
    // because each change starts again from the stored text with its placeholder; after expanding
    // in place there would be nothing left to replace.
    auto running = env.run(orch.reconciler()->get_manifest());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(
        std::get<manifest::ServiceConfig::Binary>(running->services.at("web").config.kind).args,
        std::vector<std::string>{"192.0.2.20"});
}

TEST(OrchestratorStatus, CountsHostAndRefreshSchedule) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    auto built = env.run(orch.get_status());
    EXPECT_EQ(built.status, OrchestratorStatusEnum::Stopped);
    EXPECT_EQ(built.version, "0.1.0");
    EXPECT_EQ(built.host, (HostInfo{orch.platform().os, orch.platform().arch, "192.0.2.10"}));
    EXPECT_FALSE(built.manifest_refresh_enabled);
    EXPECT_EQ(built.last_manifest_refresh_at, std::nullopt);
    EXPECT_EQ(built.next_manifest_refresh_at, std::nullopt);

    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of(
                            {env.base.binary_service("a", {}), env.base.binary_service("b", {})})))
                    .has_value());
    ASSERT_TRUE(env.run(orch.start()).has_value());
    ASSERT_TRUE(
        eventually([&] { return env.run(orch.get_status()).reconciler.services_running == 2; }));
    // With no LAN address to be found, the status reports the loopback address instead of leaving
    // the field empty.
    env.lan.set(std::nullopt);
    auto s = env.run(orch.get_status());
    EXPECT_EQ(s.status, OrchestratorStatusEnum::Running);
    // The time was taken before start() was called, and starting does not change it.
    EXPECT_EQ(s.started_at, built.started_at);
    EXPECT_EQ(s.host.lan_ip, "127.0.0.1");
    EXPECT_EQ(s.reconciler.services_total, 2u);

    ASSERT_TRUE(env.run(orch.stop()).has_value());
    auto stopped = env.run(orch.get_status());
    // Stopped services stay in the counts: both move from running to stopped as soon as stop() has
    // returned.
    EXPECT_EQ(stopped.reconciler.services_stopped, 2u);
    EXPECT_EQ(stopped.reconciler.services_running, 0u);
}

TEST(OrchestratorStop, AnAbandonedStopDuringASlowStartStillEndsCleanly) {
    // Declared before `env`, so it is destroyed after it and outlives the HTTP server that holds
    // its handler.
    DownloadGate gate;
    OrchestratorEnv env;
    env.base.http.route("/slow.tar.gz", gate.handler(service_archive()));
    manifest::Service web = env.base.binary_service("web", {});
    web.source = env.base.http.url("/slow.tar.gz");
    Orchestrator& orch = env.build();
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({web}))).has_value());
    LogCapture logs;
    ASSERT_TRUE(env.run(orch.start()).has_value());
    // One request at the gate proves that the service start is in the middle of its download. A
    // stop sent earlier might find nothing in progress.
    ASSERT_TRUE(eventually([&] { return gate.requests() == 1; }));

    // The caller gives up at once; the stop goes on on its own task.
    auto abandoned = env.run(async::with_timeout(orch.stop(), std::chrono::milliseconds(1)));
    // The caller got the timeout and not a result, so the stop was still unfinished at that point.
    EXPECT_FALSE(abandoned.has_value());
    // Opened only after the timeout, so the download is held back for as long as the caller waits.
    // The stop then has to deal with a service that finishes starting during it.
    gate.open();
    ASSERT_TRUE(logs.wait_for(info("Orchestrator stopped successfully")));
    EXPECT_FALSE(env.run(orch.is_running()));
    // Two layers: the outer result says whether the store could be read, the inner optional
    // whether a process is recorded for "web". The first must hold and the second must be empty.
    auto marker = env.run(orch.reconciler()->store()->load("web"));
    ASSERT_TRUE(marker.has_value());
    EXPECT_FALSE(marker->has_value()) << "the service that started meanwhile was stopped";
}

TEST(OrchestratorServices, RequestErrorsNameTheService) {
    OrchestratorEnv env;
    // No manifest is set, so "web" is unknown. The name appears twice in each message because the
    // orchestrator wraps the inner "not found" text in its own service error.
    Orchestrator& orch = env.build();
    auto started = env.run(orch.start_service("web"));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(),
              "Service 'web' error: Failed to start: Service 'web' not found");
    auto stopped = env.run(orch.stop_service("web"));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(),
              "Service 'web' error: Failed to stop: Service 'web' not found");
}

TEST(OrchestratorServices, StopAndStartOnRequest) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    // The orchestrator itself is never started in this test: requests for one service work with a
    // loaded manifest alone.
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({env.base.binary_service("web", {})})))
                    .has_value());
    ASSERT_TRUE(env.run(orch.start_service("web")).has_value());
    // The recorded process is alive and still the one recorded: no second instance.
    auto again = env.run(orch.start_service("web"));
    ASSERT_FALSE(again.has_value());
    // The inner error has its own service prefix, and the outer one is put before it, so both
    // stand in the message.
    EXPECT_EQ(again.error().message(),
              "Service 'web' error: Failed to start: Service 'web' error: Service is already "
              "running");
    ASSERT_TRUE(env.run(orch.stop_service("web")).has_value());
    // A stop on request marks the service as stopped on purpose, and the next start on request
    // takes the mark away.
    EXPECT_TRUE(env.run(orch.reconciler()->is_intentionally_stopped("web")));
    ASSERT_TRUE(env.run(orch.start_service("web")).has_value());
    EXPECT_FALSE(env.run(orch.reconciler()->is_intentionally_stopped("web")));
}

}  // namespace
}  // namespace kelvane::orchestrator::test

namespace kelvane::orchestrator::test {
namespace {

TEST(OrchestratorRefreshLoop, FailuresBackOffAndAStopEndsTheBackoff) {
    OrchestratorEnv env;
    // Has to be set before the build. The environment's own settings leave the refresh off, as the
    // status test shows, and then there would be no loop to watch.
    env.config.manifest_refresh_interval = "1s";
    Orchestrator& orch = env.build();
    LogCapture logs;
    ASSERT_TRUE(env.run(orch.start()).has_value());
    EXPECT_TRUE(env.run(orch.is_running()));

    // Nothing is stored: the first attempt fails, the next one waits twice the interval first.
    ASSERT_TRUE(logs.wait_for({Level::Warn, std::string(kLifecycle),
                               "Manifest refresh failed (attempt 1): Configuration error: No "
                               "manifest currently loaded"}));
    ASSERT_TRUE(logs.wait_for(
        info("Manifest refresh backoff active: waiting 2 seconds (failure count: 1)")));
    // Sent as soon as the wait of two seconds is announced, so that the stop meets the loop while
    // it is waiting and not during an attempt.
    ASSERT_TRUE(env.run(orch.stop()).has_value());
    auto lines = logs.lines(kLifecycle);
    auto at = std::find(lines.begin(), lines.end(),
                        info("Manifest refresh loop shutdown during backoff"));
    // Both iterator checks must come before the dereference. The two lines have to be neighbours:
    // the interrupted wait ends the loop at once, with no further refresh attempt logged between
    // them.
    ASSERT_NE(at, lines.end());
    ASSERT_NE(std::next(at), lines.end());
    EXPECT_EQ(*std::next(at), info("Manifest refresh loop exited cleanly"));
    // This line comes from the stop itself, once it has seen the loop end; the one above comes
    // from the loop.
    EXPECT_EQ(count(logs, info("Manifest refresh loop stopped gracefully")), 1u);
    EXPECT_FALSE(env.run(orch.is_running()));
}

}  // namespace
}  // namespace kelvane::orchestrator::test
