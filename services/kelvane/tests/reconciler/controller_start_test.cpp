// Starting services: binary launch with the log relay, static sites, port conflicts, refusals,
// undo of a launch whose marker cannot be saved, and adoption after the starter died.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/controller_test_env.hpp"
#include "reconciler/marker_fixtures.hpp"
#include "reconciler/self_run.hpp"
#include "support/http_test_client.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using base::log::Level;

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// Ends a service the test started (its whole group) and waits until its leader is gone.
void kill_service(pid_t pid) {
    // A negative pid addresses a process group. The guard matters because 0 would signal this
    // test's own group, and 1 would turn into kill(-1), which reaches every process we may signal.
    if (pid > 1) ::kill(-pid, SIGKILL);
    eventually([pid] { return !process_alive(pid); });
}

std::set<std::string> fd_numbers(pid_t pid) {
    std::set<std::string> out;
    // No error_code here: if the process is gone the iterator throws and the test fails, rather
    // than returning an empty set.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        out.insert(e.path().filename());
    }
    return out;
}

TEST(ControllerStart, BinaryServiceRunsWithItsOutputInTheLogFiles) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    auto s = env.binary_service(
        "web", {"--out", "hello world", "--err", "oops", "--bad", "--out", "after bad bytes"});
    auto started = env.runtime.block_on(env.controller->start(s));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const ServiceStatus& st = started->status;
    ASSERT_TRUE(st.pid.has_value());
    const auto pid = static_cast<pid_t>(*st.pid);
    EXPECT_EQ(st.state, ServiceState::Running);
    EXPECT_EQ(started->service, s);

    // The load result has two layers: the outer says whether reading worked, the inner whether a
    // marker exists. Both are checked before the double dereference below.
    auto marker = env.runtime.block_on(env.store->load("web"));
    ASSERT_TRUE(marker.has_value() && marker->has_value());
    const InstanceMarker& m = **marker;
    EXPECT_EQ(m.service_type, "binary");
    EXPECT_EQ(m.service_runtime_hash, s.calculate_runtime_hash());
    ASSERT_TRUE(m.process.has_value());
    EXPECT_EQ(m.process->pid, *st.pid);
    EXPECT_EQ(m.process->stdout_path, env.log_path("web", "stdout.log"));
    EXPECT_EQ(m.health.next_check, m.created_at);  // delay "0s"

    const fs::path out = env.log_path("web", "stdout.log");
    const fs::path err = env.log_path("web", "stderr.log");
    // "ready" is the last line expected on stdout, so once it is there the whole file can be
    // compared.
    ASSERT_TRUE(eventually([&] { return file_has_line(out, "ready"); }));
    // The two invalid bytes that --bad prints between "a" and "b" each arrive as U+FFFD, written
    // EF BF BD. The literal is split before "b" because a hex escape takes in all hex digits that
    // follow, and "\xBDb" would be read as one escape.
    EXPECT_EQ(slurp(out),
              "hello world\na\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\nafter bad bytes\nready\n");
    // Stderr travels through its own pipe, so "ready" on stdout says nothing about it and it needs
    // its own wait.
    ASSERT_TRUE(eventually([&] { return file_has_line(err, "oops"); }));
    EXPECT_TRUE(process_alive(pid));

    // kill_service depends on this: -pid names the service's group only if the service leads one.
    EXPECT_EQ(::getpgid(pid), pid);
    // The exact set shows that no descriptor of the starter, such as a socket, log file or spare
    // pipe end, leaked into the service.
    EXPECT_EQ(fd_numbers(pid), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    const fs::path program = m.process->binary_path;
    // perms::all covers the nine rwx bits, so setuid, setgid and sticky are left out of the
    // comparison.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));

    EXPECT_EQ(log->messages(Level::Info, kTarget),
              (std::vector<std::string>{
                  "Starting service: web", "Downloading service 'web' from: " + s.source,
                  "Downloaded archive for service 'web' to: " +
                      (env.cache_dir / "services/web" / s.calculate_source_hash() / "svc.tar.gz")
                          .string(),
                  "Extracting archive for service 'web'",
                  "Started binary service 'web' with PID " + std::to_string(pid),
                  "Service 'web' started successfully"}));
    kill_service(pid);
}

