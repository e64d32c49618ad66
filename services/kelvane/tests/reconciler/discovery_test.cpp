// InstanceDiscovery: the verdict on one marker against real processes and sockets, the clean-up
// of dead instances, the whole pass with its log lines, the rebuilt instances, and adoption of a
// service whose starter was killed.
#include "reconciler/discovery.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/controller_test_env.hpp"
#include "reconciler/marker_fixtures.hpp"
#include "reconciler/self_run.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using base::log::Level;

// Log targets that the captures are filtered by: the discovery's own lines, and the store's line
// about a deleted marker.
constexpr std::string_view kTarget = "kelvane::reconciler::discovery";
constexpr std::string_view kStore = "kelvane::reconciler::store";

// The base is built first, so the store and controller exist when the discovery is created from
// them. On the way out the discovery handle goes before the base destructor shuts the controller
// down. A test passes its own `proc` to replace what the discovery sees of the system.
struct DiscoveryEnv : ControllerEnv {
    std::shared_ptr<InstanceDiscovery> discovery;

    explicit DiscoveryEnv(ProcSource proc = ProcSource::system()) {
        discovery = InstanceDiscovery::create(store, controller, std::move(proc));
    }

    // The marker as the store holds it (saving stamps `updated_at`).
    InstanceMarker save(const InstanceMarker& m) {
        // Failures are recorded without ending the test; the fallback below then hands back the
        // marker as it was passed in. Clean-up tests use the returned copy as the judged marker,
        // since it carries the stamp the stored one has.
        EXPECT_TRUE(runtime.block_on(store->save(m)).has_value());
        auto back = runtime.block_on(store->load(m.service_name));
        EXPECT_TRUE(back.has_value() && back->has_value());
        return back && *back ? **back : m;
    }
    bool has_marker(const std::string& name) const {
        return fs::exists(data_dir / "services" / name / "instance.json");
    }
};

// A program of the test: the service fixture with `args`, in its own group unless said, killed
// with its group when the handle goes.
utils::ChildProcess run(std::vector<std::string> args, bool own_group = true) {
    // With `own_group` false the child stays in the process group of the test, which is how one
    // case gets a pid that does not lead its group.
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);
    o.program = fixture_path("service_program");
    o.args = std::move(args);
    o.stdout_fd = utils::ChildFd::null();
    o.new_process_group = own_group;
    auto child = utils::spawn(o);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// Makes the missing parent directories first and replaces an existing file.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A lookup that fails counts as not held, so a caller inside eventually() simply tries again.
bool port_held(std::uint16_t port) {
    auto in_use = utils::is_port_in_use(port);
    return in_use && *in_use;
}

