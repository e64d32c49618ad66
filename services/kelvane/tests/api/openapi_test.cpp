/*
 * Checks the component schemas, the root members and the assembly rules of the OpenAPI document.
 * Most tests share a fixture that calls ApiDoc::build on a small made-up list of operations, given
 * out of order and with one duplicate, so that sorting, method order and the handling of repeats
 * can be seen; the last test reads the real document instead. Component schemas are compared as
 * serialized text with a table, where two long descriptions are cut out and checked by size, line
 * count, beginning and end. Further tests cover the list envelopes, the set of component names and
 * the schema list that each type contributes.
 */
#include "api/openapi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/document_lookup.hpp"
#include "api/models.hpp"
#include "base/json/writer.hpp"
#include "manifest/health_check.hpp"
#include "manifest/manifest.hpp"
#include "manifest/restart_config.hpp"
#include "manifest/service.hpp"
#include "manifest/service_overrides.hpp"
#include "orchestrator/status.hpp"
#include "reconciler/types.hpp"

namespace kelvane::api {
namespace {

// Comparing this text instead of the value makes the order of members part of the check. A string
// value comes out with its quotes, which is why the expected texts below contain them.
std::string text(const json::Value& v) { return json::to_string(v); }

using test::keys;
using test::member;

// The expected component schemas. The two long texts (HealthCheckConfig's and RestartConfig's
// own descriptions) stand as "@" here and are checked apart.
const char* const expected_schemas[][2] = {
    {"ErrorResponse",
     R"json({"type":"object","description":"Standard error response","required":["error"],"properties":{"details":{"type":["string","null"],"description":"Optional error details"},"error":{"type":"string","description":"Error message"}}})json"},
    {"HealthCheckConfig",
     R"json({"allOf":[{"$ref":"#/components/schemas/HealthCheckMethod","description":"Health check method and method-specific configuration"},{"type":"object","properties":{"delay":{"type":"string","description":"Initial delay before first health check (startup grace period)\n\nAllows services time to initialize before being checked.\nUse \"0s\" for fast-start services, longer for databases/heavy apps.\n\nExamples: \"0s\", \"15s\", \"30s\", \"60s\""},"interval":{"type":"string","description":"Time between health checks (periodic check frequency)\n\nHow often to check service health after the first check.\nBalance between fast failure detection and resource usage.\n\nExamples: \"5s\", \"10s\", \"30s\", \"1m\""},"retries":{"type":"integer","format":"int32","description":"Number of retries before marking unhealthy (0 = unlimited)","minimum":0},"timeout":{"type":"string","description":"Maximum time to wait for health check response\n\nIf check doesn't complete within timeout, it's considered failed.\n\nExamples: \"3s\", \"5s\", \"10s\""}}}],"description":"@"})json"},
    {"HealthCheckMethod",
     R"json({"oneOf":[{"type":"object","description":"HTTP health check","required":["endpoint","method"],"properties":{"endpoint":{"type":"string","description":"HTTP endpoint path (e.g., \"/health\", \"/\")"},"expected_status":{"type":["array","null"],"items":{"type":"integer","format":"int32","minimum":0},"description":"Expected HTTP status codes (defaults to [200] if not specified)"},"method":{"type":"string","enum":["http"]}}},{"type":"object","description":"TCP port connectivity check","required":["method"],"properties":{"method":{"type":"string","enum":["tcp"]},"port":{"type":["integer","null"],"format":"int32","description":"Port to check (defaults to service port if available)","minimum":0}}},{"type":"object","description":"Execute command for health check","required":["command","method"],"properties":{"command":{"type":"array","items":{"type":"string"},"description":"Command and arguments to execute"},"expected_exit_code":{"type":["integer","null"],"format":"int32","description":"Expected exit code (defaults to 0)"},"method":{"type":"string","enum":["exec"]}}},{"type":"object","description":"Log pattern monitoring","required":["pattern","method"],"properties":{"indicates_health":{"type":"boolean","description":"Whether pattern indicates health (true) or failure (false)"},"method":{"type":"string","enum":["logpattern"]},"pattern":{"type":"string","description":"Regex pattern to search for in logs"}}}],"description":"Health check method with method-specific configuration"})json"},
    {"HealthInfo",
     R"json({"allOf":[{"$ref":"#/components/schemas/HealthStatus","description":"Current health status"},{"type":"object","required":["consecutive_failures"],"properties":{"consecutive_failures":{"type":"integer","format":"int32","description":"Number of consecutive failed health checks","minimum":0},"last_check":{"type":["string","null"],"format":"date-time","description":"Timestamp of the last health check"},"next_check":{"type":["string","null"],"format":"date-time","description":"When the next health check should be performed"}}}],"description":"Contains health check state and history"})json"},
    {"HealthStatus",
     R"json({"oneOf":[{"type":"object","required":["status"],"properties":{"status":{"type":"string","enum":["unknown"]}}},{"type":"object","required":["status"],"properties":{"status":{"type":"string","enum":["healthy"]}}},{"type":"object","required":["status_reason","status"],"properties":{"status":{"type":"string","enum":["unhealthy"]},"status_reason":{"type":"string"}}}],"description":"Represents the health status of a service"})json"},
    {"HostInfo",
     R"json({"type":"object","description":"Host information","required":["platform","arch","lan_ip"],"properties":{"arch":{"type":"string"},"lan_ip":{"type":"string"},"platform":{"type":"string"}}})json"},
    {"LogEntry",
     R"json({"type":"object","description":"Log entry from a service","required":["timestamp","level","message","source"],"properties":{"level":{"type":"string"},"message":{"type":"string"},"source":{"$ref":"#/components/schemas/LogSource"},"timestamp":{"type":"string","format":"date-time"}}})json"},
    {"LogSource",
     R"json({"type":"string","description":"Source of log entry","enum":["stdout","stderr","system"]})json"},
    {"Manifest",
     R"json({"type":"object","description":"Manifest after platform filtering and config merging\n\nThis is the resolved form of a manifest after:\n- Platform-specific services have been selected\n- Templates have been processed\n- Configuration has been merged\n\nUnlike ManifestWithVariants, this contains only services for the current platform.","required":["version","services"],"properties":{"applied_at":{"type":["string","null"],"format":"date-time","description":"Timestamp when this manifest was applied"},"services":{"type":"object","description":"Services for current platform","additionalProperties":{"$ref":"#/components/schemas/Service"},"propertyNames":{"type":"string"}},"source":{"type":["string","null"],"description":"Source URL or file path where this manifest was loaded from"},"version":{"type":"string","description":"Original manifest version"}}})json"},
    {"MergeStrategy",
     R"json({"type":"string","description":"Merge strategy for environment variables and arguments","enum":["merge","replace"]})json"},
    {"OrchestratorStatus",
     R"json({"type":"object","description":"Orchestrator status information","required":["status","version","started_at","host","reconciler","manifest_refresh_enabled"],"properties":{"host":{"$ref":"#/components/schemas/HostInfo"},"last_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},"manifest_refresh_enabled":{"type":"boolean"},"next_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},"reconciler":{"$ref":"#/components/schemas/ReconcilerStatus"},"started_at":{"type":"string","format":"date-time"},"status":{"$ref":"#/components/schemas/OrchestratorStatusEnum"},"version":{"type":"string"}}})json"},
    {"OrchestratorStatusEnum",
     R"json({"type":"string","description":"Orchestrator status enum","enum":["running","stopped"]})json"},
    {"ReconcilerStatus",
     R"json({"type":"object","description":"Status of the reconciler itself","required":["status","services_total","services_running","services_stopped","services_failed","services_starting","services_downloading","services_initializing","services_not_supported"],"properties":{"last_reconciliation_at":{"type":["string","null"],"format":"date-time"},"manifest_version":{"type":["string","null"]},"next_reconciliation_at":{"type":["string","null"],"format":"date-time"},"services_downloading":{"type":"integer","minimum":0},"services_failed":{"type":"integer","minimum":0},"services_initializing":{"type":"integer","minimum":0},"services_not_supported":{"type":"integer","minimum":0},"services_running":{"type":"integer","minimum":0},"services_starting":{"type":"integer","minimum":0},"services_stopped":{"type":"integer","minimum":0},"services_total":{"type":"integer","minimum":0},"status":{"$ref":"#/components/schemas/ReconcilerStatusEnum"}}})json"},
    {"ReconcilerStatusEnum",
     R"json({"type":"string","description":"Reconciler status enum","enum":["running","stopped"]})json"},
    {"ResourceConfig",
     R"json({"type":"object","description":"Resource constraints (future-ready)","properties":{"cpu":{"type":["number","null"],"format":"float","description":"CPU limit (e.g., 0.5 for 50% of one core)"},"disk":{"type":["string","null"],"description":"Disk usage limit (e.g., \"1GB\")"},"memory":{"type":["string","null"],"description":"Memory limit (e.g., \"512MB\")"}}})json"},
    {"RestartConfig",
     R"json({"type":"object","description":"@","properties":{"attempts":{"type":"integer","format":"int32","description":"Number of restart attempts before giving up (only used when mode=limited)\n\n**Examples:**\n- Database: `10` (critical, try many times)\n- Web service: `3` (fail fast if broken)\n- Background job: `5` (moderate retry)","minimum":0},"delay":{"type":"string","description":"Initial restart delay (base for exponential backoff)\n\nTime to wait before the first restart. Also serves as the base\nfor exponential backoff calculation: `delay * 2^attempt_number`\n\n**Examples:**\n- Fast recovery: `\"5s\"` (transient failures)\n- Standard: `\"15s\"` (default, balanced)\n- Slow startup: `\"30s\"` (complex initialization)\n- Rate-limited: `\"60s\"` (respect API limits)"},"max_delay":{"type":"string","description":"Maximum restart delay (caps exponential backoff growth)\n\nPrevents exponential backoff from growing infinitely large.\nOnce reached, all subsequent delays use this value.\n\n**Examples:**\n- Quick recovery: `\"1m\"` (fast retry cycle)\n- Standard: `\"5m\"` (default, balanced)\n- Patient: `\"10m\"` (slow initialization)\n- Very patient: `\"30m\"` (rate-limited APIs)"},"mode":{"$ref":"#/components/schemas/RestartMode","description":"Restart mode (never, limited, always)\n\n**Values:**\n- `never` = No restarts\n- `limited` = Restart up to `attempts` times\n- `always` = Infinite restarts"}}})json"},
    {"RestartInfo",
     R"json({"type":"object","description":"Contains restart policy state and history","required":["count","consecutive_failures"],"properties":{"consecutive_failures":{"type":"integer","format":"int32","description":"Number of consecutive failures (H8: for exponential backoff)","minimum":0},"count":{"type":"integer","format":"int32","description":"Number of restarts performed","minimum":0},"last_restart":{"type":["string","null"],"format":"date-time","description":"Timestamp of the last restart"},"next_eligible":{"type":["string","null"],"format":"date-time","description":"When the service is eligible for the next restart"}}})json"},
    {"RestartMode",
     R"json({"type":"string","description":"Restart mode determines when and how services should be restarted","enum":["never","limited","always"]})json"},
    {"Service",
     R"json({"allOf":[{"$ref":"#/components/schemas/ServiceConfig","description":"Type-specific configuration"},{"type":"object","required":["label","source"],"properties":{"description":{"type":["string","null"],"description":"Service description"},"health_check":{"$ref":"#/components/schemas/HealthCheckConfig","description":"Health check configuration"},"label":{"type":"string","description":"Display label (from manifest or auto-generated)"},"name":{"type":"string","description":"Service name (key from manifest)"},"resources":{"$ref":"#/components/schemas/ResourceConfig","description":"Resource constraints"},"restart":{"$ref":"#/components/schemas/RestartConfig","description":"Restart policy"},"shutdown_timeout":{"type":"string","description":"Graceful shutdown timeout (default: \"5s\")"},"source":{"type":"string","description":"Source URL or path"},"variants":{"type":["object","null"],"description":"Platform variants (optional - None means resolved)","additionalProperties":{"$ref":"#/components/schemas/ServiceVariant"},"propertyNames":{"type":"string"}}}}],"description":"Service ready for execution\n\nThis is the resolved form of a service after:\n- Platform-specific variant selection\n- Template variable substitution\n- Configuration merging\n\nUnlike ServiceWithVariants, this type has no variants - it's ready to run."})json"},
    {"ServiceConfig",
     R"json({"oneOf":[{"type":"object","description":"Binary executable service configuration","required":["type"],"properties":{"args":{"type":"array","items":{"type":"string"},"description":"Command-line arguments"},"binary":{"type":["string","null"],"description":"Binary path within source"},"env":{"type":"object","description":"Environment variables","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}},"port":{"type":["integer","null"],"format":"int32","description":"Port number (optional for binary services)","minimum":0},"type":{"type":"string","enum":["binary"]}}},{"type":"object","description":"Static file serving service configuration","required":["port","type"],"properties":{"index_file":{"type":"string","description":"Index file for static serving"},"port":{"type":"integer","format":"int32","description":"Port number (required for static services)","minimum":0},"root_path":{"type":"string","description":"Root path for static file serving"},"runtime_config":{"type":"object","description":"Runtime configuration for static services (served at /config.json)\nSupports environment variable substitution: ${VAR_NAME:-default_value}","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}},"spa_mode":{"type":"boolean","description":"SPA mode for client-side routing"},"type":{"type":"string","enum":["static"]}}}],"description":"Service type-specific configuration\n\nThis enum contains the configuration fields specific to each service type.\nIt ensures type safety by preventing invalid combinations of fields."})json"},
    {"ServiceInstance",
     R"json({"allOf":[{"$ref":"#/components/schemas/Service","description":"The service configuration from the manifest"},{"type":"object","required":["status"],"properties":{"status":{"$ref":"#/components/schemas/ServiceStatus","description":"The current status of the service"}}}],"description":"Represents a service instance with its configuration and current status"})json"},
    {"ServiceOverride",
     R"json({"type":"object","description":"Service override configuration","properties":{"args":{"type":"array","items":{"type":"string"},"description":"Command-line arguments to append or replace"},"args_merge_strategy":{"$ref":"#/components/schemas/MergeStrategy","description":"Arguments merge strategy (append or replace)"},"env":{"type":"object","description":"Environment variables to merge or replace","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}},"env_merge_strategy":{"$ref":"#/components/schemas/MergeStrategy","description":"Environment merge strategy (merge or replace)"}}})json"},
    {"ServiceOverrides",
     R"json({"type":"object","description":"Service-specific runtime overrides (device-specific overrides)","additionalProperties":{"$ref":"#/components/schemas/ServiceOverride","description":"Per-service configuration overrides"}})json"},
    {"ServiceState",
     R"json({"type":"string","description":"Represents the current state of a service","enum":["Stopped","Starting","Running","Stopping","Failed"]})json"},
    {"ServiceStatus",
     R"json({"type":"object","description":"Contains the runtime status information for a service","required":["state","health","restart"],"properties":{"error_message":{"type":["string","null"],"description":"Error message if the service failed"},"health":{"$ref":"#/components/schemas/HealthInfo","description":"Health check information"},"pid":{"type":["integer","null"],"format":"int32","description":"Process ID if the service is running (for binary services)","minimum":0},"port":{"type":["integer","null"],"format":"int32","description":"Port the service is listening on","minimum":0},"restart":{"$ref":"#/components/schemas/RestartInfo","description":"Restart policy information"},"started_at":{"type":["string","null"],"format":"date-time","description":"When the service was started"},"state":{"$ref":"#/components/schemas/ServiceState","description":"Current state of the service"},"stderr_path":{"type":["string","null"],"description":"Path to stderr log file"},"stdout_path":{"type":["string","null"],"description":"Path to stdout log file"},"stopped_at":{"type":["string","null"],"format":"date-time","description":"When the service was stopped"}}})json"},
    {"ServiceVariant",
     R"json({"allOf":[{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ServiceConfig","description":"Type-specific configuration overrides"}]},{"type":"object","properties":{"health_check":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/HealthCheckConfig","description":"Health check override"}]},"resources":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ResourceConfig","description":"Resource constraints override"}]},"restart":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RestartConfig","description":"Restart policy override"}]},"source":{"type":["string","null"],"description":"Source override"}}}],"description":"Platform-specific service variant\n\nVariants allow platform-specific overrides of service configuration.\nAll fields are optional - if not provided, the base service configuration is used."})json"},
    {"SetManifestFromFileRequest",
     R"json({"type":"object","description":"Request body for setting manifest from file","required":["path"],"properties":{"path":{"type":"string","description":"File path to load manifest from"}}})json"},
    {"SetManifestFromUrlRequest",
     R"json({"type":"object","description":"Request body for setting manifest from URL","required":["url"],"properties":{"url":{"type":"string","description":"URL to fetch manifest from"}}})json"},
    {"SetManifestRequest",
     R"json({"type":"object","description":"Request body for setting manifest from JSON","required":["manifest"],"properties":{"manifest":{"$ref":"#/components/schemas/Manifest","description":"Manifest in JSON format"}}})json"},
};

// The smallest operation that can be told apart in the result: it has nothing but its id. The tag
// is kept in the entry and is added when the document is built.
json::Value operation(std::string_view id) { return json::Object{{"operationId", id}}; }

// Fills the entry by position in the order path, method, tag, operation, schemas. Leaving out the
// last argument gives an operation that brings no components of its own.
OperationEntry entry(std::string path, std::string method, std::string tag, std::string_view id,
                     openapi::SchemaList schemas = {}) {
    return {std::move(path), std::move(method), std::move(tag), operation(id), std::move(schemas)};
}

// The schema list of an operation that answers with a page of Item. The envelope is added as an
// instance for that item, which is what puts a name like "PaginatedResponse_LogEntry" into the
// document.
template <typename Item>
openapi::SchemaList list_answer() {
    openapi::SchemaList list;
    // The order of these two calls does not show in the document, where components stand in name
    // order.
    openapi::append_components<ErrorResponse>(list);
    openapi::append_instance<PaginatedResponse, Item>(list);
    return list;
}

// The list operations bring the three envelopes, so this document holds all 32 components.
std::vector<OperationEntry> sample_operations() {
    // Fourteen entries for thirteen slots: "/api/manifest" has "get" twice, and the second must
    // vanish. The order matters to the tests: "/readyz" comes first and "/livez" last, "post"
    // precedes "get" for the manifest, and the overrides run delete, post, get, so a build that
    // kept the given order would fail.
    return {
        entry("/readyz", "get", "health", "readyz"),
        entry("/api/manifest", "post", "Manifest", "set_manifest"),
        entry("/api/manifest", "get", "Manifest", "get_manifest"),
        entry("/api/manifest/history", "get", "Manifest", "list_manifests",
              list_answer<manifest::Manifest>()),
        entry("/api/services/overrides", "delete", "Service Overrides", "clear_service_overrides"),
        entry("/api/services/overrides", "post", "Service Overrides", "set_service_overrides"),
        entry("/api/services/overrides", "get", "Service Overrides", "get_service_overrides"),
        entry("/api/manifest", "get", "Manifest", "second_get_is_dropped"),
        entry("/api/services", "get", "Service Control", "list_services",
              list_answer<reconciler::ServiceInstance>()),
        entry("/api/services/{name}", "get", "Service Control", "get_service"),
        entry("/api/services/{name}/logs", "get", "Service Control", "list_service_logs",
              list_answer<reconciler::LogEntry>()),
        entry("/api/orchestrator/reset_database", "post", "Orchestrator", "reset_database"),
        entry("/api/orchestrator/reset_data", "post", "Orchestrator", "reset_data"),
        entry("/livez", "get", "health", "livez"),
    };
}

// Each test gets its own document built from the sample, independent of the operations that the
// program registers. The component names and schemas can thus be checked without the real
// operation list.
class ApiDocument : public ::testing::Test {
protected:
    // Must be declared before schemas, which is initialised from it and refers into it.
    const json::Value doc = ApiDoc::build(sample_operations());
    const json::Value& schemas = member(member(doc, "components"), "schemas");

    // Returns a reference into doc, valid as long as the fixture; a caller that wants to change
    // the schema has to copy it first.
    const json::Value& component(std::string_view name) { return member(schemas, name); }
};

// Covers the 29 records; the three envelopes are not in the table and have their own test, since
// their text is derived from that of the item.
TEST_F(ApiDocument, EveryComponentSchemaIsWrittenExactly) {
    // Each row is an array of two pointers, the name and the expected text, and the binding
    // unpacks it by position.
    for (const auto& [name, expected] : expected_schemas) {
        SCOPED_TRACE(name);
        // A copy, because the description of two schemas is overwritten below while the fixture's
        // document is constant.
        json::Value schema = component(name);
        // The conversion to string_view makes this a comparison of contents; two plain character
        // pointers would be compared by address. Both schemas must have a description, since the
        // result of find is dereferenced. Assigning through it keeps the member where it was, so
        // "@" stands last in HealthCheckConfig and second in RestartConfig, just as in the table.
        if (std::string_view(name) == "HealthCheckConfig" ||
            std::string_view(name) == "RestartConfig") {
            *schema.find("description") = "@";
        }
        // With the placeholder in place the rest of the two schemas is still compared exactly,
        // including the position of the description.
        EXPECT_EQ(text(schema), expected);
    }
}

// Guards the descriptions that span several lines: a lost blank line, a stripped indentation or an
// added line feed at the end changes one of the two numbers.
TEST_F(ApiDocument, MultiLineTextsKeepTheirLinesAndEndWithoutALineFeed) {
    // One description and what is expected of it.
    struct Case {
        std::string what;
        // A reference into the fixture's document, so a case must be made from something that
        // lives there and not from a temporary value.
        const json::Value& text;
        // Counted in bytes and not in characters: in UTF-8 a character outside ASCII takes more
        // than one, for instance three for the arrow that is looked for further down.
        std::size_t bytes;
        // The number of lines including blank ones, which is one more than the number of line
        // feeds.
        std::size_t lines;
    };
    // Looked up once because three properties of RestartConfig are among the cases.
    const json::Value& restart_props = member(component("RestartConfig"), "properties");
    // The alternatives are picked by position: index 0 is the binary service and index 1 the
    // static one, which alone has "runtime_config". Inserting an alternative before it would send
    // the lookup below to the wrong object.
    const json::Value& static_site = component("ServiceConfig").find("oneOf")->as_array()[1];
    // The "mode" text shows how the numbers come about: its lines have 37, 0, 11, 23, 44 and 30
    // bytes, together 145, and the 5 line feeds between them make 150 bytes on 6 lines. When a
    // description is edited, both numbers have to be counted again.
    const std::vector<Case> cases = {
        {"HealthCheckConfig", member(component("HealthCheckConfig"), "description"), 1847, 60},
        {"RestartConfig", member(component("RestartConfig"), "description"), 4596, 146},
        {"Manifest", member(component("Manifest"), "description"), 296, 8},
        {"Service", member(component("Service"), "description"), 245, 8},
        {"ServiceConfig", member(component("ServiceConfig"), "description"), 180, 4},
        {"ServiceVariant", member(component("ServiceVariant"), "description"), 186, 4},
        {"runtime_config",
         member(member(member(static_site, "properties"), "runtime_config"), "description"), 137,
         2},
        {"mode", member(member(restart_props, "mode"), "description"), 150, 6},
        {"attempts", member(member(restart_props, "attempts"), "description"), 212, 6},
        {"delay", member(member(restart_props, "delay"), "description"), 374, 10},
        {"max_delay", member(member(restart_props, "max_delay"), "description"), 351, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fatal because the next line reads the value as a string.
        ASSERT_TRUE(c.text.is_string());
        const std::string& s = c.text.as_string();
        EXPECT_EQ(s.size(), c.bytes);
        // The last line has no line feed after it, hence the 1 that is added: "runtime_config" has
        // one line feed and two lines. The cast is there because count returns a signed number
        // while the expected one is unsigned.
        EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(s, '\n')) + 1, c.lines);
        EXPECT_NE(s.back(), '\n');
    }

    // The schema table shows only "@" for this text, so its beginning and end are compared here,
    // in addition to the size and line count above.
    const std::string& health = member(component("HealthCheckConfig"), "description").as_string();
    EXPECT_TRUE(
        health.starts_with("Health check configuration with explicit method selection\n\n# "
                           "Purpose\n"));
    // The end is the most telling part, as it contains aligned comments, escaped quotes and the
    // closing code fence. Runs of spaces must survive unchanged, and nothing may follow the last
    // backtick.
    EXPECT_TRUE(
        health.ends_with("\n  endpoint: \"/health\"\n  delay: \"15s\"       # Wait for "
                         "dependency connections\n  interval: \"10s\"    # Check "
                         "regularly\n  timeout: \"3s\"      # Fast response expected\n```"));
    // The same check for the longest text of the document's cases, with 4596 bytes on 146 lines.
    const std::string& restart = member(component("RestartConfig"), "description").as_string();
    EXPECT_TRUE(
        restart.starts_with("Restart policy configuration with exponential backoff for "
                            "crash loop protection\n\n# Purpose\n"));
    // Ends in the middle of a list and without a full stop, so text appended after the last item
    // would be noticed.
    EXPECT_TRUE(
        restart.ends_with("\n- Very long delays (1-5m)\n- Fewer attempts (3-5)\n- Very high "
                          "max_delay (15-30m)"));
    // The arrow stays a plain character in the JSON text.
    EXPECT_NE(text(doc).find("\\nStart \u2192 Crash (0ms) \u2192 Restart \u2192 Crash (0ms) \u2192 "
                             "...\\n"),
              std::string::npos);
    EXPECT_NE(text(doc).find("\\nStart \u2192 Crash \u2192 Wait 15s \u2192 Restart \u2192 Crash "
                             "\u2192 Wait 30s \u2192 Restart \u2192 Crash \u2192 Wait 60s \u2192 "
                             "...\\n"),
              std::string::npos);
}

// An envelope must contain the whole item schema, while a PaginatedResponse composed on its own,
// outside a list answer, has just a reference. Both forms are checked, because the same type
// produces them.
TEST_F(ApiDocument, ListEnvelopesCarryTheirItemSchemaInline) {
    // One for each list answer in the sample; another item would have no envelope in this
    // document.
    for (std::string_view item : {"LogEntry", "Manifest", "ServiceInstance"}) {
        SCOPED_TRACE(item);
        // The expected text is put together from the fixed frame and the item's own text from the
        // same document. The description "The actual data" follows "items" directly, so the item's
        // closing brace must be the last thing before it. A change to an item's schema therefore
        // needs no change here.
        EXPECT_EQ(
            text(component("PaginatedResponse_" + std::string(item))),
            R"json({"type":"object","description":"Paginated response wrapper","required":["data","total"],"properties":{"data":{"type":"array","items":)json" +
                text(component(item)) +
                R"json(,"description":"The actual data"},"total":{"type":"integer","description":"Total number of items available","minimum":0}}})json");
    }
    // The components hold envelopes for particular items only; the bare template name must not
    // appear as a component.
    EXPECT_EQ(schemas.find("PaginatedResponse"), nullptr);
    // Built without an argument, the envelope refers to its item.
    EXPECT_EQ(
        text(member(member(openapi::compose<PaginatedResponse<manifest::Manifest>>(), "properties"),
                    "data")),
        R"({"type":"array","items":{"$ref":"#/components/schemas/Manifest"},)"
        R"("description":"The actual data"})");
}

// Checks the full set of names, where the schema table would not notice a component it does not
// list.
TEST_F(ApiDocument, HoldsThe32ComponentsOnceEachInNameOrder) {
    // Ordered by character code, so a name comes before the longer ones that begin with it, as
    // "OrchestratorStatus" does before "OrchestratorStatusEnum", and "ServiceVariant" precedes
    // "SetManifestFromFileRequest" because "r" comes before "t".
    const std::vector<std::string> names = {
        "ErrorResponse",
        "HealthCheckConfig",
        "HealthCheckMethod",
        "HealthInfo",
        "HealthStatus",
        "HostInfo",
        "LogEntry",
        "LogSource",
        "Manifest",
        "MergeStrategy",
        "OrchestratorStatus",
        "OrchestratorStatusEnum",
        "PaginatedResponse_LogEntry",
        "PaginatedResponse_Manifest",
        "PaginatedResponse_ServiceInstance",
        "ReconcilerStatus",
        "ReconcilerStatusEnum",
        "ResourceConfig",
        "RestartConfig",
        "RestartInfo",
        "RestartMode",
        "Service",
        "ServiceConfig",
        "ServiceInstance",
        "ServiceOverride",
        "ServiceOverrides",
        "ServiceState",
        "ServiceStatus",
        "ServiceVariant",
        "SetManifestFromFileRequest",
        "SetManifestFromUrlRequest",
        "SetManifestRequest",
    };
    // Comparing the keys as a sequence covers the order, a missing name and a name that was
    // written twice, although the lists behind them repeat many names.
    EXPECT_EQ(keys(schemas), names);
    // "schemas" is the only member of "components"; a further section such as shared responses
    // would fail here.
    EXPECT_EQ(keys(member(doc, "components")), std::vector<std::string>{"schemas"});

    // Without operations, the records alone bring every component but the envelopes.
    std::vector<std::string> records;
    // Copying with a filter keeps the order, so the 29 remaining names are still sorted and can be
    // compared directly.
    std::ranges::copy_if(names, std::back_inserter(records),
                         [](const std::string& n) { return !n.starts_with("PaginatedResponse_"); });
    // An empty operation list is accepted, and the records do not depend on the operations. The
    // envelopes are missing because it is the list answers that bring them.
    EXPECT_EQ(keys(member(member(ApiDoc::build({}), "components"), "schemas")), records);
}

// Pins the rule for the order of a schema list: first the components that the type refers to
// itself, then the list of each of them in the same order. Names come up repeatedly this way, and
// the repeats are expected.
TEST_F(ApiDocument, SchemaListsNameReferredComponentsThenTheirLists) {
    // Keeps order and repeats, as both are under test here.
    auto names = [](const openapi::SchemaList& list) {
        std::vector<std::string> out;
        for (const openapi::Component& c : list) out.push_back(c.name);
        return out;
    };
    // The empty Tag argument lets the compiler deduce T. A lambda with a template parameter but no
    // such argument could only be called through the clumsy .template operator()<T>() form.
    auto list_of = []<typename T>(openapi::Tag<T>) {
        openapi::SchemaList list;
        // Appends to the list it is given and leaves out T itself, so the expected list of
        // "Manifest" starts with "Service".
        openapi::schemas<T>(list);
        return list;
    };
    using Names = std::vector<std::string>;
    // The first four are what the variant refers to itself. Of these, ResourceConfig and
    // ServiceConfig add nothing, HealthCheckConfig adds HealthCheckMethod and RestartConfig adds
    // RestartMode, which makes six.
    const Names variant = {"ResourceConfig", "HealthCheckConfig", "RestartConfig",
                           "ServiceConfig",  "HealthCheckMethod", "RestartMode"};
    // Five direct components, then HealthCheckMethod and RestartMode from the lists of the second
    // and third. What ServiceVariant contributes is appended next.
    Names service = {"ResourceConfig", "HealthCheckConfig", "RestartConfig", "ServiceVariant",
                     "ServiceConfig",  "HealthCheckMethod", "RestartMode"};
    // ServiceVariant is the fourth direct component, so its six names come after RestartMode, and
    // ServiceConfig behind it adds none. The list has 7 + 6 = 13 names, with ResourceConfig and
    // others in it twice.
    service.insert(service.end(), variant.begin(), variant.end());
    // One direct component followed by its list, so 1 + 13 = 14 names.
    Names manifest = {"Service"};
    manifest.insert(manifest.end(), service.begin(), service.end());
    // Both direct components stand in front, before the list of either.
    Names instance = {"Service", "ServiceStatus"};
    // Service's 13 names have to go in before those of ServiceStatus, which are added once that
    // list is defined below.
    instance.insert(instance.end(), service.begin(), service.end());
    // The request wraps a whole manifest, so this is Manifest followed by the 14 names of its
    // list, 15 in all.
    Names set_request = {"Manifest"};
    set_request.insert(set_request.end(), manifest.begin(), manifest.end());
    // ServiceState, HealthInfo and RestartInfo are direct; HealthStatus comes from HealthInfo, the
    // only one of the three that refers to another component.
    const Names status = {"ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"};
    // Completes the instance with 2 + 13 + 4 = 19 names.
    instance.insert(instance.end(), status.begin(), status.end());

    // A type's name for the trace, the list it produced and the names expected in it.
    struct Case {
        std::string type;
        openapi::SchemaList list;
        Names expected;
    };
    // Two rows are easy to misread. ServiceOverride names MergeStrategy twice because two of its
    // properties refer to it. ServiceOverrides has an empty list although its schema refers to
    // ServiceOverride, so that component does not get into a list by way of it.
    const std::vector<Case> cases = {
        {"ServiceVariant", list_of(openapi::Tag<manifest::ServiceVariant>{}), variant},
        {"Service", list_of(openapi::Tag<manifest::Service>{}), service},
        {"Manifest", list_of(openapi::Tag<manifest::Manifest>{}), manifest},
        {"SetManifestRequest", list_of(openapi::Tag<SetManifestRequest>{}), set_request},
        {"ServiceInstance", list_of(openapi::Tag<reconciler::ServiceInstance>{}), instance},
        {"ServiceStatus", list_of(openapi::Tag<reconciler::ServiceStatus>{}), status},
        {"OrchestratorStatus", list_of(openapi::Tag<orchestrator::OrchestratorStatus>{}),
         Names{"OrchestratorStatusEnum", "HostInfo", "ReconcilerStatus", "ReconcilerStatusEnum"}},
        {"ServiceOverride", list_of(openapi::Tag<manifest::ServiceOverride>{}),
         Names{"MergeStrategy", "MergeStrategy"}},
        {"ServiceOverrides", list_of(openapi::Tag<manifest::ServiceOverrides>{}), Names{}},
        {"LogEntry", list_of(openapi::Tag<reconciler::LogEntry>{}), Names{"LogSource"}},
        {"ErrorResponse", list_of(openapi::Tag<ErrorResponse>{}), Names{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Compares whole sequences, so a swapped pair or a repeat that was removed fails just like
        // a wrong name. Once the names match, the schemas behind them are compared with the
        // document.
        EXPECT_EQ(names(c.list), c.expected);
        // Every occurrence of a name carries the component's one schema.
        for (const openapi::Component& pair : c.list) EXPECT_EQ(pair.schema, component(pair.name));
    }
}

// These parts do not come from the operations or the records, so a deliberate change to the title,
// the servers or the tags must be repeated here.
TEST_F(ApiDocument, RootMembersAreFixed) {
    // The order is checked too: "paths" and "components" stand before "tags", and there is no
    // seventh member.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"openapi", "info", "servers", "paths",
                                                   "components", "tags"}));
    // The value is a JSON string, so its text includes the quotes, and the raw string spares
    // escaping them.
    EXPECT_EQ(text(member(doc, "openapi")), R"("3.1.0")");
    // The compiler joins adjacent literals without anything between them, so a space at a break
    // has to be inside one of the pieces, as after "prevention-first".
    EXPECT_EQ(text(member(doc, "info")),
              R"({"title":"Kelvane API","description":"REST API of Kelvane, a prevention-first )"
              R"(service orchestrator: declare services in a manifest, run them and keep them )"
              R"(healthy","contact":{"name":"Kelvane developers","url":"https://example.org"},)"
              R"("license":{"name":"MIT"},"version":"0.1.0"})");
    // The second piece uses the delimiter "j" because "(all interfaces)" is directly followed by a
    // quote, which would end a raw string without one.
    EXPECT_EQ(text(member(doc, "servers")),
              R"([{"url":"http://localhost:8080","description":"Local development server"},)"
              R"j({"url":"http://0.0.0.0:8080","description":"Local server (all interfaces)"}])j");
    // The tags keep this order, which is not alphabetical. The names must match the tags of the
    // entries letter for letter, including "health" in lower case.
    EXPECT_EQ(text(member(doc, "tags")),
              R"([{"name":"health","description":"Health-check endpoints: the liveness and )"
              R"(readiness probes"},{"name":"Manifest","description":"Manifest management )"
              R"(operations - configure service definitions"},{"name":"Service Overrides",)"
              R"("description":"Service overrides management - device-specific overrides"},)"
              R"({"name":"Service Control","description":"Service control operations - start, )"
              R"(stop, restart, and monitor services"},{"name":"Orchestrator","description":)"
              R"("Orchestrator control - manage the orchestrator process and data"}])");
}

