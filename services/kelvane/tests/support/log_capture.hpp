// LogCapture: collects every log event while it lives, so a test compares whole lines.
//
//   kelvane::test::LogCapture logs;
//   ... run the code ...
//   EXPECT_EQ(logs.lines("kelvane::reconciler::static_server"),
//             (std::vector<kelvane::test::LogLine>{
//                 {Level::Info, "kelvane::reconciler::static_server", "Static server ... shut down"}}));
//   ASSERT_TRUE(logs.wait_for({Level::Error, target, "Task writer failed: disk full"}));
//
// Compare the full list of a target's lines rather than counting or searching them: a line
// that changed, moved or appeared twice then fails with both lists printed. `wait_for` is the
// handshake for an event logged on another thread: it wakes when the line arrives (bounded by
// `limit`, so a line that never comes fails the test instead of hanging it).
//
// Installs its sink as the process-wide log sink and puts the previous one back when it dies;
// one capture at a time. Thread-safe: events may arrive from any thread. Event fields are not
// kept (compare them through base::log::CaptureSink where they matter).
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace kelvane::test {

struct LogLine {
    base::log::Level level;
    std::string target;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

// "WARN kelvane::x: message", so failed comparisons read as log lines.
void PrintTo(const LogLine& line, std::ostream* out);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far in the order logged; only those of `target` when it is given.
    std::vector<LogLine> lines(std::string_view target = {}) const;
    // Waits until `line` has been logged (at once when it already was); false after `limit`.
    bool wait_for(const LogLine& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<base::log::Sink> previous_;
};

}  // namespace kelvane::test
