// Ending the desktop process at once: what a confirmed close, a termination signal and the
// start-up failures end with. Standard output and standard error are flushed first (the C++
// streams and C's stdio), then _exit: no exit handlers, no toolkit clean-up, no waiting for
// other threads.
#pragma once

namespace tovira::shell {

[[noreturn]] void exit_process(int status);

// Flushes the C++ streams and C's stdio: what the process wrote so far is out.
void flush_output();

// The status of a failure to build or run the application itself.
inline constexpr int kAppFailureStatus = 101;

// Prints `message` and a line feed on standard error and ends with kAppFailureStatus.
[[noreturn]] void fail_app(const char* message);

}  // namespace tovira::shell
