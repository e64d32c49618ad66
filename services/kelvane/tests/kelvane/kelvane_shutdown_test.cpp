// The kelvane executable's shutdown on SIGTERM and SIGINT, with and without services running.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "reconciler/controller_test_env.hpp"
#include "support/kelvane_process.hpp"
#include "support/scope_guard.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;

// Runs the kelvane executable in a temporary directory, signals it, and judges the shutdown from
// outside by its exit status, its log on stderr, and the processes and files left behind. in_order
// checks the sequence of log lines, and problems that nothing unexpected was logged as a warning
// or error. Two tests give it no services, one of them sending the signal while a held-back HTTP
// answer keeps the manifest from loading. The last test starts three services first and scans
// /proc before and after the signal.
const utils::ExitStatus kSuccess = utils::Exited{0};
constexpr auto kExitTimeout = std::chrono::seconds(60);

// Whether `needles` appear in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& n : needles) {
        // The search resumes after the previous match, so order counts and a needle listed twice
        // must occur twice. In "ab", the needles "b", "a" fail: "b" matches at 0-based 1, and no
        // "a" follows from 2 on.
        at = text.find(n, at);
        if (at == std::string::npos) return false;
        at += n.size();
    }
    return true;
}

// The WARN and ERROR lines of a log, but for the API server's own end line.
std::vector<std::string> problems(const std::string& log) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < log.size()) {
        auto end = log.find('\n', at);
        // A last line without a newline still counts; `at` then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        // The whole line must match, so the same warning with any other text is still reported.
        if (line == "WARN kelvane::api::server: API server shut down gracefully") continue;
        if (line.starts_with("WARN ") || line.starts_with("ERROR ")) found.push_back(line);
    }
    return found;
}

TEST(KelvaneShutdown, SigtermAndSigintStopEverythingAndExitZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        // A fresh directory and process for each signal keep the second round apart from what the
        // first one wrote.
        TempDir tmp;
        KelvaneProcess kelvane(tmp.path());
        ASSERT_TRUE(kelvane.started()) << kelvane.stderr_text();
        ASSERT_TRUE(kelvane.send_signal(sig));
        EXPECT_EQ(kelvane.wait_exit(kExitTimeout), kSuccess) << kelvane.stderr_text();
        EXPECT_TRUE(in_order(kelvane.stderr_text(),
                             {"INFO kelvane::daemon::run: Received " + name + ", shutting down\n",
                              "INFO kelvane::orchestrator::lifecycle: Orchestrator stopped "
                              "successfully\n",
                              "WARN kelvane::api::server: API server shut down gracefully\n",
                              "INFO kelvane::daemon::run: Kelvane stopped\n"}))
            << kelvane.stderr_text();
        EXPECT_EQ(problems(kelvane.stderr_text()), std::vector<std::string>{});
    }
}

TEST(KelvaneShutdown, SignalDuringStartUpIsActedOnOnceItIsComplete) {
    TempDir tmp;
    LoopbackHttpServer http;
    // The manifest answer waits for the test: the signal comes while the manifest loads.
    std::promise<void> asked;
    // A promise can be set once, and a second set_value throws, so a repeated request for the
    // manifest must not reach it again.
    std::once_flag asked_once;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http.route("/m.json", [&](const RecordedRequest&) {
        std::call_once(asked_once, [&] { asked.set_value(); });
        released.wait();
        return Reply::ok(R"({"version": "1", "services": {}})");
    });
    const auto url = http.url("/m.json");

    KelvaneProcess kelvane(tmp.path(), {"--manifest", url});
    std::once_flag release_once;
    // Called both by the test body and by the guard; call_once turns the second call into a no-op
    // instead of an exception from set_value.
    auto let_go = [&] { std::call_once(release_once, [&] { release.set_value(); }); };
    // A failing ASSERT returns from the test early. The guard is declared after http and kelvane,
    // so it is destroyed before them and frees a handler still blocked in released.wait().
    ScopeGuard always_let_go{let_go};
    ASSERT_TRUE(kelvane.started()) << kelvane.stderr_text();
    // Once the request has arrived, start-up is known to be in the middle of loading the manifest,
    // so the signal cannot come too early or too late.
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(kelvane.send_signal(SIGTERM));
    let_go();

    EXPECT_EQ(kelvane.wait_exit(kExitTimeout), kSuccess) << kelvane.stderr_text();
    // "Loaded manifest" has to come before "Received SIGTERM": the load finishes first, although
    // the signal was sent before the answer was released.
    EXPECT_TRUE(in_order(kelvane.stderr_text(),
                         {"INFO kelvane::daemon::run: Loaded manifest from " + url + "\n",
                          "INFO kelvane::daemon::run: Received SIGTERM, shutting down\n",
                          "INFO kelvane::daemon::run: Kelvane stopped\n"}))
        << kelvane.stderr_text();
}

