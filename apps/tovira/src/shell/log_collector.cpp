/*
 * Passes log events on to another sink and, once told to keep them, holds the newest in a bounded
 * ring guarded by a mutex. A reader polls with the last number it saw. The installer sets the
 * level filter first, then registers a new collector and shares that same object with its caller.
 */
#include "shell/log_collector.hpp"

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace tovira::shell {

namespace log = kelvane::base::log;

LogCollector::LogCollector(std::size_t capacity, std::shared_ptr<log::Sink> out)
    : capacity_(capacity), out_(out ? std::move(out) : std::make_shared<log::StderrSink>()) {}

void LogCollector::write(const log::Event& event) {
    // Outside the lock, so slow output holds up no reader; with several writing threads its order
    // can differ from seq order.
    out_->write(event);
    std::lock_guard lock(mutex_);
    // A capacity of 0 must leave here, or the next line would pop from an empty ring.
    if (!keeping_ || capacity_ == 0) return;
    if (ring_.size() == capacity_) ring_.pop_front();
    ring_.push_back({next_seq_++, kelvane::base::now_utc(), event});
}

void LogCollector::attach_inspector() {
    std::lock_guard lock(mutex_);
    keeping_ = true;
}

std::vector<CollectedEvent> LogCollector::events_after(std::optional<std::uint64_t> after) const {
    std::lock_guard lock(mutex_);
    auto first = ring_.begin();
    // Sequence numbers in the ring are consecutive, so the first newer event is found by index.
    if (after && !ring_.empty() && *after >= ring_.front().seq) {
        // With 3 to 9 held and `after` = 5, skip is 3 and reading starts at 6.
        const std::uint64_t skip = *after - ring_.front().seq + 1;
        first =
            skip >= ring_.size() ? ring_.end() : ring_.begin() + static_cast<std::ptrdiff_t>(skip);
    }
    return {first, ring_.end()};
}

log::Level level_from_setting(std::optional<std::string_view> tovira_log) {
    if (tovira_log && log::parse_level(*tovira_log) == log::Level::Debug) return log::Level::Debug;
    return log::Level::Info;
}

std::shared_ptr<LogCollector> install_log_collector() {
    const char* setting = std::getenv("TOVIRA_LOG");
    log::set_min_level(
        level_from_setting(setting ? std::optional<std::string_view>(setting) : std::nullopt));
    auto collector = std::make_shared<LogCollector>();
    // The previous sink is the default standard error one, which the collector replaces.
    log::set_sink(collector);
    return collector;
}

}  // namespace tovira::shell
