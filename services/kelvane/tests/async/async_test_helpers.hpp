// Handshakes for the async tests: wait for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelvane::async::testing {

// Waits (yielding, no fixed sleeps) until `done()` holds; false after a generous safety limit,
// so a broken primitive fails the test instead of hanging it.
inline bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace kelvane::async::testing
