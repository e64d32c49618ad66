/*
 * Checks the file helpers against a real file system: atomic replacement, directory creation,
 * whole-file and bounded reads, reads from descriptors, and the handling of paths and service
 * names. Tests that touch files work in a TempDir of their own, make the awkward situation there,
 * and compare contents, permission bits and error texts. A few of them change the process umask,
 * which all threads share, so they rely on a guard to put it back.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/scope_guard.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::base {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets the process umask until the returned guard dies.
auto scoped_umask(mode_t mask) {
    // The capture sets the new mask while the guard is being built and keeps the old one, which
    // umask returns. Keep the guard in a named variable: a discarded one restores the mask at
    // once.
    return test::ScopeGuard{[previous = ::umask(mask)] { ::umask(previous); }};
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. If stat
// fails, the expectation records it and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. Callers compare the full list, which
// exposes a temporary file left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void write_plain(const fs::path& p, std::string_view text) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and the next line can read it. Existing content is truncated.
    std::ofstream(p, std::ios::binary) << text;
}

TEST(AtomicWrite, ReplacesTheFileWithExactlyTheMode) {
    TempDir dir;
    const fs::path target = dir.path() / "instance.json";
    // Longer than the replacement, so writing over it in place without truncating would leave a
    // visible tail.
    write_plain(target, "old content that is longer");
    {
        auto mask = scoped_umask(022);
        ASSERT_TRUE(atomic_write(target, "new", 0600));
    }
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target).value(), "new");
    {
        auto mask = scoped_umask(077);  // the umask does not narrow the requested mode
        // The explicit length keeps the NUL and the `b`. A plain literal would end after `a`.
        // Under this umask an ordinary create with 0644 would end up as 0600.
        ASSERT_TRUE(atomic_write(target, std::string("a\0b", 3), 0644));
    }
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(read_file(target).value(), std::string("a\0b", 3));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"instance.json"});
}

TEST(AtomicWrite, CreateFailureNamesTheTemporaryFile) {
    TempDir dir;
    // A regular file where the parent directory should be makes the very first step fail.
    write_plain(dir.path() / "file", "x");
    const auto r = atomic_write(dir.path() / "file" / "instance.json", "new", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
    // The error names the temporary file beside the target, not the target, because that is the
    // file that could not be created. Only the fixed start of its name is compared, as the rest
    // may vary.
    EXPECT_EQ(r.error().path().parent_path(), dir.path() / "file");
    EXPECT_TRUE(r.error().path().filename().native().starts_with(".instance.json.tmp."));
    EXPECT_EQ(r.error().text(), "Failed to create temp file: Not a directory");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

TEST(AtomicWrite, RenameFailureRemovesTheTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "taken";
    fs::create_directories(target / "inner");  // a directory in the way of the rename
    const auto r = atomic_write(target, "new", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path().parent_path(), dir.path());
    // Here the error's path is in the target's directory, and the text adds the target, so both
    // ends of the failed rename can be found.
    EXPECT_EQ(r.error().text(), "Failed to rename to " + target.string() + ": Is a directory");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(MakeDirs, CreatesMissingParentsAndKeepsExistingOnes) {
    TempDir dir;
    auto mask = scoped_umask(022);
    fs::create_directory(dir.path() / "a");
    // 0751 differs from the mode passed to make_dirs, so any change to a directory that already
    // existed would show.
    fs::permissions(dir.path() / "a", fs::perms(0751));
    // The trailing slash gives the path an empty last component, which must not upset the creation
    // of `c`.
    const fs::path deep = dir.path() / "a" / "b" / "c/";
    ASSERT_TRUE(make_dirs(deep, 0700));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0751u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "c"), 0700u);
    EXPECT_TRUE(make_dirs(deep, 0700));  // existing: fine
    EXPECT_TRUE(make_dirs(dir.path(), 0700));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0751u);
}

TEST(MakeDirs, AFileInThePathFails) {
    TempDir dir;
    write_plain(dir.path() / "file", "x");
    // The file is once the final component and once in the middle. Both times the message names
    // the whole path asked for, not the component that blocked it.
    for (const fs::path& p : {dir.path() / "file", dir.path() / "file" / "sub" / "deeper"}) {
        SCOPED_TRACE(p.string());
        const auto r = make_dirs(p, 0700, "Failed to create service directory");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "File system error at '" + p.string() +
                      "': Failed to create service directory: Not a directory");
    }
}

TEST(ReadFile, ReadsBytesAndReportsTheMissingFile) {
    TempDir dir;
    std::string big(200'000, 'x');
    // The NUL lies deep inside a large file, so neither a read that stops at a NUL nor one that
    // takes only the first chunk would pass.
    big[150'000] = '\0';
    write_plain(dir.path() / "big", big);
    EXPECT_EQ(read_file(dir.path() / "big").value(), big);
    write_plain(dir.path() / "empty", "");
    EXPECT_EQ(read_file(dir.path() / "empty").value(), "");

    const fs::path missing = dir.path() / "missing";
    const auto r = read_file(missing, "Failed to read marker file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File system error at '" + missing.string() +
                                       "': Failed to read marker file: No such file or directory");
    // On Linux a directory can be opened for reading and only the read itself fails, so the error
    // of that later step must be reported too.
    const auto d = read_file(dir.path());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "Failed to read file: Is a directory");
}

TEST(ReadRegularFile, ReadsUpToTheBoundAndRefusesAnythingElseBeforeReading) {
    TempDir dir;
    // The bound passed below is 5 and is inclusive: five bytes are read in full, and six are
    // refused rather than cut to five.
    write_plain(dir.path() / "fits", "12345");
    write_plain(dir.path() / "over", "123456");
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string text;  // the content, or the error's text
    };
    const std::vector<Case> cases{
        {dir.path() / "fits", "12345"},
        {dir.path() / "over", "Failed to read manifest file: File is larger than 5 bytes"},
        {dir.path(), "Failed to read manifest file: Is a directory"},
        // No writer: an open that waited for one would never return.
        {fifo, "Failed to read manifest file: Not a regular file"},
        {"/dev/zero", "Failed to read manifest file: Not a regular file"},
        {dir.path() / "missing", "Failed to read manifest file: No such file or directory"},
        // Not the prefix before the NUL, which names an existing file.
        {(dir.path() / "fits").string() + std::string(1, '\0') + "x",
         "Failed to read manifest file: Path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = read_regular_file(c.path, 5, "Failed to read manifest file");
        // Content and error text share one column in the table, so each row compares whichever of
        // the two came back.
        EXPECT_EQ(r ? *r : r.error().text(), c.text);
    }
}

TEST(ReadAll, ReadsFromTheOffsetToTheEndWhateverTheHint) {
    TempDir dir;
    std::string text(40'000, 'y');
    text[20'000] = '\0';
    write_plain(dir.path() / "f", text);
    // 39,990 bytes remain after the offset. The hints below are nothing, far too small, one short,
    // exact and absurdly large, and the result must be the same for each.
    const std::string rest = text.substr(10);
    // A hint far past any real size (a sparse file) must not make one huge buffer.
    for (const std::uint64_t hint : {0ul, 1ul, rest.size() - 1, rest.size(), 1ul << 62}) {
        SCOPED_TRACE(hint);
        // Opened anew for each hint, because reading moves the offset to the end.
        auto fd = open_fd(dir.path() / "f", O_RDONLY);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::lseek(fd->get(), 10, SEEK_SET), 10);
        EXPECT_EQ(read_all(fd->get(), hint).value(), rest);
    }
}

TEST(ReadAll, PipesAndErrors) {
    int p[2];
    // Without O_NONBLOCK the first read below would hang, since the pipe is empty and its writer
    // is still open.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd read_end(p[0]), write_end(p[1]);
    EXPECT_EQ(read_all(read_end.get()).error(), EAGAIN);  // would wait: not taken as the end
    ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
    // The end of a pipe is seen only once its writers are closed. With this one open, reading past
    // `abc` would give EAGAIN again.
    write_end.reset();
    EXPECT_EQ(read_all(read_end.get()).value(), "abc");
    EXPECT_EQ(read_all(read_end.get()).value(), "");
    // The error is the plain errno value, here for a descriptor that cannot be valid.
    EXPECT_EQ(read_all(-1).error(), EBADF);
}

TEST(OpenFd, IsCloseOnExecAndReportsErrno) {
    TempDir dir;
    auto fd = open_fd(dir.path() / "new", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    // The flags passed above do not include O_CLOEXEC, so open_fd must add it itself.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(open_fd(dir.path() / "missing", O_RDONLY).error(), ENOENT);
}

TEST(DisplayPath, ReplacesInvalidBytes) {
    EXPECT_EQ(display_path("/srv/caf\xC3\xA9"), "/srv/caf\xC3\xA9");
    // The literal is split because `b` is a hex digit and would be taken into the escape before
    // it. The stray byte turns into U+FFFD, the three bytes EF BF BD, while the valid sequence
    // above passes unchanged.
    EXPECT_EQ(display_path("/srv/a\xFF"
                           "b"),
              "/srv/a\xEF\xBF\xBD"
              "b");
}

TEST(CheckServiceName, RefusesWhatCannotBeAPathComponent) {
    // An empty optional means the name is accepted. Only `.` and `..` are special, so `...` and
    // `.hidden` pass. The NUL row needs its explicit length, and the message shows the byte as a
    // visible `\0`.
    const struct {
        std::string_view name;
        std::optional<std::string> refusal;
    } cases[] = {
        {"web", std::nullopt},
        {"my-service_2", std::nullopt},
        {"...", std::nullopt},
        {".hidden", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {"", "Invalid service name '': the name is empty"},
        {".", "Invalid service name '.': '.' and '..' are not allowed"},
        {"..", "Invalid service name '..': '.' and '..' are not allowed"},
        {"a/b", "Invalid service name 'a/b': the name contains '/'"},
        {"/", "Invalid service name '/': the name contains '/'"},
        {"../etc", "Invalid service name '../etc': the name contains '/'"},
        {std::string_view("a\0b", 3), "Invalid service name 'a\\0b': the name contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(check_service_name(c.name), c.refusal);
    }
}

TEST(TempDirHelper, RemovesEverythingInside) {
    // Copied out of the inner block so that the path can still be looked up once the TempDir is
    // gone.
    fs::path kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(make_dirs(kept / "x" / "y", 0755));
        write_plain(kept / "x" / "y" / "f", "z");
        fs::permissions(kept / "x", fs::perms(0));  // removal must not depend on it
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace kelvane::base