// A listening socket of the test itself: a process outside every instance.
struct Listener {
    // SOCK_CLOEXEC keeps the socket out of programs the test spawns later. Without it a fixture
    // child would inherit the descriptor and own the port as well, and the port would no longer be
    // foreign to it.
    int fd = -1;
    explicit Listener(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~Listener() { ::close(fd); }
};

// A binary marker for a process of the test, with the start time the kernel gives it.
InstanceMarker marker_for(std::string name, pid_t pid, std::optional<std::uint16_t> port) {
    // Call this before the process is reaped: the start time is read from its process entry, which
    // an exited child keeps until it is waited for. Without an entry the marker keeps the start
    // time of the fixture, which will not match the process.
    InstanceMarker m = binary_marker(std::move(name));
    m.process->pid = static_cast<std::uint32_t>(pid);
    m.process->port = port;
    auto entry = utils::read_process(pid);
    if (entry && *entry) m.process->started_at = (*entry)->start_time;
    return m;
}

// Merges several levels into one list in the order they were logged, so a test can check the
// sequence across levels. Lines of other targets or levels are dropped.
std::vector<std::string> lines(const base::log::CaptureSink& sink, std::string_view target,
                               std::initializer_list<Level> levels) {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) {
        if (e.target == target &&
            std::find(levels.begin(), levels.end(), e.level) != levels.end()) {
            out.push_back(e.message);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Verification

struct Verdict {
    // Several branches give the same boolean, so the level and the message are what tell which
    // check decided.
    bool alive;
    Level level;
    std::string line;  // a whole message of the verification
};

// `make` runs when its case is reached, not when the table is built. What it starts goes into
// `keep` or `foreign`, which belong to the loop, so the processes and the socket outlive the call
// and are still there during the verification.
struct VerifyCase {
    const char* name;
    // Starts what the case needs (kept in `keep`) and returns the marker and its verdict.
    std::function<std::pair<InstanceMarker, Verdict>(std::vector<utils::ChildProcess>& keep,
                                                     std::optional<Listener>& foreign)>
        make;
};

TEST(DiscoveryVerify, BinaryInstances) {
    const std::string svc = fixture_path("service_program");
    // The port held `depth` generations below the recorded process (a launcher, its workers).
    const auto held_below = [svc](int depth) {
        // Depth 1 gives `--exec-child svc --port N`, depth 2 gives `--exec-child svc --exec-child
        // svc --port N`. The recorded pid is that of the outermost process, while the port belongs
        // to the innermost.
        return [svc, depth](auto& keep, auto&) {
            const auto port = free_port();
            std::vector<std::string> args;
            for (int i = 0; i < depth; ++i) args.insert(args.end(), {"--exec-child", svc});
            args.insert(args.end(), {"--port", std::to_string(port)});
            keep.push_back(run(args));
            // The wait has to come before the owner lookup: until the port is held there may be no
            // owner, and front() on an empty list is undefined.
            EXPECT_TRUE(eventually([port] { return port_held(port); }));
            const pid_t pid = keep.back().pid();
            const pid_t owner = (*utils::port_owners(std::vector{port}))[port].front();
            // Guards the case itself: if the recorded process held the port, the verification
            // would take the branch for a directly owned port instead.
            EXPECT_NE(owner, pid);
            return std::pair{
                marker_for("web", pid, port),
                Verdict{true, Level::Debug,
                        fmt::format("Port {} is owned by child process {} of wrapper PID {} "
                                    "(wrapper service)",
                                    port, owner, pid)}};
        };
    };
    const std::vector<VerifyCase> cases = {
        {"alive without a port",
         [](auto& keep, auto&) {
             // With no port recorded, the verdict rests on the process checks and no socket lookup
             // is needed.
             keep.push_back(run({}));
             const pid_t pid = keep.back().pid();
             return std::pair{
                 marker_for("web", pid, std::nullopt),
                 Verdict{true, Level::Debug,
                         fmt::format("Verifying binary service 'web' with PID {}", pid)}};
         }},
        {"dead",
         [](auto& keep, auto&) {
             keep.push_back(run({"--exit-now"}));
             const pid_t pid = keep.back().pid();
             // The marker is made before the wait below, while the start time can still be read.
             // Once wait() has reaped the child its pid no longer exists, which is the state this
             // case needs; before that it would still be a zombie. The recorded port plays no part
             // in the expected line.
             InstanceMarker m = marker_for("web", pid, 8080);
             async::Runtime rt(1);
             EXPECT_TRUE(rt.block_on(keep.back().wait(rt.executor())).has_value());
             return std::pair{
                 m, Verdict{false, Level::Debug, fmt::format("Process {} does not exist", pid)}};
         }},
        {"port held by the pid",
         [](auto& keep, auto&) {
             const auto port = free_port();
             keep.push_back(run({"--port", std::to_string(port)}));
             // Without this wait the verification could run before the program listens and report
             // the port as not in use yet, which is also alive but logs another line.
             EXPECT_TRUE(eventually([port] { return port_held(port); }));
             const pid_t pid = keep.back().pid();
             return std::pair{
                 marker_for("web", pid, port),
                 Verdict{true, Level::Debug,
                         fmt::format("Port {} is correctly owned by PID {}", port, pid)}};
         }},
        {"port held by a child", held_below(1)},
        {"port held by a grandchild", held_below(2)},
        {"port held by a foreign process",
         [](auto& keep, auto& foreign) {
             const auto port = free_port();
             // The test process holds the port, hence getpid() in the expected line. It is the
             // parent of the recorded process, not a descendant, so the rule that accepts children
             // does not cover it. The program is run without `--port` and claims nothing.
             foreign.emplace(port);
             keep.push_back(run({}));
             const pid_t pid = keep.back().pid();
             return std::pair{
                 marker_for("web", pid, port),
                 Verdict{false, Level::Warn,
                         fmt::format("Port {} is owned by different process {} (expected {} or "
                                     "its children)",
                                     port, ::getpid(), pid)}};
         }},
        {"port not held yet",
         [](auto& keep, auto&) {
             // Nobody listens on this port. For a binary service that is no sign of death as long
             // as the process runs; a static site in the same state is judged dead, as the test
             // for static instances shows.
             const auto port = free_port();
             keep.push_back(run({}));
             const pid_t pid = keep.back().pid();
             return std::pair{
                 marker_for("web", pid, port),
                 Verdict{
                     true, Level::Debug,
                     fmt::format("Port {} is not in use yet; PID {} of service 'web' is running",
                                 port, pid)}};
         }},
        {"pid recycled by another process",
         [](auto& keep, auto&) {
             keep.push_back(run({}));
             const pid_t pid = keep.back().pid();
             InstanceMarker m = marker_for("web", pid, std::nullopt);
             const UtcTime real = m.process->started_at;
             // The pid is alive and leads its group; only the recorded start is wrong, by one
             // hour. A pid alone does not identify a process, since the kernel hands numbers out
             // again, so the start time has to agree as well.
             m.process->started_at = real - std::chrono::hours(1);
             return std::pair{
                 m, Verdict{false, Level::Warn,
                            fmt::format("PID {} now belongs to another process than service "
                                        "'web' (started at {}, recorded {})",
                                        pid, base::format_rfc3339(real),
                                        base::format_rfc3339(m.process->started_at))}};
         }},
        {"pid that left its process group",
         [](auto& keep, auto&) {
             // The child shares the group of the test, so the group in the expected line is
             // getpgrp(). Its start time is the real one, which leaves the group as the check that
             // fails. Signals sent to a service's group would otherwise have no group of its own
             // to go to.
             keep.push_back(run({}, false));
             const pid_t pid = keep.back().pid();
             return std::pair{
                 marker_for("web", pid, std::nullopt),
                 Verdict{false, Level::Warn,
                         fmt::format("PID {} of service 'web' does not lead its own process "
                                     "group ({})",
                                     pid, ::getpgrp())}};
         }},
        {"pid out of range",
         [](auto&, auto&) {
             InstanceMarker m = binary_marker("web");
             // 2147483648 is 2^31, one more than a signed 32-bit pid_t can hold. Converted, it
             // would become negative, and kill() reads negative pids as process groups, so the
             // value has to be refused before it is used as a pid. No process is started.
             m.process->pid = 2147483648u;
             return std::pair{
                 m, Verdict{false, Level::Warn,
                            "PID 2147483648 recorded for service 'web' cannot be its process: not "
                            "a valid target"}};
         }},
    };
    // A fresh environment for each case keeps markers and logs apart. `keep` and `foreign` are
    // declared after `env`, so the processes and the socket go first at the end of a round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryEnv env;
        std::vector<utils::ChildProcess> keep;
        std::optional<Listener> foreign;
        auto [marker, verdict] = c.make(keep, foreign);
        // Starts after make(), so the captured lines come from the verification and not from the
        // set-up.
        base::log::ScopedCapture capture;
        auto alive = env.runtime.block_on(env.discovery->verify_instance(marker));
        ASSERT_TRUE(alive.has_value()) << alive.error().message();
        EXPECT_EQ(*alive, verdict.alive);
        // On a mismatch the output lists what was logged at the expected level, which usually
        // shows the branch that was taken instead.
        EXPECT_TRUE(capture->contains(verdict.level, kTarget, verdict.line))
            << fmt::format("{}", fmt::join(capture->messages(verdict.level, kTarget), "\n"));
    }
}

// Injected tables: a socket table that cannot be read keeps a live instance, a probe that
// answers EPERM makes it not ours.
TEST(DiscoveryVerify, UnreadableTablesAndForeignProcesses) {
    // Starts from the real system and replaces one function, so the other checks still look at the
    // real process and have to pass before the socket table is asked.
    auto bad_sockets = ProcSource::system();
    bad_sockets.port_owners = [](std::span<const std::uint16_t>,
                                 std::span<const pid_t>) -> Result<ProcSource::PortOwners> {
        // The expected text is built from the inside out: this message, then "File system error at
        // '/proc/net/tcp': " from the path, then "Process error: Failed to get sockets: " in
        // front.
        return Unexpected(KelvaneError::file_system("/proc/net/tcp",
                                                    "Failed to read socket table: "
                                                    "Permission denied"));
    };
    auto eperm = ProcSource::system();
    eperm.probe = [](pid_t) -> Result<utils::Presence> { return utils::Presence::NotOurs; };
    const std::string unreadable =
        "Process error: Failed to get sockets: File system error at '/proc/net/tcp': Failed to "
        "read socket table: Permission denied";

    // One real, running child serves both binary cases and lives to the end of the test, so the
    // false verdict under EPERM comes from the probe and not from a missing process.
    auto child = run({});
    const pid_t pid = child.pid();
    kelvane::test::TempDir tree;
    InstanceMarker site = static_marker("site");
    // The directory has to exist: a missing tree alone makes a static site dead, and the port
    // check would not decide the verdict.
    site.static_info->extracted_path = tree.path();

    struct Case {
        const char* name;
        ProcSource proc;
        InstanceMarker marker;
        Verdict verdict;
    };
    // Both kinds of service stay alive when the socket table cannot be read. A lookup that failed
    // proves nothing about the owner, and a dead verdict would lead to the clean-up of a running
    // instance.
    const std::vector<Case> cases = {
        {"binary, socket table unreadable",
         bad_sockets,
         marker_for("web", pid, 8080),
         {true, Level::Warn, "Failed to check port 8080 ownership: " + unreadable}},
        {"static, socket table unreadable",
         bad_sockets,
         site,
         {true, Level::Warn, "Failed to check port 3000 ownership: " + unreadable}},
        {"binary, probe answers EPERM",
         eperm,
         marker_for("web", pid, std::nullopt),
         {false, Level::Warn, fmt::format("Cannot verify process {} (permission denied)", pid)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment gets its own copy of the case's ProcSource, since the table is const and
        // the constructor moves from its argument.
        DiscoveryEnv env(c.proc);
        base::log::ScopedCapture capture;
        auto alive = env.runtime.block_on(env.discovery->verify_instance(c.marker));
        ASSERT_TRUE(alive.has_value());
        EXPECT_EQ(*alive, c.verdict.alive);
        EXPECT_TRUE(capture->contains(c.verdict.level, kTarget, c.verdict.line))
            << fmt::format("{}", fmt::join(capture->messages(c.verdict.level, kTarget), "\n"));
    }
}

// Judges one static marker with its port free and then held, a copy whose tree is missing, and a
// binary marker without process information. The first three end in a verdict, the last in an
// error.
TEST(DiscoveryVerify, StaticInstancesAndInvalidMarkers) {
    DiscoveryEnv env;
    kelvane::test::TempDir tree;
    const auto port = free_port();
    InstanceMarker site = static_marker("site");
    site.static_info->port = port;
    site.static_info->extracted_path = tree.path();
    // Copied after the port and path are set, so it differs from `site` in the path alone.
    InstanceMarker gone = site;
    gone.static_info->extracted_path = tree.path() / "missing";
    InstanceMarker invalid = binary_marker("web");
    // The type still says binary, so the marker contradicts itself. That is reported as an error,
    // not as dead, and a caller can tell a bad record from an ended service.
    invalid.process.reset();

    base::log::ScopedCapture capture;
    auto verify = [&](const InstanceMarker& m) {
        return env.runtime.block_on(env.discovery->verify_instance(m));
    };
    // The verdict, or "error" when there is none.
    auto verdict = [&](const InstanceMarker& m) {
        // Folds the three outcomes into one string, so that an error cannot be mistaken for a dead
        // verdict in the checks below.
        auto r = verify(m);
        return r ? std::string(*r ? "alive" : "dead") : std::string("error");
    };
    // Nothing listens on the port yet. A static site has no process to look at, so the port is the
    // evidence for it being up.
    EXPECT_EQ(verdict(site), "dead");
    EXPECT_TRUE(capture->contains(Level::Warn, kTarget,
                                  fmt::format("Static service port {} is not in use", port)));
    {
        Listener holder(port);  // any process holding the port keeps a site alive
        EXPECT_EQ(verdict(site), "alive");
    }
    // The listener went with its block, so the port is free again too. The line checked next shows
    // that the missing tree was noticed, not just the port.
    EXPECT_EQ(verdict(gone), "dead");
    EXPECT_TRUE(capture->contains(Level::Debug, kTarget,
                                  fmt::format("Static content path {} no longer exists",
                                              (tree.path() / "missing").string())));
    auto refused = verify(invalid);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error().message(),
        "Manifest error: Invalid instance marker: Binary service missing process information");
}

// ---------------------------------------------------------------------------------------------
// Clean-up

TEST(DiscoveryCleanup, StaticSiteLosesItsTreeButNotItsArchive) {
    DiscoveryEnv env;
    // The extracted tree and the downloaded archive are neighbours in one directory. The marker
    // names the tree, and the test shows that the removal does not reach up to the parent.
    const fs::path hash_dir = env.cache_dir / "services/site/0123456789abcdef";
    fs::create_directories(hash_dir / "extracted/assets");
    write_file(hash_dir / "extracted/assets/app.js", "x");
    write_file(hash_dir / "site.tar.gz", "archive");
    InstanceMarker m = static_marker("site");
    m.static_info->extracted_path = hash_dir / "extracted";
    // The clean-up compares what it was given with what the store holds, so it needs the saved
    // copy with its stamp.
    const InstanceMarker judged = env.save(m);

    base::log::ScopedCapture capture;
    ASSERT_TRUE(env.runtime.block_on(env.discovery->cleanup_dead_instance(judged)).has_value());
    EXPECT_FALSE(fs::exists(hash_dir / "extracted"));
    EXPECT_TRUE(fs::exists(hash_dir / "site.tar.gz"));
    // Nothing but the marker was put in this directory, and the whole directory is gone. A service
    // with logs keeps its directory, as the binary case below shows.
    EXPECT_FALSE(fs::exists(env.data_dir / "services/site"));
    // Messages of every target and level are collected, so the comparison fixes the whole sequence
    // and a single extra line would fail it.
    std::vector<std::string> got;
    for (const auto& e : capture->events()) got.push_back(e.message);
    // The marker is read again before anything is removed, here from the store's cache. The tree
    // goes before the marker: if the clean-up stopped in between, the marker would still name the
    // tree for a later pass.
    const std::vector<std::string> expected = {
        "Cleaning up dead instance marker for service: site",
        "Returning cached instance marker for: site",
        "Removing extracted static content at: " + (hash_dir / "extracted").string(),
        "Deleted instance marker for service: site",
        "Cleaned up dead instance marker for service: site",
    };
    EXPECT_EQ(got, expected);
}

// A marker file is data: a path outside the service's artifact cache is never removed.
TEST(DiscoveryCleanup, StaticPathOutsideTheCacheIsLeftAlone) {
    DiscoveryEnv env;
    kelvane::test::TempDir elsewhere;
    write_file(elsewhere.path() / "keep.txt", "precious");
    InstanceMarker m = static_marker("site");
    // The path exists and is a directory, so its place outside the cache is what keeps it from
    // being removed.
    m.static_info->extracted_path = elsewhere.path();
    const InstanceMarker judged = env.save(m);

    base::log::ScopedCapture capture;
    ASSERT_TRUE(env.runtime.block_on(env.discovery->cleanup_dead_instance(judged)).has_value());
    EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.txt"));
    // Refusing the path does not stop the clean-up: the marker still goes, and a later pass will
    // not judge the same record again.
    EXPECT_FALSE(env.has_marker("site"));
    EXPECT_TRUE(capture->contains(
        Level::Warn, kTarget,
        fmt::format("Not removing static content at {}: it lies outside the artifact cache of "
                    "service 'site'",
                    elsewhere.path().string())));
}

TEST(DiscoveryCleanup, BinaryInstanceKeepsItsLogs) {
    DiscoveryEnv env;
    const InstanceMarker judged = env.save(binary_marker("web"));
    // The log lies in the same directory as the marker, so removing that directory as a whole
    // would lose it.
    write_file(env.log_path("web", "stdout.log"), "hello\n");
    ASSERT_TRUE(env.runtime.block_on(env.discovery->cleanup_dead_instance(judged)).has_value());
    EXPECT_FALSE(env.has_marker("web"));
    EXPECT_EQ(slurp(env.log_path("web", "stdout.log")), "hello\n");
}

// A start that saves a new marker while the clean-up waits for the service's mutex keeps it.
TEST(DiscoveryCleanup, MarkerSavedMeanwhileIsKept) {
    DiscoveryEnv env;
    const InstanceMarker judged = env.save(binary_marker("web"));
    InstanceMarker next = binary_marker("web");
    // The pid tells the newer record from the judged one when the store is read back at the end.
    next.process->pid = 4343;

    base::log::ScopedCapture capture;
    // A coroutine lambda reaches its captures through the lambda object, so the object has to
    // outlive the run. It is a named local, and block_on returns before it goes out of scope.
    auto scenario = [&]() -> async::awaitable<Result<void>> {
        auto mutex = env.controller->service_mutex("web");
        // Locked before the clean-up is spawned, so the clean-up cannot get past the mutex until
        // the new marker is saved. Taking the lock later would leave the order to chance.
        auto guard = co_await mutex->lock();  // what a start holds
        auto executor = co_await boost::asio::this_coro::executor;
        auto cleanup = async::spawn(executor, env.discovery->cleanup_dead_instance(judged));
        // The save has to come before the unlock. The other way round, the clean-up could find the
        // old marker, still equal to the judged one, and delete it.
        KV_CO_TRY_VOID(co_await env.store->save(next));
        guard.unlock();
        // Returns the result of the clean-up itself: finding a replaced marker counts as success,
        // not as an error.
        co_return co_await cleanup.join();
    };
    ASSERT_TRUE(env.runtime.block_on(scenario()).has_value());
    auto kept = env.runtime.block_on(env.store->load("web"));
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ((*kept)->process->pid, 4343u);
    // load() may answer from the store's cache, so the file on disk is checked as well.
    EXPECT_TRUE(env.has_marker("web"));
    EXPECT_TRUE(capture->contains(
        Level::Info, kTarget,
        "Instance marker for service 'web' was replaced since it was judged dead; keeping it"));
    EXPECT_FALSE(
        capture->contains(Level::Info, kStore, "Deleted instance marker for service: web"));
}

// ---------------------------------------------------------------------------------------------
// The pass

TEST(DiscoveryPass, AdoptsTheLiveAndCleansUpTheDead) {
    // Three markers go through one pass: `web` has a live process that holds its port, `gone` a
    // process that was reaped, and `site` a tree that does not exist. One is adopted and two are
    // cleaned up.
    DiscoveryEnv env;
    const auto port = free_port();
    auto live = run({"--port", std::to_string(port)});
    ASSERT_TRUE(eventually([port] { return port_held(port); }));
    auto exited = run({"--exit-now"});
    const pid_t dead_pid = exited.pid();
    // Made before the child is waited for, while its start time can still be read. The wait then
    // reaps it, so the pid is really gone and not a zombie.
    InstanceMarker gone = marker_for("gone", dead_pid, std::nullopt);
    ASSERT_TRUE(env.runtime.block_on(exited.wait(env.runtime.executor())).has_value());

    InstanceMarker web = marker_for("web", live.pid(), port);
    // A state other than healthy, with a count, shows that the adoption carries the recorded
    // health over and does not start afresh.
    web.health.status = HealthStatus::unhealthy("timeout");
    web.health.consecutive_failures = 2;
    env.save(web);
    env.save(gone);
    InstanceMarker site = static_marker("site");
    site.static_info->extracted_path = env.dir.path() / "no-such-tree";
    env.save(site);

    // Opened after the saves, so the lines compared below belong to the pass.
    base::log::ScopedCapture capture;
    // The two clock readings enclose the pass; the time of the next health check has to fall
    // between them.
    const UtcTime before = base::now_utc();
    auto found = env.runtime.block_on(env.discovery->discover());
    const UtcTime after = base::now_utc();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    const ServiceInstance& adopted = found->at("web");
    EXPECT_EQ(adopted.service.source, "");
    EXPECT_EQ(adopted.service.label, "web");
    EXPECT_EQ(adopted.service.shutdown_timeout, "5s");
    // The health check and restart settings are the defaults of the manifest types.
    EXPECT_EQ(adopted.service.health_check, manifest::HealthCheckConfig{});
    EXPECT_EQ(adopted.service.restart, manifest::RestartConfig{});
    const auto* bin = adopted.service.config.as_binary();
    ASSERT_NE(bin, nullptr);
    // The program, environment and arguments come from the marker, so the adopted instance
    // describes what was really started.
    EXPECT_EQ(bin->binary, web.process->binary_path.string());
    EXPECT_EQ(bin->env, web.process->env);
    EXPECT_EQ(bin->args, web.process->args);
    EXPECT_EQ(adopted.status.state, ServiceState::Running);
    EXPECT_EQ(adopted.status.pid, static_cast<std::uint32_t>(live.pid()));
    EXPECT_EQ(adopted.status.port, port);
    EXPECT_EQ(adopted.status.health.status, HealthStatus::unhealthy("timeout"));
    EXPECT_EQ(adopted.status.health.consecutive_failures, 2u);
    // The next check is set to a moment within the pass, so it is due straight away and not at the
    // time the marker recorded.
    ASSERT_TRUE(adopted.status.health.next_check.has_value());
    EXPECT_GE(*adopted.status.health.next_check, before);
    EXPECT_LE(*adopted.status.health.next_check, after);

    EXPECT_TRUE(env.has_marker("web"));
    EXPECT_FALSE(env.has_marker("gone"));
    EXPECT_FALSE(env.has_marker("site"));
    EXPECT_TRUE(process_alive(live.pid()));

    // Per-marker lines come in the map's order; every clean-up follows every verification.
    const auto got = lines(capture.sink(), kTarget, {Level::Info, Level::Warn, Level::Error});
    // Makes the fixed positions below valid: two opening lines and one closing line.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), "Starting instance discovery...");
    EXPECT_EQ(got[1], "Found 3 instance markers to verify");
    EXPECT_EQ(got.back(), "Instance discovery complete. Found 1 running instances");
    const std::vector<std::string> adoption = {
        "Service 'web' is still running, adopting process",
        "Adopting service: web",
        fmt::format("Successfully adopted service 'web' (PID: Some({}), Port: Some({}))",
                    live.pid(), port),
        "Successfully adopted service: web",
    };
    // std::search wants the four lines next to each other and in this order, so a line of another
    // service between them would fail the check.
    auto at = std::search(got.begin(), got.end(), adoption.begin(), adoption.end());
    EXPECT_NE(at, got.end());
    // Cuts off the two opening lines and the closing one, then the adoption lines. Six are left of
    // thirteen: two verdicts and two lines for each of the two clean-ups.
    std::vector<std::string> rest(got.begin() + 2, got.end() - 1);
    std::erase_if(rest, [&](const std::string& s) {
        return std::find(adoption.begin(), adoption.end(), s) != adoption.end();
    });
    // Both verdicts have to come before the first clean-up line. They are sorted because the order
    // of the markers within the pass is not fixed.
    std::vector<std::string> first(rest.begin(), rest.begin() + 2);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"Service 'gone' is no longer running",
                                               "Service 'site' is no longer running"}));
    // Sorted too, so the test does not depend on which clean-up comes first; it does require
    // exactly these four lines.
    std::vector<std::string> cleanups(rest.begin() + 2, rest.end());
    std::sort(cleanups.begin(), cleanups.end());
    EXPECT_EQ(cleanups, (std::vector<std::string>{
                            "Cleaned up dead instance marker for service: gone",
                            "Cleaned up dead instance marker for service: site",
                            "Cleaning up dead instance marker for service: gone",
                            "Cleaning up dead instance marker for service: site",
                        }));
}

