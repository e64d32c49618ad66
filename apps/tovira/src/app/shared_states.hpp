// The shell's shared states: what the start-up task writes and the shutdown paths and the tray
// read. Each value sits behind an asynchronous mutex, held only for one read or one store.
#pragma once

#include "app/service_mode.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "orchestrator/core.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tovira {

// One value and its lock. The members hold the lock for the one step they do; `value` itself
// is for tests that look at the state once every task is done.
template <class T>
struct Shared {
    kelvane::async::Mutex mutex;
    T value{};

    kelvane::async::awaitable<T> get() {
        auto guard = co_await mutex.lock();
        co_return value;
    }
    kelvane::async::awaitable<void> set(T v) {
        auto guard = co_await mutex.lock();
        value = std::move(v);
    }
    // The value, leaving an empty one in its place.
    kelvane::async::awaitable<T> take() {
        auto guard = co_await mutex.lock();
        co_return std::exchange(value, T{});
    }
};

// The embedded orchestrator, once built (empty in the external mode).
using SharedOrchestrator =
    std::shared_ptr<Shared<std::shared_ptr<kelvane::orchestrator::Orchestrator>>>;
// The stop signal of the embedded API server, once it serves.
using SharedApiShutdown =
    std::shared_ptr<Shared<std::optional<kelvane::async::OneShotSender<std::monostate>>>>;

// How the shell reaches an orchestrator, once detected (Embedded until then).
using SharedServiceMode = std::shared_ptr<Shared<ServiceMode>>;

struct SharedStates {
    SharedOrchestrator orchestrator =
        std::make_shared<Shared<std::shared_ptr<kelvane::orchestrator::Orchestrator>>>();
    SharedApiShutdown api_shutdown =
        std::make_shared<Shared<std::optional<kelvane::async::OneShotSender<std::monostate>>>>();
    SharedServiceMode service_mode = std::make_shared<Shared<ServiceMode>>();
};

}  // namespace tovira
