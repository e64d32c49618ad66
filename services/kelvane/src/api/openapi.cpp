/*
 * Assembles the API description as one JSON tree and caches its serialized text.
 * operation_entries() gathers the operation lists of the handler modules; build() then goes
 * through such a list twice, in paths() to file operations under path and method, and in
 * components() to collect their schemas. The info, servers and tags parts are fixed literals.
 * openapi_json() keeps the text of the first build in a function-local static.
 */
#include "api/openapi.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "api/handlers/health.hpp"
#include "api/handlers/manifest.hpp"
#include "api/handlers/orchestrator.hpp"
#include "api/handlers/service_control.hpp"
#include "api/handlers/service_overrides.hpp"
#include "api/models.hpp"
#include "base/json/writer.hpp"
#include "manifest/health_check.hpp"
#include "manifest/manifest.hpp"
#include "manifest/resource_config.hpp"
#include "manifest/restart_config.hpp"
#include "manifest/service.hpp"
#include "manifest/service_overrides.hpp"
#include "orchestrator/status.hpp"
#include "reconciler/types.hpp"

namespace kelvane::api {

namespace {

// An index here is also the slot in a PathItem, so this order decides how a path's operations are
// written. The match is case-sensitive: "get" finds slot 0, "GET" finds nothing.
constexpr std::array<std::string_view, 8> method_order{"get",     "put",  "post",  "delete",
                                                       "options", "head", "patch", "trace"};

using PathItem = std::array<std::optional<json::Value>, method_order.size()>;

// Takes the operation by value so that its members can be moved out. A "tags" member already
// present is left out, which keeps the key from appearing twice. A value that is not an object
// yields an object holding just the tag.
json::Value with_tag(json::Value operation, const std::string& tag) {
    json::Object out;
    out.push_back({"tags", json::Array{tag}});
    if (operation.is_object()) {
        for (json::Member& m : operation.as_object()) {
            if (m.key != "tags") out.push_back(std::move(m));
        }
    }
    return out;
}

json::Value paths(std::span<const OperationEntry> operations) {
    std::map<std::string, PathItem, std::less<>> table;
    for (const OperationEntry& entry : operations) {
        auto slot = std::ranges::find(method_order, entry.method);
        // This test comes before table[entry.path], which inserts missing keys, so a path with no
        // known method gets no empty item.
        if (slot == method_order.end()) continue;
        std::optional<json::Value>& op =
            table[entry.path][static_cast<std::size_t>(slot - method_order.begin())];
        // The entry is const, so its operation is copied. Two "post" entries on one path both
        // reach slot 2; the second finds it filled and is skipped.
        if (!op) op = with_tag(entry.operation, entry.tag);
    }
    json::Object out;
    for (auto& [path, item] : table) {
        json::Object methods;
        for (std::size_t i = 0; i < item.size(); ++i) {
            if (item[i]) methods.push_back({std::string(method_order[i]), std::move(*item[i])});
        }
        out.push_back({path, std::move(methods)});
    }
    return out;
}

json::Value components(std::span<const OperationEntry> operations) {
    using namespace manifest;
    using namespace reconciler;
    using orchestrator::OrchestratorStatus;
    using orchestrator::OrchestratorStatusEnum;
    openapi::ComponentMap map;
    // Naming the records here keeps them in the document even when no operation's schema list
    // holds them.
    map.enter_record<ErrorResponse>();
    map.enter_record<LogEntry>();
    map.enter_record<LogSource>();
    map.enter_record<SetManifestRequest>();
    map.enter_record<SetManifestFromFileRequest>();
    map.enter_record<SetManifestFromUrlRequest>();
    map.enter_record<OrchestratorStatus>();
    map.enter_record<OrchestratorStatusEnum>();
    map.enter_record<ReconcilerStatus>();
    map.enter_record<ReconcilerStatusEnum>();
    map.enter_record<Manifest>();
    map.enter_record<Service>();
    map.enter_record<ServiceVariant>();
    map.enter_record<HealthCheckConfig>();
    map.enter_record<ResourceConfig>();
    map.enter_record<RestartConfig>();
    map.enter_record<ServiceInstance>();
    map.enter_record<ServiceStatus>();
    map.enter_record<ServiceState>();
    map.enter_record<HealthInfo>();
    map.enter_record<HealthStatus>();
    map.enter_record<RestartInfo>();
    map.enter_record<ServiceOverrides>();
    map.enter_record<ServiceOverride>();
    map.enter_record<MergeStrategy>();
    // Entered after the fixed records, so for a name found in both, the operation's schema is the
    // one that stays.
    for (const OperationEntry& entry : operations) map.enter(entry.schemas);
    return json::Object{{"schemas", map.to_json()}};
}

json::Value info() {
    return json::Object{
        {"title", "Kelvane API"},
        {"description",
         "REST API of Kelvane, a prevention-first service orchestrator: declare services in a "
         "manifest, run them and keep them healthy"},
        {"contact", json::Object{{"name", "Kelvane developers"}, {"url", "https://example.org"}}},
        {"license", json::Object{{"name", "MIT"}}},
        {"version", "0.1.0"},
    };
}

json::Value servers() {
    return json::Array{
        json::Object{{"url", "http://localhost:8080"}, {"description", "Local development server"}},
        json::Object{{"url", "http://0.0.0.0:8080"},
                     {"description", "Local server (all interfaces)"}},
    };
}

// with_tag() copies an entry's tag without comparing it with this list, so a renamed tag has to
// change both here and in the handler modules to stay matched.
json::Value tags() {
    auto tag = [](std::string_view name, std::string_view description) {
        return json::Object{{"name", name}, {"description", description}};
    };
    return json::Array{
        tag("health", "Health-check endpoints: the liveness and readiness probes"),
        tag("Manifest", "Manifest management operations - configure service definitions"),
        tag("Service Overrides", "Service overrides management - device-specific overrides"),
        tag("Service Control",
            "Service control operations - start, stop, restart, and monitor services"),
        tag("Orchestrator", "Orchestrator control - manage the orchestrator process and data"),
    };
}

}  // namespace

std::vector<OperationEntry> operation_entries() {
    std::vector<OperationEntry> out;
    // Order matters where entries collide: paths() keeps the earlier operation for a path and
    // method, while components() lets a later schema replace an earlier one of the same name.
    for (auto module :
         {handlers::health::openapi_operations, handlers::manifest::openapi_operations,
          handlers::service_overrides::openapi_operations,
          handlers::service_control::openapi_operations,
          handlers::orchestrator::openapi_operations}) {
        std::ranges::move(module(), std::back_inserter(out));
    }
    return out;
}

json::Value ApiDoc::build(std::span<const OperationEntry> operations) {
    return json::Object{
        {"openapi", "3.1.0"},
        {"info", info()},
        {"servers", servers()},
        {"paths", paths(operations)},
        {"components", components(operations)},
        {"tags", tags()},
    };
}

// The temporary vector outlives the span that views it: it is destroyed at the end of the full
// expression, after build() has returned.
json::Value ApiDoc::openapi() { return build(operation_entries()); }

const std::string& ApiDoc::openapi_json() {
    static const std::string text = json::to_string(openapi());
    return text;
}

}  // namespace kelvane::api
