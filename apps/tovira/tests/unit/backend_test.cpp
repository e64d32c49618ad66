/*
 * Runs service detection, back-end start-up and release of the embedded back end against canned
 * service checks, and compares what they print, emit, sleep and store. The checks decide the path:
 * a healthy answer leads to external mode, otherwise an embedded orchestrator and API server are
 * started on the test's own runtime. The fixture's settings send console output, exit statuses and
 * data directories to members of the fixture, so a run leaves its traces where the test can read
 * them. A test that starts the embedded back end must stop it before it returns, because the
 * server's task runs on the fixture's runtime.
 */
#include "app/backend.hpp"

#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovira {
namespace {

using kelvane::async::awaitable;
using Lines = std::vector<std::string>;

using Installed = shell::Result<bool>;
using Waited = shell::Result<void>;

// The answers are captured by value, so the arguments may be temporaries. A lambda coroutine reads
// its captures through the lambda object, so the checks must outlive the run; a temporary passed
// inside a block_on expression lasts until that expression ends.
ServiceChecks checks_answering(Installed installed, bool healthy, Waited wait = {}) {
    ServiceChecks checks;
    checks.is_service_installed = [installed]() -> awaitable<Installed> { co_return installed; };
    checks.is_daemon_healthy = [healthy]() -> awaitable<bool> { co_return healthy; };
    checks.wait_for_daemon_healthy = [wait](shell::App*) -> awaitable<Waited> { co_return wait; };
    return checks;
}

// In each row the mode follows the health answer alone, and the installation answer only changes
// which lines are printed. Even a failing service manager therefore ends in external mode when
// something healthy answers.
TEST(ServiceMode, DetectionPrintsEachStepAndTakesAnyKelvaneThatAnswers) {
    struct Case {
        const char* name;
        Installed installed;
        bool healthy;
        ServiceMode mode;
        Lines lines;
    };
    // Three installation answers (error, false, true) times two health answers give the six rows.
    // The error text must appear unchanged after the "Error checking service installation" prefix.
    const std::vector<Case> cases = {
        {"manager fails",
         std::unexpected(std::string("Failed to detect service manager: x")),
         false,
         ServiceMode::Embedded,
         {"out: 🔍 Detecting service mode...",
          "out: ⚠️  Error checking service installation: Failed to detect service manager: x",
          "out: 💻 Using embedded Kelvane mode"}},
        {"not installed",
         false,
         false,
         ServiceMode::Embedded,
         {"out: 🔍 Detecting service mode...", "out: ❌ No external service installation found",
          "out: 💻 Using embedded Kelvane mode"}},
        // Port 7333 answers as Kelvane although no service is installed: `kelvane run`.
        {"not installed, another Kelvane answers",
         false,
         true,
         ServiceMode::External,
         {"out: 🔍 Detecting service mode...", "out: ❌ No external service installation found",
          "out: 📡 Another Kelvane answers on port 7333: using it as the external service"}},
        {"manager fails, another Kelvane answers",
         std::unexpected(std::string("Failed to detect service manager: x")),
         true,
         ServiceMode::External,
         {"out: 🔍 Detecting service mode...",
          "out: ⚠️  Error checking service installation: Failed to detect service manager: x",
          "out: 📡 Another Kelvane answers on port 7333: using it as the external service"}},
        {"installed and healthy",
         true,
         true,
         ServiceMode::External,
         {"out: 🔍 Detecting service mode...",
          "out: ✅ External service found in system service manager",
          "out: 🏥 External service health check: healthy",
          "out: 📡 Using external Kelvane service"}},
        {"installed and silent",
         true,
         false,
         ServiceMode::Embedded,
         {"out: 🔍 Detecting service mode...",
          "out: ✅ External service found in system service manager",
          "out: 🏥 External service health check: not healthy",
          "out: ⚠️  External service installed but not healthy, will use embedded mode",
          "out: 💻 Using embedded Kelvane mode"}},
    };
    kelvane::async::Runtime runtime{2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new console for each row lets the whole output be compared, so an extra or reordered
        // line fails too.
        test::RecordingConsole console;
        auto checks = checks_answering(c.installed, c.healthy);
        EXPECT_EQ(runtime.block_on(detect_service_mode(checks, console)), c.mode);
        EXPECT_EQ(console.lines(), c.lines);
    }
}

// Holds the collaborators of one back-end run. The settings capture this fixture by pointer, so
// they must not be used after it is gone.
struct BackendTest : ::testing::Test {
    BackendSettings settings() {
        BackendSettings s;
        // An exit request is recorded instead of ending the test process; a test can then check
        // both the status and that it was asked for once.
        s.ending = {&console, [this](int status) { exits.push_back(status); }};
        // The configuration is built when the back end asks for it, not when settings() runs. Both
        // directories lie under the temporary directory, which keeps a test away from the user's
        // own data.
        s.orchestrator_config = [this] {
            auto config = kelvane::orchestrator::OrchestratorConfig::defaults();
            config.data_dir = dir.path() / "data";
            config.cache_dir = dir.path() / "cache";
            return config;
        };
        // Each call picks a free port, so an instance already running on the machine does not
        // disturb the test.
        s.api.bind_address.port(kelvane::test::free_port());
        return s;
    }
    // Stops what an embedded start left running.
    void stop_embedded(bool serving = true) {
        auto orchestrator = states.orchestrator->value;
        // A failed ASSERT returns from this helper only, and the calling test goes on.
        if (orchestrator) {
            ASSERT_TRUE(runtime.block_on(orchestrator->stop()).has_value());
        }
        // With serving false the server is neither signalled nor waited for. The test with the
        // taken port needs this, since its server has already reported a bind error and the wait
        // below expects a graceful shutdown message.
        if (auto& sender = states.api_shutdown->value; sender && serving) {
            sender->send({});
            // The runtime must not be torn down under a server that is still accepting.
            ASSERT_TRUE(kelvane::test::eventually([&] {
                return capture->contains(kelvane::base::log::Level::Warn, "kelvane::api::server",
                                         "API server shut down gracefully");
            }));
        }
    }

