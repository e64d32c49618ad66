// The desktop process's one collector of log events: every event goes to standard error, and,
// once an inspector has been attached, the newest ones are also kept for it.
//
//   auto collector = shell::install_log_collector();   // first thing in tovira::run
//   ...
//   collector->attach_inspector();                     // start_inspector does this
//   for (const auto& e : collector->events_after(std::nullopt)) show(e);
//
// The standard error line is base/log's own ("LEVEL target: message field=value ..."). Kept
// events are numbered from 1 in the order they arrived (`seq`) and stamped with the time they
// arrived; the ring holds the newest `capacity` of them, so a reader that asks for the events
// after the last `seq` it saw gets every newer one still held. Nothing is kept before an
// inspector is attached: without one (release builds) log lines, which may name service
// environment values, stay out of memory.
//
// install_log_collector sets the process-wide level filter to Info, or to Debug when the
// environment has TOVIRA_LOG=debug, and makes the collector the process's log sink.
//
// Thread-safety: every member may be called from any thread; `write` never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/time.hpp"

namespace tovira::shell {

struct CollectedEvent {
    std::uint64_t seq;
    kelvane::base::UtcTime time;
    kelvane::base::log::Event event;
    bool operator==(const CollectedEvent&) const = default;
};

class LogCollector final : public kelvane::base::log::Sink {
public:
    static constexpr std::size_t kDefaultCapacity = 1000;

    // `out` receives every event (standard error when not given).
    explicit LogCollector(std::size_t capacity = kDefaultCapacity,
                          std::shared_ptr<kelvane::base::log::Sink> out = nullptr);

    void write(const kelvane::base::log::Event& event) override;

    // From now on, events are kept in the ring as well. Attaching twice changes nothing.
    void attach_inspector();

    // The kept events whose seq is greater than `after` (every kept one when none), oldest first.
    std::vector<CollectedEvent> events_after(std::optional<std::uint64_t> after) const;

private:
    const std::size_t capacity_;
    const std::shared_ptr<kelvane::base::log::Sink> out_;
    mutable std::mutex mutex_;
    bool keeping_ = false;
    std::uint64_t next_seq_ = 1;
    std::deque<CollectedEvent> ring_;
};

// Debug for "debug", Info for anything else and for no value.
kelvane::base::log::Level level_from_setting(std::optional<std::string_view> tovira_log);

// Sets the level filter from TOVIRA_LOG and installs a new collector as the process's sink.
std::shared_ptr<LogCollector> install_log_collector();

}  // namespace tovira::shell
