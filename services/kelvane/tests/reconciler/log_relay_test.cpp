#include "reconciler/log_relay.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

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

TEST(LogRelay, StoresLinesWithTheirEndsNormalised) {
    testing::TempDir dir;
    Pipe out, err;
    std::thread relay([&] {
        run_log_relay(std::move(out.read), std::move(err.read),
                      RotatingLogWriter::create(dir.path() / "stdout.log"),
                      RotatingLogWriter::create(dir.path() / "stderr.log"));
    });
    out.send("a\r\nb\n\n");
    out.send("par");
    out.send("tial\nc");
    err.send("bad \xff\xfe bytes\nstill here\n");
    out.write.reset();
    err.write.reset();
    relay.join();
    EXPECT_EQ(testing::read_text(dir.path() / "stdout.log"), "a\nb\n\npartial\nc\n");
    EXPECT_EQ(testing::read_text(dir.path() / "stderr.log"),
              "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nstill here\n");
}

// Only a carriage return before a line feed belongs to the line end: one in the middle of a line
// or ending a last line that has no line feed is part of the text.
TEST(LogRelay, ACarriageReturnWithoutALineFeedIsKept) {
    testing::TempDir dir;
    Pipe out, err;
    std::thread relay([&] {
        run_log_relay(std::move(out.read), std::move(err.read),
                      RotatingLogWriter::create(dir.path() / "stdout.log"),
                      RotatingLogWriter::create(dir.path() / "stderr.log"));
    });
    out.send("10%\r20%\r\r\n50%\r");
    out.write.reset();
    err.write.reset();
    relay.join();
    EXPECT_EQ(testing::read_text(dir.path() / "stdout.log"), "10%\r20%\r\n50%\r\n");
}

TEST(LogRelay, AFailedWriteWarnsOnceAndKeepsDraining) {
    testing::TempDir dir;
    base::log::ScopedCapture capture;
    Pipe out, err;
    std::thread relay([&] {
        run_log_relay(std::move(out.read), std::move(err.read),
                      RotatingLogWriter::create("/dev/full"),
                      RotatingLogWriter::create(dir.path() / "stderr.log"));
    });
    // More than a pipe's capacity: the writer would block if the relay stopped reading.
    const std::string line(1000, 'z');
    for (int i = 0; i < 200; ++i) out.send(line + "\n");
    err.send("e\n");
    out.write.reset();
    err.write.reset();
    relay.join();
    EXPECT_EQ(capture->messages(base::log::Level::Warn, "kelvane::reconciler::controller"),
              std::vector<std::string>{"Failed to write to stdout log: No space left on device"});
    EXPECT_EQ(testing::read_text(dir.path() / "stderr.log"), "e\n");
}

}  // namespace
}  // namespace kelvane::reconciler
