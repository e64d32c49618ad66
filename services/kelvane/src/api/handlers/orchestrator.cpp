/*
 * Turns the orchestrator's status query, life-cycle calls and resets into HTTP responses, and
 * describes each endpoint for the API document. The POST handlers are thin: they pass a pointer to
 * an Orchestrator member function and some wording to run_lifecycle or run_reset, which await the
 * call and map its Result to a response. The status handler goes its own way, as it has no Result
 * to map. The description functions run no orchestrator code; openapi_operations pairs each with
 * its route. No state is kept here, so the orchestrator's own answer decides every outcome.
 */
#include "api/handlers/orchestrator.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "api/error_status.hpp"
#include "api/models.hpp"
#include "base/openapi/operation.hpp"
#include "orchestrator/status.hpp"

namespace kelvane::api::handlers::orchestrator {

namespace {

using Orch = ::kelvane::orchestrator::Orchestrator;
using Operation = async::awaitable<Result<void>> (Orch::*)();

// A life-cycle operation: 204, or 500 with `prefix` before the error's text.
async::awaitable<http::Response> run_lifecycle(Orchestrator orch, Operation op,
                                               std::string prefix) {
    // A shared_ptr has no ->* operator, so the object is dereferenced before the member pointer is
    // applied. The parameter orch lives in this coroutine's frame and keeps the orchestrator alive
    // while the call is suspended.
    auto r = co_await ((*orch).*op)();
    if (r) co_return http::Response::empty(http::Status::no_content);
    // The prefix brings its own colon and space: a start that fails with "x" is answered "Failed
    // to start orchestrator: x".
    co_return error_response(http::Status::internal_server_error, prefix + r.error().message());
}

// A reset: 204; its refusal while the orchestrator runs is a conflict (409), any other failure
// 500. The refusal is recognised by its sentence, whatever kind of error carries it.
async::awaitable<http::Response> run_reset(Orchestrator orch, Operation op, std::string what) {
    auto r = co_await ((*orch).*op)();
    if (r) co_return http::Response::empty(http::Status::no_content);
    const std::string text = r.error().message();
    // Built from the same word as the answer: for "database" the sentence looked for is "Cannot
    // reset database while orchestrator is running", and the client then reads "Failed to reset
    // database: " followed by the error's text.
    const std::string refusal = "Cannot reset " + what + " while orchestrator is running";
    const http::Status status = error_status::is_refusal(text, refusal)
                                    ? http::Status::conflict
                                    : http::Status::internal_server_error;
    // Both statuses carry the same form of message, so a client tells a refusal from another
    // failure by the code, not by the opening words.
    co_return error_response(status, "Failed to reset " + what + ": " + text);
}

// Start, stop and restart: 204 without a body, or a 500 error.
json::Value lifecycle_operation(std::string_view id, std::string_view summary,
                                std::string_view done, std::string_view failed) {
    // These texts only describe the responses in the document; the message a client receives is
    // put together in run_lifecycle.
    return openapi::Operation(id).summary(summary).response(204, done).response(
        500, failed, openapi::ref<ErrorResponse>());
}

// The resets: 204 without a body, 409 while the orchestrator runs, or a 500 error.
json::Value reset_operation(std::string_view id, std::string_view summary, std::string_view done,
                            std::string_view failed) {
    // The 409 text names no particular reset because all three share it; the message sent by
    // run_reset does name the one concerned.
    return openapi::Operation(id)
        .summary(summary)
        .response(204, done)
        .response(409, "Cannot reset while orchestrator is running", openapi::ref<ErrorResponse>())
        .response(500, failed, openapi::ref<ErrorResponse>());
}

// ErrorResponse is given twice because two responses refer to it, the 409 and the 500. The 204 has
// no body and adds nothing.
void reset_schemas(openapi::SchemaList& out) {
    openapi::append_components<ErrorResponse, ErrorResponse>(out);
}

}  // namespace

// Answered on the connection's own thread from what the loops publish; only before the first
// scan of the markers does it wait for the read side.
async::awaitable<http::Response> get_orchestrator_status(Orchestrator orch) {
    // An empty result falls through to the awaited query below. Both branches go through the
    // orchestrator's to_json, so the two paths answer in the same form.
    if (auto now = orch->status_now())
        co_return json_response(http::Status::ok, ::kelvane::orchestrator::to_json(*now));
    auto status = co_await orch->get_status();
    co_return json_response(http::Status::ok, ::kelvane::orchestrator::to_json(status));
}

json::Value get_orchestrator_status_operation() {
    return openapi::Operation("get_orchestrator_status")
        .summary("Get orchestrator status")
        .response(200, "Orchestrator status retrieved successfully",
                  openapi::ref<::kelvane::orchestrator::OrchestratorStatus>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void get_orchestrator_status_schemas(openapi::SchemaList& out) {
    // Two calls in the order of the status codes: the status object for the 200, then the error
    // for the 500.
    openapi::append_components<::kelvane::orchestrator::OrchestratorStatus>(out);
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> start_orchestrator(Orchestrator orch) {
    // The handle is moved on because this frame has no further use for it; the parameter of
    // run_lifecycle then holds the share.
    co_return co_await run_lifecycle(std::move(orch), &Orch::start,
                                     "Failed to start orchestrator: ");
}

json::Value start_orchestrator_operation() {
    return lifecycle_operation("start_orchestrator", "Start the orchestrator reconciliation loop",
                               "Orchestrator started successfully", "Failed to start orchestrator");
}

void start_orchestrator_schemas(openapi::SchemaList& out) {
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> stop_orchestrator(Orchestrator orch) {
    co_return co_await run_lifecycle(std::move(orch), &Orch::stop, "Failed to stop orchestrator: ");
}

json::Value stop_orchestrator_operation() {
    return lifecycle_operation("stop_orchestrator", "Stop the orchestrator reconciliation loop",
                               "Orchestrator stopped successfully", "Failed to stop orchestrator");
}

void stop_orchestrator_schemas(openapi::SchemaList& out) {
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> restart_orchestrator(Orchestrator orch) {
    // Restart is a single orchestrator operation rather than a stop and a start awaited here, so a
    // failure comes back as one error under the restart prefix.
    co_return co_await run_lifecycle(std::move(orch), &Orch::restart,
                                     "Failed to restart orchestrator: ");
}

json::Value restart_orchestrator_operation() {
    return lifecycle_operation("restart_orchestrator", "Restart the orchestrator (stop then start)",
                               "Orchestrator restarted successfully",
                               "Failed to restart orchestrator");
}

void restart_orchestrator_schemas(openapi::SchemaList& out) {
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> reset_database(Orchestrator orch) {
    // The last argument is more than wording: run_reset derives the refusal it looks for from it.
    // If it differed from the word in the orchestrator's own sentence, a refusal would be answered
    // with 500 instead of 409. The same holds for the other two resets.
    co_return co_await run_reset(std::move(orch), &Orch::reset_database, "database");
}

json::Value reset_database_operation() {
    return reset_operation("reset_database",
                           "Reset database state (requires orchestrator to be stopped)",
                           "Database reset successfully", "Failed to reset database");
}

void reset_database_schemas(openapi::SchemaList& out) { reset_schemas(out); }

async::awaitable<http::Response> reset_cache(Orchestrator orch) {
    co_return co_await run_reset(std::move(orch), &Orch::reset_cache, "cache");
}

json::Value reset_cache_operation() {
    return reset_operation("reset_cache",
                           "Reset cache directory (requires orchestrator to be stopped)",
                           "Cache reset successfully", "Failed to reset cache");
}

void reset_cache_schemas(openapi::SchemaList& out) { reset_schemas(out); }

async::awaitable<http::Response> reset_data(Orchestrator orch) {
    co_return co_await run_reset(std::move(orch), &Orch::reset_data, "data");
}

json::Value reset_data_operation() {
    return reset_operation("reset_data",
                           "Reset entire data directory (requires orchestrator to be stopped)",
                           "Data reset successfully", "Failed to reset data");
}

void reset_data_schemas(openapi::SchemaList& out) { reset_schemas(out); }

std::vector<OperationEntry> openapi_operations() {
    const std::string tag = "Orchestrator";
    using openapi::collect;
    // The operation objects are built during this call, while the schema functions are handed to
    // collect. A new endpoint needs its own entry here to be described, with the path and method
    // under which its handler is served.
    return {
        {"/api/orchestrator/status", "get", tag, get_orchestrator_status_operation(),
         collect(get_orchestrator_status_schemas)},
        {"/api/orchestrator/start", "post", tag, start_orchestrator_operation(),
         collect(start_orchestrator_schemas)},
        {"/api/orchestrator/stop", "post", tag, stop_orchestrator_operation(),
         collect(stop_orchestrator_schemas)},
        {"/api/orchestrator/restart", "post", tag, restart_orchestrator_operation(),
         collect(restart_orchestrator_schemas)},
        {"/api/orchestrator/reset_database", "post", tag, reset_database_operation(),
         collect(reset_database_schemas)},
        {"/api/orchestrator/reset_cache", "post", tag, reset_cache_operation(),
         collect(reset_cache_schemas)},
        {"/api/orchestrator/reset_data", "post", tag, reset_data_operation(),
         collect(reset_data_schemas)},
    };
}

}  // namespace kelvane::api::handlers::orchestrator
