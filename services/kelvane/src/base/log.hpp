// Diagnostics: structured log events with a target, a level and one formatted message.
//
// Targets are module paths such as "kelvane::reconciler::controller". The default sink writes one
// line per event to stderr; tests install a CaptureSink and assert on (level, target, message).
// Events may carry named fields (the health checker uses them); the message is always whole text.
//
//   KV_LOG_INFO("kelvane::reconciler::store", "Saved marker for {}", name);
//   base::log::emit(Level::Warn, target, text, {{"service", name}});
//
// A process-wide level filter drops finer events before their message is formatted: `logf` and
// the KV_LOG_* macros test it first, so a filtered event costs one atomic load. Nothing is
// dropped until a program sets it (bin/kelvane does, from --log-level), so capture sinks in tests
// see every level.
//
// Thread-safe: the sink is swapped and called under a lock; a sink must not log itself.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::base::log {

enum class Level { Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

// The level named by "error", "warn", "info" or "debug" (exactly these), or none.
std::optional<Level> parse_level(std::string_view name);

namespace detail {
inline std::atomic<Level> min_level{Level::Debug};
}  // namespace detail

// Events finer than `level` are dropped from now on, whatever the sink. Returns the previous one.
inline Level set_min_level(Level level) { return detail::min_level.exchange(level); }

// Whether an event of `level` reaches the sink.
inline bool enabled(Level level) {
    return level <= detail::min_level.load(std::memory_order_relaxed);
}

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    bool operator==(const Event&) const = default;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

// Writes "LEVEL target: message field=value ..." to stderr.
class StderrSink final : public Sink {
public:
    void write(const Event& event) override;
};

// Keeps every event in memory, for tests.
class CaptureSink final : public Sink {
public:
    void write(const Event& event) override;
    std::vector<Event> events() const;
    // Events of one target (or of every target when empty) at one level.
    std::vector<std::string> messages(Level level, std::string_view target = {}) const;
    bool contains(Level level, std::string_view target, std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Replaces the process-wide sink (nullptr restores the stderr sink); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Installs a CaptureSink for the lifetime of the guard, restoring the previous sink afterwards.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *capture_; }
    CaptureSink* operator->() { return capture_.get(); }

private:
    std::shared_ptr<CaptureSink> capture_;
    std::shared_ptr<Sink> previous_;
};

// Drops the event when `level` is not enabled.
void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level)) return;
    emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kelvane::base::log

#define KV_LOG_ERROR(target, ...) \
    ::kelvane::base::log::logf(::kelvane::base::log::Level::Error, target, __VA_ARGS__)
#define KV_LOG_WARN(target, ...) \
    ::kelvane::base::log::logf(::kelvane::base::log::Level::Warn, target, __VA_ARGS__)
#define KV_LOG_INFO(target, ...) \
    ::kelvane::base::log::logf(::kelvane::base::log::Level::Info, target, __VA_ARGS__)
#define KV_LOG_DEBUG(target, ...) \
    ::kelvane::base::log::logf(::kelvane::base::log::Level::Debug, target, __VA_ARGS__)
