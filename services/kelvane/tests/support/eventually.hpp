// eventually: waits for a condition that nothing can signal, such as a background thread
// closing a descriptor or the kernel freeing a port.
//
//   ASSERT_TRUE(kelvane::test::eventually([&] { return semaphore->waiting() == 1; }));
//
// Where the code under test can say when something happened (a latch, a one-shot, a pipe
// handshake, a log event: see log_capture.hpp), wait on that instead. Polls the condition,
// yielding for the first moment and then every millisecond, and gives up after `limit` so a
// condition that never holds fails the test instead of hanging it. Returns the condition's last
// value. The condition is called from the waiting thread only.
#pragma once

#include <chrono>
#include <thread>

namespace kelvane::test {

template <typename Condition>
bool eventually(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    while (!done()) {
        const auto waited = clock::now() - start;
        if (waited > limit) return false;
        if (waited < std::chrono::milliseconds(1)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace kelvane::test
