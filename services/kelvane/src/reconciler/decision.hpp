// The per-service decision of a reconciliation cycle, as a table of cases (first match wins):
//
//   no instance, stopped on request                        -> Nothing  DEBUG "... intentionally
//                                                                      stopped ..."
//   no instance, never seen running, no failed start       -> Start
//   no instance, seen running (crashed) or its last start
//     failed, policy allows                                -> Start    (a crash restart advances
//                                                                      the record)
//   no instance, seen running or start failed, policy
//     refuses                                              -> Nothing  DEBUG "... keeps it stopped"
//   instance, recorded hash differs from the declared one  -> Restart  INFO "... configuration
//                                                                      changed ..."
//   instance Failed, policy allows                         -> Restart
//   health check due (no next_check, or not after now)     -> HealthCheck
//   instance Unhealthy, policy allows                      -> Restart
//   otherwise                                              -> Nothing
//
// "Policy" is PolicyEnforcer::should_restart_at with the service's restart settings and the
// restart record at `now`; it logs its own lines. So a service whose start failed is tried
// again only when its mode allows restarts. Pure apart from the log; never Stop.
#pragma once

#include <optional>
#include <string>

#include "manifest/restart_config.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

struct DecisionInput {
    std::string name;  // the service's name, for the log lines
    bool has_instance = false;
    bool intentionally_stopped = false;
    bool seen_running = false;
    bool start_failed = false;  // the last start of the service failed
    ServiceState state = ServiceState::Stopped;
    HealthInfo health;
    RestartInfo restart;
    std::optional<std::string> recorded_hash;  // the marker's, when one was loaded
    std::string declared_hash;
    manifest::RestartConfig policy;
    UtcTime now{};
};

ReconcileAction decide(const DecisionInput& in);

}  // namespace kelvane::reconciler
