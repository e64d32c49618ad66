// One reconciliation cycle at a time against real service programs: starts, health checks,
// configuration changes, crash restarts under the restart policy, orphan stops, time-outs,
// stops on request and stopping all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "reconciler/reconciler_test_env.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using namespace std::chrono_literals;
using base::log::Level;
using test::LogLine;
using A = ReconcileAction;
using S = ServiceState;

constexpr std::string_view kTarget = "kelvane::reconciler::reconciler";

// A program listening on its own port, checked by TCP.
manifest::Service listening(ReconcilerEnv& env, const std::string& name,
                            std::vector<std::string> extra = {}) {
    const std::uint16_t port = free_port();
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    manifest::Service s = env.base.binary_service(name, std::move(args), port);
    s.health_check.method.value = manifest::HealthCheckMethod::Tcp{};
    s.restart.delay = "10s";
    s.restart.max_delay = "1m";
    return s;
}

// A started service may take a moment to listen (slow under a sanitizer); a check before then
// is a real failure, not the one a test means.
bool listens(const manifest::Service& s) {
    return eventually([&] { return port_accepts_connections(*s.config.as_binary()->port); });
}

void kill_and_wait(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
}

// `web` started, crashed and restarted by the next cycle: one restart on its record.
void start_then_crash_once(ReconcilerEnv& env, const manifest::Service& web) {
    env.set_services({web});
    ASSERT_EQ(env.cycle().size(), 1u);
    kill_and_wait(env.pid_of("web"));
    ASSERT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
}

// The run is killed (its controller's tasks end) and the next one begins on the same files.
void begin_another_run(ReconcilerEnv& env, const manifest::Service& web) {
    env.base.runtime.block_on(env.rec->controller()->shutdown());
    env.rec = env.another_run();
    ASSERT_TRUE(env.rec);
    env.set_services({web});
}

TEST(ReconcilerCycle, StartsChecksAndStopsWhatLeftTheManifest) {
    ReconcilerEnv env;
    const manifest::Service web = listening(env, "web");
    env.set_services({web});
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
    const pid_t pid = env.pid_of("web");
    ASSERT_TRUE(process_alive(pid));
    ASSERT_TRUE(listens(web));

    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::HealthCheck, S::Running, S::Running)}));
    ASSERT_TRUE(env.marker("web"));
    EXPECT_EQ(env.marker("web")->health.status, HealthStatus::healthy());

    env.set_services({}, "2");
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Stop, S::Running, S::Stopped)}));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_FALSE(env.marker("web"));
}

TEST(ReconcilerCycle, WithoutManifestNothingIsTouched) {
    ReconcilerEnv env;
    auto started = env.base.runtime.block_on(env.rec->controller()->start(listening(env, "web")));
    ASSERT_TRUE(started.has_value());
    test::LogCapture logs;
    EXPECT_EQ(env.cycle(), std::vector<ReconcileResult>{});
    EXPECT_TRUE(process_alive(env.pid_of("web")));
    EXPECT_EQ(
        logs.lines(kTarget),
        (std::vector<LogLine>{
            {Level::Info, std::string(kTarget), "Manual reconciliation triggered"},
            {Level::Info, std::string(kTarget), "Discovered 1 running instances"},
            {Level::Info, std::string(kTarget), "No manifest set, skipping reconciliation"}}));
}

