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
//   run_log_relay(stdout_read_fd, stderr_read_fd,
//                 RotatingLogWriter::create(dir / "stdout.log"),
//                 RotatingLogWriter::create(dir / "stderr.log"));
//
// Blocking (poll(2)); call it on a thread of its own. The descriptors are owned and closed.
#pragma once

#include "base/unique_fd.hpp"
#include "reconciler/log_writer.hpp"

namespace kelvane::reconciler {

// Size of each stream's read buffer.
inline constexpr std::size_t kRelayReadBuffer = 8192;

void run_log_relay(base::UniqueFd stdout_fd, base::UniqueFd stderr_fd, RotatingLogWriter stdout_log,
                   RotatingLogWriter stderr_log);

}  // namespace kelvane::reconciler