    // Members are destroyed in reverse order: the app, which refers to the runtime, goes first,
    // then the runtime, and only then the directory and the log capture. Keep this order, so that
    // tasks still on the runtime do not outlive what they write to.
    kelvane::base::log::ScopedCapture capture;
    kelvane::test::TempDir dir;
    kelvane::async::Runtime runtime{4};
    test::FakeApp app{runtime};
    test::RecordingConsole console;
    SharedStates states;
    std::vector<int> exits;
};

// Checks the complete console output and event list of a successful embedded start, so any added,
// missing or reordered step shows up here.
TEST_F(BackendTest, EmbeddedStartPrintsItsLinesAndEmitsItsEvents) {
    auto s = settings();
    std::string port = std::to_string(s.api.bind_address.port());
    runtime.block_on(initialize_backend(app, states, checks_answering(false, false), s));
    EXPECT_EQ(console.lines(),
              (Lines{"out: 🚀 Detecting Kelvane service mode...", "out: 🔍 Detecting service mode...",
                     "out: ❌ No external service installation found",
                     "out: 💻 Using embedded Kelvane mode", "out: 📍 Service mode: embedded",
                     "out: Starting embedded Kelvane orchestrator...",
                     "out: ✅ Embedded Kelvane orchestrator started successfully",
                     "out: ✅ API server started on port " + port}));
    // Payloads are JSON text, which is why the quotes around each string belong to the expected
    // value.
    EXPECT_EQ(app.events_.all(), (Lines{R"(service:mode "embedded")",
                                        R"(service:starting "Starting embedded Kelvane...")",
                                        R"(service:ready "Embedded Kelvane is ready!")"}));
    // The fake clock records the requested pauses. Exactly one of 200 ms is expected here; the
    // failing start further down adds a second one.
    EXPECT_EQ(app.clock_.sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)}));
    EXPECT_NE(states.orchestrator->value, nullptr);
    EXPECT_TRUE(states.api_shutdown->value.has_value());
    EXPECT_EQ(states.service_mode->value, ServiceMode::Embedded);
    stop_embedded();
}