TEST(DiscoveryPass, ServicesDirectory) {
    DiscoveryEnv env;
    const fs::path services = env.data_dir / "services";
    {
        SCOPED_TRACE("missing: no markers, and it is made again");
        fs::remove_all(services);
        auto found = env.runtime.block_on(env.discovery->discover());
        ASSERT_TRUE(found.has_value()) << found.error().message();
        EXPECT_TRUE(found->empty());
        EXPECT_TRUE(fs::is_directory(services));
        // owner_all is mode 0700. The mask drops bits beyond the permission bits and leaves group
        // and others with no access.
        EXPECT_EQ(fs::status(services).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    {
        SCOPED_TRACE("unreadable: the store's error, nothing more");
        fs::remove_all(services);
        // A plain file in place of the directory makes the read fail with ENOTDIR whoever runs the
        // test; permission bits would not stop root.
        write_file(services, "not a directory");
        base::log::ScopedCapture capture;
        auto found = env.runtime.block_on(env.discovery->discover());
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().message(),
                  fmt::format("File system error at '{}': Failed to read services directory: Not "
                              "a directory",
                              services.string()));
        // The pass ends after its first line: no count of markers and no completion line follow an
        // error from the store.
        EXPECT_EQ(lines(capture.sink(), kTarget, {Level::Info, Level::Warn, Level::Error}),
                  std::vector<std::string>{"Starting instance discovery..."});
    }
}

// An instance that ends between its verification and its adoption is cleaned up, not adopted.
TEST(DiscoveryPass, InstanceEndingBeforeAdoptionIsCleanedUp) {
    auto proc = ProcSource::system();
    // The counter is shared through a pointer because the function object is copied along with the
    // ProcSource; the copies have to go on counting together.
    auto probes = std::make_shared<int>(0);
    proc.probe = [probes](pid_t) -> Result<utils::Presence> {
        // The first probe, made by the verification, answers Exists and gives an alive verdict.
        // The second, made by the adoption, answers Gone. The real child runs all the while, so
        // the change is in the probe alone.
        return ++*probes == 1 ? utils::Presence::Exists : utils::Presence::Gone;
    };
    DiscoveryEnv env(proc);
    auto child = run({});
    env.save(marker_for("web", child.pid(), std::nullopt));
    base::log::ScopedCapture capture;
    auto found = env.runtime.block_on(env.discovery->discover());
    ASSERT_TRUE(found.has_value());
    // One instance that cannot be adopted does not fail the pass; it is left out of the result,
    // and its marker goes as for a dead one.
    EXPECT_TRUE(found->empty());
    EXPECT_FALSE(env.has_marker("web"));
    EXPECT_EQ(capture->messages(Level::Error, kTarget),
              std::vector<std::string>{"Failed to adopt service 'web': Service 'web' error: "
                                       "Instance is no longer valid for adoption"});
}

// A marker naming a live process that is not the recorded one: the marker goes, the process is
// left alone.
TEST(DiscoveryPass, UnrelatedProcessIsNeverTouched) {
    DiscoveryEnv env;
    auto unrelated = run({});
    InstanceMarker m = marker_for("web", unrelated.pid(), std::nullopt);
    // Ten minutes off the real start makes the marker look like one written for an earlier holder
    // of the same pid.
    m.process->started_at -= std::chrono::minutes(10);
    env.save(m);
    auto found = env.runtime.block_on(env.discovery->discover());
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
    EXPECT_FALSE(env.has_marker("web"));
    // Reads the process entry and does not rely on signal 0: the test has not reaped this child,
    // so a killed one would linger as a zombie and still answer the signal.
    auto entry = utils::read_process(unrelated.pid());
    ASSERT_TRUE(entry && *entry);
    EXPECT_FALSE((*entry)->zombie());
}

TEST(DiscoveryPass, RunningStaticSiteIsAdopted) {
    DiscoveryEnv env;
    const auto port = free_port();
    // The listener of the test stands in for the site's server; which process holds the port does
    // not matter for a static site.
    Listener holder(port);
    InstanceMarker site = static_marker("site");
    site.static_info->port = port;
    // The directory just has to exist. No `dist` is made below it, so the adoption does not depend
    // on the root path being there.
    site.static_info->extracted_path = env.dir.path();
    site.static_info->root_path = "dist";
    env.save(site);
    base::log::ScopedCapture capture;
    auto found = env.runtime.block_on(env.discovery->discover());
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->count("site"), 1u);
    const auto* st = found->at("site").service.config.as_static();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(*st, (manifest::ServiceConfig::Static{port, "dist", "index.html", false, {}}));
    // A static site has no process of its own, so its pid reads None.
    EXPECT_TRUE(capture->contains(
        Level::Info, kTarget,
        fmt::format("Successfully adopted service 'site' (PID: None, Port: Some({}))", port)));
}

