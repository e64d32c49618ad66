/*
 * Checks that exec_fresh replaces the process without leaking descriptors, and that it reports a
 * program it cannot start. Each test forks and calls it in the child, while the parent judges by
 * /proc and the exit status.
 */
#include "shell/restart.hpp"

#include "support/eventually.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace tovira::shell {
namespace {

// With the error code given, a process that is already gone yields an empty set instead of an
// exception.
std::set<std::string> open_fds(pid_t pid) {
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fds.insert(e.path().filename().string());
    }
    return fds;
}

TEST(Restart, TheFreshProcessInheritsNoDescriptorBeyondTheStandardThree) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], 0);
        int leaked[2];
        // The child leaves through _exit with its own code, so it never goes on into the test
        // runner's code, and the status tells which step failed.
        if (::pipe(leaked) != 0) ::_exit(3);  // inheritable, as a library's descriptor might be
        // cat reads the pipe until the test closes it: long enough to look at its descriptors.
        exec_fresh("/bin/cat");
        ::_exit(4);
    }
    ::close(input[0]);
    // Until the exec has happened the child is still the test program with all its descriptors, so
    // the test waits for the exe link to name cat.
    ASSERT_TRUE(kelvane::test::eventually([&] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
        return !ec && exe.filename() == "cat";
    }));
    EXPECT_EQ(open_fds(child), (std::set<std::string>{"0", "1", "2"}));
    ::close(input[1]);
    int status = 0;
    // Closing the write end gives cat its end of file. Had cat inherited a copy of that end, it
    // would never finish and this wait would hang.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Restart, AnExecutableThatCannotRunIsReported) {
    // In a child: a failed restart has already marked this process's descriptors.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A successful exec does not return, so getting a text back already means failure.
        bool reported = exec_fresh("/nonexistent/tovira") ==
                        "cannot start /nonexistent/tovira: No such file or directory";
        ::_exit(reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto self = current_executable();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->filename(), "test_tovira");
}

}  // namespace
}  // namespace tovira::shell