// Uses the disorder of the sample list: sorted paths, a fixed method order and a dropped duplicate
// must all come out of build, as none of them is present in the input.
TEST_F(ApiDocument, PathsAreSortedAndTheFirstOperationOfAMethodWins) {
    const json::Value& paths = member(doc, "paths");
    // Ten paths from fourteen entries, since the manifest path takes three of them and the
    // overrides another three.
    EXPECT_EQ(keys(paths),
              (std::vector<std::string>{
                  "/api/manifest", "/api/manifest/history", "/api/orchestrator/reset_data",
                  "/api/orchestrator/reset_database", "/api/services", "/api/services/overrides",
                  "/api/services/{name}", "/api/services/{name}/logs", "/livez", "/readyz"}));
    // In the sample "post" comes before "get" here, yet "get" is written first. Its id is
    // "get_manifest", so the later entry "second_get_is_dropped" neither replaced it nor was added
    // beside it. The tag is written ahead of the operation's own members.
    EXPECT_EQ(text(member(paths, "/api/manifest")),
              R"({"get":{"tags":["Manifest"],"operationId":"get_manifest"},)"
              R"("post":{"tags":["Manifest"],"operationId":"set_manifest"}})");
    // The sample gives these three in exactly the opposite order.
    EXPECT_EQ(keys(member(paths, "/api/services/overrides")),
              (std::vector<std::string>{"get", "post", "delete"}));
    // An operation that brings no schemas gets no additional members: just the tag as an array of
    // one and what the entry held.
    EXPECT_EQ(text(member(paths, "/livez")),
              R"({"get":{"tags":["health"],"operationId":"livez"}})");
}

