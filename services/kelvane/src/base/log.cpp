/*
 * Passes log events to one process-wide sink. emit filters by level, builds the event, copies the
 * shared sink pointer under sink_mutex and calls write after releasing it. Sinks can therefore be
 * called from several threads at once, and CaptureSink guards its events with a mutex of its own.
 * set_sink swaps the pointer, and ScopedCapture uses it to install a capture and later put the
 * previous sink back.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvane::base::log {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

// Created on first use. Callers hold sink_mutex while they use the returned reference.
std::shared_ptr<Sink>& current_sink() {
    static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
    return sink;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
    }
    return "INFO";
}

std::optional<Level> parse_level(std::string_view name) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
        std::string_view upper = level_name(level);
        // Only lower-case letters are mapped and compared, so "warn" matches while "WARN" and
        // "Warn" do not. The size test comes first because std::equal gets no end for upper.
        if (name.size() == upper.size() &&
            std::equal(name.begin(), name.end(), upper.begin(),
                       [](char a, char b) { return a >= 'a' && a <= 'z' && a - 'a' + 'A' == b; })) {
            return level;
        }
    }
    return std::nullopt;
}

void StderrSink::write(const Event& e) {
    std::string line = fmt::format("{} {}: {}", level_name(e.level), e.target, e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    // One fwrite for the finished line keeps the parts of concurrent events from mixing.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> CaptureSink::messages(Level level, std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.level == level && (target.empty() || e.target == target)) out.push_back(e.message);
    }
    return out;
}

// Matches the target exactly; unlike in messages, an empty target is no wildcard.
bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
        if (e.level == level && e.target == target && e.message == message) return true;
    }
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex());
    if (!sink) sink = std::make_shared<StderrSink>();
    auto previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

ScopedCapture::ScopedCapture()
    : capture_(std::make_shared<CaptureSink>()), previous_(set_sink(capture_)) {}

// Guards that overlap must end in reverse order of creation, or an older sink is put back too
// early.
ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    if (!enabled(level)) return;
    Event e{level, std::string(target), std::move(message), std::move(fields)};
    // This copy keeps the sink alive through write, even if set_sink replaces it meanwhile; such
    // an event still reaches the old sink.
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = current_sink();
    }
    sink->write(e);
}

}  // namespace kelvane::base::log
