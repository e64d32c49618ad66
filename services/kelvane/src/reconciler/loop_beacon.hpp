// LoopBeacon: the reconciliation loop's liveness, published by the loop's owner and read at once
// from any thread, so that a probe (/livez, /readyz) answers on its own connection's thread
// instead of queueing behind the locks that a start or stop holds for seconds. The status read
// (GET /api/orchestrator/status) takes the loop's times from here for the same reason.
//
//   auto run = beacon.started();          // the owner, when it spawns a loop
//   beacon.beat(now);                     // the loop, at the start of every cycle
//   beacon.reconciled(now);               // every cycle, the loop's or one asked for, as it begins
//   beacon.succeeded(now);                // the loop, after a cycle that did not fail
//   beacon.ended(run);                    // the loop, when it leaves (a later loop's run stays)
//   beacon.stopped();                     // the owner, when it lets the loop go
//   LoopBeacon::View v = beacon.view();   // anyone
//
// Thread-safety: every member from any thread; the lock is held for a copy only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/time.hpp"

namespace kelvane::reconciler {

class LoopBeacon {
public:
    struct View {
        bool alive = false;  // a loop is held and has not ended
        std::optional<base::UtcTime> heartbeat;
        std::optional<base::UtcTime> last_success;
        std::optional<base::UtcTime> last_reconciliation;
    };

    // A new loop is held; returns its run number, for `ended`.
    std::uint64_t started();
    void ended(std::uint64_t run);
    void stopped();
    void beat(base::UtcTime at);
    void succeeded(base::UtcTime at);
    void reconciled(base::UtcTime at);

    View view() const;

private:
    mutable std::mutex mutex_;
    View view_;              // guarded by mutex_
    std::uint64_t run_ = 0;  // guarded by mutex_: the loop held now (or last)
};

}  // namespace kelvane::reconciler