// ---------------------------------------------------------------------------------------------
// Rebuilt instances

TEST(DiscoveryRebuild, MarkerToInstance) {
    // The conversion needs no store, controller or runtime, so the test calls it directly. It
    // starts with a full binary marker compared field by field, then takes a table of variants.
    const InstanceMarker bin = binary_marker("web");
    auto rebuilt = InstanceDiscovery::marker_to_instance(bin);
    ASSERT_TRUE(rebuilt.has_value());
    manifest::Service expected;
    expected.name = "web";
    expected.label = "web";
    expected.source = "recovered";
    expected.shutdown_timeout = "5s";
    // These values repeat what binary_marker() puts into its marker, so a change to that fixture
    // has to be made here too.
    manifest::ServiceConfig::Binary b;
    b.port = 8080;
    b.binary = "/data/cache/web/bin/web";
    b.env = {{"MODE", "prod"}};
    b.args = {"--port", "8080"};
    expected.config.kind = b;
    EXPECT_EQ(rebuilt->service, expected);
    EXPECT_EQ(rebuilt->status, ServiceStatus::from_marker(bin));
    // The conversion keeps the recorded time of the next check. Moving it to the present belongs
    // to the pass, as the test of discover() shows.
    EXPECT_EQ(rebuilt->status.health.next_check, bin.health.next_check);

    struct Case {
        const char* name;
        InstanceMarker marker;
        std::optional<manifest::ServiceConfig> config;  // none: the error below
    };
    InstanceMarker no_port = binary_marker("web");
    no_port.process->port.reset();
    manifest::ServiceConfig::Binary no_port_config = b;
    no_port_config.port.reset();
    InstanceMarker not_utf8 = binary_marker("web");
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The lone byte becomes
    // U+FFFD and "(" stays, so "/opt/\xc3(x" turns into the path expected below. The result can
    // differ from the real file name.
    not_utf8.process->binary_path = std::string("/opt/\xc3(x");
    manifest::ServiceConfig::Binary lossy = b;
    lossy.binary = "/opt/\uFFFD(x";
    InstanceMarker typed_binary_static = static_marker("web");
    // The type says binary, yet the marker carries static information, and the result expected
    // below is a static configuration. The type string alone does not decide the kind.
    typed_binary_static.service_type = "binary";
    InstanceMarker wrong_case = binary_marker("web");
    // The comparison is case-sensitive: "Binary" is not taken as "binary", so the marker is
    // treated as static and fails for want of static information.
    wrong_case.service_type = "Binary";
    const manifest::ServiceConfig::Static site{3000, "/", "index.html", false, {}};

    const std::vector<Case> cases = {
        {"binary without a port", no_port, manifest::ServiceConfig{no_port_config}},
        {"binary path not UTF-8", not_utf8, manifest::ServiceConfig{lossy}},
        {"static", static_marker("web"), manifest::ServiceConfig{site}},
        {"type binary with static information", typed_binary_static, manifest::ServiceConfig{site}},
        {"type Binary", wrong_case, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = InstanceDiscovery::marker_to_instance(c.marker);
        // A case without a configuration expects the error, and the rest of the round would read a
        // result that is not there.
        if (!c.config) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(),
                      "Service 'web' error: Static service missing static info");
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->service.config, *c.config);
        EXPECT_EQ(r->service.source, "recovered");
        EXPECT_EQ(r->status, ServiceStatus::from_marker(c.marker));
    }
}