// A start that fails shows as Failed with its error, on every read, until a start succeeds; the
// cycle tries again only when the restart mode allows restarts.
TEST(ReconcilerCycle, AFailedStartIsFailedWithItsErrorUntilAStartSucceeds) {
    for (const auto mode : {manifest::RestartMode::Always, manifest::RestartMode::Never}) {
        SCOPED_TRACE(manifest::debug_name(mode));
        ReconcilerEnv env;
        manifest::Service web = listening(env, "web");
        web.restart.mode = mode;
        const auto port = *web.config.as_binary()->port;
        auto held = std::make_unique<HeldPort>(port);
        env.set_services({web});
        const std::string taken = fmt::format(
            "Service 'web' error: Port {} is already in use by an unknown process", port);
        EXPECT_EQ(env.cycle(),
                  (std::vector{result("web", A::Start, S::Stopped, S::Failed, taken)}));
        auto& rt = env.base.runtime;
        auto shown = rt.block_on(env.rec->get_service("web"));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status.state, S::Failed);
        EXPECT_EQ(shown->status.error_message, taken);
        auto listed = rt.block_on(env.rec->list_services());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].status, shown->status);
        EXPECT_EQ(rt.block_on(env.rec->get_status()).services_failed, 1u);

        held.reset();
        if (mode == manifest::RestartMode::Never) {
            EXPECT_EQ(env.cycle(),
                      (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));
            EXPECT_EQ(rt.block_on(env.rec->get_service("web"))->status.state, S::Failed);
            ASSERT_TRUE(rt.block_on(env.rec->start_service("web")).has_value());
        } else {
            EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
        }
        shown = rt.block_on(env.rec->get_service("web"));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status.state, S::Running);
        EXPECT_EQ(shown->status.error_message, std::nullopt);
    }
}

TEST(ReconcilerCycle, AConfigurationChangeRestartsOnlyThatService) {
    ReconcilerEnv env;
    manifest::Service web = listening(env, "web");
    manifest::Service api = listening(env, "api");
    env.set_services({web, api});
    ASSERT_EQ(env.cycle().size(), 2u);
    const pid_t web_pid = env.pid_of("web");
    const pid_t api_pid = env.pid_of("api");

    web.config.as_binary()->args.push_back("--out");
    web.config.as_binary()->args.push_back("v2");
    env.set_services({web, api}, "2");
    auto results = env.cycle();
    std::sort(results.begin(), results.end(),
              [](const auto& x, const auto& y) { return x.service_name < y.service_name; });
    EXPECT_EQ(results, (std::vector{result("api", A::HealthCheck, S::Running, S::Running),
                                    result("web", A::Restart, S::Running, S::Running)}));
    EXPECT_TRUE(eventually([&] { return !process_alive(web_pid); }));
    EXPECT_EQ(env.pid_of("api"), api_pid);
    EXPECT_EQ(env.marker("web")->service_runtime_hash, web.calculate_runtime_hash());
    // A restart for a new configuration is no crash: the record does not advance.
    EXPECT_EQ(env.marker("web")->restart, RestartInfo{});

    EXPECT_EQ(env.cycle().size(), 2u);
    EXPECT_EQ(env.marker("web")->service_runtime_hash, web.calculate_runtime_hash());
}

TEST(ReconcilerCycle, ACrashedServiceRestartsWithBackOff) {
    ReconcilerEnv env;
    const manifest::Service web = listening(env, "web");
    env.set_services({web});
    ASSERT_EQ(env.cycle().size(), 1u);

    kill_and_wait(env.pid_of("web"));
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
    auto first = env.base.runtime.block_on(env.rec->get_service("web"));
    ASSERT_TRUE(first && first->status.restart.last_restart && first->status.restart.next_eligible);
    EXPECT_EQ(first->status.restart.count, 1u);
    EXPECT_EQ(*first->status.restart.next_eligible - *first->status.restart.last_restart, 10s);

    // Dead again within the delay: it stays down until the back-off has passed.
    kill_and_wait(env.pid_of("web"));
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));
    EXPECT_FALSE(env.marker("web"));
    EXPECT_EQ(env.rec->restart_record("web")->count, 1u);
    // Meanwhile the read side shows the record it waits with.
    auto waiting = env.base.runtime.block_on(env.rec->get_service("web"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status.restart, *env.rec->restart_record("web"));

    env.clock.advance(11s);
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
    const RestartInfo second = env.marker("web")->restart;
    EXPECT_EQ(second.count, 2u);
    EXPECT_EQ(second.consecutive_failures, 2u);
    EXPECT_EQ(*second.next_eligible - *second.last_restart, 20s);

    // Up for one max_delay: the next healthy check starts the record afresh.
    ASSERT_TRUE(listens(web));
    env.clock.advance(61s);
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::HealthCheck, S::Running, S::Running)}));
    EXPECT_EQ(env.marker("web")->restart, RestartInfo{});
}

