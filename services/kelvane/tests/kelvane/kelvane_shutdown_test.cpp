// The kelvane executable's shutdown on SIGTERM and SIGINT, with and without services running.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "reconciler/controller_test_env.hpp"
#include "support/kelvane_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;

const utils::ExitStatus kSuccess = utils::Exited{0};
constexpr auto kExitTimeout = std::chrono::seconds(60);

// Whether `needles` appear in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& n : needles) {
        at = text.find(n, at);
        if (at == std::string::npos) return false;
        at += n.size();
    }
    return true;
}

TEST(KelvaneShutdown, SigtermAndSigintStopEverythingAndExitZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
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
    }
}

// Processes, not zombies, whose command line mentions `text`.
std::set<pid_t> processes_mentioning(const std::string& text) {
    std::set<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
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
    EXPECT_GE(running.size(), 2 * names.size());

    ASSERT_TRUE(kelvane.send_signal(SIGTERM));
    // A second signal during the shutdown changes nothing.
    EXPECT_TRUE(kelvane.wait_for_stderr("Stopping the orchestrator"));
    kelvane.send_signal(SIGINT);
    kelvane.send_signal(SIGTERM);
    EXPECT_EQ(kelvane.wait_exit(kExitTimeout), kSuccess) << kelvane.stderr_text();

    EXPECT_TRUE(eventually([&] { return processes_mentioning(tmp.path().string()).empty(); }))
        << kelvane.stderr_text();
    for (const auto& name : names) {
        EXPECT_FALSE(fs::exists(kelvane.data_dir() / "services" / name / "instance.json")) << name;
    }
}

}  // namespace
}  // namespace kelvane::test
