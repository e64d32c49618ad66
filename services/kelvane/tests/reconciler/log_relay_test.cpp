#include "reconciler/log_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;

struct Pipe {
    base::UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    void send(std::string_view s) const {
        ASSERT_EQ(::write(write.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

// A relay on a thread of its own, reading two pipes into logs under `dir`; `finish` closes the
// pipes' write ends and waits for it.
struct Relay {
    kelvane::test::TempDir dir;
    Pipe out, err;
    std::thread thread;

    explicit Relay(std::optional<fs::path> stdout_log = std::nullopt) {
        auto out_log = stdout_log.value_or(dir.path() / "stdout.log");
        thread = std::thread([this, out_log] {
            run_log_relay(std::move(out.read), std::move(err.read),
                          RotatingLogWriter::create(out_log),
                          RotatingLogWriter::create(dir.path() / "stderr.log"));
        });
    }
    ~Relay() {
        if (thread.joinable()) finish();
    }
    void finish() {
        out.write.reset();
        err.write.reset();
        thread.join();
    }
    std::string log(std::string_view name) const {
        return kelvane::test::read_text(dir.path() / name);
    }
};

TEST(LogRelay, StoresLinesWithTheirEndsNormalised) {
    Relay relay;
    relay.out.send("a\r\nb\n\n");
    relay.out.send("par");
    relay.out.send("tial\nc");
    relay.err.send("bad \xff\xfe bytes\nstill here\n");
    relay.finish();
    EXPECT_EQ(relay.log("stdout.log"), "a\nb\n\npartial\nc\n");
    EXPECT_EQ(relay.log("stderr.log"), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nstill here\n");
}

// Only a carriage return before a line feed belongs to the line end: one in the middle of a line
// or ending a last line that has no line feed is part of the text.
TEST(LogRelay, ACarriageReturnWithoutALineFeedIsKept) {
    Relay relay;
    relay.out.send("10%\r20%\r\r\n50%\r");
    relay.finish();
    EXPECT_EQ(relay.log("stdout.log"), "10%\r20%\r\n50%\r\n");
}

TEST(LogRelay, AFailedWriteWarnsOnceAndKeepsDraining) {
    base::log::ScopedCapture capture;
    Relay relay("/dev/full");
    // More than a pipe's capacity: the writer would block if the relay stopped reading.
    const std::string line(1000, 'z');
    for (int i = 0; i < 200; ++i) relay.out.send(line + "\n");
    relay.err.send("e\n");
    relay.finish();
    EXPECT_EQ(capture->messages(base::log::Level::Warn, "kelvane::reconciler::controller"),
              std::vector<std::string>{"Failed to write to stdout log: No space left on device"});
    EXPECT_EQ(relay.log("stderr.log"), "e\n");
}

std::string repeated(std::string_view unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
}

// The pieces are fed as reads of the pipe may cut them; the file must hold what the whole line
// would have given.
TEST(LogRelay, LongLinesAreWrittenInPiecesWithTheSameText) {
    const std::string x(kRelayLinePiece - 1, 'x');
    const std::string progress = repeated("12%\r", 3 * kRelayLinePiece);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a \\r at the piece boundary waits for its \\n", {x + "\r", "\nnext\n"}, x + "\nnext\n"},
        {"a character cut at the piece boundary", {x + "\xC3", "\xA9\n"}, x + "\xC3\xA9\n"},
        {"a broken character at the piece boundary", {x + "\xC3", "(\n"}, x + "\xEF\xBF\xBD(\n"},
        {"a line of exactly one piece, then the end", {x + "y"}, x + "y\n"},
        {"a \\r held back, then the end", {x + "y\r"}, x + "y\r\n"},
        {"progress output three pieces long", {progress}, progress + "\n"},
        {"progress output ending its line", {progress, "\r\n"}, progress + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvane::test::TempDir dir;
        RelayStream stream("stdout", RotatingLogWriter::create(dir.path() / "stdout.log"));
        for (const auto& piece : c.pieces) stream.feed(piece);
        stream.finish();
        EXPECT_TRUE(kelvane::test::read_text(dir.path() / "stdout.log") == c.expected);
    }
}

TEST(LogRelay, ALongLineReachesTheFileBeforeItEnds) {
    kelvane::test::TempDir dir;
    RelayStream stream("stdout", RotatingLogWriter::create(dir.path() / "stdout.log"));
    stream.feed(std::string(kRelayLinePiece, 'x'));
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log"),
              std::string(kRelayLinePiece, 'x'));
    stream.feed("\n");
    EXPECT_EQ(kelvane::test::read_text(dir.path() / "stdout.log").size(), kRelayLinePiece + 1);
}

// A stream's log as it was written: the rotated files from the oldest, then the current one.
std::string whole_log(const fs::path& current) {
    std::string out;
    for (int n = 5; n >= 1; --n) {
        out += kelvane::test::read_text(current.string() + "." + std::to_string(n));
    }
    return out + kelvane::test::read_text(current);
}

// The relay program with an address space a fraction of what the service prints without a line
// feed: it must neither run out of memory nor lose a byte.
TEST(LogRelayProgram, MemoryStaysBoundedWhateverTheServicePrints) {
    constexpr rlim_t kAddressSpace = 16 * 1024 * 1024;
    kelvane::test::TempDir dir;
    Pipe out, err;
    std::string relay = std::string(KELVANE_BIN_DIR) + "/kelvane-logrelay";
    std::string out_log = (dir.path() / "stdout.log").string();
    std::string err_log = (dir.path() / "stderr.log").string();
    std::vector<char*> argv{relay.data(), out_log.data(), err_log.data(), nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
        ::dup2(out.read.get(), 0);
        ::dup2(err.read.get(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    out.read.reset();
    err.read.reset();
    const std::string progress = repeated("12%\r", kRelayLinePiece);
    const std::string invalid(kRelayLinePiece, '\xff');
    constexpr int kProgressPieces = 384;  // 24 MiB
    constexpr int kInvalidPieces = 32;    // 2 MiB, 6 MiB once repaired
    // A relay that died must fail the test, not end it with SIGPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    auto send = [](const Pipe& pipe, const std::string& bytes, int times) {
        for (int i = 0; i < times; ++i) {
            if (::write(pipe.write.get(), bytes.data(), bytes.size()) < 0) return;
        }
    };
    send(out, progress, kProgressPieces);
    send(err, invalid, kInvalidPieces);
    ::sigaction(SIGPIPE, &previous, nullptr);
    out.write.reset();
    err.write.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    std::string expected_out;
    for (int i = 0; i < kProgressPieces; ++i) expected_out += progress;
    EXPECT_TRUE(whole_log(out_log) == expected_out + "\n");
    const std::string replaced = repeated("\xEF\xBF\xBD", 3 * kInvalidPieces * invalid.size());
    EXPECT_TRUE(whole_log(err_log) == replaced + "\n");
}

}  // namespace
}  // namespace kelvane::reconciler
