// The kelvane executable's command line and refused starts, run as a process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/http_test_client.hpp"
#include "support/kelvane_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::test {
namespace {

// Exit codes the tests tell apart: 0 for help, version and a run stopped by SIGTERM, 1 for a run
// that cannot start or load its manifest, 2 for a refused command line.
const utils::ExitStatus kSuccess = utils::Exited{0};
const utils::ExitStatus kStartFailed = utils::Exited{1};
const utils::ExitStatus kUsageError = utils::Exited{2};

TEST(KelvaneCli, HelpAndVersion) {
    TempDir tmp;
    auto version = run_kelvane(tmp.path(), {"--version"});
    EXPECT_EQ(version.status, kSuccess);
    EXPECT_EQ(version.out, "kelvane 0.1.0\n");

    auto help = run_kelvane(tmp.path(), {"--help"});
    EXPECT_EQ(help.status, kSuccess);
    EXPECT_NE(help.out.find("Usage: kelvane [OPTIONS] SUBCOMMAND"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("run"), std::string::npos) << help.out;

    auto run_help = run_kelvane(tmp.path(), {"run", "--help"});
    EXPECT_EQ(run_help.status, kSuccess);
    // Only the option names are looked for, so their help texts can be reworded freely.
    for (const char* option : {"--api-enabled", "--api-port", "--manifest", "--log-level"}) {
        EXPECT_NE(run_help.out.find(option), std::string::npos) << option << "\n" << run_help.out;
    }
    // Nothing ran: no data directory was made.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

TEST(KelvaneCli, UsageErrorsExitTwoWithTheParsersMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An unknown word such as serve gets the same message as no word at all. 65536 is the first
    // value above the 16-bit port range.
    const std::vector<Case> cases = {
        {{"run", "--bogus"}, "The following argument was not expected: --bogus\n"},
        {{}, "A subcommand is required\n"},
        {{"serve"}, "A subcommand is required\n"},
        {{"run", "--api-port", "65536"}, "--api-port: Value 65536 not in range 0 to 65535\n"},
        {{"run", "--log-level", "trace"}, "--log-level: trace not in {error,warn,info,debug}\n"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto run = run_kelvane(tmp.path(), c.args);
        EXPECT_EQ(run.status, kUsageError);
        // Compares the whole of stderr, so one more line of output, even a log event, fails the
        // case.
        EXPECT_EQ(run.err, c.message + "Run with --help for more information.\n");
    }
    // The cases share one directory, so this single check after the loop covers them all.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

// A listening socket on 127.0.0.1 and a free port, held by the test.
struct TakenPort {
    // Initialised before the constructor body runs, which is why the body can bind it.
    base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    TakenPort() {
        // Zeroed, so sin_port stays 0 and the kernel picks a free port at bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT rather than ASSERT: gtest's fatal checks return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd.get(), 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname gives the port in network byte order. On a little-endian machine 8080
        // (0x1F90) would read as 36895 (0x901F) without the swap.
        port = ntohs(a.sin_port);
    }
};

// The socket has to outlive the run, so taken is a local of the test and not a temporary. Both
// directories being absent at the end shows that the port is tried before anything is created on
// disk.
TEST(KelvaneRun, TakenPortExitsAtOnceWithoutTouchingTheDataDirectory) {
    TempDir tmp;
    TakenPort taken;
    auto run =
        run_kelvane(tmp.path(), {"run", "--api-enabled", "--api-port", std::to_string(taken.port)});
    EXPECT_EQ(run.status, kStartFailed);
    EXPECT_EQ(run.err, "kelvane: cannot listen on 127.0.0.1:" + std::to_string(taken.port) +
                           ": Address already in use (is another Kelvane running?)\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cache"));
}

TEST(KelvaneRun, SecondRunOnOneDataDirectoryIsRefusedByTheLock) {
    TempDir tmp;
    KelvaneProcess first(tmp.path());
    ASSERT_TRUE(first.started()) << first.stderr_text();

    // Without the API too: the lock, not the port, keeps the two apart.
    auto second = run_kelvane(tmp.path(), {"run"});
    EXPECT_EQ(second.status, kStartFailed);
    const auto data = kelvane_data_dir(tmp.path()).string();
    // The lock file's name is the data directory's path with .lock appended, so it lies beside the
    // directory and not in it.
    EXPECT_EQ(second.err, "kelvane: the data directory " + data +
                              " is in use by another Kelvane (lock file " + data +
                              ".lock is held)\n");

    // The first process must have exited before the third starts, or the third would meet the same
    // held lock. The wait also checks that SIGTERM ends a run with status 0.
    ASSERT_TRUE(first.send_signal(SIGTERM));
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), kSuccess) << first.stderr_text();
    // Released with its holder: the next run gets it.
    KelvaneProcess third(tmp.path());
    EXPECT_TRUE(third.started()) << third.stderr_text();
}

// Both spellings must be reported as the same absolute path. The sub directory is never created,
// so the path has to normalise without it.
TEST(KelvaneRun, ManifestThatCannotBeReadExitsNonZeroAfterStopping) {
    TempDir tmp;
    const auto missing = (tmp.path() / "missing.json").string();
    // A relative path is taken from the working directory and normalised.
    for (const std::string& given : {missing, std::string("./sub/../missing.json")}) {
        SCOPED_TRACE(given);
        auto run = run_kelvane(tmp.path(), {"run", "--manifest", given});
        EXPECT_EQ(run.status, kStartFailed);
        const std::string line = "kelvane: cannot load the manifest " + missing +
                                 ": File system error at '" + missing +
                                 "': Failed to read manifest file: No such file or directory\n";
        const auto at = run.err.find(line);
        EXPECT_NE(at, std::string::npos) << run.err;
        // Searching from at checks the order too: the stop message must come after the failure
        // line. If that line was not found, at is npos and this search fails as well.
        EXPECT_NE(run.err.find("Orchestrator stopped successfully", at), std::string::npos)
            << run.err;
    }
}

TEST(KelvaneRun, OrchestratorThatCannotBeBuiltExitsNonZero) {
    TempDir tmp;
    // A file where the data directory should be.
    std::filesystem::create_directories(tmp.path() / "data");
    // The temporary stream creates an empty file and closes it at once. It does not create parent
    // directories, hence the call before it.
    std::ofstream(kelvane_data_dir(tmp.path()));
    auto run = run_kelvane(tmp.path(), {"run"});
    EXPECT_EQ(run.status, kStartFailed);
    EXPECT_NE(run.err.find("kelvane: cannot create the orchestrator: State error: Failed to "
                           "create database: Not a directory\n"),
              std::string::npos)
        << run.err;
}

TEST(KelvaneRun, ADamagedDatabaseIsMovedAsideAndTheRunGoesOn) {
    TempDir tmp;
    const auto data = kelvane_data_dir(tmp.path());
    std::filesystem::create_directories(data);
    // The same byte repeated cannot pass for a database, and the known content lets the test check
    // below that the file was kept unchanged.
    const std::string garbage(4096, '\x5a');
    // The stream is a temporary, so the bytes are flushed and the file closed before the process
    // starts.
    std::ofstream(data / "kelvane.db", std::ios::binary) << garbage;
    KelvaneProcess kelvane(tmp.path(), {});
    ASSERT_TRUE(kelvane.started()) << kelvane.stderr_text();
    HttpTestClient client(kelvane.port());
    auto status = client.get("/api/orchestrator/status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, 200u);
    auto history = client.get("/api/manifest/history");
    ASSERT_TRUE(history) << history.error();
    // An empty history answered over the API shows that the replacement database is in use, not
    // merely that the process survived.
    EXPECT_EQ(history->body, R"({"data":[],"total":0})");

    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
        // A -shm file next to the moved database is not counted. Any other file with the prefix
        // is, and would break the count of one below.
        if (e.path().filename().string().starts_with("kelvane.db.corrupt-") &&
            !e.path().string().ends_with("-shm")) {
            aside.push_back(e.path());
        }
    }
    // Fatal, because aside[0] is read from here on.
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0], std::ios::binary);
    // Stream buffer iterators copy the bytes as they are, without skipping whitespace, and {} is
    // the end of the stream.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
    // Built only now because the moved file's full name is known only from the directory listing.
    const std::string line = "ERROR kelvane::orchestrator::store: State database " +
                             (data / "kelvane.db").string() +
                             " cannot be read (file is not a database): moved it to " +
                             aside[0].string() + " and started with an empty database\n";
    EXPECT_NE(kelvane.stderr_text().find(line), std::string::npos) << kelvane.stderr_text();
}

