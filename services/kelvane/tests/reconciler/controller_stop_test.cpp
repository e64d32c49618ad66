// Stopping services: graceful and forced ends, group members left by their leader, the marker
// kept until the port is free, and the refusals to signal processes that are not the service's.
#include <fcntl.h>
#include <sys/wait.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/controller_test_env.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using base::log::Level;

constexpr std::string_view kTarget = "kelvane::reconciler::controller";
constexpr base::Duration kForced = base::Duration::from_secs(30);

bool gone_or_zombie(pid_t pid) {
    auto entry = utils::read_process(pid);
    return entry && (!*entry || (*entry)->zombie());
}

// Whether some process holds `port`, read from the socket tables. Not check_port: its probe
// binds and listens on the port, and a service binding it at that moment fails, so polling it
// while a service starts could stop the service from ever binding.
bool port_held(std::uint16_t port) {
    auto held = utils::is_port_in_use(port);
    return held && *held;
}

std::optional<InstanceMarker> marker_of(ControllerEnv& env, const std::string& name) {
    auto m = env.runtime.block_on(
        env.store->load_marker_from_file(env.data_dir / "services" / name / "instance.json"));
    if (!m) return std::nullopt;
    return *m;
}

struct Started {
    pid_t pid;
    manifest::Service service;
};

Started start(ControllerEnv& env, manifest::Service s) {
    auto r = env.runtime.block_on(env.controller->start(s));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    const fs::path out = env.log_path(s.name, "stdout.log");
    EXPECT_TRUE(eventually([&] { return file_has_line(out, "ready"); }));
    return {r ? static_cast<pid_t>(r->status.pid.value_or(0)) : 0, std::move(s)};
}

TEST(ControllerStop, GracefulStopDeletesTheMarkerAfterThePortIsFree) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto s = env.binary_service("web", {"--port", std::to_string(port)}, port);
    s.shutdown_timeout = "1s";
    auto [pid, service] = start(env, s);
    ASSERT_GT(pid, 1);
    EXPECT_FALSE(ServiceController::check_port(port));

    auto r = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(gone_or_zombie(pid));
    EXPECT_FALSE(marker_of(env, "web").has_value());
    const auto debug = log->messages(Level::Debug, kTarget);
    auto has = [&](const std::string& m) {
        return std::find(debug.begin(), debug.end(), m) != debug.end();
    };
    EXPECT_TRUE(has("Stopping service 'web' with timeout: service=1s, forced=30s, effective=1s"));
    EXPECT_TRUE(has(fmt::format("Sent SIGTERM to process group {}", pid)));
    EXPECT_TRUE(has(fmt::format("Port {} successfully released for service 'web'", port)));
    EXPECT_TRUE(log->contains(
        Level::Info, kTarget,
        fmt::format("Stopping service 'web' (PID {}, PGID {}) with timeout 1s", pid, pid)));
    EXPECT_TRUE(log->contains(Level::Info, kTarget, "Service 'web' stopped successfully"));
    EXPECT_TRUE(log->messages(Level::Warn, kTarget).empty());
}

TEST(ControllerStop, IgnoringTermIsKilledAfterTheShutdownTimeout) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    auto s = env.binary_service("web", {"--ignore-term"});
    s.shutdown_timeout = "100ms";
    auto [pid, service] = start(env, s);
    ASSERT_GT(pid, 1);
    auto r = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(gone_or_zombie(pid));
    EXPECT_TRUE(log->contains(
        Level::Warn, kTarget,
        fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", pid)));
    EXPECT_FALSE(marker_of(env, "web").has_value());
}

TEST(ControllerStop, MembersLeftByTheLeaderAreKilled) {
    ControllerEnv env;
    auto [pid, service] = start(env, env.binary_service("web", {"--group-child"}));
    ASSERT_GT(pid, 1);
    const std::string out = slurp(env.log_path("web", "stdout.log"));
    ASSERT_TRUE(out.starts_with("child "));
    const pid_t child = std::stoi(out.substr(6));
    ASSERT_EQ(::getpgid(child), pid);

    auto r = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(gone_or_zombie(pid));
    EXPECT_TRUE(eventually([child] { return gone_or_zombie(child); }));
    // No warning is asserted: which road kills the member, and so which warning (if any) is
    // logged, depends on when the leader is seen gone: before the stop (the orphaned group's),
    // during the grace period (the member is killed at once, silently), or after it (the whole
    // group's).
}

TEST(ControllerStop, MarkerStaysWhileThePortIsHeld) {
    auto settings = ControllerEnv::fast_settings();
    settings.port_release_timeout = std::chrono::milliseconds(200);
    ControllerEnv env(settings);
    const std::uint16_t port = free_port();
    auto [pid, service] = start(env, env.binary_service("web", {}, port));
    ASSERT_GT(pid, 1);
    // Someone else takes the port after the start.
    base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);

    auto r = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("Service 'web' error: Port {0} not released after stop: Operation timed "
                          "out: Port {0} not released after 200ms (still owned by PID {1}). "
                          "Marker preserved for retry.",
                          port, ::getpid()));
    EXPECT_TRUE(gone_or_zombie(pid));
    EXPECT_TRUE(marker_of(env, "web").has_value());

    holder.reset();
    auto again = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(marker_of(env, "web").has_value());
}

