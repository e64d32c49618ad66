#include "reconciler/log_relay.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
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
    testing::TempDir dir;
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
    std::string log(std::string_view name) const { return testing::read_text(dir.path() / name); }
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
        testing::TempDir dir;
        RelayStream stream("stdout", RotatingLogWriter::create(dir.path() / "stdout.log"));
        for (const auto& piece : c.pieces) stream.feed(piece);
        stream.finish();
        EXPECT_TRUE(testing::read_text(dir.path() / "stdout.log") == c.expected);
    }
}

TEST(LogRelay, ALongLineReachesTheFileBeforeItEnds) {
    testing::TempDir dir;
    RelayStream stream("stdout", RotatingLogWriter::create(dir.path() / "stdout.log"));
    stream.feed(std::string(kRelayLinePiece, 'x'));
    EXPECT_EQ(testing::read_text(dir.path() / "stdout.log"), std::string(kRelayLinePiece, 'x'));
    stream.feed("\n");
    EXPECT_EQ(testing::read_text(dir.path() / "stdout.log").size(), kRelayLinePiece + 1);
}

}  // namespace
}  // namespace kelvane::reconciler