TEST(KelvaneRun, ManifestFromAUrl) {
    TempDir tmp;
    LoopbackHttpServer http;
    http.route("/m.json", Reply::ok(R"({"version": "7", "services": {}})"));
    const auto url = http.url("/m.json");
    {
        // Lives in its own block so that it is gone before the second run, which uses the same
        // data directory and would otherwise be refused by the lock.
        KelvaneProcess kelvane(tmp.path(), {"--manifest", url});
        ASSERT_TRUE(kelvane.started()) << kelvane.stderr_text();
        const std::string loaded = "INFO kelvane::daemon::run: Loaded manifest from " + url + "\n";
        EXPECT_TRUE(kelvane.wait_for_stderr(loaded)) << kelvane.stderr_text();
        // In place before the loop starts: its first cycle, due at once, already has it.
        const std::string first_cycle = "Discovered 0 running instances\n";
        EXPECT_TRUE(kelvane.wait_for_stderr(first_cycle)) << kelvane.stderr_text();
        // Copied after both waits, so the text already covers the first cycle. Checked earlier,
        // the missing "No manifest set" line would prove nothing.
        const std::string err = kelvane.stderr_text();
        EXPECT_LT(err.find(loaded), err.find("Starting reconciliation loop")) << err;
        EXPECT_EQ(err.find("No manifest set, skipping reconciliation"), std::string::npos) << err;
    }
    // No route was registered for this path, so the server answers 404 and the load fails with a
    // network error instead of a file error.
    const auto missing = http.url("/none.json");
    auto run = run_kelvane(tmp.path(), {"run", "--manifest", missing});
    EXPECT_EQ(run.status, kStartFailed);
    EXPECT_NE(run.err.find("kelvane: cannot load the manifest " + missing +
                           ": Network error: HTTP 404 Not Found from '" + missing + "'\n"),
              std::string::npos)
        << run.err;
}

TEST(KelvaneRun, LogLevelDropsFinerEvents) {
    TempDir tmp;
    const auto missing = (tmp.path() / "missing.json").string();
    auto quiet = run_kelvane(tmp.path(), {"run", "--log-level", "error", "--manifest", missing});
    EXPECT_EQ(quiet.status, kStartFailed);
    // The failure line is no log event: no level hides it.
    EXPECT_EQ(quiet.err, "kelvane: cannot load the manifest " + missing +
                             ": File system error at '" + missing +
                             "': Failed to read manifest file: No such file or directory\n");

    // The same failing run at the default level does print an INFO line, so the silence above
    // comes from --log-level and not from a run that logs nothing.
    auto info = run_kelvane(tmp.path(), {"run", "--manifest", missing});
    EXPECT_NE(info.err.find("INFO kelvane::daemon::run: Stopping the orchestrator\n"),
              std::string::npos)
        << info.err;
}

}  // namespace
}  // namespace kelvane::test
