// The pieces of `kelvane run` that need no process: the manifest argument and the data lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "daemon/command_line.hpp"
#include "daemon/data_lock.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::daemon {
namespace {

namespace fs = std::filesystem;

// A URL keeps its text, ".." included, while a path is joined to the given base and then
// normalised: "../up/m.json" under /work/dir becomes /work/up/m.json. The base is an argument, so
// the result does not hang on where the test runs.
TEST(ManifestSource, UrlsAsGivenPathsAbsoluteAndNormal) {
    struct Case {
        std::string value;
        std::string url;   // expected URL, or
        std::string path;  // expected path
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9/m.json", "http://127.0.0.1:9/m.json", ""},
        {"https://example.test/a/../m.yaml?x=1", "https://example.test/a/../m.yaml?x=1", ""},
        {"m.json", "", "/work/dir/m.json"},
        {"./sub/../m.json", "", "/work/dir/m.json"},
        {"../up/m.json", "", "/work/up/m.json"},
        {"/etc//kelvane/./m.json", "", "/etc/kelvane/m.json"},
        // Only the two schemes make a URL; anything else is a file name.
        {"HTTP://host/m", "", "/work/dir/HTTP:/host/m"},
        {"ftp://host/m", "", "/work/dir/ftp:/host/m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto source = manifest_source(c.value, "/work/dir");
        // Each row fills either url or path, and the empty one tells which alternative to expect.
        if (!c.url.empty()) {
            // std::get throws on the wrong alternative, so the check has to stop the test first.
            ASSERT_TRUE(std::holds_alternative<ManifestUrl>(source));
            EXPECT_EQ(std::get<ManifestUrl>(source).url, c.url);
        } else {
            ASSERT_TRUE(std::holds_alternative<ManifestFile>(source));
            EXPECT_EQ(std::get<ManifestFile>(source).path, c.path);
        }
    }
}

// ".lock" is added to the normalised path after a trailing slash is dropped; otherwise "kelvane/"
// would put the file inside the directory. A relative directory gives a relative lock path.
TEST(DataDirLock, LockFileLiesBesideTheDirectory) {
    struct Case {
        std::string dir;
        std::string lock;
    };
    const std::vector<Case> cases = {
        {"/home/u/.local/share/kelvane", "/home/u/.local/share/kelvane.lock"},
        {"/home/u/.local/share/kelvane/", "/home/u/.local/share/kelvane.lock"},
        {"/home/u/./share//kelvane", "/home/u/share/kelvane.lock"},
        {"data", "data.lock"},
        {"./data", "data.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(DataDirLock::lock_path_for(c.dir), c.lock);
    }
}

TEST(DataDirLock, OneHolderAtATimeAndTheDataDirectoryUntouched) {
    test::TempDir tmp;
    // Only a path is built here. The test creates neither directory, so acquire has to provide
    // "share" for the lock file and still leave "kelvane" absent.
    const auto data = tmp.path() / "share" / "kelvane";
    {
        // The lock lives as long as this object: the end of the block releases it, which the last
        // acquire depends on.
        auto first = DataDirLock::acquire(data);
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // lock that was obtained.
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_EQ(first->path(), tmp.path() / "share" / "kelvane.lock");
        // The mask keeps the nine permission bits; group and others must have none.
        EXPECT_EQ(fs::status(first->path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(data));

        // Another open of the file is another holder, as another process would be.
        auto second = DataDirLock::acquire(data);
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(DataDirLock::is_held_elsewhere(second.error())) << second.error().message();
    }
    auto again = DataDirLock::acquire(data);
    EXPECT_TRUE(again.has_value()) << again.error().message();
}

// A caller must be able to tell a lock in use from a path that cannot be locked, so both failures
// here are plain I/O errors.
TEST(DataDirLock, OtherFailuresAreNotTakenForAHolder) {
    test::TempDir tmp;
    // A directory where the lock file should be, and a file where its directory should be.
    fs::create_directories(tmp.path() / "a" / "kelvane.lock");
    // The temporary stream creates an empty file and closes it at once.
    std::ofstream(tmp.path() / "b");
    // For "a" the lock path is a/kelvane.lock, which is a directory; for "b" it is b/kelvane.lock,
    // whose parent is a regular file.
    for (const auto& data : {tmp.path() / "a" / "kelvane", tmp.path() / "b" / "kelvane"}) {
        SCOPED_TRACE(data.string());
        auto lock = DataDirLock::acquire(data);
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error().kind(), KelvaneError::Kind::Io);
        EXPECT_FALSE(DataDirLock::is_held_elsewhere(lock.error())) << lock.error().message();
    }
}

}  // namespace
}  // namespace kelvane::daemon
