/*
 * Checks the reading of process environments and owners, first from a fixture tree laid out like
 * /proc, then from the live one. An environment lookup answers in two layers: the outer result
 * tells whether the read worked, the inner optional whether the name was found.
 */
#include "utils/proc_environ.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kelvane::utils {
namespace {

namespace fs = std::filesystem;

TEST(ProcEnviron, FindsTheFirstEntryOfANameInAFixtureTree) {
    test::TempDir proc;
    fs::create_directories(proc.path() / "42");
    // The length is explicit because the text holds NULs: the entries take 47 bytes and the
    // literal's own terminator makes 48. The temporary stream closes at the end of the statement,
    // so the file is complete before it is read.
    std::ofstream(proc.path() / "42" / "environ")
        << std::string("PATHX=1\0PATH=/bin\0EMPTY=\0PATH=/second\0NOEQUALS\0", 48);
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {{"PATH", "/bin"},      {"PATHX", "1"},
                          {"EMPTY", ""},         {"NOEQUALS", std::nullopt},
                          {"PAT", std::nullopt}, {"HOME", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = environ_value(42, c.name, proc.path());
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(*v, c.value);
    }
    // A process that does not exist has no environment; it is no error.
    auto gone = environ_value(43, "PATH", proc.path());
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(*gone);
    // Pid 42 has nothing but an environ file here, so its user has to come from file ownership,
    // which is that of the user running the test.
    EXPECT_EQ(processes_of_user(::geteuid(), proc.path()), std::vector<pid_t>{42});
    EXPECT_EQ(process_user(42, proc.path()), ::geteuid());
    EXPECT_FALSE(process_user(43, proc.path()));
}

TEST(ProcEnviron, ReadsThisProcessFromTheRealTable) {
    ASSERT_EQ(::setenv("KELVANE_PROC_ENVIRON_TEST", "x", 0), 0);
    // The kernel shows the environment the process started with, not later changes.
    auto v = environ_value(::getpid(), "KELVANE_PROC_ENVIRON_TEST");
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(*v);
    auto path = environ_value(::getpid(), "PATH");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, std::string(::getenv("PATH")));
    const auto mine = processes_of_user(::geteuid());
    // binary_search relies on the pids being in ascending order.
    EXPECT_TRUE(std::binary_search(mine.begin(), mine.end(), ::getpid()));
}

}  // namespace
}  // namespace kelvane::utils
