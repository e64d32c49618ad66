/*
 * These tests drive the installer's health probe, its wait loop, the named commands and the whole
 * set-up sequence from outside. The fixture puts a fake systemctl on PATH and a loopback HTTP
 * server on port 7333 in place of the real service, and a mode value picks what that server
 * answers. A test arranges unit state, failures and mode, runs a coroutine to its end on a real
 * runtime, then compares the result or error text with the recorded events, systemctl calls and
 * probe count. Events and calls accumulate through a test, so their expected lists cover
 * everything done so far. The last tests check the lookup of the service's executable in temporary
 * directories, without server or systemctl.
 */
#include "system_service/service_installer.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "support/fake_app.hpp"
#include "support/file_text.hpp"
#include "support/loopback_http_server.hpp"
#include "support/service_test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tovira {
namespace {

using kelvane::test::LoopbackHttpServer;
using kelvane::test::RecordedRequest;
using kelvane::test::Reply;
using test::FakeSystemctl;
using test::Lines;
namespace fs = std::filesystem;

// Serves both as the route and as the key for counting probes, so the two cannot drift apart.
constexpr const char* kStatusPath = "/api/orchestrator/status";
constexpr const char* kStatusBody =
    R"({"status":"running","version":"0.1.0","started_at":"2026-01-01T00:00:00Z"})";

// Expected events have the form FakeApp::Events records: event name, a space, then the payload.
// The payload is a JSON string, which is why the quotes belong to the text.
const std::string kChecking = R"(service:checking "Checking service status")";
const std::string kInstalling = R"(service:installing "Installing service")";
const std::string kReinstalling = R"(service:installing "Reinstalling service")";
const std::string kNoManager =
    "Failed to detect service manager: Only systemd and openrc are supported on Linux";

// Fast enough for tests; the bound still holds a whole probe time-out.
constexpr HealthWait kQuick{.interval = std::chrono::milliseconds(5),
                            .probe_timeout = std::chrono::milliseconds(1000)};

// Builds the line the fake records for a verb that takes the unit, so call("stop") gives "--user
// stop com.rbq.kelvane.service". daemon-reload takes no unit and is therefore spelled out in the
// tests.
std::string call(const std::string& verb) { return "--user " + verb + " com.rbq.kelvane.service"; }

// Whether anything answers on [::1]:7333, where "localhost" may be tried first.
bool ipv6_loopback_port_taken() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without IPv6 support nothing can be listening there, so a failed socket counts as not taken.
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(7333);
    // Connecting succeeds only if a listener is present; a refusal or any other error counts as
    // free.
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return taken;
}

// The Kelvane service's API as the installer sees it, on 127.0.0.1:7333.
enum class Mode {
    Healthy,            // 200 with a status document
    NoContent,          // 204
    Unavailable,        // 503
    NotOurs,            // 200 with a body that is not a status document
    Hang,               // reads the request, never answers
    HealthyWhenActive,  // Healthy while the fake systemctl has it started, else Unavailable
    HealthyFrom20th,    // Unavailable for the first 19 requests
};

