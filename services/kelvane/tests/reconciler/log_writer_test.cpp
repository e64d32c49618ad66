#include "reconciler/log_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

TEST(RotatingLogWriter, LineCrossingTheLimitIsCutAtTheExactByte) {
    kelvane::test::TempDir dir;
    const auto log = dir.path() / "stdout.log";
    put(log, std::string(10'485'700, 'x'));
    auto w = RotatingLogWriter::create(log);
    ASSERT_EQ(w.write(std::string(100, 'y') + "\n"), 0);
    EXPECT_EQ(fs::file_size(dir.path() / "stdout.log.1"), 10'485'760u);
    EXPECT_EQ(kelvane::test::read_text(log), std::string(40, 'y') + "\n");
    EXPECT_EQ(w.size(), 41u);
}

TEST(RotatingLogWriter, LineEndingExactlyAtTheLimitMovesItsLineFeed) {
    kelvane::test::TempDir dir;
    auto w = RotatingLogWriter::create(dir.path() / "stdout.log", 5, 10);
    ASSERT_EQ(w.write("0123456789"), 0);
    ASSERT_EQ(w.write("\n"), 0);
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.1"), "0123456789");
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log"), "\n");
}

TEST(RotatingLogWriter, KeepsFiveRotatedFilesNewestFirst) {
    kelvane::test::TempDir dir;
    put(dir.path() / "stdout.log.old", "keep");
    auto w = RotatingLogWriter::create(dir.path() / "stdout.log", 5, 4);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(w.write(std::string(4, char('a' + i))), 0);  // 7 rotations
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log"), "hhhh");
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.1"), "gggg");
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.5"), "cccc");
    EXPECT_FALSE(fs::exists(dir.path() / "stdout.log.6"));
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.old"), "keep");
}

TEST(RotatingLogWriter, LeftoverNumbersShiftAndArePruned) {
    kelvane::test::TempDir dir;
    for (int n : {1, 2, 3, 4, 5, 7})
        put(dir.path() / ("stdout.log." + std::to_string(n)), std::to_string(n));
    auto w = RotatingLogWriter::create(dir.path() / "stdout.log", 5, 2);
    ASSERT_EQ(w.write("abc"), 0);  // one rotation
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.1"), "ab");
    for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(kelvane::test::read_text(dir.path() / ("stdout.log." + std::to_string(n))),
                  std::to_string(n - 1));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "stdout.log.6"));
    EXPECT_FALSE(fs::exists(dir.path() / "stdout.log.7"));
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log"), "c");
}

TEST(RotatingLogWriter, GapStopsTheShift) {
    kelvane::test::TempDir dir;
    put(dir.path() / "stdout.log.1", "one");
    put(dir.path() / "stdout.log.3", "three");
    auto w = RotatingLogWriter::create(dir.path() / "stdout.log", 5, 1);
    ASSERT_EQ(w.write("ab"), 0);
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.1"), "a");
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.2"), "one");
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log.3"), "three");
}

TEST(RotatingLogWriter, CreatesPrivateFilesAndRecreatesAVanishedDirectory) {
    kelvane::test::TempDir dir;
    const auto sub = dir.path() / "svc";
    auto w = RotatingLogWriter::create(sub / "stdout.log", 5, 3);
    struct stat st {};
    ASSERT_EQ(::stat((sub / "stdout.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove_all(sub);
    ASSERT_EQ(w.write("abcd"), 0);  // the first 3 bytes go nowhere, the rotation re-creates
    EXPECT_EQ(kelvane::test::read_text(sub / "stdout.log"), "d");
}

}  // namespace
}  // namespace kelvane::reconciler