TEST(ReconcilerCycle, ARestartThatFailsBacksOffToo) {
    ReconcilerEnv env;
    manifest::Service web = listening(env, "web");
    env.set_services({web});
    ASSERT_EQ(env.cycle().size(), 1u);
    kill_and_wait(env.pid_of("web"));
    const auto port = *web.config.as_binary()->port;
    HeldPort held(port);
    const std::string taken =
        fmt::format("Service 'web' error: Port {} is already in use by an unknown process", port);
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Failed, taken)}));
    EXPECT_EQ(env.rec->restart_record("web")->count, 1u);
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));
    env.clock.advance(11s);
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Failed, taken)}));
    EXPECT_EQ(env.rec->restart_record("web")->count, 2u);
}

// The run that restarted a crashed service is killed, and the service ends before the next run
// begins. The next run finds only the dead marker: an instance of this boot crashed while nobody
// watched, and its restart record goes on; one started before the boot starts afresh.
TEST(ReconcilerCycle, ANewRunTakesOverTheRecordOfAnInstanceThatEndedUnwatched) {
    struct Case {
        const char* what;
        bool started_before_boot;
        std::uint32_t count;  // in the new run's marker
        std::uint32_t consecutive_failures;
    };
    for (const Case& c : {Case{"ended during this boot", false, 2, 2},
                          Case{"started before the boot", true, 0, 0}}) {
        SCOPED_TRACE(c.what);
        ReconcilerEnv env;
        const manifest::Service web = listening(env, "web");
        ASSERT_NO_FATAL_FAILURE(start_then_crash_once(env, web));
        ASSERT_EQ(env.marker("web")->restart.count, 1u);

        kill_and_wait(env.pid_of("web"));
        if (c.started_before_boot) {
            InstanceMarker m = *env.marker("web");
            m.process->started_at = *utils::boot_time() - 1h;
            ASSERT_TRUE(env.base.runtime.block_on(env.rec->store()->save(m)).has_value());
        }
        ASSERT_NO_FATAL_FAILURE(begin_another_run(env, web));
        env.clock.advance(11s);  // past the first back-off
        EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
        const RestartInfo record = env.marker("web")->restart;
        EXPECT_EQ(record.count, c.count);
        EXPECT_EQ(record.consecutive_failures, c.consecutive_failures);
    }
}

// The run is killed while a crashed service waits out its back-off, with no marker left to
// carry its record: the record waits in a file of its own, which the next run takes over. One of
// an earlier boot is dropped, and the service starts afresh at once.
TEST(ReconcilerCycle, ARecordWaitingForItsRestartOutlivesTheRun) {
    for (const bool earlier_boot : {false, true}) {
        SCOPED_TRACE(earlier_boot ? "written before the boot" : "written during this boot");
        ReconcilerEnv env;
        const manifest::Service web = listening(env, "web");
        ASSERT_NO_FATAL_FAILURE(start_then_crash_once(env, web));
        kill_and_wait(env.pid_of("web"));
        // Within the 10 s back-off: no restart, and the pass removed the dead marker.
        ASSERT_EQ(env.cycle(), (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));
        ASSERT_FALSE(env.marker("web"));
        auto& runtime = env.base.runtime;
        auto kept = runtime.block_on(env.rec->store()->load_restart_record("web"));
        ASSERT_TRUE(kept && *kept);
        EXPECT_EQ(**kept, *env.rec->restart_record("web"));
        if (earlier_boot) {
            RestartInfo old = **kept;
            old.last_restart = *utils::boot_time() - 1h;
            ASSERT_TRUE(runtime.block_on(env.rec->store()->save_restart_record("web", old)));
        }

        ASSERT_NO_FATAL_FAILURE(begin_another_run(env, web));
        if (earlier_boot) {
            EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
            EXPECT_EQ(env.marker("web")->restart.count, 0u);
        } else {
            // Still backing off, as the killed run would have.
            EXPECT_EQ(env.cycle(),
                      (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));
            EXPECT_EQ(env.rec->restart_record("web")->count, 1u);
            env.clock.advance(21s);
            EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Start, S::Stopped, S::Running)}));
            EXPECT_EQ(env.marker("web")->restart.count, 2u);
        }
        // The marker carries the record now; the file is gone.
        auto left = runtime.block_on(env.rec->store()->load_restart_record("web"));
        ASSERT_TRUE(left);
        EXPECT_FALSE(*left);
    }
}

