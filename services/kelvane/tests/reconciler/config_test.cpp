/*
 * Checks ReconcilerConfig through its printed text, its parsed durations and the errors its
 * validation returns. The validation tests build a config over a fresh temporary directory, run
 * it, compare the whole message through error_of, and then look at the file system to see which
 * steps ran. Together they pin an order: settings first, with the interval ahead of the download
 * count, then creation of both directories, then a write probe in them. The permission test
 * validates in a forked child, because root would pass the permission check.
 */
#include "reconciler/config.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;
using kelvane::test::TempDir;

// Neither directory is created here, so their existence later tells whether validation reached the
// directory steps. The other values are valid, so a test breaks just the field it is about.
ReconcilerConfig config_in(const fs::path& root) {
    return ReconcilerConfig{"5s", root / "data", root / "cache", 3, "30s"};
}

// Success becomes "ok" so that one EXPECT_EQ covers both outcomes and a mismatch prints the real
// message.
std::string error_of(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(ReconcilerConfig, DebugTextAndAccessors) {
    // The quotes in cache_dir test escaping: they must print as \" inside the quoted path.
    const ReconcilerConfig c{"5s", "/home/u/.local/share/kelvane", "/tmp/\"c\"", 3, "30s"};
    EXPECT_EQ(
        debug_text(c),
        R"(ReconcilerConfig { reconcile_interval: "5s", data_dir: "/home/u/.local/share/kelvane", )"
        R"(cache_dir: "/tmp/\"c\"", max_parallel_downloads: 3, forced_shutdown_timeout: "30s" })");
    EXPECT_EQ(c.reconcile_interval_duration(), base::Duration::from_secs(5));
    EXPECT_EQ(c.forced_shutdown_timeout_duration(), base::Duration::from_secs(30));
    ReconcilerConfig bad = c;
    // The assignment itself is unchecked text; the bad unit shows up when the accessor parses it.
    bad.reconcile_interval = "5x";
    EXPECT_FALSE(bad.reconcile_interval_duration());
}

