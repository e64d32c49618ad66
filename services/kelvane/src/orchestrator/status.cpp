/*
 * Writes the status types as JSON and describes the same shape for the API document. The JSON
 * follows the record declarations in the header, while the schemas are built by hand here, so a
 * changed key must be changed in both places.
 */
#include "orchestrator/status.hpp"

#include "base/decode/document.hpp"

namespace kelvane::orchestrator {

// The call stays qualified: a plain to_json(h, style) would pick this overload again and recurse
// without end.
std::string to_json(const HostInfo& h, json::Style style) { return decode::to_json(h, style); }

std::string to_json(const OrchestratorStatus& s, json::Style style) {
    return decode::to_json(s, style);
}

}  // namespace kelvane::orchestrator

namespace kelvane::orchestrator {

using openapi::Schema;

// These words must match enum_names in the header, which supplies the JSON text.
json::Value compose_schema(openapi::Tag<OrchestratorStatusEnum>) {
    return Schema::string_enum({"running", "stopped"}).describe("Orchestrator status enum");
}

json::Value compose_schema(openapi::Tag<HostInfo>) {
    return Schema::object()
        .describe("Host information")
        .required_property("platform", Schema::string())
        .required_property("arch", Schema::string())
        .required_property("lan_ip", Schema::string());
}

json::Value compose_schema(openapi::Tag<OrchestratorStatus>) {
    // Nullable because an absent time is written as null, not left out.
    auto optional_time = [] { return Schema::string().nullable().format("date-time"); };
    return Schema::object()
        .describe("Orchestrator status information")
        .required_property("status", Schema::ref("OrchestratorStatusEnum"))
        .required_property("version", Schema::string())
        .required_property("started_at", Schema::string().format("date-time"))
        .required_property("host", Schema::ref("HostInfo"))
        .required_property("reconciler", Schema::ref("ReconcilerStatus"))
        .required_property("manifest_refresh_enabled", Schema::boolean())
        .property("last_manifest_refresh_at", optional_time())
        .property("next_manifest_refresh_at", optional_time());
}

// Lists the types that the status schema references by name; a new Schema::ref there needs its
// type here.
void append_schemas(openapi::Tag<OrchestratorStatus>, openapi::SchemaList& out) {
    openapi::append_components<OrchestratorStatusEnum, HostInfo, reconciler::ReconcilerStatus>(out);
}

}  // namespace kelvane::orchestrator
