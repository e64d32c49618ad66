/*
 * Checks the operations half of the generated OpenAPI document against a hand-written table that
 * holds, for each method and path, the full JSON text expected. The fixture builds the finished
 * document anew for each test, and the tests look operations up in it by path and then method,
 * while others read the raw list from operation_entries() and compare it with the same table. The
 * table and the list of cases further down are matched to the entries by index, so a new or moved
 * operation has to be put at the same position in both. The last tests look at the component
 * schemas that an operation brings along, including their order and repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/document_lookup.hpp"
#include "api/models.hpp"
#include "api/openapi.hpp"
#include "base/json/writer.hpp"
#include "manifest/manifest.hpp"
#include "orchestrator/status.hpp"
#include "reconciler/types.hpp"

namespace kelvane::api {
namespace {

using test::keys;
using test::member;

// In the expected texts "@Name" stands for the one JSON body that refers to component Name.
std::string expand(std::string text) {
    // The name is matched greedily over letters and underscores, so "@PaginatedResponse_Manifest"
    // is taken whole and the match ends at the "," or "}" after it. An "@" followed by a letter
    // inside a description would be expanded as well, so the expected texts must not contain one.
    // The regex is static because compiling it is costly and expand runs once for each table row.
    static const std::regex body("@([A-Za-z_]+)");
    // In the replacement "$$" writes one dollar sign and "$1" the captured name. So
    // "content":@Manifest becomes
    // "content":{"application/json":{"schema":{"$ref":"#/components/schemas/Manifest"}}}, and a
    // text without "@" comes back unchanged.
    return std::regex_replace(
        text, body, R"({"application/json":{"schema":{"$$ref":"#/components/schemas/$1"}}})");
}

// One row of the table below. The exactness test unpacks it with a structured binding, which goes
// by position, so reordering these fields would silently swap the names there, all three being of
// the same type.
struct ExpectedOperation {
    // Written in lower case because it is used directly as the key inside the path's object and is
    // compared with the entry's method as it stands.
    const char* method;
    // The path template with its braces, as in "/api/services/{name}"; it is the literal key under
    // "paths", and nothing is filled in for the parameter.
    const char* path;
    // The operation object with "tags" in front, although the entry's own operation object has no
    // such member. The text is compared character by character after expand, so the order of
    // members and the JSON escapes matter.
    const char* json;
};

// Every operation as the finished document writes it, in registration order.
const ExpectedOperation expected_operations[] = {
    {"get", "/livez",
     R"json({"tags":["health"],"summary":"Liveness probe endpoint","description":"Indicates whether the application is alive and running.\nThis endpoint checks:\n1. Reconciliation task exists and hasn't finished\n2. Heartbeat is recent (loop is actively running, not hung/deadlocked)\n\nThis detects \"zombie state\" where the process is alive but reconciliation\nis deadlocked/hung. If this endpoint fails, the container should be restarted.\n\nReturns:\n- 200 OK: Application is alive and reconciliation loop is healthy\n- 503 Service Unavailable: Application is not alive or loop is hung","operationId":"livez","responses":{"200":{"description":"Application is alive and reconciliation loop is healthy"},"503":{"description":"Application is not alive or reconciliation loop is hung"}}})json"},
    {"get", "/readyz",
     R"json({"tags":["health"],"summary":"Readiness probe endpoint","description":"Indicates whether the application is ready to serve traffic.\nThis endpoint should verify that all dependencies are available and\nthe application can handle requests successfully.\n\nReturns:\n- 200 OK: Application is ready to serve traffic\n- 503 Service Unavailable: Application is not ready","operationId":"readyz","responses":{"200":{"description":"Application is ready to serve traffic"},"503":{"description":"Application is not ready"}}})json"},
    {"get", "/api/manifest",
     R"json({"tags":["Manifest"],"summary":"Get the resolved manifest for current platform","operationId":"get_manifest","responses":{"200":{"description":"Current resolved manifest","content":@Manifest},"404":{"description":"No manifest available","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/manifest",
     R"json({"tags":["Manifest"],"summary":"Set manifest from JSON payload","operationId":"set_manifest","requestBody":{"content":@Manifest,"required":true},"responses":{"200":{"description":"Manifest updated successfully","content":@Manifest},"400":{"description":"Invalid manifest format or validation failed","content":@ErrorResponse}}})json"},
    {"get", "/api/manifest/history",
     R"json({"tags":["Manifest"],"summary":"List all manifests in history","operationId":"list_manifests","responses":{"200":{"description":"List of manifests","content":@PaginatedResponse_Manifest},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/manifest/file",
     R"json({"tags":["Manifest"],"summary":"Load manifest from a file path","operationId":"set_manifest_from_file","requestBody":{"content":@SetManifestFromFileRequest,"required":true},"responses":{"200":{"description":"Manifest loaded successfully from file","content":@Manifest},"400":{"description":"File not found or invalid manifest","content":@ErrorResponse}}})json"},
    {"post", "/api/manifest/url",
     R"json({"tags":["Manifest"],"summary":"Load manifest from a URL","operationId":"set_manifest_from_url","requestBody":{"content":@SetManifestFromUrlRequest,"required":true},"responses":{"200":{"description":"Manifest loaded successfully from URL","content":@Manifest},"400":{"description":"Failed to fetch URL or invalid manifest","content":@ErrorResponse}}})json"},
    {"post", "/api/manifest/refresh",
     R"json({"tags":["Manifest"],"summary":"Refresh manifest from its original source (file or URL)","operationId":"refresh_manifest","responses":{"200":{"description":"Manifest refreshed successfully","content":@Manifest},"500":{"description":"Failed to refresh manifest or no source configured","content":@ErrorResponse}}})json"},
    {"get",
     "/api/services/overrides", R"json({"tags":["Service Overrides"],"summary":"Get current service overrides","operationId":"get_service_overrides","responses":{"200":{"description":"Service overrides retrieved successfully","content":@ServiceOverrides},"404":{"description":"No service overrides found","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/services/overrides",
     R"json({"tags":["Service Overrides"],"summary":"Set service overrides","operationId":"set_service_overrides","requestBody":{"content":@ServiceOverrides,"required":true},"responses":{"204":{"description":"Service overrides set successfully"},"400":{"description":"Invalid service overrides","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"delete", "/api/services/overrides",
     R"json({"tags":["Service Overrides"],"summary":"Clear service overrides","operationId":"clear_service_overrides","responses":{"204":{"description":"Service overrides cleared successfully"},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"get", "/api/services",
     R"json({"tags":["Service Control"],"summary":"List all services with pagination support","operationId":"list_services","parameters":[{"name":"limit","in":"query","description":"Number of items to return (limit)","required":false,"schema":{"type":["integer","null"],"minimum":0}},{"name":"offset","in":"query","description":"Number of items to skip (offset)","required":false,"schema":{"type":["integer","null"],"minimum":0}}],"responses":{"200":{"description":"List of services","content":@PaginatedResponse_ServiceInstance},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"get", "/api/services/{name}",
     R"json({"tags":["Service Control"],"summary":"Get a specific service by name","operationId":"get_service","parameters":[{"name":"name","in":"path","description":"Service name","required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"Service details","content":@ServiceInstance},"404":{"description":"Service not found","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/services/{name}/start",
     R"json({"tags":["Service Control"],"summary":"Start a service","operationId":"start_service","parameters":[{"name":"name","in":"path","description":"Service name to start","required":true,"schema":{"type":"string"}}],"responses":{"204":{"description":"Service started successfully"},"404":{"description":"Service not found","content":@ErrorResponse},"409":{"description":"Service state conflict","content":@ErrorResponse},"422":{"description":"Service cannot be started","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/services/{name}/stop",
     R"json({"tags":["Service Control"],"summary":"Stop a service","operationId":"stop_service","parameters":[{"name":"name","in":"path","description":"Service name to stop","required":true,"schema":{"type":"string"}}],"responses":{"204":{"description":"Service stopped successfully"},"404":{"description":"Service not found","content":@ErrorResponse},"409":{"description":"Service state conflict","content":@ErrorResponse},"422":{"description":"Service cannot be stopped","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/services/{name}/restart",
     R"json({"tags":["Service Control"],"summary":"Restart a service","operationId":"restart_service","parameters":[{"name":"name","in":"path","description":"Service name to restart","required":true,"schema":{"type":"string"}}],"responses":{"204":{"description":"Service restarted successfully"},"404":{"description":"Service not found","content":@ErrorResponse},"409":{"description":"Service state conflict","content":@ErrorResponse},"422":{"description":"Service cannot be restarted","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/services/{name}/healthcheck",
     R"json({"tags":["Service Control"],"summary":"Check service health","operationId":"check_service_health","parameters":[{"name":"name","in":"path","description":"Service name to check","required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"Health check completed","content":@HealthInfo},"404":{"description":"Service not found","content":@ErrorResponse},"422":{"description":"Service is not running or health check failed","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"get", "/api/services/{name}/logs",
     R"json({"tags":["Service Control"],"summary":"List service logs","operationId":"list_service_logs","parameters":[{"name":"name","in":"path","description":"Service name","required":true,"schema":{"type":"string"}},{"name":"lines","in":"query","description":"Number of log lines to return","required":false,"schema":{"type":["integer","null"],"minimum":0}}],"responses":{"200":{"description":"Service logs retrieved","content":@PaginatedResponse_LogEntry},"404":{"description":"Service not found","content":@ErrorResponse},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"get", "/api/orchestrator/status",
     R"json({"tags":["Orchestrator"],"summary":"Get orchestrator status","operationId":"get_orchestrator_status","responses":{"200":{"description":"Orchestrator status retrieved successfully","content":@OrchestratorStatus},"500":{"description":"Internal server error","content":@ErrorResponse}}})json"},
    {"post", "/api/orchestrator/start",
     R"json({"tags":["Orchestrator"],"summary":"Start the orchestrator reconciliation loop","operationId":"start_orchestrator","responses":{"204":{"description":"Orchestrator started successfully"},"500":{"description":"Failed to start orchestrator","content":@ErrorResponse}}})json"},
    {"post",
     "/api/orchestrator/stop", R"json({"tags":["Orchestrator"],"summary":"Stop the orchestrator reconciliation loop","operationId":"stop_orchestrator","responses":{"204":{"description":"Orchestrator stopped successfully"},"500":{"description":"Failed to stop orchestrator","content":@ErrorResponse}}})json"},
    {"post", "/api/orchestrator/restart",
     R"json({"tags":["Orchestrator"],"summary":"Restart the orchestrator (stop then start)","operationId":"restart_orchestrator","responses":{"204":{"description":"Orchestrator restarted successfully"},"500":{"description":"Failed to restart orchestrator","content":@ErrorResponse}}})json"},
    {"post", "/api/orchestrator/reset_database",
     R"json({"tags":["Orchestrator"],"summary":"Reset database state (requires orchestrator to be stopped)","operationId":"reset_database","responses":{"204":{"description":"Database reset successfully"},"409":{"description":"Cannot reset while orchestrator is running","content":@ErrorResponse},"500":{"description":"Failed to reset database","content":@ErrorResponse}}})json"},
    {"post", "/api/orchestrator/reset_cache",
     R"json({"tags":["Orchestrator"],"summary":"Reset cache directory (requires orchestrator to be stopped)","operationId":"reset_cache","responses":{"204":{"description":"Cache reset successfully"},"409":{"description":"Cannot reset while orchestrator is running","content":@ErrorResponse},"500":{"description":"Failed to reset cache","content":@ErrorResponse}}})json"},
    {"post", "/api/orchestrator/reset_data",
     R"json({"tags":["Orchestrator"],"summary":"Reset entire data directory (requires orchestrator to be stopped)","operationId":"reset_data","responses":{"204":{"description":"Data reset successfully"},"409":{"description":"Cannot reset while orchestrator is running","content":@ErrorResponse},"500":{"description":"Failed to reset data","content":@ErrorResponse}}})json"},
};

// Gives each test its own freshly built document. The two references point into doc, so they hold
// only as long as the fixture does.
class ApiOperations : public ::testing::Test {
protected:
    // Has to stay the first member: members are initialised in the order of their declaration, and
    // the two lookups below read from doc.
    const json::Value doc = ApiDoc::openapi();
    const json::Value& paths = member(doc, "paths");
    const json::Value& schemas = member(member(doc, "components"), "schemas");
};

// Compares serialized text rather than values, so a changed member order, a missing description or
// an extra member fails here. It starts from the table and would not notice an operation that the
// table lacks; the comparison of sizes in the next test covers that.
TEST_F(ApiOperations, EveryOperationIsWrittenExactly) {
    // The checks in the loop are non-fatal, so one run reports each operation that differs and not
    // just the first.
    for (const auto& [method, path, json] : expected_operations) {
        SCOPED_TRACE(std::string(method) + " " + path);
        // Two lookups lead to the operation: the path's object under "paths", then the method
        // inside it. Only the expected side goes through expand, as the document already holds the
        // full bodies.
        EXPECT_EQ(json::to_string(member(member(paths, path), method)), expand(json));
    }
    // The probes' long descriptions, counted in characters.
    EXPECT_EQ(member(member(member(paths, "/livez"), "get"), "description").as_string().size(),
              496u);
    // The size is that of the string value and not of its JSON text, so an escape such as \n
    // counts as one. Bytes and characters agree because both texts are plain ASCII.
    EXPECT_EQ(member(member(member(paths, "/readyz"), "get"), "description").as_string().size(),
              288u);
}

// Ties three things together: the order of operation_entries(), the order of the table, and the
// tag that ends up in the document. The document itself cannot show the registration order, since
// its paths are sorted, so the raw entries are read here.
TEST_F(ApiOperations, EntriesComeInTableOrderWithTheirOperationsTags) {
    const std::vector<OperationEntry> entries = operation_entries();
    // Fatal on purpose of the loop below, which indexes the table with i: with more entries than
    // rows it would read past the end of the array.
    ASSERT_EQ(entries.size(), std::size(expected_operations));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].path);
        // The entry's method is a string object, so this compares contents and not pointers, and a
        // difference in letter case would fail.
        EXPECT_EQ(entries[i].method, expected_operations[i].method);
        EXPECT_EQ(entries[i].path, expected_operations[i].path);
        // The entry carries the tag; the operation object itself has none.
        EXPECT_EQ(entries[i].operation.find("tags"), nullptr);
        // An array of exactly one element, so the comparison also fails when the document lists a
        // second tag for the operation.
        const json::Value expected = json::Array{entries[i].tag};
        // As the entry's operation was just seen to have no "tags", the member found here was
        // added from the entry's tag while the document was built.
        EXPECT_EQ(member(member(member(paths, entries[i].path), entries[i].method), "tags"),
                  expected);
    }
}

// Works on the finished document alone and compares declared and used tags in both directions: an
// operation may not use an undeclared tag, and a declared tag may not be left without an
// operation.
TEST_F(ApiOperations, EveryOperationHasOneOfTheFiveTags) {
    std::set<std::string> tags;
    for (const json::Value& tag : member(doc, "tags").as_array()) {
        tags.insert(member(tag, "name").as_string());
    }
    // The set has dropped repeated names, so this counts distinct tags. Adding a tag to the
    // document means changing this number and the name of the test.
    ASSERT_EQ(tags.size(), 5u);
    std::set<std::string> used;
    // Walks two levels, paths and then methods, so a path with several methods such as
    // "/api/services/overrides" contributes each of its operations.
    for (const json::Member& path : paths.as_object()) {
        for (const json::Member& op : path.value.as_object()) {
            SCOPED_TRACE(path.key + " " + op.key);
            const json::Array& op_tags = member(op.value, "tags").as_array();
            // Fatal because the lines below read op_tags[0], which does not exist in an empty
            // array.
            ASSERT_EQ(op_tags.size(), 1u);
            EXPECT_TRUE(tags.contains(op_tags[0].as_string())) << op_tags[0].as_string();
            // Collected for the reverse check after the loop, where a declared tag that was never
            // inserted here makes the two sets differ.
            used.insert(op_tags[0].as_string());
        }
    }
    EXPECT_EQ(used, tags);
}

// Checks two different orders: paths follow their text, while the methods inside a path follow a
// fixed sequence that is not alphabetical.
TEST_F(ApiOperations, PathsAreSortedAndSharedPathsHoldTheirMethodsInOrder) {
    // Sorted by character code. "{" comes after the lower-case letters, so "/api/services/{name}"
    // stands behind "/api/services/overrides", and a path that is the beginning of another comes
    // first, as "reset_data" does before "reset_database".
    const std::vector<std::string> expected_paths{
        "/api/manifest",
        "/api/manifest/file",
        "/api/manifest/history",
        "/api/manifest/refresh",
        "/api/manifest/url",
        "/api/orchestrator/reset_cache",
        "/api/orchestrator/reset_data",
        "/api/orchestrator/reset_database",
        "/api/orchestrator/restart",
        "/api/orchestrator/start",
        "/api/orchestrator/status",
        "/api/orchestrator/stop",
        "/api/services",
        "/api/services/overrides",
        "/api/services/{name}",
        "/api/services/{name}/healthcheck",
        "/api/services/{name}/logs",
        "/api/services/{name}/restart",
        "/api/services/{name}/start",
        "/api/services/{name}/stop",
        "/livez",
        "/readyz",
    };
    // The keys are compared in the order the document holds them, so this covers the sorting as
    // well as a missing or additional path.
    EXPECT_EQ(keys(paths), expected_paths);
    for (const json::Member& path : paths.as_object()) {
        SCOPED_TRACE(path.key);
        // The numbers add up to the table: 20 paths with one method, 2 for "/api/manifest" and 3
        // for the overrides make 25 operations on 22 paths.
        const std::size_t count = path.key == "/api/manifest"             ? 2
                                  : path.key == "/api/services/overrides" ? 3
                                                                          : 1;
        EXPECT_EQ(path.value.as_object().size(), count);
    }
    // An alphabetical order would put "delete" before "get" in the overrides, so the check on that
    // path is the one that tells the fixed method order from plain sorting.
    EXPECT_EQ(keys(member(paths, "/api/manifest")), (std::vector<std::string>{"get", "post"}));
    EXPECT_EQ(keys(member(paths, "/api/services/overrides")),
              (std::vector<std::string>{"get", "post", "delete"}));
}

// Shows that the result does not depend on how the entries are ordered, except when two of them
// claim the same path and method; then the earlier one stays.
TEST_F(ApiOperations, MethodOrderAndFirstRegistrationHoldWhateverTheEntryOrder) {
    // A local vector, so reversing and extending it leaves the fixture's document as the untouched
    // reference.
    std::vector<OperationEntry> entries = operation_entries();
    // After this the overrides arrive as delete, post, get, the opposite of what the document must
    // write.
    std::ranges::reverse(entries);
    // A later entry for a slot that is already filled is dropped.
    entries.push_back(
        {"/api/manifest", "post", "Manifest", json::Object{{"operationId", "late"}}, {}});
    // Builds straight from the changed list. The late entry is last, so the real "post" of
    // "/api/manifest" has already filled the slot when it is reached.
    const json::Value reversed = ApiDoc::build(entries);
    const json::Value& rpaths = member(reversed, "paths");
    // The get, post, delete order therefore comes from build itself and not from the order in
    // which the entries were given.
    EXPECT_EQ(keys(member(rpaths, "/api/services/overrides")),
              (std::vector<std::string>{"get", "post", "delete"}));
    // Equality of the whole text also proves that "late" appears nowhere and that the path order
    // came out the same.
    EXPECT_EQ(json::to_string(rpaths), json::to_string(paths));
}

// The number 32 is made up of 29 records and the 3 list envelopes; a new record or a new kind of
// list changes it.
TEST_F(ApiOperations, TheComponentsAreThe32OfTheRecordsAndOperations) {
    // The names themselves are checked with the schemas (openapi_test.cpp); here, that the
    // operations bring the three list envelopes, and nothing the records lack besides.
    EXPECT_EQ(schemas.as_object().size(), 32u);
    // A sample, not the full set: the three envelopes, and four components that other schemas
    // refer to.
    for (const char* name : {"PaginatedResponse_LogEntry", "PaginatedResponse_Manifest",
                             "PaginatedResponse_ServiceInstance", "ServiceConfig",
                             "HealthCheckMethod", "RestartMode", "HostInfo"}) {
        EXPECT_NE(schemas.find(name), nullptr) << name;
    }
    // Every reference in the operations names a component of the document.
    const std::string text = json::to_string(paths);
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // directly followed by a quote, which would end a plain raw string. The dollar sign is escaped
    // since it otherwise means the end of the input. Names are taken to consist of letters and
    // underscores.
    static const std::regex ref(R"re("\$ref":"#/components/schemas/([A-Za-z_]+)")re");
    // The iterator keeps pointers to both the text and the regex, so they are named objects that
    // outlive the loop and not temporaries. A default-constructed iterator marks the end.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref);
         it != std::sregex_iterator(); ++it) {
        // Group 1 is the bare component name without the "#/components/schemas/" prefix, which is
        // how the components are keyed.
        EXPECT_NE(schemas.find((*it)[1].str()), nullptr) << (*it)[1].str();
    }
}

// Keeps the order and the repeats of the list, because the tests below expect both.
std::vector<std::string> names(const openapi::SchemaList& list) {
    std::vector<std::string> out;
    for (const openapi::Component& c : list) out.push_back(c.name);
    return out;
}

// The names that T's schema list holds. T itself is not among them, which is why the expected
// sequences write "Manifest" and "+Manifest" side by side. T appears in no parameter and must be
// given explicitly.
template <typename T>
std::vector<std::string> list_of() {
    openapi::SchemaList list;
    openapi::schemas<T>(list);
    return names(list);
}

// Concatenates names and the lists of types ("+Manifest" for Manifest's own list).
std::vector<std::string> sequence(std::initializer_list<std::string_view> parts) {
    // The lists are joined without removing repeats. For example {"LogEntry", "+LogEntry",
    // "ErrorResponse"} gives LogEntry, LogSource, ErrorResponse, since LogSource is the one name
    // in LogEntry's list.
    std::vector<std::string> out;
    for (std::string_view p : parts) {
        std::vector<std::string> more;
        // The types have to be known at compile time, hence a chain of comparisons instead of a
        // lookup. A "+Name" without a branch falls through to the end and is kept as a literal
        // name, which then shows up in the failed comparison; a new type needs a branch here.
        if (p == "+Manifest")
            more = list_of<manifest::Manifest>();
        else if (p == "+ServiceInstance")
            more = list_of<reconciler::ServiceInstance>();
        else if (p == "+HealthInfo")
            more = list_of<reconciler::HealthInfo>();
        else if (p == "+LogEntry")
            more = list_of<reconciler::LogEntry>();
        else if (p == "+OrchestratorStatus")
            more = list_of<orchestrator::OrchestratorStatus>();
        else
            more = {std::string(p)};
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// Pins the order in which an operation gathers its schemas: the request body first, then each
// response that has a body, by rising status. Repeats stay, so an operation with three error
// bodies names ErrorResponse three times.
TEST(ApiOperationSchemaLists, FollowTheBodyThenTheResponsesByStatus) {
    const std::string E = "ErrorResponse";
    // The rows must follow operation_entries() one for one, because the loop pairs them by index.
    const struct {
        const char* id;
        // For set_manifest this is Manifest and its list for the body, the same again for 200, and
        // one ErrorResponse for 400. For a list answer the item and its list come first, then the
        // envelope, then the item's list a second time. An operation without bodies, such as
        // livez, has an empty list.
        std::vector<std::string> expected;
    } cases[] = {
        {"livez", {}},
        {"readyz", {}},
        {"get_manifest", sequence({"Manifest", "+Manifest", E, E})},
        {"set_manifest", sequence({"Manifest", "+Manifest", "Manifest", "+Manifest", E})},
        {"list_manifests",
         sequence({"Manifest", "+Manifest", "PaginatedResponse_Manifest", "+Manifest", E})},
        {"set_manifest_from_file",
         sequence({"SetManifestFromFileRequest", "Manifest", "+Manifest", E})},
        {"set_manifest_from_url",
         sequence({"SetManifestFromUrlRequest", "Manifest", "+Manifest", E})},
        {"refresh_manifest", sequence({"Manifest", "+Manifest", E})},
        {"get_service_overrides", {"ServiceOverrides", E, E}},
        {"set_service_overrides", {"ServiceOverrides", E, E}},
        {"clear_service_overrides", {E}},
        {"list_services", sequence({"ServiceInstance", "+ServiceInstance",
                                    "PaginatedResponse_ServiceInstance", "+ServiceInstance", E})},
        {"get_service", sequence({"ServiceInstance", "+ServiceInstance", E, E})},
        {"start_service", {E, E, E, E}},
        {"stop_service", {E, E, E, E}},
        {"restart_service", {E, E, E, E}},
        {"check_service_health", sequence({"HealthInfo", "+HealthInfo", E, E, E})},
        {"list_service_logs",
         sequence({"LogEntry", "+LogEntry", "PaginatedResponse_LogEntry", "+LogEntry", E, E})},
        {"get_orchestrator_status", sequence({"OrchestratorStatus", "+OrchestratorStatus", E})},
        {"start_orchestrator", {E}},
        {"stop_orchestrator", {E}},
        {"restart_orchestrator", {E}},
        {"reset_database", {E, E}},
        {"reset_cache", {E, E}},
        {"reset_data", {E, E}},
    };
    const std::vector<OperationEntry> entries = operation_entries();
    const json::Value doc = ApiDoc::openapi();
    const json::Value& components = member(member(doc, "components"), "schemas");
    // Fatal, as the loop uses one index for both sequences.
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        // Confirms that row and entry belong together; if this fails, the comparison of names
        // after it says nothing about the operation in the trace.
        EXPECT_EQ(member(entries[i].operation, "operationId").as_string(), cases[i].id);
        EXPECT_EQ(names(entries[i].schemas), cases[i].expected);
        // Each pair carries the component's own schema (an envelope its item inline).
        for (const openapi::Component& c : entries[i].schemas) {
            // Repeated names thus carry equal schemas, so it makes no difference which of them
            // ends up in the document.
            EXPECT_EQ(c.schema, member(components, c.name)) << c.name;
        }
    }
    // The list of Manifest is not empty, so the expansions above do say something.
    EXPECT_FALSE(list_of<manifest::Manifest>().empty());
}

// The envelopes hold the item's complete schema and not a reference to it, so a change to an item
// has to show in two places of the document.
TEST(ApiOperationSchemaLists, ListEnvelopesCopyTheItemSchema) {
    const json::Value doc = ApiDoc::openapi();
    const json::Value& schemas = member(member(doc, "components"), "schemas");
    // These are the items of the three list answers: the manifest history, the services and the
    // service logs.
    for (const char* item : {"Manifest", "ServiceInstance", "LogEntry"}) {
        SCOPED_TRACE(item);
        const json::Value& envelope = member(schemas, std::string("PaginatedResponse_") + item);
        // Compares the values directly and ignores the rest of the envelope. If "items" were a
        // "$ref" object, it would differ from the item's own schema and fail here.
        EXPECT_EQ(member(member(member(envelope, "properties"), "data"), "items"),
                  member(schemas, item));
    }
}

}  // namespace
}  // namespace kelvane::api
