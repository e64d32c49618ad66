// The per-service decision of a reconciliation cycle, as a table of cases (first match wins):
//
//   no instance, stopped on request                        -> Nothing  DEBUG "... intentionally
//   stopped ..." no instance, never seen running                        -> Start no instance, seen
//   running (crashed), policy allows     -> Start    (a restart: the record advances) no instance,
//   seen running, policy refuses              -> Nothing  DEBUG "... keeps it stopped" instance,
//   recorded hash differs from the declared one  -> Restart  INFO "... configuration changed ..."
//   instance Failed, policy allows                         -> Restart
//   health check due (no next_check, or not after now)     -> HealthCheck
//   instance Unhealthy, policy allows                      -> Restart
//   otherwise                                              -> Nothing
//
// "Policy" is PolicyEnforcer::should_restart_at with the service's restart settings and the
// restart record at `now`; it logs its own lines. Pure apart from the log; never Stop.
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
