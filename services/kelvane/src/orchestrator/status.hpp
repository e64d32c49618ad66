// OrchestratorStatus: one snapshot of an orchestrator, as the status endpoint returns it.
// Plain values that own copies of everything they hold.
//
//   OrchestratorStatus s = co_await orch->get_status();
//   std::string body = orchestrator::to_json(s);
//   // {"status":"running","version":"0.1.0","started_at":"2025-03-01T10:00:00.250Z",
//   //  "host":{"platform":"linux","arch":"amd64","lan_ip":"192.0.2.10"},
//   //  "reconciler":{...ReconcilerStatus...},"manifest_refresh_enabled":true,
//   //  "last_manifest_refresh_at":null,"next_manifest_refresh_at":null}   (on one line)
//
// JSON form: keys in declared order, every key present (absent times as null), `host` and
// `reconciler` nested in place (the reconciler's part is written by its own declaration), times
// in RFC 3339 UTC with the shortest exact 0/3/6/9-digit fraction.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/decode/record.hpp"
#include "base/json/writer.hpp"
#include "base/openapi/components.hpp"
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

std::string to_json(const HostInfo& h, json::Style style = json::Style::Compact);
std::string to_json(const OrchestratorStatus& s, json::Style style = json::Style::Compact);

// Record declarations for the kit (decode/record.hpp): keys in declaration order.
inline constexpr std::array<std::string_view, 2> enum_names(decode::Tag<OrchestratorStatusEnum>) {
    return {"running", "stopped"};
}

constexpr auto describe_record(decode::Tag<HostInfo>) {
    using namespace decode;
    return record<HostInfo>("HostInfo", required("platform", &HostInfo::platform),
                            required("arch", &HostInfo::arch),
                            required("lan_ip", &HostInfo::lan_ip));
}

constexpr auto describe_record(decode::Tag<OrchestratorStatus>) {
    using namespace decode;
    using S = OrchestratorStatus;
    return record<S>(
        "OrchestratorStatus", required("status", &S::status), required("version", &S::version),
        required("started_at", &S::started_at), required("host", &S::host),
        required("reconciler", &S::reconciler),
        required("manifest_refresh_enabled", &S::manifest_refresh_enabled),
        optional("last_manifest_refresh_at", &S::last_manifest_refresh_at, Absent::Null),
        optional("next_manifest_refresh_at", &S::next_manifest_refresh_at, Absent::Null));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<OrchestratorStatusEnum>) {
    return "OrchestratorStatusEnum";
}
json::Value compose_schema(openapi::Tag<OrchestratorStatusEnum>);

constexpr std::string_view schema_name(openapi::Tag<HostInfo>) { return "HostInfo"; }
json::Value compose_schema(openapi::Tag<HostInfo>);

constexpr std::string_view schema_name(openapi::Tag<OrchestratorStatus>) {
    return "OrchestratorStatus";
}
json::Value compose_schema(openapi::Tag<OrchestratorStatus>);
void append_schemas(openapi::Tag<OrchestratorStatus>, openapi::SchemaList& out);

}  // namespace kelvane::orchestrator
