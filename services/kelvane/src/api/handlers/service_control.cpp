/*
 * Answers the service endpoints: reading the list or one service, starting, stopping and
 * restarting, checking health and fetching logs. The list and single reads prefer the JSON texts
 * the orchestrator has already published and otherwise await the instances and write them here;
 * both paths end in the same response builders. The three actions share one coroutine that looks
 * the name up, runs an Orchestrator member function and picks the status from the error's text
 * through error_status. Health checks follow the same lookup-first order, while logs leave an
 * unknown name to the orchestrator's error. The remaining functions describe these endpoints for
 * the API document.
 */
#include "api/handlers/service_control.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/error_status.hpp"
#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "base/json/writer.hpp"
#include "base/openapi/operation.hpp"
#include "reconciler/read_side.hpp"
#include "reconciler/types.hpp"

namespace kelvane::api::handlers::service_control {
namespace {

using reconciler::ServiceInstance;

// Used when the request gives no line count.
constexpr std::uint64_t kDefaultLogLines = 100;

// The common 404 for handlers that look the name up themselves. The log handler words its own.
http::Response not_found(const std::string& name) {
    return error_response(http::Status::not_found, fmt::format("Service '{}' not found", name));
}

using Texts = std::vector<std::expected<std::string, std::string>>;

// One page of the list, {"data":[...],"total":N}, from each instance's JSON text; 500 when an
// instance of the page cannot be written as text (a recorded path that is not UTF-8), so that
// no client sees a path other than the real one.
http::Response list_page(const Texts& all, const PaginationQuery& query) {
    // Counts the whole list, not the page, so a client can work out how many pages remain.
    const std::uint64_t total = all.size();
    // An offset past the end is pulled back to the total and gives an empty page, not an error:
    // with 5 services, offset 9 becomes 5 and the answer has no data but still says total 5.
    const std::uint64_t offset = std::min(query.offset.value_or(0), total);
    // The subtraction cannot wrap because offset is at most total, and no sum of offset and limit
    // is formed that a huge limit could overflow. With 5 services, offset 3 and limit 10, the
    // limit becomes 2; without a limit the page runs to the end.
    const std::uint64_t limit = std::min(query.limit.value_or(total), total - offset);
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = first + static_cast<std::ptrdiff_t>(limit);
    // Room for the fixed text around the items: the opening, the "total" key and the closing brace
    // take 20 characters, leaving 12 for the digits. It only sizes the reservation, so a larger
    // number would cost a reallocation, not correctness.
    std::size_t size = 32;
    // The whole page is checked before any of it is written, which is what lets the second loop
    // dereference each text without testing it. Only the page is looked at: an instance that
    // failed to convert but lies outside it does not spoil the answer.
    for (auto it = first; it != last; ++it) {
        if (!*it) {
            return error_response(http::Status::internal_server_error,
                                  "Failed to list services: " + it->error());
        }
        // One more for the comma between items.
        size += (*it)->size() + 1;
    }
    std::string body;
    body.reserve(size);
    body += R"({"data":[)";
    for (auto it = first; it != last; ++it) {
        if (it != first) body += ',';
        // The first star reads the iterator, the second the expected's value. The text is spliced
        // in as it stands, so each entry must already be a complete JSON value.
        body += **it;
    }
    body += R"(],"total":)";
    body += std::to_string(total);
    body += '}';
    return json_response(http::Status::ok, std::move(body));
}

http::Response one_service(const std::string& name,
                           const std::expected<std::string, std::string>& json) {
    // A service that exists but could not be written as text is a 500, kept apart from the 404 its
    // callers give for an unknown name.
    if (!json) {
        return error_response(http::Status::internal_server_error,
                              fmt::format("Failed to read service '{}': {}", name, json.error()));
    }
    return json_response(http::Status::ok, *json);
}

using Operation =
    async::awaitable<Result<void>> (::kelvane::orchestrator::Orchestrator::*)(std::string);

// The three actions: existence first (nothing is attempted for an unknown name), then the
// operation; its error's text picks the status.
async::awaitable<http::Response> execute_service_operation(Orchestrator orch, std::string name,
                                                           std::string_view participle,
                                                           std::string_view verb, Operation op) {
    // The name is passed on without being moved, here and below, because the error messages still
    // need it.
    if (!co_await orch->get_service(name)) co_return not_found(name);
    // The lookup and the operation are separate awaits, so the lookup is no guarantee for the
    // operation: if the service changes in between, the operation's own result decides the answer.
    auto done = co_await ((*orch).*op)(name);
    if (done) co_return http::Response::empty(http::Status::no_content);
    // Copied once, since it is both classified and quoted in the answer.
    const std::string e = done.error().message();
    // Tested first, so a text that also matched the next test would still be a 409. For a service
    // "web" being started, the message reads "Service 'web' cannot be started: " and the error's
    // text.
    if (error_status::is_conflict(e)) {
        co_return error_response(http::Status::conflict,
                                 fmt::format("Service '{}' cannot be {}: {}", name, participle, e));
    }
    // Stays a 422 with the wording of a conflict: in this coroutine 404 is kept for a name the
    // lookup did not find.
    if (error_status::is_missing(e)) {
        co_return error_response(http::Status::unprocessable_entity,
                                 fmt::format("Service '{}' cannot be {}: {}", name, participle, e));
    }
    // Whatever neither test recognises is a 422 too, phrased with the verb instead of the
    // participle: "Failed to start service 'web': " and the error's text.
    co_return error_response(http::Status::unprocessable_entity,
                             fmt::format("Failed to {} service '{}': {}", verb, name, e));
}

// The start, stop and restart operations answer four errors: 404, 409, 422 and 500.
void four_errors(openapi::SchemaList& out) {
    // One ErrorResponse per error response; the 204 has no body and adds none.
    openapi::append_components<ErrorResponse, ErrorResponse, ErrorResponse, ErrorResponse>(out);
}

}  // namespace

// The reads answer from the orchestrator's published join, on the connection's own thread;
// only before the first scan of the markers do they wait for the read side.
async::awaitable<http::Response> list_services(Orchestrator orch, PaginationQuery query) {
    // The page is cut from the published texts without converting anything again; shown stays in
    // scope until the response has been built.
    if (auto shown = orch->shown_services_now()) co_return list_page(shown->json, query);
    std::vector<ServiceInstance> all = co_await orch->list_services();
    Texts texts;
    texts.reserve(all.size());
    // Every instance is converted, even those outside the page, and a failed conversion is stored
    // rather than answered at once. list_page then reports it only if it falls within the page,
    // just as on the published path.
    for (const ServiceInstance& i : all)
        texts.push_back(reconciler::to_json(i, json::Style::Compact));
    co_return list_page(texts, query);
}

json::Value list_services_operation() {
    return openapi::Operation("list_services")
        .summary("List all services with pagination support")
        .query_count("limit", "Number of items to return (limit)")
        .query_count("offset", "Number of items to skip (offset)")
        .response(200, "List of services",
                  openapi::instance_ref<PaginatedResponse, ServiceInstance>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void list_services_schemas(openapi::SchemaList& out) {
    // The page type comes first, then what its items need, and last the error of the 500.
    openapi::append_instance<PaginatedResponse, ServiceInstance>(out);
    openapi::schemas<ServiceInstance>(out);
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> get_service(Orchestrator orch, std::string name) {
    if (auto shown = orch->shown_services_now()) {
        // find yields a position in the json list of the same published object, so the index and
        // the text belong together. An empty result means the name is unknown there, and the
        // handler answers 404 without asking the read side.
        auto at = shown->find(name);
        if (!at) co_return not_found(name);
        co_return one_service(name, shown->json[*at]);
    }
    // Reached only when nothing has been published; here the instance is fetched and converted on
    // the spot.
    std::optional<ServiceInstance> found = co_await orch->get_service(name);
    if (!found) co_return not_found(name);
    co_return one_service(name, reconciler::to_json(*found, json::Style::Compact));
}

json::Value get_service_operation() {
    return openapi::Operation("get_service")
        .summary("Get a specific service by name")
        .path_parameter("name", "Service name")
        .response(200, "Service details", openapi::ref<ServiceInstance>())
        .response(404, "Service not found", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void get_service_schemas(openapi::SchemaList& out) {
    openapi::append_components<ServiceInstance>(out);
    openapi::append_components<ErrorResponse, ErrorResponse>(out);
}

async::awaitable<http::Response> start_service(Orchestrator orch, std::string name) {
    // The participle completes "cannot be started" and the verb "Failed to start". Both are string
    // literals, so the string_views held by the coroutine stay valid while it is suspended; a
    // temporary string would not.
    co_return co_await execute_service_operation(
        std::move(orch), std::move(name), "started", "start",
        &::kelvane::orchestrator::Orchestrator::start_service);
}

json::Value start_service_operation() {
    return openapi::Operation("start_service")
        .summary("Start a service")
        .path_parameter("name", "Service name to start")
        .response(204, "Service started successfully")
        .response(404, "Service not found", openapi::ref<ErrorResponse>())
        .response(409, "Service state conflict", openapi::ref<ErrorResponse>())
        .response(422, "Service cannot be started", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void start_service_schemas(openapi::SchemaList& out) { four_errors(out); }

async::awaitable<http::Response> stop_service(Orchestrator orch, std::string name) {
    co_return co_await execute_service_operation(
        std::move(orch), std::move(name), "stopped", "stop",
        &::kelvane::orchestrator::Orchestrator::stop_service);
}

json::Value stop_service_operation() {
    return openapi::Operation("stop_service")
        .summary("Stop a service")
        .path_parameter("name", "Service name to stop")
        .response(204, "Service stopped successfully")
        .response(404, "Service not found", openapi::ref<ErrorResponse>())
        .response(409, "Service state conflict", openapi::ref<ErrorResponse>())
        .response(422, "Service cannot be stopped", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void stop_service_schemas(openapi::SchemaList& out) { four_errors(out); }

async::awaitable<http::Response> restart_service(Orchestrator orch, std::string name) {
    co_return co_await execute_service_operation(
        std::move(orch), std::move(name), "restarted", "restart",
        &::kelvane::orchestrator::Orchestrator::restart_service);
}

json::Value restart_service_operation() {
    return openapi::Operation("restart_service")
        .summary("Restart a service")
        .path_parameter("name", "Service name to restart")
        .response(204, "Service restarted successfully")
        .response(404, "Service not found", openapi::ref<ErrorResponse>())
        .response(409, "Service state conflict", openapi::ref<ErrorResponse>())
        .response(422, "Service cannot be restarted", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void restart_service_schemas(openapi::SchemaList& out) { four_errors(out); }

async::awaitable<http::Response> check_service_health(Orchestrator orch, std::string name) {
    // Looked up first so that an unknown name is a 404 and no check is attempted for it.
    if (!co_await orch->get_service(name)) co_return not_found(name);
    auto health = co_await orch->check_service_health(name);
    // A 200 means the check was carried out. The handler does not look at what it found; the
    // client reads that from the HealthInfo.
    if (health) {
        co_return json_response(http::Status::ok,
                                reconciler::to_json(*health, json::Style::Compact));
    }
    const std::string e = health.error().message();
    // Both failures are 422. This one gets a fixed sentence that drops the error's text, while the
    // general case below quotes it.
    if (error_status::is_not_running(e)) {
        co_return error_response(http::Status::unprocessable_entity,
                                 fmt::format("Service '{}' is not running", name));
    }
    co_return error_response(http::Status::unprocessable_entity,
                             fmt::format("Health check failed for service '{}': {}", name, e));
}

json::Value check_service_health_operation() {
    return openapi::Operation("check_service_health")
        .summary("Check service health")
        .path_parameter("name", "Service name to check")
        .response(200, "Health check completed", openapi::ref<reconciler::HealthInfo>())
        .response(404, "Service not found", openapi::ref<ErrorResponse>())
        .response(422, "Service is not running or health check failed",
                  openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void check_service_health_schemas(openapi::SchemaList& out) {
    openapi::append_components<reconciler::HealthInfo>(out);
    // Three errors: 404, 422 and 500.
    openapi::append_components<ErrorResponse, ErrorResponse, ErrorResponse>(out);
}

async::awaitable<http::Response> list_service_logs(Orchestrator orch, std::string name,
                                                   LogsQuery query) {
    // Only a missing value is replaced: an explicit 0 is passed on as 0.
    const std::uint64_t lines = query.lines.value_or(kDefaultLogLines);
    // No lookup comes first, unlike in the actions. An unknown service shows up as an error of
    // this call and is recognised further down.
    auto entries = co_await orch->list_service_logs(name, static_cast<std::size_t>(lines));
    if (entries) {
        // Taken before the entries are moved into the response, after which their size could no
        // longer be relied on. It counts the entries returned, not the length of the whole log.
        const std::uint64_t total = entries->size();
        co_return json_response(
            http::Status::ok,
            decode::to_json(PaginatedResponse<reconciler::LogEntry>{std::move(*entries), total}));
    }
    const std::string e = entries.error().message();
    // The status depends on the text, but the message does not: even the 404 reads "Failed to get
    // logs for service", not the sentence of not_found.
    const bool unknown = error_status::is_unknown(e);
    co_return error_response(
        unknown ? http::Status::not_found : http::Status::internal_server_error,
        fmt::format("Failed to get logs for service '{}': {}", name, e));
}

json::Value list_service_logs_operation() {
    return openapi::Operation("list_service_logs")
        .summary("List service logs")
        .path_parameter("name", "Service name")
        .query_count("lines", "Number of log lines to return")
        .response(200, "Service logs retrieved",
                  openapi::instance_ref<PaginatedResponse, reconciler::LogEntry>())
        .response(404, "Service not found", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void list_service_logs_schemas(openapi::SchemaList& out) {
    openapi::append_instance<PaginatedResponse, reconciler::LogEntry>(out);
    openapi::schemas<reconciler::LogEntry>(out);
    openapi::append_components<ErrorResponse, ErrorResponse>(out);
}

std::vector<OperationEntry> openapi_operations() {
    const std::string tag = "Service Control";
    using openapi::collect;
    // The {name} in a path has to agree with the path_parameter its operation declares. Health
    // checks are listed as POST although they answer with a body, like the actions and unlike the
    // two kinds of read.
    return {
        {"/api/services", "get", tag, list_services_operation(), collect(list_services_schemas)},
        {"/api/services/{name}", "get", tag, get_service_operation(), collect(get_service_schemas)},
        {"/api/services/{name}/start", "post", tag, start_service_operation(),
         collect(start_service_schemas)},
        {"/api/services/{name}/stop", "post", tag, stop_service_operation(),
         collect(stop_service_schemas)},
        {"/api/services/{name}/restart", "post", tag, restart_service_operation(),
         collect(restart_service_schemas)},
        {"/api/services/{name}/healthcheck", "post", tag, check_service_health_operation(),
         collect(check_service_health_schemas)},
        {"/api/services/{name}/logs", "get", tag, list_service_logs_operation(),
         collect(list_service_logs_schemas)},
    };
}

}  // namespace kelvane::api::handlers::service_control