// Covers both outcomes of the wait. The health check answers true in both passes, so external mode
// is chosen each time, and only the later wait succeeds or fails.
TEST_F(BackendTest, ExternalModeWaitsForTheServiceAndRunsNothingItself) {
    for (bool healthy : {true, false}) {
        SCOPED_TRACE(healthy);
        test::RecordingConsole lines;
        auto s = settings();
        // settings() points at the fixture's console, so it is redirected to the one of this pass.
        // The app and the states are also new per pass, or the second would see the events of the
        // first.
        s.ending.console = &lines;
        // A default value means success; only the unhealthy pass replaces it with an error.
        Waited wait;
        if (!healthy)
            wait =
                std::unexpected(std::string("Service failed to become healthy within 10 seconds"));
        test::FakeApp fresh{runtime};
        SharedStates fresh_states;
        runtime.block_on(
            initialize_backend(fresh, fresh_states, checks_answering(true, true, wait), s));
        // Only the last two lines are compared, because the detection test already covers those
        // before them.
        Lines expected_tail =
            healthy
                ? Lines{"out: Using external Kelvane service", "out: ✅ External Kelvane is healthy"}
                : Lines{"out: Using external Kelvane service",
                        "err: External Kelvane service not healthy: Service failed to become "
                        "healthy within 10 seconds"};
        auto got = lines.lines();
        // Guards the end() - 2 below, which would be undefined with fewer than two lines.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(Lines(got.end() - 2, got.end()), expected_tail);
        EXPECT_EQ(
            fresh.events_.all(),
            (Lines{
                R"(service:mode "external")",
                R"(service:starting "Connecting to external Kelvane...")",
                healthy
                    ? R"(service:ready "External Kelvane is ready!")"
                    : R"(service:error "External service not healthy: Service failed to become healthy within 10 seconds")"}));
        // A failed wait does not fall back to embedded mode: in both passes nothing is started and
        // the stored mode stays external.
        EXPECT_EQ(fresh_states.orchestrator->value, nullptr);
        EXPECT_FALSE(fresh_states.api_shutdown->value.has_value());
        EXPECT_EQ(fresh_states.service_mode->value, ServiceMode::External);
    }
}

// Follows a start that fails while the orchestrator is being built: error line, error event,
// dialog and exit request, with no orchestrator left in the shared state.
TEST_F(BackendTest, AnOrchestratorThatCannotBeBuiltEndsTheProcessAfterTheDialog) {
    auto s = settings();
    // A regular file at the path of the data directory makes the directory impossible to create.
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the start.
    std::ofstream(dir.path() / "data") << "a file where the data directory should be";
    runtime.block_on(initialize_backend(app, states, checks_answering(false, false), s));
    auto lines = console.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("err: ❌ Failed to create embedded Kelvane: "))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "out: Graceful shutdown initiated: orchestrator initialization failed");
    // The reason comes from below this layer and may vary by platform, so it is cut out of the
    // console line and expected again in the dialog instead of being spelled out.
    std::string error = lines[lines.size() - 2].substr(
        std::string("err: ❌ Failed to create embedded Kelvane: ").size());
    auto events = app.events_.all();
    ASSERT_EQ(events.size(), 3u);
    // Only the beginning is compared, because the reason that follows is JSON-escaped in the
    // event.
    EXPECT_TRUE(events[2].starts_with(R"(service:error "Failed to create embedded Kelvane: )"));
    // The usual 200 ms pause is followed by one of 3000 ms on the failure path. Both are only
    // recorded by the fake clock.
    EXPECT_EQ(app.clock_.sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200),
                                                      std::chrono::milliseconds(3000)}));
    ASSERT_EQ(app.dialogs_.shown.size(), 1u);
    const auto& dialog = app.dialogs_.shown[0];
    EXPECT_EQ(dialog.kind, shell::DialogKind::Error);
    EXPECT_EQ(dialog.buttons, shell::DialogButtons::Ok);
    EXPECT_EQ(dialog.title, "Orchestrator Initialization Failed");
    EXPECT_EQ(dialog.message,
              "Failed to initialize Tovira orchestrator.\n\nError: " + error +
                  "\n\nThe application will now exit. Please restart to try again.");
    // Exactly one exit is requested, and its status is 0 although the start failed.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(states.orchestrator->value, nullptr);
}

