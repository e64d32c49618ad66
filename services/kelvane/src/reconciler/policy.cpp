#include "reconciler/policy.hpp"

#include "base/log.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::policy";

}  // namespace

bool PolicyEnforcer::should_restart(const manifest::RestartConfig& policy,
                                    const RestartInfo& info) {
    return should_restart_at(policy, info, base::now_utc());
}

bool PolicyEnforcer::should_restart_at(const manifest::RestartConfig& policy,
                                       const RestartInfo& info, UtcTime now) {
    using manifest::RestartMode;
    const bool exhausted = policy.mode == RestartMode::Limited && info.count >= policy.attempts;
    if (policy.mode == RestartMode::Never || exhausted) {
        KV_LOG_DEBUG(kTarget, "Restarts not allowed: mode={}, attempts={}/{}",
                     manifest::debug_name(policy.mode), info.count, policy.attempts);
        return false;
    }
    if (info.next_eligible && now < *info.next_eligible) {
        KV_LOG_DEBUG(kTarget, "Not eligible for restart until {}",
                     base::format_display(*info.next_eligible));
        return false;
    }
    KV_LOG_INFO(kTarget, "Service is eligible for restart");
    return true;
}

}  // namespace kelvane::reconciler
