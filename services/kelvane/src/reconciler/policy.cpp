/*
 * Decides whether a service may be restarted and computes the record that the next decision reads.
 * The gate looks at mode and count first, then at the next eligible time; after_restart produces
 * both values, so the back-off takes effect only if the caller keeps the record it returns.
 * Nothing is stored here between calls.
 */
#include "reconciler/policy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/duration.hpp"
#include "base/log.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::policy";

std::chrono::nanoseconds parsed_or(const std::string& text, std::chrono::nanoseconds fallback) {
    auto d = base::parse_duration(text);
    return d ? d->to_chrono() : fallback;
}

std::chrono::nanoseconds max_delay_of(const manifest::RestartConfig& policy) {
    return parsed_or(policy.max_delay, std::chrono::minutes(5));
}

}  // namespace

bool PolicyEnforcer::should_restart(const manifest::RestartConfig& policy,
                                    const RestartInfo& info) {
    return should_restart_at(policy, info, base::now_utc());
}

bool PolicyEnforcer::allows_more(const manifest::RestartConfig& policy, const RestartInfo& info) {
    using manifest::RestartMode;
    // With attempts at 3, counts 0 to 2 leave room and 3 does not; attempts has no effect in the
    // other modes.
    const bool exhausted = policy.mode == RestartMode::Limited && info.count >= policy.attempts;
    return policy.mode != RestartMode::Never && !exhausted;
}

bool PolicyEnforcer::should_restart_at(const manifest::RestartConfig& policy,
                                       const RestartInfo& info, UtcTime now) {
    if (!allows_more(policy, info)) {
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

RestartInfo PolicyEnforcer::after_restart(const manifest::RestartConfig& policy,
                                          const RestartInfo& info, UtcTime now) {
    const auto cap = max_delay_of(policy);
    auto wait = parsed_or(policy.delay, std::chrono::seconds(15));
    // With 15 s and a cap of 5 min, 0, 1 and 2 earlier failures give 15, 30 and 60 s; 5 failures
    // reach 480 s, which the min below cuts to 300 s. A delay already above the cap is not
    // doubled, just cut.
    for (std::uint32_t i = 0; i < info.consecutive_failures && wait < cap; ++i) wait *= 2;
    wait = std::min(wait, cap);
    RestartInfo next = info;
    // Both counters stop at their maximum, since wrapping to 0 would hand a limited service its
    // attempts back and restart the back-off.
    if (next.count < UINT32_MAX) ++next.count;
    if (next.consecutive_failures < UINT32_MAX) ++next.consecutive_failures;
    next.last_restart = now;
    next.next_eligible = now + wait;
    return next;
}

bool PolicyEnforcer::settled(const manifest::RestartConfig& policy, const RestartInfo& info,
                             UtcTime now) {
    return info.last_restart && now - *info.last_restart >= max_delay_of(policy);
}

}  // namespace kelvane::reconciler
