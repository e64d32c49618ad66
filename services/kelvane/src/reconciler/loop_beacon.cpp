/*
 * Keeps one view and a run counter behind a single mutex, so a reader's copy never mixes in a
 * half-made update.
 */
#include "reconciler/loop_beacon.hpp"

namespace kelvane::reconciler {

std::uint64_t LoopBeacon::started() {
    std::lock_guard lock(mutex_);
    view_.alive = true;
    return ++run_;
}

void LoopBeacon::ended(std::uint64_t run) {
    std::lock_guard lock(mutex_);
    // A loop that leaves after its successor was started must not clear the successor's flag: with
    // run_ at 2, ended(1) changes nothing.
    if (run == run_) view_.alive = false;
}

void LoopBeacon::stopped() {
    std::lock_guard lock(mutex_);
    view_.alive = false;
}

void LoopBeacon::beat(base::UtcTime at) {
    std::lock_guard lock(mutex_);
    view_.heartbeat = at;
}

void LoopBeacon::succeeded(base::UtcTime at) {
    std::lock_guard lock(mutex_);
    view_.last_success = at;
}

void LoopBeacon::reconciled(base::UtcTime at) {
    std::lock_guard lock(mutex_);
    view_.last_reconciliation = at;
}

LoopBeacon::View LoopBeacon::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}

}  // namespace kelvane::reconciler
