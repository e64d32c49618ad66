// The command and log-pattern probes against real commands and log files.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/unique_fd.hpp"
#include "reconciler/health.hpp"
#include "reconciler/health_log_tail.hpp"
#include "reconciler/health_test_support.hpp"
#include "support/temp_dir.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {
namespace {

using namespace std::chrono_literals;
using namespace health_test;
using base::log::Level;
using manifest::HealthCheckMethod;
using Exec = HealthCheckMethod::Exec;
using LogPattern = HealthCheckMethod::LogPattern;

// A command that writes its pid to the path given as its argument and then waits forever, so it
// ends only when killed. The build has to define KELVANE_FIXTURE_DIR as a string literal.
const std::string kHang = std::string(KELVANE_FIXTURE_DIR) + "/health_hang";

// Runs probes through HealthChecker::check, so the tests cover the settings, the record and the
// events together. One temporary directory per test holds the log file, pid file or FIFO that the
// test needs.
class LocalProbeTest : public ::testing::Test {
protected:
    Result<HealthInfo> run(ServiceInstance i, HealthCheckMethod m, std::string timeout = "10s") {
        return runtime.block_on(checker.check(std::move(i), settings(std::move(m), timeout)));
    }
    // An absent expected code stands for 0, as the failure texts show. ASSERT cannot be used in a
    // function that returns a value, so an error is reported with EXPECT and the status becomes
    // unknown, which matches neither outcome the callers look for.
    HealthStatus exec(std::vector<std::string> command, std::optional<std::int32_t> expected = {},
                      std::string timeout = "10s") {
        auto r =
            run(instance("svc"), HealthCheckMethod{Exec{std::move(command), expected}}, timeout);
        EXPECT_TRUE(r.has_value());
        return r ? r->status : HealthStatus::unknown();
    }
    // Each call replaces the log of the call before. The temporary stream is closed at the end of
    // its statement, so all bytes are written before the path reaches a probe.
    std::filesystem::path write_log(const std::string& bytes) {
        auto path = dir.path() / "stdout.log";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    // Hands a probe error on to the caller, so a test can tell it from an unhealthy status. With
    // indicates false the meaning is turned round: finding the pattern is then the failure.
    Result<HealthStatus> pattern(const std::string& log, std::string regex, bool indicates = true) {
        auto r = run(instance("svc", std::nullopt, write_log(log)),
                     HealthCheckMethod{LogPattern{std::move(regex), indicates}});
        if (!r) return Unexpected(r.error());
        return r->status;
    }

    async::Runtime runtime{2, 4};
    HealthChecker checker;
    base::log::ScopedCapture capture;
    kelvane::test::TempDir dir;
};

// Gives text and not a bool, so that a failed comparison prints the lookup's own error or "still
// there".
std::string pid_gone_or_reason(pid_t pid) {
    auto p = utils::process_exists(pid);
    if (!p) return p.error().message();
    return *p == utils::Presence::Gone ? "gone" : "still there";
}

TEST_F(LocalProbeTest, ExecJudgesTheExitCode) {
    struct Case {
        std::vector<std::string> command;
        std::optional<std::int32_t> expected;
        std::optional<std::string> reason;  // none: healthy
    };
    // A command ended by a signal has no exit code and is reported as -1, for SIGKILL and SIGTERM
    // alike; an expected -1 therefore accepts such an end. Codes are compared as whole numbers:
    // 259 is 256 + 3, and cutting it to the eight bits of an exit status would wrongly match 3.
    const Case cases[] = {
        {{"true"}, std::nullopt, std::nullopt},  // looked up in PATH
        {{"false"}, std::nullopt, "Command exited with code 1 (expected 0)"},
        {{"false"}, 1, std::nullopt},
        {{"sh", "-c", "kill -KILL $$"}, std::nullopt, "Command exited with code -1 (expected 0)"},
        {{"sh", "-c", "kill -TERM $$"}, -1, std::nullopt},
        {{"sh", "-c", "exit 3"}, 259, "Command exited with code 3 (expected 259)"},
        // Output goes nowhere and does not break the command.
        {{"sh", "-c", "echo out; echo err >&2; exit 0"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.command, " ")));
        capture->clear();
        auto status = exec(c.command, c.expected);
        if (!c.reason) {
            EXPECT_EQ(status, HealthStatus::healthy());
            // The count also shows that the event is written once per probe, not merely that it
            // appears.
            EXPECT_EQ(count_events(capture.sink(), "Exec health check passed"), 1u);
        } else {
            EXPECT_EQ(status, HealthStatus::unhealthy(*c.reason));
            EXPECT_EQ(
                count_events(capture.sink(), "Exec health check failed: unexpected exit code"), 1u);
        }
    }
}

TEST_F(LocalProbeTest, ExecEventsCarryTheCommandInDebugForm) {
    exec({"sh", "-c", "exit 3"});
    auto performing = event_fields(capture.sink(), Level::Debug, "Performing exec health check");
    EXPECT_EQ(performing["program"], "sh");
    // Each argument is quoted separately, so "exit 3" is visibly one argument and not two. The
    // start event keeps the program apart from its arguments, while the failure event below lists
    // the whole command.
    EXPECT_EQ(performing["args"], R"(["-c", "exit 3"])");
    auto failed =
        event_fields(capture.sink(), Level::Warn, "Exec health check failed: unexpected exit code");
    EXPECT_EQ(failed["command"], R"(["sh", "-c", "exit 3"])");
    // No expected code was given in this test, so the event shows the default that was applied.
    EXPECT_EQ(failed["expected"], "0");
    EXPECT_EQ(failed["actual"], "3");
    EXPECT_EQ(field_names(capture.sink(), "Exec health check failed: unexpected exit code"),
              (std::vector<std::string>{"command", "expected", "actual"}));
    // The command probe's events name no service.
    EXPECT_EQ(field_names(capture.sink(), "Performing exec health check"),
              (std::vector<std::string>{"program", "args"}));
}

TEST_F(LocalProbeTest, ExecStartFailures) {
    struct Case {
        std::vector<std::string> command;
        std::string reason;
    };
    // The NUL row needs the explicit length 3, since a plain literal would stop at the NUL and
    // yield just "a". Program arguments are NUL-terminated, so such a value cannot be handed over
    // whole. The text counts the program as argument 0, which makes the bad one argument 1.
    const Case cases[] = {
        {{"/nonexistent/kelvane-probe"}, "Command failed: No such file or directory"},
        // One text with spaces names one program; it is never split by a shell.
        {{"true --version"}, "Command failed: No such file or directory"},
        {{"true", std::string("a\0b", 3)}, "Command failed: Argument 1 holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        capture->clear();
        EXPECT_EQ(exec(c.command), HealthStatus::unhealthy(c.reason));
        auto f =
            event_fields(capture.sink(), Level::Error, "Exec health check failed: command error");
        // The event's error field holds the cause without the "Command failed: " prefix that the
        // status adds.
        EXPECT_EQ("Command failed: " + f["error"], c.reason);
    }

    capture->clear();
    // An empty command is turned away before the start event, so the log never claims that a probe
    // was performed.
    EXPECT_EQ(exec({}), HealthStatus::unhealthy("No command configured"));
    EXPECT_EQ(count_events(capture.sink(), "Empty command provided for exec health check"), 1u);
    EXPECT_EQ(count_events(capture.sink(), "Performing exec health check"), 0u);
}

// The command cannot finish by itself, so the time-out is the only way out. Its 500 ms normally
// leave the fixture time to write its pid, but the test does not depend on that.
TEST_F(LocalProbeTest, ExecTimeoutKillsAndReapsTheCommand) {
    const auto pid_file = dir.path() / "pid";
    EXPECT_EQ(exec({kHang, pid_file.string()}, std::nullopt, "500ms"),
              HealthStatus::unhealthy("Command timed out"));
    auto f = event_fields(capture.sink(), Level::Error, "Exec health check timed out");
    EXPECT_EQ(f["timeout_ms"], "500");
    EXPECT_EQ(f["command"], fmt::format(R"(["{}", "{}"])", kHang, pid_file.string()));
    // The probe returns only after the child was killed and reaped: not even a zombie is left.
    // (A child killed before it wrote its pid is gone too; there is then nothing to look up.)
    std::ifstream in(pid_file);
    pid_t pid = 0;
    // Extraction fails when the file is missing or empty, and the lookup is then skipped.
    if (in >> pid) {
        EXPECT_EQ(pid_gone_or_reason(pid), "gone");
    }
}

// Order matters here: start the probe, read the pid from the FIFO, abort, then watch that pid
// until the process ends. The pid proves that the command was really running; an abort before it
// could stop the probe before there was anything to kill.
TEST_F(LocalProbeTest, AbandonedExecProbeKillsTheCommand) {
    const auto fifo = dir.path() / "pid.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first without blocking, so the fixture's open for writing finds a reader.
    base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);

    // The coroutine uses the lambda's captures by reference, so the lambda has to be a named local
    // that lives until block_on returns.
    auto scenario = [&]() -> async::awaitable<int> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto inst = instance("svc");
        auto config = settings(HealthCheckMethod{Exec{{kHang, fifo.string()}, {}}}, "60s");
        auto probe = checker.check(inst, config);
        auto handle = async::spawn(executor, std::move(probe), "probe");
        const int rfd = reader.get();
        // Waits at most 20 s, so a fixture that never starts fails the test and does not hang it.
        // A time-out, a read error or a writer that closes without writing all give -1. Reading
        // one byte less than the zeroed buffer keeps a terminating NUL for atoi.
        auto read_pid = [rfd]() -> int {
            pollfd p{rfd, POLLIN, 0};
            if (::poll(&p, 1, 20'000) != 1) return -1;
            char buf[32] = {};
            return ::read(rfd, buf, sizeof buf - 1) > 0 ? std::atoi(buf) : -1;
        };
        // The poll can block its thread for seconds, so it goes through async::blocking and is not
        // called straight from the coroutine.
        const int pid = co_await async::blocking(read_pid);
        handle.abort();
        // Joining an aborted task throws system_error, which is the expected path and is
        // swallowed. A normal return means that the probe ended in spite of the abort.
        try {
            auto ended = co_await handle.join();
            ADD_FAILURE() << "the aborted probe finished: " << (ended ? "record" : "error");
        } catch (const boost::system::system_error&) {
        }
        co_return pid;
    };
    // The pid is read while the fixture is alive (it waits forever after writing it).
    const int pid = runtime.block_on(scenario());
    // Stops on the -1 of a failed read, as the steps below need a real pid.
    ASSERT_GT(pid, 0);
    // The abandoned probe SIGKILLs the group; the pidfd becomes readable when the process ends.
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The process may end before or after the pidfd is opened, and both orders pass. An open pidfd
    // stays tied to that one process, so a reused pid cannot mislead the poll; if the process was
    // already reaped, the open fails with ESRCH.
    if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 20'000), 1) << "the abandoned command still runs";
    } else {
        EXPECT_EQ(errno, ESRCH);  // already gone and reaped
    }
    // The abort ends the check before its completion event, so an abandoned probe leaves no such
    // record in the log.
    EXPECT_EQ(count_events(capture.sink(), "Health check completed"), 0u);
}

TEST_F(LocalProbeTest, LogPatternSearchesTheKeptLines) {
    struct Case {
        std::string log;
        std::string pattern;
        bool indicates;
        std::optional<std::string> reason;  // none: healthy
    };
    // Lines are split first and searched one by one, so ^ and $ anchor to a single line and a
    // pattern with a line feed never matches. In the last row the lone byte C3 becomes U+FFFD,
    // whose UTF-8 form is EF BF BD, and the anchored pattern shows that exactly one such character
    // replaces it.
    const Case cases[] = {
        {"starting\nServer ready on 8080\n", "ready", true, std::nullopt},
        {"starting\n", "ready", true, "Pattern 'ready' not found in logs"},
        {"", "ready", true, "Pattern 'ready' not found in logs"},
        {"all good\n", "FATAL", false, std::nullopt},
        {"ok\nFATAL: disk\n", "FATAL", false, "Pattern 'FATAL' found in logs (indicates failure)"},
        {"up ok\r\n", "ok$", true, std::nullopt},   // CR LF removed before the search
        {"one\ntwo", "^two$", true, std::nullopt},  // a last line without a line feed
        {"ab\ncd\n", "b\\nc", true, "Pattern 'b\\nc' not found in logs"},  // no match spans lines
        // A character split by rotation and other stray bytes read as U+FFFD.
        {"caf\xC3\nServer \xE2\x82 ready\n\xFF\n", "ready", true, std::nullopt},
        {"caf\xC3\n", "^caf\xEF\xBF\xBD$", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        capture->clear();
        auto status = pattern(c.log, c.pattern, c.indicates);
        ASSERT_TRUE(status.has_value()) << status.error().message();
        if (!c.reason) {
            EXPECT_EQ(*status, HealthStatus::healthy());
            EXPECT_EQ(count_events(capture.sink(), "Log pattern health check passed"), 1u);
        } else {
            EXPECT_EQ(*status, HealthStatus::unhealthy(*c.reason));
            auto f = event_fields(capture.sink(), Level::Warn, "Log pattern health check failed");
            // A failure means that the finding and the setting disagree, so the two fields always
            // hold opposite values here.
            EXPECT_EQ(f["pattern_found"], c.indicates ? "false" : "true");
            EXPECT_EQ(f["indicates_health"], c.indicates ? "true" : "false");
            EXPECT_EQ(f["service"], "svc");
        }
    }
}

TEST_F(LocalProbeTest, LogPatternKeepsTheLast1000Lines) {
    std::string log = "READY\n";
    for (int i = 1; i < 1000; ++i) log += fmt::format("line {}\n", i);
    EXPECT_EQ(pattern(log, "READY").value(), HealthStatus::healthy());
    log += "line 1000\n";  // 1001 lines: the match fell out
    EXPECT_EQ(pattern(log, "READY").value(),
              HealthStatus::unhealthy("Pattern 'READY' not found in logs"));

    // Only a line feed ends a line. The input splits into "a", an empty line and "b\r\rc", and the
    // last two are returned: blank lines count towards the limit, and carriage returns that do not
    // stand before a line feed stay in the text.
    auto lines = read_last_lines(write_log("a\r\n\nb\r\rc"), 2);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, (std::vector<std::string>{"", "b\r\rc"}));
}

TEST_F(LocalProbeTest, LogPatternWithoutAFileOrAValidPattern) {
    // A pattern that does not compile gives an unhealthy status, not a probe error, and the regex
    // library's message is passed on in both the status and the event.
    EXPECT_EQ(pattern("x\n", "(unclosed").value(),
              HealthStatus::unhealthy("Invalid pattern: missing ): (unclosed"));
    auto bad =
        event_fields(capture.sink(), Level::Error, "Invalid regex pattern for log health check");
    EXPECT_EQ(bad["error"], "missing ): (unclosed");
    EXPECT_EQ(bad["pattern"], "(unclosed");

    // The pattern is compiled before the log is looked at: a static site without a log too.
    auto no_log = run(instance("site"), HealthCheckMethod{LogPattern{"(unclosed", true}});
    EXPECT_EQ(no_log.value().status,
              HealthStatus::unhealthy("Invalid pattern: missing ): (unclosed"));

    capture->clear();
    // With a valid pattern the same instance gets past compilation, and the missing log path
    // becomes the reason.
    no_log = run(instance("site"), HealthCheckMethod{LogPattern{"ready", true}});
    EXPECT_EQ(no_log.value().status, HealthStatus::unhealthy("No log file configured"));
    EXPECT_EQ(
        count_events(capture.sink(), "No stdout log path configured for pattern health check"), 1u);

    // The parent directory is missing too. An absent file is an ordinary unhealthy result, unlike
    // a log that opens but fails on reading, which is returned as an error.
    const auto missing = dir.path() / "gone" / "stdout.log";
    auto r =
        run(instance("svc", std::nullopt, missing), HealthCheckMethod{LogPattern{"ready", true}});
    EXPECT_EQ(r.value().status, HealthStatus::unhealthy("Log file not found"));
    EXPECT_EQ(event_fields(capture.sink(), Level::Debug,
                           "Log file not found for pattern health check")["log_path"],
              missing.string());
}

TEST_F(LocalProbeTest, HostilePatternRunsInLinearTime) {
    // Catastrophic for a backtracking engine; RE2 answers in one pass per line.
    const std::string line(50'000, 'a');
    std::string log;
    for (int i = 0; i < 20; ++i) log += line + "\n";
    EXPECT_EQ(pattern(log, "^(a+)+$").value(), HealthStatus::healthy());
    // No line holds a c, so every line has to be searched to the end without success. A
    // backtracking engine would try the countless ways to cut 50,000 letters into ones and twos.
    EXPECT_EQ(pattern(log, "(a|aa)*c").value(),
              HealthStatus::unhealthy("Pattern '(a|aa)*c' not found in logs"));
    // Back-references (which need backtracking) are refused, not run.
    auto refused = pattern(log, "(a)\\1");
    // Just the prefix is compared, because the rest is the regex library's own wording.
    EXPECT_TRUE(refused.value().reason.starts_with("Invalid pattern: ")) << refused.value().reason;
}

}  // namespace
}  // namespace kelvane::reconciler
