/*
 * Exercises the ways the application ends: the graceful shutdown, the exit confirmation, the
 * signal watcher and the bounded stop of background tasks. An Ending carries the console to print
 * to and the function that ends the process. The fixture supplies one that only notes the status,
 * so a test can go on after an "exit" and check how often it happened and with what code.
 */
#include "app/shutdown.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/shield.hpp"
#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tovira {
namespace {

using Lines = std::vector<std::string>;

struct ShutdownTest : ::testing::Test {
    // The callback captures the fixture, so an Ending must not outlive it. Coroutines may call it
    // on a runtime thread, which is why the statuses are guarded by the mutex here and in
    // exit_statuses.
    Ending ending() {
        return {&console, [this](int status) {
                    std::lock_guard lock(mutex);
                    exits.push_back(status);
                }};
    }
    std::vector<int> exit_statuses() {
        std::lock_guard lock(mutex);
        return exits;
    }
    // An orchestrator that has started, over a temp directory.
    std::shared_ptr<kelvane::orchestrator::Orchestrator> started_orchestrator() {
        auto config = kelvane::orchestrator::OrchestratorConfig::defaults();
        // Data and cache are moved into the temp directory, so the real orchestrator started here
        // stays away from the user's own files.
        config.data_dir = dir.path() / "data";
        config.cache_dir = dir.path() / "cache";
        auto built = runtime.block_on(
            kelvane::orchestrator::Orchestrator::with_config(runtime.executor(), config));
        EXPECT_TRUE(built.has_value());
        EXPECT_TRUE(runtime.block_on((*built)->start()).has_value());
        return *built;
    }

    // Declared first and therefore destroyed last, after the runtime whose work uses files in it.
    kelvane::test::TempDir dir;
    kelvane::async::Runtime runtime{4};
    test::FakeApp app{runtime};
    test::RecordingConsole console;
    std::mutex mutex;
    std::vector<int> exits;
};

TEST_F(ShutdownTest, StopsTheOrchestratorSignalsTheApiOnceAndExitsZero) {
    SharedStates states;
    auto [sender, receiver] = kelvane::async::make_oneshot<std::monostate>();
    // The shared slot is optional. Shutdown takes the sender out of it, which is how a second
    // shutdown can tell that the API has already been told.
    states.api_shutdown->value = std::move(sender);
    auto orchestrator = started_orchestrator();
    runtime.block_on(
        graceful_shutdown(orchestrator, states.api_shutdown, "system signal", ending()));
    EXPECT_EQ(console.lines(), (Lines{"out: Graceful shutdown initiated: system signal",
                                      "out: Stopping embedded Kelvane orchestrator...",
                                      "out: API server shutdown signal sent"}));
    EXPECT_FALSE(runtime.block_on(orchestrator->is_running()));
    // The receiver gets an actual value, not merely the end of a dropped sender.
    EXPECT_TRUE(runtime.block_on(receiver.recv()).has_value());
    EXPECT_FALSE(states.api_shutdown->value.has_value());
    // A second shutdown finds no sender and nothing to stop.
    runtime.block_on(
        graceful_shutdown(nullptr, states.api_shutdown, "user confirmation", ending()));
    EXPECT_EQ(console.lines().back(), "out: Graceful shutdown initiated: user confirmation");
    EXPECT_EQ(exit_statuses(), (std::vector<int>{0, 0}));
}

TEST_F(ShutdownTest, ConfirmExitEndsOnlyOnYes) {
    SharedStates states;
    // One answer is used up per dialog, in this order. No and Closed must leave neither output nor
    // an exit status, so the single line and the single 0 below come from Yes.
    app.dialogs_.answers = {shell::DialogAnswer::No, shell::DialogAnswer::Closed,
                            shell::DialogAnswer::Yes};
    for (int i = 0; i < 3; ++i) runtime.block_on(confirm_exit(app, states, ending()));
    ASSERT_EQ(app.dialogs_.shown.size(), 3u);
    const auto& ask = app.dialogs_.shown[0];
    EXPECT_EQ(ask.kind, shell::DialogKind::Warning);
    EXPECT_EQ(ask.buttons, shell::DialogButtons::YesNo);
    EXPECT_EQ(ask.title, "Confirm Exit");
    EXPECT_EQ(ask.message,
              "Are you sure you want to close Tovira? This will stop all running services.");
    EXPECT_EQ(console.lines(), (Lines{"out: Graceful shutdown initiated: user confirmation"}));
    EXPECT_EQ(exit_statuses(), std::vector<int>{0});
}

TEST_F(ShutdownTest, ATerminationSignalRunsTheGracefulShutdownOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // A console per signal keeps the two transcripts apart, while the exit statuses collect in
        // the fixture and are compared after both rounds.
        test::RecordingConsole lines;
        Ending end = ending();
        end.console = &lines;
        auto task =
            kelvane::async::spawn(runtime.executor(), handle_shutdown_signals(SharedStates{}, end));
        // The watcher has its handler in place once the signal's disposition is no longer the
        // default; only then may the signal be raised without ending the test program.
        ASSERT_TRUE(kelvane::test::eventually([signal] {
            // With a null new action, sigaction only reads the current disposition and changes
            // nothing.
            struct sigaction current {};
            sigaction(signal, nullptr, &current);
            return current.sa_handler != SIG_DFL;
        }));
        std::raise(signal);
        // Waits until the watcher has finished the whole shutdown; only then are its lines
        // complete.
        runtime.block_on(task.join());
        EXPECT_EQ(lines.lines(), (Lines{signal == SIGINT ? "out: Received Ctrl+C signal"
                                                         : "out: Received terminate signal",
                                        "out: Graceful shutdown initiated: system signal"}));
    }
    EXPECT_EQ(exit_statuses(), (std::vector<int>{0, 0}));
}