TEST(ReconcilerCycle, ModeNeverKeepsACrashedServiceDownUntilStartedOnRequest) {
    ReconcilerEnv env;
    manifest::Service web = listening(env, "web");
    web.restart.mode = manifest::RestartMode::Never;
    env.set_services({web});
    ASSERT_EQ(env.cycle().size(), 1u);
    kill_and_wait(env.pid_of("web"));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));

    auto started = env.base.runtime.block_on(env.rec->start_service("web"));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::HealthCheck, S::Running, S::Running)}));
}

// A start on request refuses a second instance of a live recorded process, but not a marker whose
// pid now names another process (the start time differs): that service is started.
TEST(ReconcilerCycle, AStartOnRequestRefusesOnlyTheRecordedLiveProcess) {
    ReconcilerEnv env;
    env.set_services({listening(env, "web")});
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start_service("web")).has_value());
    auto again = env.base.runtime.block_on(env.rec->start_service("web"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Service 'web' error: Service is already running");

    InstanceMarker recycled = *env.marker("web");
    kill_and_wait(env.pid_of("web"));
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    recycled.process->pid = static_cast<std::uint32_t>(other);
    recycled.process->started_at = *base::parse_rfc3339("2020-01-01T00:00:00Z");
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->store()->save(recycled)).has_value());
    auto started = env.base.runtime.block_on(env.rec->start_service("web"));
    EXPECT_TRUE(started.has_value()) << started.error().message();
    EXPECT_TRUE(process_alive(other)) << "the unrelated process was not touched";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST(ReconcilerCycle, AStopOnRequestIsNotUndoneByTheLoop) {
    ReconcilerEnv env;
    env.set_services({listening(env, "web")});
    ASSERT_EQ(env.cycle().size(), 1u);
    const pid_t pid = env.pid_of("web");
    auto stopped = env.base.runtime.block_on(env.rec->stop_service("web"));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_FALSE(process_alive(pid));
    test::LogCapture logs;
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Nothing, S::Stopped, S::Stopped)}));
    EXPECT_TRUE(logs.wait_for({Level::Debug, std::string(kTarget),
                               "Service 'web' was intentionally stopped, not auto-restarting"}));
    auto unknown = env.base.runtime.block_on(env.rec->stop_service("nobody"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "Service 'nobody' not found");
}

TEST(ReconcilerCycle, AHandlingThatTimesOutKeepsItsInstance) {
    ReconcilerEnv env("1h", 300ms);
    manifest::Service web = listening(env, "web");
    web.health_check.method.value = manifest::HealthCheckMethod::Exec{{"sleep", "30"}, {}};
    web.health_check.timeout = "1m";
    env.set_services({web});
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start_service("web")).has_value());
    const pid_t pid = env.pid_of("web");
    test::LogCapture logs;
    EXPECT_EQ(env.cycle(), (std::vector{result("web", A::Nothing, S::Running, S::Running,
                                               "Reconciliation timed out after 0s")}));
    EXPECT_TRUE(logs.wait_for(
        {Level::Error, std::string(kTarget), "Service 'web' reconciliation TIMED OUT after 0s"}));
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(env.pid_of("web"), pid);
}