// Uses the real document and not the sample, and therefore needs no fixture.
TEST(ApiDocRoot, IsTheSameTextOnEveryCallAndSafeInsideAScriptElement) {
    // Kept as a separate string so that the second call is compared with the text as it was after
    // the first.
    const std::string first = ApiDoc::openapi_json();
    EXPECT_EQ(ApiDoc::openapi_json(), first);
    // The ready-made text and the document value must agree, so a reader of either gets the same
    // content down to the order of members.
    EXPECT_EQ(text(ApiDoc::openapi()), first);
    // Inside a script element an HTML parser looks for sequences such as "</script" and "<!--"
    // without regard to JSON strings. Both begin with this character, so a description that
    // contains it unescaped must not get into the text.
    EXPECT_EQ(first.find('<'), std::string::npos);
    // The document is written on one line. The line feeds of the long descriptions are in there as
    // a backslash and an "n", which this search does not match.
    EXPECT_EQ(first.find('\n'), std::string::npos);
    // Each operation carries exactly one of the document's tags.
    const json::Value doc = ApiDoc::openapi();
    // Collected from the document itself, so a renamed tag needs no change in this test as long as
    // its operations follow.
    std::vector<std::string> tag_names;
    for (const json::Value& t : member(doc, "tags").as_array()) {
        tag_names.push_back(member(t, "name").as_string());
    }
    for (const json::Member& path : member(doc, "paths").as_object()) {
        for (const json::Member& op : path.value.as_object()) {
            SCOPED_TRACE(path.key + " " + op.key);
            const json::Array& tags = member(op.value, "tags").as_array();
            // Fatal, since the next line reads the first element of the array.
            ASSERT_EQ(tags.size(), 1u);
            // The search gives the end of the list for a tag that the document does not declare.
            // The opposite case, a declared tag without an operation, is not looked at here.
            EXPECT_NE(std::ranges::find(tag_names, tags[0].as_string()), tag_names.end());
        }
    }
}

}  // namespace
}  // namespace kelvane::api