// The end of the tray's Quit: cancellable tasks are gone when stop_tasks returns; one that cannot
// be cancelled is given up on after the bound, with a warning, instead of holding the exit.
TEST_F(ShutdownTest, StopTasksCancelsTheGroupAndGivesUpOnAStuckTask) {
    kelvane::base::log::ScopedCapture capture;
    auto [release, stuck] = kelvane::async::make_oneshot<std::monostate>();
    // The lambda captures nothing. A coroutine does not keep its closure alive, so captured values
    // could be gone by the time it resumes.
    auto wait_forever = []() -> kelvane::async::awaitable<void> {
        co_await kelvane::async::sleep(std::chrono::hours(1));
    };
    app.tasks().spawn(wait_forever(), "idle");
    app.tasks().spawn(wait_forever(), "idle");
    // Both sleeps last an hour and the bound is 30 seconds, so an empty group without a warning
    // means that the tasks were cancelled and not waited for.
    runtime.block_on(stop_tasks(app.tasks(), std::chrono::seconds(30)));
    EXPECT_EQ(app.tasks().size(), 0u);
    EXPECT_TRUE(capture->messages(kelvane::base::log::Level::Warn).empty());

    // The shield keeps cancellation away from the inner wait, so only a message on the channel can
    // end this task. The receiver is passed as a parameter so that it lives in the coroutine
    // itself.
    auto ignore_cancel =
        [](kelvane::async::OneShotReceiver<std::monostate> rx) -> kelvane::async::awaitable<void> {
        co_await kelvane::async::shield(
            [](auto r) -> kelvane::async::awaitable<void> { co_await r.recv(); }(std::move(rx)));
    };
    app.tasks().spawn(ignore_cancel(std::move(stuck)), "stuck");
    app.tasks().spawn(wait_forever(), "idle");
    // Of the two tasks only the shielded one outlasts the 50 milliseconds, hence the count of 1 in
    // the warning.
    runtime.block_on(stop_tasks(app.tasks(), std::chrono::milliseconds(50)));
    EXPECT_EQ(capture->messages(kelvane::base::log::Level::Warn, "tovira::shutdown"),
              (Lines{"1 task(s) still running at exit"}));
    // Lets the stuck task finish and waits for the group to empty, so no coroutine is left running
    // when the test's objects are destroyed.
    release.send(std::monostate{});
    runtime.block_on(app.tasks().wait());
}

}  // namespace
}  // namespace tovira