// Processes, not zombies, whose command line mentions `text`.
std::set<pid_t> processes_mentioning(const std::string& text) {
    std::set<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Process directories have all-digit names; entries such as "self" are skipped, which also
        // keeps std::stoi below from failing on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        // The stat text reads "pid (command) state ...", and the command may itself contain
        // parentheses, so the last one ends it. In "42 (a) b) S 1" that is index 8, and the state
        // is at 8 + 2 = 10.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') {
            continue;
        }
        if (read_text(entry.path() / "cmdline").find(text) != std::string::npos) {
            found.insert(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

TEST(KelvaneShutdown, SigtermStopsEveryServiceOfTheManifest) {
    TempDir tmp;
    LoopbackHttpServer http;
    http.route("/svc.tar.gz", Reply::ok(reconciler::test::service_archive()));
    const std::vector<std::string> names = {"alpha", "beta", "gamma"};
    manifest::Manifest m;
    m.version = "1";
    for (const auto& name : names) {
        m.services[name] = reconciler::test::fixture_binary_service(http.url("/svc.tar.gz"), name,
                                                                    {"--out", "up " + name});
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before kelvane starts and opens it.
    std::ofstream(tmp.path() / "services.json") << m.serialize();

    KelvaneProcess kelvane(tmp.path(), {"--manifest", "services.json"});
    ASSERT_TRUE(kelvane.started()) << kelvane.stderr_text();
    for (const auto& name : names) {
        const auto log = kelvane.data_dir() / "services" / name / "stdout.log";
        EXPECT_TRUE(eventually([&] { return reconciler::test::file_has_line(log, "ready"); },
                               std::chrono::seconds(60)))
            << name << "\n"
            << kelvane.stderr_text();
    }
    // Each service and its log relay run from the test's directory.
    const auto running = processes_mentioning(tmp.path().string());
    // For three services that makes at least 6. It is a lower bound because other processes may
    // mention the directory too, and it keeps the check for an empty set at the end from passing
    // just because the scan finds nothing.
    EXPECT_GE(running.size(), 2 * names.size());

    ASSERT_TRUE(kelvane.send_signal(SIGTERM));
    // A second signal during the shutdown changes nothing.
    EXPECT_TRUE(kelvane.wait_for_stderr("Stopping the orchestrator"));
    // The results of these two sends are not checked, since the process may already have exited by
    // then.
    kelvane.send_signal(SIGINT);
    kelvane.send_signal(SIGTERM);
    EXPECT_EQ(kelvane.wait_exit(kExitTimeout), kSuccess) << kelvane.stderr_text();
    EXPECT_EQ(problems(kelvane.stderr_text()), std::vector<std::string>{});

    // Polled, because the processes need not have left /proc at the moment kelvane's own exit is
    // seen.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.path().string()).empty(); }))
        << kelvane.stderr_text();
    for (const auto& name : names) {
        EXPECT_FALSE(fs::exists(kelvane.data_dir() / "services" / name / "instance.json")) << name;
    }
}

}  // namespace
}  // namespace kelvane::test
