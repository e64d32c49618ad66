// The development inspector: the collected log events over HTTP on the loopback address, for
// debug builds only. A release build has no inspector: `start_inspector` does nothing there and
// yields nothing, so log lines (which may name service environment values or errors) are
// served to nobody.
//
//   auto inspector = start_inspector(runtime.executor(), collector);
//   // prints "Development inspector: http://127.0.0.1:3033/events"
//
// It binds 127.0.0.1:3033, or a port the kernel picks when 3033 is taken, attaches itself to the
// collector (which keeps the newest events from then on) and serves:
//   GET /events            every kept event, oldest first, as a JSON array
//   GET /events?after=N    only those whose seq is greater than N
// Each event is {"seq": N, "time": RFC 3339, "level": "INFO", "target": ..., "message": ...,
// "fields": {name: value, ...}}. An `after` that is not an unsigned decimal number is answered
// 400 in plain text, as the API answers its queries.
//
// Refused, as the API refuses them: connections from another local user (closed unanswered) and
// requests whose Host is not a loopback name (421). Any other path is 404; the inspector only
// reads, so it takes no body.
//
// The returned object owns the serving task: it serves until `stop()` is awaited, the object is
// destroyed (the stop signal is sent and serving ends by itself once its connections are done)
// or the runtime stops. A failure to bind either port is logged at WARN (target
// tovira::inspector) and yields nothing: the application runs on without an inspector.
//
// Thread-safety: start from any thread; `stop` once, from a coroutine on any executor.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "shell/log_collector.hpp"

namespace tovira {

inline constexpr std::uint16_t kInspectorPort = 3033;

class Inspector {
public:
    Inspector(std::uint16_t port, kelvane::async::OneShotSender<std::monostate> stop,
              kelvane::async::JoinHandle<void> serving)
        : port_(port), stop_(std::move(stop)), serving_(std::move(serving)) {}

    std::uint16_t port() const { return port_; }

    // Sends the stop signal and waits until serving has ended (requests in progress answered).
    kelvane::async::awaitable<void> stop();

private:
    std::uint16_t port_;
    std::optional<kelvane::async::OneShotSender<std::monostate>> stop_;
    kelvane::async::JoinHandle<void> serving_;
};

// Starts serving and prints the banner line on `banner`. Nothing in release builds.
std::optional<Inspector> start_inspector(const kelvane::async::Executor& executor,
                                         std::shared_ptr<shell::LogCollector> collector,
                                         std::ostream& banner = std::cout);

}  // namespace tovira