TEST_F(BackendTest, APortAlreadyTakenLeavesTheOrchestratorRunningWithoutAnApi) {
    auto s = settings();
    boost::asio::io_context io;
    // The acceptor binds and listens in its constructor, so the port is occupied without the
    // io_context ever running. It must stay in scope until the server has tried to bind, and
    // address reuse is off so that the second bind is refused.
    boost::asio::ip::tcp::acceptor taken(io, s.api.bind_address, /*reuse_addr=*/false);
    runtime.block_on(initialize_backend(app, states, checks_answering(false, false), s));
    // The ready line comes first; the bind failure is printed by the server's own task.
    ASSERT_TRUE(kelvane::test::eventually([&] {
        return console.lines().back().starts_with("err: API server error: ");
    })) << console.lines().back();
    // Taken again after the wait, so both the ready line and the later error are present. The
    // check of the second-to-last line relies on nothing being printed between them.
    auto lines = console.lines();
    EXPECT_EQ(lines[lines.size() - 2],
              "out: ✅ API server started on port " + std::to_string(s.api.bind_address.port()));
    EXPECT_TRUE(lines.back().starts_with("err: API server error: ")) << lines.back();
    ASSERT_NE(states.orchestrator->value, nullptr);
    // A failed bind does not take the orchestrator down, so it still has to be stopped below.
    EXPECT_TRUE(runtime.block_on(states.orchestrator->value->is_running()));
    stop_embedded(/*serving=*/false);
}

}  // namespace
}  // namespace tovira

namespace tovira {
namespace {

// Goes through a full cycle of start, release, resume and stop. Release hands back a callable that
// starts the back end again.
TEST_F(BackendTest, TheEmbeddedBackEndCanBeReleasedForTheSystemServiceAndResumed) {
    auto s = settings();
    runtime.block_on(initialize_backend(app, states, checks_answering(false, false), s));
    // Keeping this pointer lets the test ask the same orchestrator whether it runs after the
    // release and again after the resume.
    auto orchestrator = states.orchestrator->value;
    ASSERT_NE(orchestrator, nullptr);

    auto resume = runtime.block_on(release_embedded(app, states, s));
    ASSERT_TRUE(resume);
    EXPECT_FALSE(runtime.block_on(orchestrator->is_running()));
    EXPECT_FALSE(states.api_shutdown->value.has_value());
    // Sending the shutdown signal does not mean the server has finished, so the test waits for its
    // closing message before it starts another on the same port.
    ASSERT_TRUE(kelvane::test::eventually([&] {
        return capture->contains(kelvane::base::log::Level::Warn, "kelvane::api::server",
                                 "API server shut down gracefully");
    }));
    // Without this, the wait in stop_embedded() would find the message of the first shutdown and
    // return while the second server is still running.
    capture->clear();

    runtime.block_on(resume());
    EXPECT_TRUE(runtime.block_on(orchestrator->is_running()));
    EXPECT_TRUE(states.api_shutdown->value.has_value());
    EXPECT_EQ(console.lines().back(),
              "out: ✅ API server started on port " + std::to_string(s.api.bind_address.port()));
    stop_embedded();
}

// The states are untouched because no start has run, and release then returns an empty callable.
// Callers must test the result before calling it.
TEST_F(BackendTest, WithNothingEmbeddedThereIsNothingToRelease) {
    EXPECT_FALSE(runtime.block_on(release_embedded(app, states, settings())));
}

}  // namespace
}  // namespace tovira
