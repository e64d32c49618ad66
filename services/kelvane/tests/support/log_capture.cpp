/*
 * Stores a copy of each log event in a sink shared between the logging threads and the test.
 * LogCapture installs that sink on construction, forwards its queries to it and restores the
 * earlier sink on destruction. One mutex guards the stored lines, and each new line wakes the
 * waiters.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>

namespace kelvane::test {

class LogCapture::Sink final : public base::log::Sink {
public:
    void write(const base::log::Event& event) override {
        {
            std::lock_guard lock(mutex_);
            // Copies the text into strings of its own, so that a line does not depend on the event
            // after this call.
            lines_.push_back(LogLine{event.level, event.target, event.message});
        }
        arrived_.notify_all();
    }

    std::vector<LogLine> lines(std::string_view target) const {
        std::lock_guard lock(mutex_);
        std::vector<LogLine> out;
        for (const auto& line : lines_) {
            if (target.empty() || line.target == target) out.push_back(line);
        }
        return out;
    }

    bool wait_for(const LogLine& line, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        // Level, target and message must all match. The lock is released while waiting, so write
        // can add lines.
        return arrived_.wait_for(lock, limit, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        // Lines dropped here no longer satisfy a later wait_for.
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<LogLine> lines_;
};

void PrintTo(const LogLine& line, std::ostream* out) {
    *out << base::log::level_name(line.level) << ' ' << line.target << ": " << line.message;
}

// sink_ is declared before previous_ and so is built first, which set_sink(sink_) relies on.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(base::log::set_sink(sink_)) {}

LogCapture::~LogCapture() { base::log::set_sink(std::move(previous_)); }

std::vector<LogLine> LogCapture::lines(std::string_view target) const {
    return sink_->lines(target);
}

bool LogCapture::wait_for(const LogLine& line, std::chrono::milliseconds limit) const {
    return sink_->wait_for(line, limit);
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace kelvane::test
