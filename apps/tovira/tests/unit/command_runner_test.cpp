/*
 * Runs real shell commands through run_command() and checks the captured output, the exit status
 * and the error for a program that cannot be started. It also checks how describe_failure() turns
 * a finished run into one line of text.
 */
#include "system_service/command_runner.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

using kelvane::utils::Exited;
using kelvane::utils::ExitStatus;
using kelvane::utils::Signaled;

// The shell takes the argument after the script as $0, so "ignored" changes nothing. A non-zero
// exit is still a completed run, not an error result.
TEST(CommandRunner, KeepsOutputAndErrorApartWithTheExitStatus) {
    kelvane::async::Runtime runtime(2, 2);
    auto run = runtime.block_on(
        run_command("/bin/sh", {"-c", "printf out; printf err >&2; exit 4", "ignored"}));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "out");
    EXPECT_EQ(run->err, "err");
    EXPECT_EQ(run->status, ExitStatus(Exited{4}));
    EXPECT_FALSE(run->succeeded());
}

TEST(CommandRunner, DrainsLargeOutputOnBothPipesAndKeepsItsStart) {
    kelvane::async::Runtime runtime(2, 2);
    // 1 MiB on each pipe: a runner that read one pipe after the other would hang here.
    auto run = runtime.block_on(
        run_command("/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"}));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->succeeded());
    // Only 65536 of the 1048576 bytes are kept per stream. The excess must still be read, or the
    // last head could not finish and the run would not count as succeeded.
    EXPECT_EQ(run->out.size(), 64u * 1024);
    EXPECT_EQ(run->err.size(), 64u * 1024);
}

TEST(CommandRunner, MissingProgramIsAnError) {
    kelvane::async::Runtime runtime(2, 2);
    auto run = runtime.block_on(run_command("/nonexistent/systemctl", {}));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "No such file or directory");
}

// Error output wins once trimmed. If it is blank, the command and its status are named instead,
// and standard output such as "noise" is not used.
TEST(CommandRunner, FailureIsTheTrimmedErrorOrTheStatus) {
    EXPECT_EQ(describe_failure({ExitStatus(Exited{1}), "", " \n  Unit x not found.\n"}, "c"),
              "Unit x not found.");
    EXPECT_EQ(describe_failure({ExitStatus(Exited{5}), "noise", "\n"}, "systemctl --user stop x"),
              "`systemctl --user stop x` exited with code 5");
    EXPECT_EQ(describe_failure({ExitStatus(Signaled{9}), "", ""}, "c"),
              "`c` killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace tovira