TEST(ControllerStop, WithoutMarkerStopsThePortOwnerFromTheServiceTree) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto [pid, service] =
        start(env, env.binary_service("web", {"--port", std::to_string(port)}, port));
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(env.runtime.block_on(env.store->remove("web")).has_value());
    auto r = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(gone_or_zombie(pid));
    EXPECT_TRUE(log->contains(
        Level::Info, kTarget,
        fmt::format("Port {} is owned by PID {}. Stopping process for service 'web'", port, pid)));
    EXPECT_TRUE(
        log->contains(Level::Info, kTarget, "Service 'web' stopped successfully (no marker)"));
}

TEST(ControllerStop, WithoutMarkerAProcessOutsideTheTreeIsNotSignalled) {
    ControllerEnv env;
    const std::uint16_t port = free_port();
    // The same program, but run from outside the service's unpacked tree.
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);
    o.program = fixture_path("service_program");
    o.args = {"--port", std::to_string(port)};
    o.stdout_fd = utils::ChildFd::null();
    auto spawned = utils::spawn(o);
    ASSERT_TRUE(spawned.has_value());
    utils::ChildProcess& child = *spawned;
    ASSERT_TRUE(eventually([port] { return port_held(port); }));

    auto r =
        env.runtime.block_on(env.controller->stop(env.binary_service("web", {}, port), kForced));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::ServiceControl);
    EXPECT_TRUE(r.error().message().starts_with(
        fmt::format("Service control error: Refusing to signal process {}: its executable {} lies "
                    "outside the unpacked trees of service 'web'",
                    child.pid(), fixture_path("service_program"))))
        << r.error().message();
    EXPECT_TRUE(process_alive(child.pid()));
    ASSERT_TRUE(child.kill_group(SIGKILL).has_value());
    auto reaped = env.runtime.block_on(child.wait(env.runtime.executor()));
    EXPECT_TRUE(reaped.has_value());
}