// Member order matters here. The server's handler reads mode_, answered_ and systemctl_, so these
// are declared before server_ and outlive it. systemctl_ comes first of all, so the environment is
// in place before the runtime starts and is restored after the runtime is gone.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A foreign listener on the IPv6 address could answer the installer's requests instead of
        // the server below, so the test is skipped rather than left to fail for an unrelated
        // reason.
        if (ipv6_loopback_port_taken()) GTEST_SKIP() << "something listens on [::1]:7333";
        try {
            server_ = std::make_unique<LoopbackHttpServer>(7333);
        } catch (const std::runtime_error& e) {
            // The skip returns from SetUp before runtime_ and app_ are filled, and GoogleTest then
            // leaves out the test body.
            GTEST_SKIP() << "port 7333 is taken by another program: " << e.what();
        }
        // The mode is read anew for each request, so a test can change the service's behaviour
        // between two calls without touching the route.
        server_->route(kStatusPath, [this](const RecordedRequest&) { return reply(); });
        runtime_.emplace(2, 4);
        // The fake application keeps a reference to the runtime and builds its task group on the
        // runtime's executor, so the runtime has to exist first.
        app_.emplace(*runtime_);
    }
    // GoogleTest runs this after a skipped SetUp too; resetting an empty optional does nothing.
    // The application goes before the runtime it refers to.
    void TearDown() override {
        app_.reset();
        runtime_.reset();
    }

    template <class T>
    T run(kelvane::async::awaitable<T> task) {
        // Blocks the test thread until the coroutine has finished, so calls, events and probes can
        // be checked right after it returns.
        return runtime_->block_on(std::move(task));
    }
    // Runs a command by its name, as the dispatcher sees it. An unknown name yields no task, which
    // becomes an error here so that the caller's assertion prints it instead of dereferencing an
    // empty result.
    shell::CommandResult command(std::string_view name) {
        auto task = dispatch_command(*app_, name, nullptr);
        if (!task) return std::unexpected(std::string("not a command"));
        return run(std::move(*task));
    }
    std::size_t probes() const { return server_->request_count(kStatusPath); }

    // A resource directory holding the installed layout's executable.
    fs::path installed_layout() {
        const fs::path dir = resources_.path() / "lib" / "tovira";
        fs::create_directories(dir);
        test::write_text(dir / "kelvane", "#!/bin/sh\n");
        // The mode is set explicitly because a new file's mode depends on the umask: 002 would
        // leave it writable by the group, which the lookup refuses.
        fs::permissions(dir / "kelvane", fs::perms(0755));
        return dir;
    }
    // Supplies the short waits and a fixed resource directory. The directory is captured by copy,
    // so the callable stays valid after this function's parameter is gone.
    SetupOptions setup_with(fs::path dir) {
        return SetupOptions{.health = kQuick,
                            .resource_dir = [dir]() -> shell::Result<fs::path> { return dir; }};
    }

    FakeSystemctl systemctl_;
    // Atomic because the test thread writes it while the server's handler may be reading it.
    std::atomic<Mode> mode_{Mode::Healthy};

private:
    Reply reply() {
        switch (mode_.load()) {
            case Mode::Healthy:
                return Reply::ok(kStatusBody);
            case Mode::NoContent:
                return Reply::with_status(204, "");
            case Mode::Unavailable:
                return Reply::with_status(503, "starting");
            case Mode::NotOurs:
                return Reply::ok(R"({"status":"ok"})");
            case Mode::Hang:
                // Leaves the request open, so the probe can end only through its own time-out.
                return Reply::never_answer();
            case Mode::HealthyWhenActive:
                // Ties the API to the fake's state: it answers 503 until a start has marked the
                // unit active, so a set-up that skipped the start could not become healthy.
                return systemctl_.active() ? Reply::ok(kStatusBody) : Reply::with_status(503, "");
            case Mode::HealthyFrom20th:
                // Increments before comparing: the 19th request gives 19 >= 20 and a 503, the 20th
                // gives 20 >= 20 and the status document. The counter belongs to the fixture
                // object, so each test starts from zero.
                return ++answered_ >= kHealthProbes ? Reply::ok(kStatusBody)
                                                    : Reply::with_status(503, "");
        }
        // Reached only if mode_ holds a value outside the enumeration; it also gives the function
        // a return on that path.
        return Reply::with_status(500, "");
    }

    kelvane::test::TempDir resources_;
    std::atomic<int> answered_{0};
    std::unique_ptr<LoopbackHttpServer> server_;
    std::optional<kelvane::async::Runtime> runtime_;

protected:
    std::optional<test::FakeApp> app_;
};

TEST_F(InstallerTest, HealthyOnlyForASuccessfulStatusDocument) {
    // A success code is not enough: 204 brings no document, and {"status":"ok"} is valid JSON but
    // lacks the version and start time and has another status value.
    const std::pair<Mode, bool> cases[] = {
        {Mode::Healthy, true},
        {Mode::NoContent, false},
        {Mode::Unavailable, false},
        {Mode::NotOurs, false},
    };
    for (const auto& [mode, healthy] : cases) {
        SCOPED_TRACE(static_cast<int>(mode));
        mode_ = mode;
        EXPECT_EQ(run(is_daemon_healthy()), healthy);
    }
    mode_ = Mode::Hang;
    // A short time-out is passed in so that the unanswered request does not hold the test for the
    // default one.
    EXPECT_FALSE(run(is_daemon_healthy(std::chrono::milliseconds(100))));
}

