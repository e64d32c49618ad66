// OrchestratorStatus: one snapshot of an orchestrator, as the status endpoint returns it.
// Plain values that own copies of everything they hold.
#pragma once

#include <optional>
#include <string>

#include "base/time.hpp"
#include "reconciler/types.hpp"

namespace kelvane::orchestrator {

enum class OrchestratorStatusEnum { Running, Stopped };

struct HostInfo {
    std::string platform;  // the operating-system word ("linux")
    std::string arch;      // "amd64"
    std::string lan_ip;    // dotted IPv4, or "127.0.0.1" when none is found

    bool operator==(const HostInfo&) const = default;
};

struct OrchestratorStatus {
    OrchestratorStatusEnum status = OrchestratorStatusEnum::Stopped;
    std::string version;
    base::UtcTime started_at{};
    HostInfo host;
    reconciler::ReconcilerStatus reconciler;
    bool manifest_refresh_enabled = false;
    std::optional<base::UtcTime> last_manifest_refresh_at;
    std::optional<base::UtcTime> next_manifest_refresh_at;

    bool operator==(const OrchestratorStatus&) const = default;
};

}  // namespace kelvane::orchestrator
