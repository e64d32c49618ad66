#include "shell/downloads.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovira::shell {
namespace {

TEST(Downloads, DestinationIsAPlainNameInTheFolder) {
    kelvane::test::TempDir dir;
    struct Case {
        const char* suggested;
        const char* expected;
    };
    const Case cases[] = {
        {"report.log", "report.log"},
        {"probe report.log", "probe report.log"},
        {"../../etc/passwd", "passwd"},
        {"/tmp/evil.sh", "evil.sh"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"nested/..", "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(download_destination(dir.path(), c.suggested), dir.path() / c.expected);
    }
}

TEST(Downloads, DestinationNamesNoExistingFile) {
    kelvane::test::TempDir dir;
    std::ofstream(dir.path() / "report.log") << "first";
    std::ofstream(dir.path() / "report (1).log") << "second";
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "notes");
    std::filesystem::create_directory(dir.path() / "download");

    EXPECT_EQ(download_destination(dir.path(), "report.log"), dir.path() / "report (2).log");
    EXPECT_EQ(download_destination(dir.path(), "notes"), dir.path() / "notes (1)");
    EXPECT_EQ(download_destination(dir.path(), ".."), dir.path() / "download (1)");
}

}  // namespace
}  // namespace tovira::shell