// Uses no fixture, because the fixture's server would occupy the very port that has to be closed
// here.
TEST(InstallerHealth, NothingListeningIsNotHealthy) {
    if (ipv6_loopback_port_taken()) GTEST_SKIP() << "something listens on [::1]:7333";
    try {
        // The server lives only to the end of the try block. Binding it proves that no other
        // program holds the port, and its destructor frees the port again before the probes run.
        LoopbackHttpServer probe_port(7333);  // free: so connecting is refused once it closes
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "port 7333 is taken by another program: " << e.what();
    }
    kelvane::async::Runtime runtime(2, 2);
    EXPECT_FALSE(runtime.block_on(is_daemon_healthy()));
    EXPECT_FALSE(runtime.block_on(wait_for_daemon_healthy(nullptr, kQuick)));
}

TEST_F(InstallerTest, HealthWaitProbesTwentyTimes) {
    mode_ = Mode::Unavailable;
    auto waited = run(wait_for_daemon_healthy(&*app_, kQuick));
    ASSERT_FALSE(waited);
    // The message is fixed text: with kQuick the 20 intervals add up to about 100 ms, yet it still
    // says 10 seconds.
    EXPECT_EQ(waited.error(), "Service failed to become healthy within 10 seconds");
    EXPECT_EQ(probes(), 20u);
    // One event covers the whole wait; the 20 probes add none of their own.
    EXPECT_EQ(app_->events_.all(),
              Lines{R"(service:health_check "Waiting for service to become healthy")"});
}

// Pins the upper boundary: the answer to the last probe still counts, so a loop that gave up after
// 19 or ignored the 20th result would fail here.
TEST_F(InstallerTest, HealthWaitSucceedsAtTheLastProbe) {
    mode_ = Mode::HealthyFrom20th;
    auto waited = run(wait_for_daemon_healthy(nullptr, kQuick));
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(probes(), 20u);
    EXPECT_EQ(app_->events_.all(), Lines{});  // no application handle, no event
}

TEST_F(InstallerTest, HealthWaitIsBoundedAgainstAServiceThatNeverAnswers) {
    mode_ = Mode::Hang;
    // 20 probes that each waited out their time-out would take 20 probe time-outs; the wait as
    // a whole ends after 20 intervals and one.
    const HealthWait slow_probes{.interval = std::chrono::milliseconds(5),
                                 .probe_timeout = std::chrono::milliseconds(200)};
    // With these values the bound is about 20 x 5 + 200 = 300 ms, while 20 full time-outs would
    // take 4000 ms.
    auto waited = run(wait_for_daemon_healthy(nullptr, slow_probes));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "Service failed to become healthy within 10 seconds");
    EXPECT_GE(probes(), 1u);
    // Each unanswered probe uses up to 200 ms, so the bound is reached long before the twentieth.
    // The test checks a range because the exact number depends on timing.
    EXPECT_LT(probes(), 20u);
}

TEST_F(InstallerTest, CheckServiceStatus) {
    // Nothing registered: no probe at all.
    auto none = command("check_service_status");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(kelvane::json::to_string(*none), R"({"installed":false,"running":false})");
    EXPECT_EQ(probes(), 0u);

    // Registered and marked active, so from here the outcome depends on the API: an active unit
    // whose API answers 503 is reported as installed but not running.
    systemctl_.register_unit(true);
    for (const auto& [mode, expected] :
         {std::pair{Mode::Healthy, R"({"installed":true,"running":true})"},
          std::pair{Mode::Unavailable, R"({"installed":true,"running":false})"}}) {
        mode_ = mode;
        auto status = command("check_service_status");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(kelvane::json::to_string(*status), expected);
    }

    // A systemctl that cannot reach its bus says nothing about the service, so the command must
    // return an error and not "running":false.
    systemctl_.fail("is-active", "Failed to connect to bus: No medium found");
    auto unknown = command("check_service_status");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "Failed to check service status: Failed to connect to bus: No medium found");

    // A second fake overrides PATH and the directories of systemctl_ until the end of the test
    // body, when its destructor puts the earlier values back.
    FakeSystemctl no_manager(false);
    auto failed = command("check_service_status");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kNoManager);
}