// ---------------------------------------------------------------------------------------------
// Adoption after a restart

manifest::Service adopted_service(std::string source, std::uint16_t port) {
    // Used by the test and by the process it starts, so both describe the same service. The port
    // appears in the arguments and in the configuration, and the two have to agree. The `--usr1`
    // text is the line the test looks for after sending SIGUSR1.
    manifest::Service s;
    s.name = "web";
    s.label = "web";
    s.source = std::move(source);
    manifest::ServiceConfig::Binary b;
    b.binary = "bin/svc";
    b.args = {"--port", std::to_string(port), "--usr1", "still here"};
    b.port = port;
    s.config.kind = b;
    return s;
}

// The first orchestrating process of the restart test (the test program re-executed): starts the
// service, reports its pid on fd 3 and waits to be killed.
int first_orchestrator() {
    // The parameters come through the environment, as the restart test passes them to run_self.
    // Missing ones end with status 2, later failures with 1.
    const char* source = std::getenv("KELVANE_DISCOVERY_SOURCE");
    const char* root = std::getenv("KELVANE_DISCOVERY_ROOT");
    const char* port = std::getenv("KELVANE_DISCOVERY_PORT");
    if (source == nullptr || root == nullptr || port == nullptr) {
        std::fprintf(stderr,
                     "first-orchestrator: KELVANE_DISCOVERY_SOURCE, _ROOT and _PORT are "
                     "needed\n");
        return 2;
    }
    async::Runtime runtime(1);
    // The same `data` and `cache` names below the root as in ControllerEnv, so the marker written
    // here is the one the test's own store will find.
    auto store = runtime.block_on(InstanceStore::create(fs::path(root) / "data"));
    if (!store) {
        std::fprintf(stderr, "first-orchestrator: %s\n", store.error().message().c_str());
        return 1;
    }
    auto c = ServiceController::create(runtime.executor(), *store, fs::path(root) / "data",
                                       fs::path(root) / "cache", ControllerEnv::fast_settings());
    auto started = runtime.block_on(
        c->start(adopted_service(source, static_cast<std::uint16_t>(std::stoi(port)))));
    if (!started) {
        std::fprintf(stderr, "first-orchestrator: %s\n", started.error().message().c_str());
        return 1;
    }
    // Ends with a newline because the test reads the pid as one line and parses it as a number.
    const std::string pid = std::to_string(*started->status.pid) + "\n";
    if (::write(3, pid.data(), pid.size()) <= 0) return 1;
    // pause() returns after a handled signal, hence the loop. Never returning also matters: the
    // controller is not shut down, and the service has to be running when this process is killed.
    for (;;) ::pause();  // killed here by the test
}
// The name has to match the one the restart test gives to run_self. As a namespace-scope object it
// is constructed during static initialisation.
const kelvane::test::HelperMode first_orchestrator_mode("first-orchestrator", first_orchestrator);