TEST(ReconcilerCycle, ASlowDownloadRunsOnAcrossCyclesAndIsNotBegunAgain) {
    DownloadGate gate;
    ReconcilerEnv env("1h", 200ms);
    env.base.http.route("/gate.tar.gz", gate.handler(service_archive()));
    manifest::Service web = listening(env, "web");
    web.source = env.base.http.url("/gate.tar.gz");
    env.set_services({web});
    const auto timed_out =
        result("web", A::Nothing, S::Stopped, S::Stopped, "Reconciliation timed out after 0s");
    EXPECT_EQ(env.cycle(), (std::vector{timed_out}));
    EXPECT_EQ(env.cycle(), (std::vector{timed_out}));
    gate.open();
    // The start that finishes the fill may itself outlast a cycle's bound under load (its spawn
    // and marker save are shielded and complete); a later cycle then finds the service running.
    const auto running = [](const std::vector<ReconcileResult>& r) {
        return r.size() == 1 && r[0].success && r[0].new_state == S::Running &&
               (r[0].action == A::Start || r[0].action == A::Nothing);
    };
    ASSERT_TRUE(eventually([&] { return running(env.cycle()); }));
    EXPECT_EQ(gate.requests(), 1);
}

// Stopping and starting the reconciler (what an orchestrator stop and start does) is no crash:
// every round starts each service afresh, with no restart counted or pending.
TEST(ReconcilerCycle, AStopAndStartIsNoCrash) {
    ReconcilerEnv env;  // an interval of one hour: only each start's first tick comes
    env.set_services({listening(env, "web"), listening(env, "api")});
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
        for (const char* name : {"web", "api"}) {
            ASSERT_TRUE(eventually([&] {
                return env.pid_of(name) > 0 && process_alive(env.pid_of(name));
            })) << name;
            EXPECT_EQ(env.marker(name)->restart, RestartInfo{}) << name;
            EXPECT_EQ(env.rec->restart_record(name), std::nullopt) << name;
        }
        ASSERT_TRUE(env.base.runtime.block_on(env.rec->stop()).has_value());
        EXPECT_FALSE(env.marker("web"));
        EXPECT_FALSE(env.marker("api"));
    }
}

TEST(ReconcilerCycle, StopAllStopsEveryLiveInstance) {
    ReconcilerEnv env;
    env.set_services({listening(env, "web"), listening(env, "api")});
    ASSERT_EQ(env.cycle().size(), 2u);
    const pid_t web = env.pid_of("web");
    const pid_t api = env.pid_of("api");
    test::LogCapture logs;
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->stop()).has_value());
    EXPECT_FALSE(process_alive(web));
    EXPECT_FALSE(process_alive(api));
    auto lines = logs.lines(kTarget);
    ASSERT_EQ(lines.size(), 7u);
    std::sort(lines.begin() + 4, lines.begin() + 6,
              [](const auto& x, const auto& y) { return x.message < y.message; });
    const std::string t(kTarget);
    EXPECT_EQ(lines, (std::vector<LogLine>{{Level::Info, t, "Stopping reconciliation loop"},
                                           {Level::Info, t, "Reconciliation loop stopped"},
                                           {Level::Info, t, "Stopping all services"},
                                           {Level::Info, t, "Stopping 2 services in parallel"},
                                           {Level::Info, t, "Successfully stopped service: api"},
                                           {Level::Info, t, "Successfully stopped service: web"},
                                           {Level::Info, t, "All 2 services stopped"}}));
}

}  // namespace
}  // namespace kelvane::reconciler
