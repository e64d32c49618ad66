// PolicyEnforcer: the stateless restart gate asked before a failed or unhealthy instance is
// restarted (a restart for a changed configuration does not ask it).
//
//   if (PolicyEnforcer::should_restart(service.restart, marker.restart)) { ... }
//
// The decision, as a table of cases (first match wins):
//   mode never                               -> false  DEBUG "Restarts not allowed: mode=..."
//   mode limited and count >= attempts       -> false  DEBUG "Restarts not allowed: mode=..."
//   next_eligible present and now < it       -> false  DEBUG "Not eligible for restart until ..."
//   otherwise                                -> true   INFO  "Service is eligible for restart"
// Only `mode`, `attempts`, `count` and `next_eligible` are read by the decision.
//
// The restart record: `after_restart` is the record once a restart was made at `now` (count and
// consecutive_failures raised, last_restart now, next_eligible now + delay doubled per earlier
// consecutive failure, at most max_delay; 15 s and 5 min when the texts do not parse);
// `settled` tells that a service stayed up for one max_delay since its last restart, so its
// record starts afresh. Log target
// "kelvane::reconciler::policy". Pure apart from the clock and the log; callable from any thread.
#pragma once

#include "base/time.hpp"
#include "manifest/restart_config.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

struct PolicyEnforcer {
    // The decision at the current UTC time.
    static bool should_restart(const manifest::RestartConfig& policy, const RestartInfo& info);
    // The decision at `now` (for callers and tests that hold the time).
    static bool should_restart_at(const manifest::RestartConfig& policy, const RestartInfo& info,
                                  UtcTime now);

    // The mode and attempts leave room for another restart, whenever it is eligible; no log.
    static bool allows_more(const manifest::RestartConfig& policy, const RestartInfo& info);

    static RestartInfo after_restart(const manifest::RestartConfig& policy, const RestartInfo& info,
                                     UtcTime now);
    static bool settled(const manifest::RestartConfig& policy, const RestartInfo& info,
                        UtcTime now);
};

}  // namespace kelvane::reconciler