// A start or restart after a crash hands the advanced restart record in: the new instance carries
// it from its first marker on, so no reader sees it with a zeroed record in between.
TEST(ControllerStart, TheGivenRestartRecordIsInTheFirstMarker) {
    ControllerEnv env;
    RestartInfo record;
    record.count = 4;
    record.consecutive_failures = 2;
    record.last_restart = base::now_utc();
    // The time lies 30 seconds ahead and start is still expected to succeed: it records
    // next_eligible and does not refuse on it.
    record.next_eligible = *record.last_restart + std::chrono::seconds(30);
    const std::uint16_t port = free_port();
    // One service of each type, as a process and a static site get their markers in different
    // forms but must carry the same record.
    for (const auto& s : {env.binary_service("web", {}), env.static_service("site", port)}) {
        SCOPED_TRACE(s.name);
        auto started = env.runtime.block_on(env.controller->start(s, record));
        ASSERT_TRUE(started.has_value()) << started.error().message();
        EXPECT_EQ(started->status.restart, record);
        auto marker = env.runtime.block_on(env.store->load(s.name));
        ASSERT_TRUE(marker.has_value() && marker->has_value());
        EXPECT_EQ((*marker)->restart, record);
        // So does a restart (a failed health check, a new configuration).
        RestartInfo again = record;
        // The count goes from 4 to 5 so that the checks after the restart cannot pass on the
        // marker that start wrote.
        again.count = 5;
        auto restarted = env.runtime.block_on(
            env.controller->restart(s, s, base::Duration::from_secs(5), again));
        ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
        EXPECT_EQ(restarted->status.restart, again);
        marker = env.runtime.block_on(env.store->load(s.name));
        ASSERT_TRUE(marker.has_value() && marker->has_value());
        EXPECT_EQ((*marker)->restart, again);
        // Ends the instance before the next round, so no process or port outlives the loop.
        auto stopped = env.runtime.block_on(env.controller->stop(s, base::Duration::from_secs(5)));
        EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
    }
}

// The link text of /proc/<pid>/fd/<fd> ("pipe:[1234]" for a pipe); "" when it cannot be read.
std::string fd_link(const std::string& pid, const std::string& fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/fd/" + fd, ec).string();
}

// The service's output pipes belong to it and its relay alone: the starter keeps no end of them,
// so the relay sees end of file when the service is gone, whatever this program does.
TEST(ControllerStart, TheStarterHoldsNoPipeOfAStartedService) {
    ControllerEnv env;
    auto started = env.runtime.block_on(env.controller->start(env.binary_service("web", {})));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // With no pid this gives "0"; /proc/0 does not exist, so the link texts come back empty and
    // the pipe assertions below stop the test.
    const std::string pid = std::to_string(started->status.pid.value_or(0));
    // Waiting for "ready" makes sure the service program itself is running before its descriptors
    // are read.
    ASSERT_TRUE(
        eventually([&] { return file_has_line(env.log_path("web", "stdout.log"), "ready"); }));
    const std::string out = fd_link(pid, "1");
    const std::string err = fd_link(pid, "2");
    ASSERT_TRUE(out.starts_with("pipe:[")) << out;
    ASSERT_TRUE(err.starts_with("pipe:[")) << err;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string link = fd_link("self", e.path().filename().string());
        SCOPED_TRACE(e.path().string());
        // Both ends of a pipe share one inode and so the same "pipe:[n]" text. Comparing texts
        // therefore catches a read end left open here as well as a write end.
        EXPECT_NE(link, out);
        EXPECT_NE(link, err);
    }
    auto stopped = env.runtime.block_on(
        env.controller->stop(env.binary_service("web", {}), base::Duration::from_secs(5)));
    EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
}