TEST(ReconcilerConfig, SettingsFailBeforeAnyDirectoryWork) {
    TempDir root;
    struct Case {
        const char* what;
        void (*change)(ReconcilerConfig&);
        std::string message;
    };
    const Case cases[] = {
        {"interval", [](ReconcilerConfig& c) { c.reconcile_interval = "5x"; },
         "Configuration error: Invalid reconcile_interval '5x': unknown time unit \"x\"" +
             std::string(base::kUnknownUnitTail)},
        {"timeout", [](ReconcilerConfig& c) { c.forced_shutdown_timeout = ""; },
         "Configuration error: Invalid forced_shutdown_timeout '': value was empty"},
        {"interval first",
         [](ReconcilerConfig& c) {
             // Two bad fields at once: the interval message has to win, which fixes the order of
             // the checks.
             c.reconcile_interval = "x";
             c.max_parallel_downloads = 0;
         },
         "Configuration error: Invalid reconcile_interval 'x': expected number at 0"},
        {"downloads", [](ReconcilerConfig& c) { c.max_parallel_downloads = 0; },
         "Configuration error: max_parallel_downloads must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new config for each case keeps one case's change out of the next.
        ReconcilerConfig config = config_in(root.path());
        c.change(config);
        EXPECT_EQ(error_of(config.validate_blocking()), c.message);
        EXPECT_FALSE(fs::exists(config.data_dir));
        EXPECT_FALSE(fs::exists(config.cache_dir));
    }
}

TEST(ReconcilerConfig, CreatesMissingDirectoriesAndLeavesNoProbe) {
    TempDir root;
    // "deep" does not exist yet, so the parent has to be created along with the two directories.
    ReconcilerConfig c = config_in(root.path() / "deep");
    // The umask belongs to the whole process, so it is put back right after the call. Under 022 a
    // plain 0777 creation would give 0755; the check for 0700 below therefore needs a mode chosen
    // by validation.
    const mode_t old = ::umask(022);
    const Result<void> r = c.validate_blocking();
    ::umask(old);
    ASSERT_EQ(error_of(r), "ok");
    EXPECT_TRUE(fs::is_directory(c.data_dir));
    EXPECT_TRUE(fs::is_directory(c.cache_dir));
    EXPECT_EQ(fs::status(c.data_dir).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(c.data_dir / ".kelvane_test"));
    EXPECT_FALSE(fs::exists(c.cache_dir / ".kelvane_test"));
    EXPECT_EQ(error_of(c.validate_blocking()), "ok");  // existing directories are fine
}

TEST(ReconcilerConfig, AsyncValidateRunsTheSameSteps) {
    TempDir root;
    async::Runtime runtime(1, 1);
    ReconcilerConfig c = config_in(root.path());
    EXPECT_EQ(error_of(runtime.block_on(c.validate())), "ok");
    EXPECT_TRUE(fs::is_directory(c.cache_dir));
    c.max_parallel_downloads = 0;
    EXPECT_EQ(error_of(runtime.block_on(c.validate())),
              "Configuration error: max_parallel_downloads must be greater than 0");
}

TEST(ReconcilerConfig, ARegularFileIsNotWritableAsADirectory) {
    TempDir root;
    ReconcilerConfig c = config_in(root.path());
    // Creation does not report the file in the way; the error comes from the later probe, which
    // cannot open a name below a regular file.
    std::ofstream(c.data_dir) << "x";
    EXPECT_EQ(error_of(c.validate_blocking()),
              "File system error at '" + c.data_dir.string() +
                  "': Data directory is not writable: Not a directory");
    EXPECT_TRUE(fs::is_directory(c.cache_dir));  // step 5 ran before the probe

    // The roles are swapped: a good data directory and a file as cache path. The data probe must
    // be gone even though validation fails.
    ReconcilerConfig cache_file = config_in(root.path() / "other");
    fs::create_directories(cache_file.data_dir);
    std::ofstream(cache_file.cache_dir) << "x";
    EXPECT_EQ(error_of(cache_file.validate_blocking()),
              "File system error at '" + cache_file.cache_dir.string() +
                  "': Cache directory is not writable: Not a directory");
    EXPECT_FALSE(fs::exists(cache_file.data_dir / ".kelvane_test"));
}

TEST(ReconcilerConfig, ParentThatIsAFileFailsTheCreation) {
    TempDir root;
    std::ofstream(root.path() / "file") << "x";
    ReconcilerConfig c = config_in(root.path() / "file");
    EXPECT_EQ(error_of(c.validate_blocking()),
              "File system error at '" + c.data_dir.string() +
                  "': Failed to create data directory: Not a directory");
}

// A directory without write permission, checked as an unprivileged user in a child process.
TEST(ReconcilerConfig, ReadOnlyDataDirectoryIsNotWritable) {
    TempDir root;
    ReconcilerConfig c = config_in(root.path());
    fs::create_directories(c.data_dir);
    // The child may run as another user and still has to pass through root and create the cache
    // directory in it before the probe.
    fs::permissions(root.path(), fs::perms::all);
    fs::permissions(c.data_dir, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root ignores mode bits, so privileges are dropped first, and the group before the user,
        // since setgid is no longer allowed after setuid. The child leaves by _exit, so no
        // destructor or test code of the parent's copy runs in it. Exit code 0 means the expected
        // error, 1 another result and 3 that the drop failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const Result<void> r = c.validate_blocking();
        const std::string expected = "File system error at '" + c.data_dir.string() +
                                     "': Data directory is not writable: Permission denied";
        ::_exit(!r && r.error().message() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Restored ahead of the checks that may return early, so the directory is writable again for
    // removal.
    fs::permissions(c.data_dir, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvane::reconciler