// Runs a whole restart: another process starts the service and is killed, and then this one finds
// the marker and adopts the service. The steps depend on each other, so most of them are
// assertions that end the test.
TEST(DiscoveryRestart, ServiceOfAKilledOrchestratorIsAdopted) {
    DiscoveryEnv env;
    const auto port = free_port();
    auto s = adopted_service(env.http.url("/svc.tar.gz"), port);
    // Fills the cache directory before the first process starts; that process is given the same
    // root and source.
    ASSERT_TRUE(env.runtime.block_on(env.controller->download_and_extract(s)).has_value());
    // Orphans of the first process come to us, so that we can reap them at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const SelfRun first =
        run_self("first-orchestrator", {"KELVANE_DISCOVERY_SOURCE=" + s.source,
                                        "KELVANE_DISCOVERY_ROOT=" + env.dir.path().string(),
                                        "KELVANE_DISCOVERY_PORT=" + std::to_string(port)});
    ASSERT_GT(first.pid, 0);
    ASSERT_FALSE(first.line.empty());
    // This is the pid of the service, reported by the first process. `first.pid` is the pid of
    // that process itself.
    const pid_t pid = std::stoi(first.line);
    const fs::path out = env.log_path("web", "stdout.log");
    ASSERT_TRUE(eventually([&] { return file_has_line(out, "ready"); }));
    // Both waits come before the kill. With the port held, the verification has to match its owner
    // and cannot fall back on a port that is not in use yet.
    ASSERT_TRUE(eventually([port] { return port_held(port); }));

    // SIGKILL cannot be caught, so the first process has no chance to stop its service or remove
    // the marker, as an orderly shutdown might.
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);

    // The second orchestrating process is this one, with a store and controller of its own.
    auto found = env.runtime.block_on(env.discovery->discover());
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_EQ(found->count("web"), 1u);
    EXPECT_EQ(found->at("web").status.pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(env.has_marker("web"));
    // Taken before the signal. The log growing afterwards shows that the output of the service
    // still reaches the same file although its starter is dead.
    const std::string before = slurp(out);
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return file_has_line(out, "still here"); }));
    EXPECT_GT(slurp(out).size(), before.size());
    // A second pass adopts the same process again.
    auto again = env.runtime.block_on(env.discovery->discover());
    ASSERT_TRUE(again.has_value());
    // The adoption leaves the marker in place and the process unchanged, so a further pass comes
    // to the same result.
    EXPECT_EQ(again->at("web").status.pid, static_cast<std::uint32_t>(pid));

    ::kill(-pid, SIGKILL);
    // The service was a child of the first process. It can be waited for here because this
    // process, as subreaper, became its parent when the first one died.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Has to come before the subreaper flag is cleared, while leftover log relays still pass to
    // this process and not to another ancestor.
    reap_relays();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace kelvane::reconciler