TEST(ControllerStart, RotatesAtTheExactByteAndPrunes) {
    ControllerEnv env;
    const fs::path dir = env.data_dir / "services" / "web";
    fs::create_directories(dir);
    // The log starts 60 bytes short of the limit: 10485700 + 60 = 10485760, which is 10 MiB.
    archive_test::write_file(dir / "stdout.log", std::string(10'485'700, 'o'));
    // Each old file holds its own number, so its content shows where rotation moved it. Number 6
    // is missing on purpose: 7 has to be pruned even though it lies behind a gap.
    for (const char* n : {"1", "2", "3", "4", "5", "7"}) {
        archive_test::write_file(dir / (std::string("stdout.log.") + n), n);
    }
    // Of these 100 bytes the 60 "a" fill the current file to the limit and the 40 "b" open the new
    // one, so the cut falls inside a line and not at its end.
    const std::string line = std::string(60, 'a') + std::string(40, 'b');
    auto started =
        env.runtime.block_on(env.controller->start(env.binary_service("web", {"--out", line})));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const fs::path out = dir / "stdout.log";
    ASSERT_TRUE(eventually([&] { return file_has_line(out, "ready"); }));
    EXPECT_EQ(slurp(out), std::string(40, 'b') + "\nready\n");
    const std::string rotated = slurp(dir / "stdout.log.1");
    EXPECT_EQ(rotated.size(), 10'485'760u);
    EXPECT_TRUE(rotated.ends_with(std::string(60, 'o') + std::string(60, 'a')));
    // The old files move up by one: "1" is now in .2 and "4" in .5. The former .5 would become .6
    // and is dropped.
    EXPECT_EQ(slurp(dir / "stdout.log.2"), "1");
    EXPECT_EQ(slurp(dir / "stdout.log.5"), "4");
    EXPECT_FALSE(fs::exists(dir / "stdout.log.6"));
    EXPECT_FALSE(fs::exists(dir / "stdout.log.7"));
    kill_service(static_cast<pid_t>(*started->status.pid));
}

TEST(ControllerStart, RefusedBinaries) {
    ControllerEnv env;
    {
        auto s = env.binary_service("web", {});
        // Resetting the optional leaves a binary service that names no program. That is refused
        // before the download, as the empty request list shows.
        std::get<manifest::ServiceConfig::Binary>(s.config.kind).binary.reset();
        auto r = env.runtime.block_on(env.controller->start(s));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "Service 'web' error: Binary service has no binary specified");
        EXPECT_TRUE(env.http.requests().empty());
    }
    // "../x" and "bin/../../x" both leave the unpacked tree, the second only after starting inside
    // it. "/bin/sh" is absolute, and joining it to the tree path with fs::path would discard the
    // tree. "bin/missing" stays inside but is not there. The four share one message, so the error
    // does not tell an escape from a missing file.
    for (const char* binary : {"../x", "bin/../../x", "/bin/sh", "bin/missing"}) {
        SCOPED_TRACE(binary);
        auto s = env.binary_service("web", {});
        std::get<manifest::ServiceConfig::Binary>(s.config.kind).binary = binary;
        auto r = env.runtime.block_on(env.controller->start(s));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
        EXPECT_EQ(r.error().text(), std::string("Binary '") + binary + "' not found");
    }
    // None of the refusals may record an instance, since a marker would describe a service that
    // never ran.
    auto marker = env.runtime.block_on(env.store->load("web"));
    EXPECT_FALSE(marker.has_value() && marker->has_value());
}

TEST(ControllerStart, TakenPortNamesTheRecordedOwnerOrAnUnknownProcess) {
    ControllerEnv env;
    // A listener of this test holds the port.
    const std::uint16_t port = free_port();
    base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so sin_addr is INADDR_ANY and the listener holds the port on all local IPv4
    // addresses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    EXPECT_FALSE(ServiceController::check_port(port));

    // No marker mentions the port yet, so the controller has no name to give for its owner.
    auto r = env.runtime.block_on(env.controller->start(env.static_service("web", port)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().message(),
        fmt::format("Service 'web' error: Port {} is already in use by an unknown process", port));

    // The listener is still the one from this test; "api" does not run. The name in the second
    // message comes purely from the port saved in the marker.
    auto other = test::static_marker("api");
    other.static_info->port = port;
    ASSERT_TRUE(env.runtime.block_on(env.store->save(other)).has_value());
    auto b = env.runtime.block_on(env.controller->start(env.binary_service("web", {}, port)));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(),
              fmt::format("Service 'web' error: Port {} is already in use by service 'api'", port));
    // Neither refused start asked for the archive, so the port check comes before the download.
    EXPECT_TRUE(env.http.requests().empty());
}