// The pid that "child <pid>" names in a log file.
pid_t child_pid_in(const fs::path& log) {
    const std::string text = slurp(log);
    const auto at = text.find("child ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 6));
}

// The service's unpacked tree, filled before the service starts so that its arguments can name
// programs inside it.
fs::path tree_of(ControllerEnv& env, const manifest::Service& s) {
    auto tree = env.runtime.block_on(env.controller->download_and_extract(s));
    EXPECT_TRUE(tree.has_value());
    return tree ? *tree : fs::path();
}

// No marker, and the port is held by a member of the service's group that does not lead it: the
// group (whose leader lies in the tree) is stopped, not left to the port time-out.
TEST(ControllerStop, WithoutMarkerAPortHeldByAGroupMemberStopsTheGroup) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto s = env.binary_service("web", {}, port);
    const fs::path tree = tree_of(env, s);
    s.config.as_binary()->args = {"--exec-child", (tree / "bin/svc").string(), "--port",
                                  std::to_string(port)};
    auto [pid, service] = start(env, s);
    ASSERT_GT(pid, 1);
    // A failed check must not leave the group running (its relay would hold the test's output).
    std::unique_ptr<void, std::function<void(void*)>> ender(&pid, [pid = pid](void*) {
        if (!gone_or_zombie(pid)) ::kill(-pid, SIGKILL);
    });
    ASSERT_TRUE(eventually([port] { return port_held(port); }));
    const pid_t child = child_pid_in(env.log_path("web", "stdout.log"));
    ASSERT_GT(child, 1);
    ASSERT_EQ(::getpgid(child), pid);
    ASSERT_TRUE(env.runtime.block_on(env.store->remove("web")).has_value());

    auto r = env.runtime.block_on(env.controller->stop(service, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(gone_or_zombie(pid));
    EXPECT_TRUE(eventually([child] { return gone_or_zombie(child); }));
    EXPECT_TRUE(log->contains(
        Level::Info, kTarget,
        fmt::format("Stopping service 'web' (PID {0}, PGID {0}) with timeout 5s", pid)));
    EXPECT_TRUE(
        log->contains(Level::Info, kTarget, "Service 'web' stopped successfully (no marker)"));
}

// The same with a leader that is a script of the tree run by an interpreter outside it.
TEST(ControllerStop, WithoutMarkerAScriptLeaderOfTheTreeCountsAsTheServices) {
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto s = env.binary_service("web", {}, port);
    const fs::path tree = tree_of(env, s);
    {
        std::ofstream script(tree / "bin/run.sh");
        script << "#!/bin/sh\n\"$(dirname \"$0\")/svc\" --port \"$1\" &\nwait\n";
    }
    fs::permissions(tree / "bin/svc", fs::perms::owner_exec, fs::perm_options::add);
    s.config.as_binary()->binary = "bin/run.sh";
    s.config.as_binary()->args = {std::to_string(port)};
    auto started = env.runtime.block_on(env.controller->start(s));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    pid_t pid = static_cast<pid_t>(started->status.pid.value_or(0));
    ASSERT_GT(pid, 1);
    std::unique_ptr<void, std::function<void(void*)>> ender(&pid, [pid](void*) {
        if (!gone_or_zombie(pid)) ::kill(-pid, SIGKILL);
    });
    ASSERT_TRUE(eventually([port] { return port_held(port); }));
    ASSERT_TRUE(env.runtime.block_on(env.store->remove("web")).has_value());

    auto r = env.runtime.block_on(env.controller->stop(s, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(gone_or_zombie(pid));
}

// No marker, the port holder lies in the tree but its group's leader does not: only the holder is
// signalled, the leader (not the service's) is left alone.
TEST(ControllerStop, WithoutMarkerOnlyThePortHolderIsSignalledWhenItsLeaderIsNotTheServices) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto s = env.binary_service("web", {}, port);
    const fs::path tree = tree_of(env, s);
    const fs::path out = env.dir.path() / "leader.out";
    base::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out_fd.valid());
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);  // ends the leader's group on every way out
    o.program = fixture_path("service_program");         // outside the tree
    o.args = {"--exec-child", (tree / "bin/svc").string(), "--port", std::to_string(port)};
    o.stdout_fd = utils::ChildFd::from(out_fd.get());
    o.new_process_group = true;
    fs::permissions(tree / "bin/svc", fs::perms::owner_exec, fs::perm_options::add);
    auto leader = utils::spawn(o);
    ASSERT_TRUE(leader.has_value());
    out_fd.reset();
    ASSERT_TRUE(eventually([port] { return port_held(port); }));
    const pid_t holder = child_pid_in(out);
    ASSERT_GT(holder, 1);

    auto r = env.runtime.block_on(env.controller->stop(s, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(eventually([holder] { return gone_or_zombie(holder); }));
    EXPECT_TRUE(process_alive(leader->pid()));
    EXPECT_FALSE(gone_or_zombie(leader->pid()));
    EXPECT_TRUE(
        log->contains(Level::Info, kTarget, "Service 'web' stopped successfully (no marker)"));
}

// A marker of service "web" recording `pid`, started at `started_at`, without a port.
InstanceMarker recorded_web(pid_t pid, base::UtcTime started_at) {
    InstanceMarker m;
    m.service_name = "web";
    m.service_type = "binary";
    m.service_runtime_hash = "h";
    ProcessInfo p;
    p.pid = static_cast<std::uint32_t>(pid);
    p.started_at = started_at;
    p.binary_path = "/x";
    p.stdout_path = "/x";
    p.stderr_path = "/x";
    m.process = p;
    return m;
}

TEST(ControllerStop, RecycledPidIsNotSignalled) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);
    o.program = fixture_path("service_program");
    o.stdout_fd = utils::ChildFd::null();
    auto child = utils::spawn(o);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();

    // Another process had this pid an hour ago.
    const InstanceMarker m = recorded_web(pid, base::now_utc() - std::chrono::hours(1));
    ASSERT_TRUE(env.runtime.block_on(env.store->save(m)).has_value());

    auto r = env.runtime.block_on(env.controller->stop(env.binary_service("web", {}), kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(process_alive(pid));
    EXPECT_FALSE(marker_of(env, "web").has_value());
    auto now = utils::read_process(pid);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(log->messages(Level::Warn, kTarget),
              std::vector<std::string>{fmt::format(
                  "PID {} now belongs to another process than service 'web' (started at {}, "
                  "recorded {}); not signalling it",
                  pid, base::format_rfc3339((*now)->start_time),
                  base::format_rfc3339(m.process->started_at))});
    ASSERT_TRUE(child->kill_group(SIGKILL).has_value());
    EXPECT_TRUE(env.runtime.block_on(child->wait(env.runtime.executor())).has_value());
}

// A recorded leader that is already gone: what is left of its group is signalled only when it is
// shown to be the service's (here: a program outside the tree, which is left alone).
TEST(ControllerStop, GroupThatOutlivedItsRecordedLeaderIsLeftWhenNotTheServices) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const fs::path out = env.dir.path() / "leader.out";
    base::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out_fd.valid());
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);
    o.program = fixture_path("service_program");
    o.args = {"--group-child"};
    o.stdout_fd = utils::ChildFd::from(out_fd.get());
    o.new_process_group = true;
    auto leader = utils::spawn(o);
    ASSERT_TRUE(leader.has_value());
    out_fd.reset();
    const pid_t pid = leader->pid();
    ASSERT_TRUE(eventually([&] { return child_pid_in(out) > 1; }));
    pid_t member = child_pid_in(out);
    std::unique_ptr<void, std::function<void(void*)>> ender(&member, [member](void*) {
        if (!gone_or_zombie(member)) ::kill(member, SIGKILL);
    });
    ASSERT_EQ(::kill(pid, SIGKILL), 0);  // the leader alone
    ASSERT_TRUE(env.runtime.block_on(leader->wait(env.runtime.executor())).has_value());
    ASSERT_EQ(::getpgid(member), pid);

    const InstanceMarker m = recorded_web(pid, base::now_utc());
    ASSERT_TRUE(env.runtime.block_on(env.store->save(m)).has_value());

    auto r = env.runtime.block_on(env.controller->stop(env.binary_service("web", {}), kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(process_alive(member));
    EXPECT_FALSE(gone_or_zombie(member));
    EXPECT_EQ(log->messages(Level::Warn, kTarget),
              std::vector<std::string>{fmt::format(
                  "Process group {} of service 'web' outlived its leader; not signalling it: "
                  "Refusing to signal process {}: its executable {} lies outside the unpacked "
                  "trees of service 'web' in {}",
                  pid, member, fs::canonical(fixture_path("service_program")).string(),
                  fs::weakly_canonical(env.cache_dir / "services" / "web").string())});
}

TEST(ControllerStop, ReservedPidsAreRefused) {
    ControllerEnv env;
    for (pid_t pid : {0, 1, ::getpid(), ::getpgrp()}) {
        SCOPED_TRACE(pid);
        auto r = env.runtime.block_on(
            env.controller->stop_process("web", pid, std::chrono::milliseconds(0)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::ServiceControl);
    }
}

// EPERM from a signal: the process exists and is not ours, which is a refusal, never a success.
TEST(ControllerStop, PermissionDeniedIsARefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user in a child";
    // Fork before any runtime thread exists: a child forked from a multi-threaded process may
    // inherit a lock held by another thread (malloc's, for one) and hang.
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);
    o.program = fixture_path("service_program");
    o.stdout_fd = utils::ChildFd::null();
    auto target = utils::spawn(o);
    ASSERT_TRUE(target.has_value());
    const pid_t pid = target->pid();
    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        int code = 1;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            async::Runtime runtime(1);
            auto c = ServiceController::create(runtime.executor(), nullptr, "/nonexistent",
                                               "/nonexistent", ControllerEnv::fast_settings());
            auto r = runtime.block_on(c->stop_process("web", pid, std::chrono::milliseconds(0)));
            if (!r && r.error().kind() == KelvaneError::Kind::ServiceControl &&
                r.error().text().find("EPERM") != std::string::npos) {
                code = 0;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(process_alive(pid));
    ControllerEnv env;
    ASSERT_TRUE(target->kill_group(SIGKILL).has_value());
    EXPECT_TRUE(env.runtime.block_on(target->wait(env.runtime.executor())).has_value());
}

TEST(ControllerStop, StaticSiteStopFreesItsPort) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto s = env.static_service("site", port);
    ASSERT_TRUE(env.runtime.block_on(env.controller->start(s)).has_value());
    EXPECT_FALSE(ServiceController::check_port(port));
    auto r = env.runtime.block_on(env.controller->stop(s, kForced));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(ServiceController::check_port(port));
    EXPECT_FALSE(marker_of(env, "site").has_value());
    EXPECT_TRUE(log->contains(Level::Info, kTarget,
                              fmt::format("Shutting down static service 'site' on port {}", port)));
    EXPECT_TRUE(log->contains(Level::Debug, kTarget, "Static server 'site' shut down cleanly"));

    // A second stop finds no marker and a free port.
    auto again = env.runtime.block_on(env.controller->stop(s, kForced));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(log->contains(
        Level::Info, kTarget,
        fmt::format("Port {} not in use. Service 'site' appears already stopped.", port)));
}

TEST(ControllerStop, NoMarkerAndNoPortIsAlreadyStopped) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    auto r = env.runtime.block_on(env.controller->stop(env.binary_service("web", {}), kForced));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(log->messages(Level::Warn, kTarget),
              (std::vector<std::string>{
                  "Instance marker not found for service 'web'. Attempting graceful stop via port "
                  "check.",
                  "Service 'web' has no port and no marker. Assuming already stopped."}));
}

}  // namespace
}  // namespace kelvane::reconciler
