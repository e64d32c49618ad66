/*
 * Picks one service's next action by testing cases in order, so moving a test changes the outcome;
 * each condition asks the restart policy last, since asking it writes log lines.
 */
#include "reconciler/decision.hpp"

#include "base/log.hpp"
#include "reconciler/policy.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::reconciler";

bool policy_allows(const DecisionInput& in) {
    return PolicyEnforcer::should_restart_at(in.policy, in.restart, in.now);
}

ReconcileAction decide_without_instance(const DecisionInput& in) {
    if (in.intentionally_stopped) {
        KV_LOG_DEBUG(kTarget, "Service '{}' was intentionally stopped, not auto-restarting",
                     in.name);
        return ReconcileAction::Nothing;
    }
    // With both flags false the left side settles it, so a first start never depends on the
    // policy.
    if ((!in.seen_running && !in.start_failed) || policy_allows(in)) return ReconcileAction::Start;
    KV_LOG_DEBUG(kTarget, "Service '{}' is not running and its restart policy keeps it stopped",
                 in.name);
    return ReconcileAction::Nothing;
}

}  // namespace

ReconcileAction decide(const DecisionInput& in) {
    if (!in.has_instance) return decide_without_instance(in);
    // Without a recorded hash nothing can be compared, and the instance goes on to the tests
    // below.
    if (in.recorded_hash && *in.recorded_hash != in.declared_hash) {
        KV_LOG_INFO(kTarget, "Service '{}' configuration changed (hash: {} -> {}), needs restart",
                    in.name, *in.recorded_hash, in.declared_hash);
        return ReconcileAction::Restart;
    }
    // When the policy refuses, a Failed instance falls through and still gets its health checks.
    if (in.state == ServiceState::Failed && policy_allows(in)) return ReconcileAction::Restart;
    // A due check comes before the unhealthy test: with next_check 12:00:00, an Unhealthy instance
    // is checked again at 12:00:00, but at 11:59:59 the policy decides on a restart.
    if (!in.health.next_check || in.now >= *in.health.next_check)
        return ReconcileAction::HealthCheck;
    if (in.health.status.is_unhealthy() && policy_allows(in)) return ReconcileAction::Restart;
    return ReconcileAction::Nothing;
}

}  // namespace kelvane::reconciler