TEST_F(InstallerTest, StartStopAndCleanupCommands) {
    // Leaves a unit file and the enabled marker but no active marker, so the start below has a
    // visible effect.
    systemctl_.register_unit(false);
    auto started = command("start_daemon_service_cmd");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->is_null());
    EXPECT_TRUE(systemctl_.active());

    // The text ends in a newline, as real tool output does, and the expected error has none: the
    // installer trims the output before adding its own prefix.
    systemctl_.fail_once("stop", "Failed to stop com.rbq.kelvane.service: Unit not loaded.\n");
    auto stopped = command("stop_daemon_service_cmd");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "Failed to stop service: Failed to stop com.rbq.kelvane.service: Unit not loaded.");

    // cleanup: a stop that fails does not keep the service registered.
    systemctl_.fail_once("stop", "Unit com.rbq.kelvane.service not running.");
    auto cleaned = command("cleanup_daemon_service");
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_FALSE(fs::exists(systemctl_.unit_path()));
    // Failed calls are recorded as well. The first stop is the command above, the second is the
    // one inside the cleanup, which goes on to disable and reload although that stop failed.
    EXPECT_EQ(systemctl_.calls(), (Lines{call("start"), call("stop"), call("stop"), call("disable"),
                                         "--user daemon-reload"}));

    // Unlike the stop, a failing disable ends the cleanup with an error.
    systemctl_.fail("disable", "Unit file com.rbq.kelvane.service does not exist.");
    auto again = command("cleanup_daemon_service");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "Failed to uninstall service: Unit file com.rbq.kelvane.service does not exist.");
    // None of these commands reports progress, although the dispatcher was given the application.
    EXPECT_EQ(app_->events_.all(), Lines{});
}

