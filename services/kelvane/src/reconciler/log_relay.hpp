// The log relay: copies a binary service's standard output and standard error, line by line, into
// their rotated log files until both pipes reach end of file.
//
// It runs in its own process (bin/kelvane-logrelay), so a service keeps running and logging while
// the orchestrator restarts. It never stops reading: a line's bytes that are not UTF-8 are written
// with U+FFFD in their place, and after the first failed write of a stream it logs one WARN and
// drains that stream without storing it, so the service never blocks on, or is killed by, its own
// output. Each line is stored as its text (less "\n" and one "\r" before it) and one "\n"; a last
// line without a line end gets one.
//
// Its memory is bounded whatever the service prints: of a line that grows past kRelayLinePiece
// without a line feed (progress output redrawn with "\r", a binary dump) the text so far is
// written as a piece and the line goes on in the file; a character is never cut between two
// pieces, nor a "\r" that a "\n" may still follow, so the file holds the same bytes as if the
// line had come whole.
//
//   run_log_relay(stdout_read_fd, stderr_read_fd,
//                 RotatingLogWriter::create(dir / "stdout.log"),
//                 RotatingLogWriter::create(dir / "stderr.log"));
//
// Blocking (poll(2)); call it on a thread of its own. The descriptors are owned and closed.
#pragma once

#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "reconciler/log_writer.hpp"

namespace kelvane::reconciler {

// Size of each stream's read buffer.
inline constexpr std::size_t kRelayReadBuffer = 8192;
// Text of an unfinished line held before it is written as a piece.
inline constexpr std::size_t kRelayLinePiece = 64 * 1024;

// One stream of the relay: takes the bytes of its pipe, cut anywhere, and writes finished lines
// and pieces of long ones to its log. Not thread-safe: one per stream.
class RelayStream {
public:
    // `name` ("stdout", "stderr") names the stream in the warning of a failed write.
    RelayStream(std::string name, RotatingLogWriter log);

    void feed(std::string_view bytes);
    // The end of the stream: a line left without its line end gets one.
    void finish();

private:
    void feed_slice(std::string_view bytes);
    void write(std::string_view bytes);

    std::string name_;
    RotatingLogWriter log_;
    base::Utf8Repair repair_;
    std::string text_;        // repaired bytes not written yet: the end of the current line
    bool line_open_ = false;  // a piece of the current line is already in the file
    bool failed_ = false;     // a write failed: drain without storing
};

void run_log_relay(base::UniqueFd stdout_fd, base::UniqueFd stderr_fd, RotatingLogWriter stdout_log,
                   RotatingLogWriter stderr_log);

}  // namespace kelvane::reconciler