TEST(ControllerStart, StaticSiteServesAndIsRecorded) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    const std::uint16_t port = free_port();
    auto s = env.static_service("site", port);
    auto started = env.runtime.block_on(env.controller->start(s));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // A static site has no pid, so code that handles a status must not dereference it without
    // asking.
    EXPECT_FALSE(started->status.pid.has_value());
    EXPECT_EQ(started->status.port, port);

    // Requested straight after start returns and without a retry, so the server has to be
    // accepting connections by then.
    kelvane::test::HttpTestClient client(port);
    auto res = client.get("/index.html");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "<h1>site</h1>");

    auto marker = env.runtime.block_on(env.store->load("site"));
    ASSERT_TRUE(marker.has_value() && marker->has_value());
    ASSERT_TRUE((*marker)->static_info.has_value());
    EXPECT_EQ((*marker)->static_info->port, port);
    EXPECT_EQ((*marker)->static_info->root_path, "/");
    EXPECT_TRUE(log->contains(Level::Info, kTarget,
                              fmt::format("Starting static HTTP server for 'site' on port {} at "
                                          "path '/'",
                                          port)));
    EXPECT_TRUE(
        log->contains(Level::Info, kTarget,
                      fmt::format("Static service 'site' started successfully on port {}", port)));
}

TEST(ControllerStart, FailedMarkerSaveUndoesTheLaunch) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    // A directory where the marker file belongs: the save's rename fails.
    fs::create_directories(env.data_dir / "services/web/instance.json/x");
    auto r = env.runtime.block_on(env.controller->start(env.binary_service("web", {})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
    // Start failed and returns no status, so the pid is taken from the log. The prefix up to the
    // number is 38 characters long with the name "web"; another name shifts that offset. If the
    // line is missing, pid stays 0 and the assertion below stops the test.
    pid_t pid = 0;
    for (const auto& m : log->messages(Level::Info, kTarget)) {
        if (m.starts_with("Started binary service 'web' with PID ")) pid = std::stoi(m.substr(38));
    }
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(eventually([pid] { return !process_alive(pid); }));

    const std::uint16_t port = free_port();
    fs::create_directories(env.data_dir / "services/site/instance.json/x");
    auto site = env.runtime.block_on(env.controller->start(env.static_service("site", port)));
    ASSERT_FALSE(site.has_value());
    // With no process to watch, the sign that a static launch was undone is that its port can be
    // bound again.
    EXPECT_TRUE(eventually([port] { return ServiceController::check_port(port); }));
}

// The service of the adoption test, built alike in the test and in the starter process.
manifest::Service adoption_service(std::string source) {
    // The test fills the cache and the starter looks the service up by name and source hash. If
    // the two built it differently, the starter could miss the filled entry.
    manifest::Service s;
    s.name = "web";
    s.label = "web";
    s.source = std::move(source);
    manifest::ServiceConfig::Binary b;
    b.binary = "bin/svc";
    // The service prints the argument after --usr1 when it gets SIGUSR1, so the test decides when
    // output is produced.
    b.args = {"--usr1", "more output"};
    s.config.kind = b;
    return s;
}

// The starter of the adoption test, run as a process of its own (the test program re-executed):
// it starts the service from the filled cache, reports the pid on fd 3 and waits to be killed.
int starter_process() {
    const char* source = std::getenv("KELVANE_STARTER_SOURCE");
    const char* root = std::getenv("KELVANE_STARTER_ROOT");
    // A missing variable ends with 2 and a failed start with 1, so wrong use of the mode can be
    // told from a real failure.
    if (source == nullptr || root == nullptr) {
        std::fprintf(stderr, "starter-process: KELVANE_STARTER_SOURCE and _ROOT are needed\n");
        return 2;
    }
    async::Runtime runtime(1);
    auto store = runtime.block_on(InstanceStore::create(fs::path(root) / "data"));
    if (!store) {
        std::fprintf(stderr, "starter-process: %s\n", store.error().message().c_str());
        return 1;
    }
    // The same data and cache directories as in the parent's environment, so the tree is found
    // there and the logs land where the parent looks.
    auto c = ServiceController::create(runtime.executor(), *store, fs::path(root) / "data",
                                       fs::path(root) / "cache", ControllerEnv::fast_settings());
    auto started = runtime.block_on(c->start(adoption_service(source)));
    if (!started) {
        std::fprintf(stderr, "starter-process: %s\n", started.error().message().c_str());
        return 1;
    }
    const std::string pid = std::to_string(*started->status.pid) + "\n";
    // Descriptor 3 is the line back to run_self, apart from stdout and stderr. The newline ends
    // the line that the parent reads.
    if (::write(3, pid.data(), pid.size()) <= 0) return 1;
    // pause returns after a handled signal, hence the loop. The function never gets past it, so
    // the runtime and controller are not destroyed and the process ends without any cleanup.
    for (;;) ::pause();  // killed here by the test
}
// Registered during static initialisation, so the mode is known by the time main runs in the
// re-executed program. The name must equal the one given to run_self.
const kelvane::test::HelperMode starter_mode("starter-process", starter_process);

// The service outlives the process that started it, and its output still reaches its log.
TEST(ControllerStart, ServiceKeepsLoggingAfterItsStarterIsKilled) {
    ControllerEnv env;  // serves the archive; the starter is a process of its own
    auto s = adoption_service(env.http.url("/svc.tar.gz"));
    ASSERT_TRUE(env.runtime.block_on(env.controller->download_and_extract(s)).has_value());
    // Orphans of the starter come to us, so that we can reap them at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const SelfRun starter = run_self(
        "starter-process",
        {"KELVANE_STARTER_SOURCE=" + s.source, "KELVANE_STARTER_ROOT=" + env.dir.path().string()});
    ASSERT_GT(starter.pid, 0);
    // An empty line means that the starter ended before it could report a pid.
    ASSERT_FALSE(starter.line.empty());
    const pid_t pid = std::stoi(starter.line);
    const fs::path out = env.log_path("web", "stdout.log");
    // Shows that the relay works while the starter is alive, so a later failure can be put down to
    // its death.
    ASSERT_TRUE(eventually([&] { return file_has_line(out, "ready"); }));

    // SIGKILL cannot be handled, so the starter gets no chance to stop the service or hand over
    // the relay.
    ASSERT_EQ(::kill(starter.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(starter.pid, &status, 0), starter.pid);
    EXPECT_TRUE(WIFSIGNALED(status));

    // Sent only once the starter has been reaped: "more output" can reach the file only if the
    // relay survived it too.
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return file_has_line(out, "more output"); }));
    EXPECT_TRUE(process_alive(pid));

    // Clean up: the service, then the relay (it exits once the service's pipes close).
    ::kill(-pid, SIGKILL);
    // Orphaned, the service is now a child of this process and stays a zombie until it is waited
    // for.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    reap_relays();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ControllerStart, RelativeDirectoriesAreMadeAbsolute) {
    async::Runtime runtime(1);
    auto c = ServiceController::create(runtime.executor(), nullptr, "data", "cache");
    EXPECT_TRUE(c->cache_dir().is_absolute());
    EXPECT_TRUE(c->data_dir().is_absolute());
    // A relative path is resolved against the working directory, so a later change of that
    // directory does not move the cache.
    EXPECT_EQ(c->cache_dir(), fs::current_path() / "cache");
}

}  // namespace
}  // namespace kelvane::reconciler