// The same operations that stay silent as commands emit their event when the caller passes the
// application.
TEST_F(InstallerTest, OperationsGivenTheApplicationReportProgress) {
    auto installed = run(install_daemon_service(&*app_, installed_layout() / "kelvane"));
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(run(start_daemon_service(&*app_)));
    EXPECT_EQ(app_->events_.all(), (Lines{R"(service:installing "Installing daemon service")",
                                          R"(service:starting "Starting daemon service")"}));

    FakeSystemctl no_manager(false);
    // The null application is accepted here, and the missing manager is what the error reports,
    // although the test never creates the given path.
    auto refused = run(install_daemon_service(nullptr, "/opt/kelvane"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoManager);
}

TEST_F(InstallerTest, DispatchesOnlyItsFiveCommands) {
    // Names must match exactly: a trailing space, an empty string, other letter case or a plugin's
    // command gives no task. The five accepted names are the ones passed to command() elsewhere in
    // these tests.
    for (const char* other : {"plugin:opener|open_url", "setup_daemon_service ", "", "SETUP"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(dispatch_command(*app_, other, nullptr));
    }
}

TEST_F(InstallerTest, SetupLeavesARunningServiceAlone) {
    systemctl_.register_unit(true);
    auto setup = command("setup_daemon_service");
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_TRUE(setup->is_null());
    EXPECT_EQ(app_->events_.all(),
              (Lines{kChecking, R"(service:ready "Service already running")"}));
    // One query and nothing else: no start, enable or reload may disturb a service that already
    // runs.
    EXPECT_EQ(systemctl_.calls(), Lines{call("is-active")});
}

TEST_F(InstallerTest, SetupStartsAnInstalledService) {
    mode_ = Mode::HealthyWhenActive;
    systemctl_.register_unit(false);
    auto setup = run(setup_daemon_service_internal(*app_, setup_with(installed_layout())));
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(app_->events_.all(), (Lines{kChecking, R"(service:ready "Service started")"}));
    // A successful start ends the set-up, so no reload or enable appears and the unit file is not
    // installed again.
    EXPECT_EQ(systemctl_.calls(), (Lines{call("is-active"), call("start")}));
}

TEST_F(InstallerTest, SetupReinstallsAServiceThatFailsToStart) {
    mode_ = Mode::HealthyWhenActive;
    systemctl_.register_unit(false);
    // Only the first start fails. The set-up answers with a reinstallation, whose own start then
    // succeeds.
    systemctl_.fail_once("start", "Job for com.rbq.kelvane.service failed.");
    const fs::path dir = installed_layout();
    auto setup = run(setup_daemon_service_internal(*app_, setup_with(dir)));
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(app_->events_.all(),
              (Lines{kChecking, kReinstalling, kInstalling, R"(service:ready "Service ready")"}));
    // The first two calls are the check and the failed start; reload, enable and the second start
    // belong to the reinstallation.
    EXPECT_EQ(systemctl_.calls(), (Lines{call("is-active"), call("start"), "--user daemon-reload",
                                         call("enable"), call("start")}));
    // register_unit wrote nothing but "[Unit]", so finding this line proves that the file was
    // rewritten. The colon before the path tells systemd not to substitute environment variables
    // in the command line.
    EXPECT_NE(kelvane::test::read_text(systemctl_.unit_path())
                  .find("ExecStart=\":" + (dir / "kelvane").string() + "\" run"),
              std::string::npos);

    // One that keeps failing ends the set-up with the failure.
    systemctl_.fail("start", "Job for com.rbq.kelvane.service failed.");
    // The set-up above left the service active; without this stop the next one would find it
    // running and finish without trying to start it.
    ASSERT_TRUE(run(stop_daemon_service()));
    auto failed = run(setup_daemon_service_internal(*app_, setup_with(dir)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to start service: Job for com.rbq.kelvane.service failed.");
}

TEST_F(InstallerTest, SetupInstallsWhenNothingIsRegistered) {
    mode_ = Mode::HealthyWhenActive;
    auto setup = run(setup_daemon_service_internal(*app_, setup_with(installed_layout())));
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(app_->events_.all(),
              (Lines{kChecking, kInstalling, R"(service:ready "Service ready")"}));
    // There is no is-active call: with no unit file the set-up goes straight to installing.
    EXPECT_EQ(systemctl_.calls(), (Lines{"--user daemon-reload", call("enable"), call("start")}));
    EXPECT_TRUE(systemctl_.enabled());
}

TEST_F(InstallerTest, SetupWithoutAManagerFailsAtInstalling) {
    FakeSystemctl no_manager(false);
    auto setup = run(setup_daemon_service_internal(*app_, setup_with(installed_layout())));
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), kNoManager);
    // The missing manager does not end the checking step; the error comes from the installation,
    // after its event has been sent.
    EXPECT_EQ(app_->events_.all(), (Lines{kChecking, kInstalling}));
}

TEST_F(InstallerTest, SetupWithoutTheExecutableRegistersNothing) {
    // This directory is never created, so neither candidate path can exist.
    const fs::path dir = systemctl_.root() / "res";
    auto setup = run(setup_daemon_service_internal(*app_, setup_with(dir)));
    ASSERT_FALSE(setup);
    // The error lists both candidates in search order, with the ".." parts left as they were
    // joined, so the paths can be compared as plain text.
    EXPECT_EQ(setup.error(), "Binary not found at:\n  " + dir.string() +
                                 "/../../binaries/kelvane-x86_64-unknown-linux-gnu\n  " +
                                 dir.string() + "/kelvane");
    EXPECT_EQ(app_->events_.all(), (Lines{kChecking, kInstalling}));
    // The executable is looked up before systemctl is called, so a failed lookup leaves no
    // half-registered unit behind.
    EXPECT_EQ(systemctl_.calls(), Lines{});
    EXPECT_FALSE(fs::exists(systemctl_.unit_path()));

    // A resource directory that cannot be determined is an error of its own, with a prefix in
    // front of the callable's message.
    SetupOptions no_dir{.health = kQuick, .resource_dir = []() -> shell::Result<fs::path> {
                            return std::unexpected(std::string("No such file or directory"));
                        }};
    auto unreadable = run(setup_daemon_service_internal(*app_, no_dir));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to get resource dir: No such file or directory");
}

TEST(LocateServiceBinary, DevelopmentLayoutFirstThenTheInstalledOne) {
    kelvane::test::TempDir tmp;
    const fs::path res = tmp.path() / "apps" / "lib" / "tovira";
    // From apps/lib/tovira the two ".." lead to apps, so this names
    // apps/binaries/kelvane-x86_64-unknown-linux-gnu.
    const fs::path dev = res / ".." / ".." / "binaries" / "kelvane-x86_64-unknown-linux-gnu";
    const fs::path installed = res / "kelvane";
    // Both directories must exist: the system walks through res to resolve the "..", and the later
    // cases create their entries in binaries.
    fs::create_directories(res);
    fs::create_directories(tmp.path() / "apps" / "binaries");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;  // the path, or the error
    };
    const std::string refusal =
        "Refusing to install " + installed.string() + ": it is writable by other users";
    // The refusal names the path that was searched, even when the writable file is the target of a
    // link there.
    const std::string dev_refusal =
        "Refusing to install " + dev.string() + ": it is writable by other users";
    const fs::path built = tmp.path() / "build" / "kelvane";
    auto make_installed = [&](fs::perms perms) {
        test::write_text(installed, "");
        fs::permissions(installed, perms);
    };
    // The cases run in order and each builds on the files the previous ones left, so they cannot
    // be reordered or run alone. In the modes, 0775 has the group's write bit and 0757 that of
    // others; 0755 has neither.
    const Case cases[] = {
        {"neither", [] {}, "Binary not found at:\n  " + dev.string() + "\n  " + installed.string()},
        {"installed", [&] { make_installed(fs::perms(0755)); }, installed.string()},
        {"group may write", [&] { make_installed(fs::perms(0775)); }, refusal},
        {"others may write", [&] { make_installed(fs::perms(0757)); }, refusal},
        {"development link dangles",
         [&] {
             // The previous case left this file at 0757, which would be refused; it has to be
             // acceptable again for the fallback to succeed.
             make_installed(fs::perms(0755));
             // An existence check follows the link, so a dangling one counts as absent and the
             // installed file is found instead.
             fs::create_symlink(tmp.path() / "missing", dev);
         },
         installed.string()},
        {"development, of any file type",
         [&] {
             // Removes the link itself, not its target, and so makes room for the directory.
             fs::remove(dev);
             fs::create_directory(dev);
         },
         dev.string()},
        // The development layout gets the same rule, through its link to the built file.
        {"development, others may write", [&] { fs::permissions(dev, fs::perms(0757)); },
         dev_refusal},
        {"development link, group may write its file",
         [&] {
             fs::remove(dev);
             fs::create_directories(built.parent_path());
             test::write_text(built, "");
             // The write bit is on the target, outside the searched directories, so the case
             // passes only if the permissions are read through the link.
             fs::permissions(built, fs::perms(0775));
             fs::create_symlink(built, dev);
         },
         dev_refusal},
        {"development link, only we may write its file",
         [&] { fs::permissions(built, fs::perms(0755)); }, dev.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto found = locate_service_binary(res);
        // A path or an error both end up as text, so one expected field serves both outcomes; a
        // wrong outcome shows as a mismatch with the text it produced.
        EXPECT_EQ(found ? found->string() : found.error(), c.expected);
    }
}

TEST(LocateServiceBinary, BuildTreeHasTheDevelopmentLayout) {
    auto found = locate_service_binary(TOVIRA_TEST_RESOURCE_DIR);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->filename(), "kelvane-x86_64-unknown-linux-gnu");
    // Resolving the links turns the platform-specific name into the plain one, which shows that
    // the entry is a link to the built program.
    const fs::path real = fs::canonical(*found);
    EXPECT_EQ(real.filename(), "kelvane");
    // The log relay has to sit beside the real executable, not beside the link.
    EXPECT_TRUE(fs::exists(real.parent_path() / "kelvane-logrelay"));
}

}  // namespace
}  // namespace tovira
