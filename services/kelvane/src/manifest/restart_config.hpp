// RestartConfig: the restart rules of one service (mode, attempts, delay, max_delay).
//
// `mode` and `attempts` are read by the restart policy; the two delays stay duration texts and
// are only checked by `validate`, which the manifest's validation runs when manifest text is
// parsed. No relation between the delays is required.
//
//   RestartConfig rc;                 // limited, 3 attempts, "15s", "5m"
//   if (auto ok = rc.validate(); !ok) { /* Configuration error: Invalid restart delay ... */ }
//
// Plain values; nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::manifest {

enum class RestartMode { Never, Limited, Always };

// Wire text: "never", "limited", "always".
std::string_view to_text(RestartMode mode);
// Debug name: "Never", "Limited", "Always".
std::string_view debug_name(RestartMode mode);

inline constexpr std::string_view kRestartModeNames[] = {"never", "limited", "always"};

// The default delay texts, "15s" and "5m".
std::string default_restart_delay();
std::string default_restart_max_delay();

struct RestartConfig {
    RestartMode mode = RestartMode::Limited;
    std::uint32_t attempts = 3;
    std::string delay = default_restart_delay();
    std::string max_delay = default_restart_max_delay();

    // Parses `delay`, then `max_delay`; the first that fails gives a Config error
    // "Invalid restart delay configuration '{delay}': {parser message}" (or max_delay).
    Result<void> validate() const;

    bool operator==(const RestartConfig&) const = default;
};

}  // namespace kelvane::manifest
