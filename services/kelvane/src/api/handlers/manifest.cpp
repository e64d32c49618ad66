/*
 * Turns orchestrator results into HTTP answers for reading, setting, listing and refreshing
 * manifests. Each handler awaits the orchestrator and tests the result before using its value: an
 * error goes through failure() with a status the handler picks, and a single manifest goes out
 * through manifest_response(). The file and URL handlers first check their input and answer 400
 * without calling the orchestrator if it is refused. Beside each handler stand a builder for its
 * operation object and a function that lists the schemas it refers to; openapi_operations() joins
 * these into the entries for the API document.
 */
#include "api/handlers/manifest.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "base/openapi/operation.hpp"
#include "orchestrator/manifest_source.hpp"

namespace kelvane::api::handlers::manifest {
namespace {

using ::kelvane::manifest::Manifest;

// Shared by the handlers that answer with one manifest, so they all send the same JSON form; the
// status is a parameter because set_manifest() chooses between 200 and 201.
http::Response manifest_response(http::Status status, const Manifest& m) {
    return json_response(status, decode::to_json(m));
}

// Puts the failed action before the error's own message: "Failed to get manifest" and an error
// reading "disk full" give "Failed to get manifest: disk full". The client therefore sees the
// orchestrator's message text.
http::Response failure(http::Status status, std::string_view what, const KelvaneError& e) {
    return error_response(status, std::string(what) + ": " + e.message());
}

}  // namespace

async::awaitable<http::Response> get_manifest(Orchestrator orch) {
    auto latest = co_await orch->get_manifest();
    // The result has two layers. The outer one says whether the lookup worked (500 if not), the
    // inner one whether there is a manifest at all (404 if not). The outer test must come first,
    // since the inner value exists only on success.
    if (!latest) {
        co_return failure(http::Status::internal_server_error, "Failed to get manifest",
                          latest.error());
    }
    if (!*latest) co_return error_response(http::Status::not_found, "No manifest available");
    co_return manifest_response(http::Status::ok, **latest);
}

json::Value get_manifest_operation() {
    return openapi::Operation("get_manifest")
        .summary("Get the resolved manifest for current platform")
        .response(200, "Current resolved manifest", openapi::ref<Manifest>())
        .response(404, "No manifest available", openapi::ref<ErrorResponse>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void get_manifest_schemas(openapi::SchemaList& out) {
    openapi::append_components<Manifest>(out);
    openapi::append_components<ErrorResponse, ErrorResponse>(out);
}

async::awaitable<http::Response> set_manifest(Orchestrator orch, Manifest body) {
    // Decided before the store records it; an unreadable history counts the version as new.
    auto history = co_await orch->list_manifests();
    // With versions "1" and "2" in the history, a body of version "2" gives false and so 200,
    // while "3" gives true and so 201; an empty history also gives 201. Only the version is
    // compared, not the content. The flag must be computed before body is moved from below,
    // because the lambda reads body.version by reference.
    const bool is_new =
        !history || std::none_of(history->begin(), history->end(),
                                 [&](const Manifest& m) { return m.version == body.version; });
    auto resolved = co_await orch->set_manifest(std::move(body));
    // An error here is answered 400 whatever its cause, as in the file and URL handlers, which
    // also act on client input. The handlers that take no input answer 500 instead.
    if (!resolved) {
        co_return failure(http::Status::bad_request, "Failed to set manifest", resolved.error());
    }
    // Sends what the orchestrator returned, not the submitted body, which has been moved from by
    // now.
    co_return manifest_response(is_new ? http::Status::created : http::Status::ok, *resolved);
}

json::Value set_manifest_operation() {
    return openapi::Operation("set_manifest")
        .summary("Set manifest from JSON payload")
        .json_body(openapi::ref<Manifest>())
        .response(200, "Manifest updated successfully", openapi::ref<Manifest>())
        .response(400, "Invalid manifest format or validation failed",
                  openapi::ref<ErrorResponse>());
}

void set_manifest_schemas(openapi::SchemaList& out) {
    openapi::append_components<Manifest>(out);
    openapi::append_components<Manifest>(out);
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> list_manifests(Orchestrator orch) {
    auto history = co_await orch->list_manifests();
    if (!history) {
        co_return failure(http::Status::internal_server_error, "Failed to list manifests",
                          history.error());
    }
    // Taken before the move on the next line, after which the history's size could no longer be
    // relied on. The whole history goes out as one page, so the total equals the number of items;
    // an empty history is a 200 with total 0.
    const auto total = static_cast<std::uint64_t>(history->size());
    PaginatedResponse<Manifest> page{std::move(*history), total};
    co_return json_response(http::Status::ok, decode::to_json(page));
}

json::Value list_manifests_operation() {
    return openapi::Operation("list_manifests")
        .summary("List all manifests in history")
        .response(200, "List of manifests", openapi::instance_ref<PaginatedResponse, Manifest>())
        .response(500, "Internal server error", openapi::ref<ErrorResponse>());
}

void list_manifests_schemas(openapi::SchemaList& out) {
    openapi::append_instance<PaginatedResponse, Manifest>(out);
    openapi::schemas<Manifest>(out);
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> set_manifest_from_file(Orchestrator orch,
                                                        SetManifestFromFileRequest body) {
    // The answer names the refusal alone ("Path traversal is not allowed"), without its kind.
    if (auto checked = orchestrator::check_manifest_path(body.path); !checked) {
        co_return error_response(http::Status::bad_request, checked.error().text());
    }
    // The path is moved only once the check above has read it. Errors from here on carry the
    // "Failed to set manifest from file" prefix, so a client can tell a refused path from a load
    // that failed, though both are 400.
    auto resolved = co_await orch->set_manifest_from_file(std::move(body.path));
    if (!resolved) {
        co_return failure(http::Status::bad_request, "Failed to set manifest from file",
                          resolved.error());
    }
    co_return manifest_response(http::Status::ok, *resolved);
}

json::Value set_manifest_from_file_operation() {
    return openapi::Operation("set_manifest_from_file")
        .summary("Load manifest from a file path")
        .json_body(openapi::ref<SetManifestFromFileRequest>())
        .response(200, "Manifest loaded successfully from file", openapi::ref<Manifest>())
        .response(400, "File not found or invalid manifest", openapi::ref<ErrorResponse>());
}

// Appends a type for each reference made in the operation above: the request body, the manifest
// and the error. A reference added there needs its type here too, or the document would point to a
// component it does not define.
void set_manifest_from_file_schemas(openapi::SchemaList& out) {
    openapi::append_components<SetManifestFromFileRequest>(out);
    openapi::append_components<Manifest>(out);
    openapi::append_components<ErrorResponse>(out);
}

async::awaitable<http::Response> set_manifest_from_url(Orchestrator orch,
                                                       SetManifestFromUrlRequest body) {
    // Refused here so that no request is made for another scheme; the check is case-sensitive.
    if (!body.url.starts_with("http://") && !body.url.starts_with("https://")) {
        co_return error_response(http::Status::bad_request, "Only HTTP/HTTPS URLs are allowed");
    }
    // Only the scheme prefix has been checked so far; the rest of the URL goes on as sent, and a
    // failure to use it comes back as an error and is answered 400.
    auto resolved = co_await orch->set_manifest_from_url(std::move(body.url));
    if (!resolved) {
        co_return failure(http::Status::bad_request, "Failed to set manifest from URL",
                          resolved.error());
    }
    co_return manifest_response(http::Status::ok, *resolved);
}

json::Value set_manifest_from_url_operation() {
    return openapi::Operation("set_manifest_from_url")
        .summary("Load manifest from a URL")
        .json_body(openapi::ref<SetManifestFromUrlRequest>())
        .response(200, "Manifest loaded successfully from URL", openapi::ref<Manifest>())
        .response(400, "Failed to fetch URL or invalid manifest", openapi::ref<ErrorResponse>());
}

void set_manifest_from_url_schemas(openapi::SchemaList& out) {
    openapi::append_components<SetManifestFromUrlRequest>(out);
    openapi::append_components<Manifest>(out);
    openapi::append_components<ErrorResponse>(out);
}

// Takes no body: which source to read again is left to the orchestrator. A failure is therefore
// not put down to the request and is answered 500.
async::awaitable<http::Response> refresh_manifest(Orchestrator orch) {
    auto resolved = co_await orch->refresh_manifest();
    if (!resolved) {
        co_return failure(http::Status::internal_server_error, "Failed to refresh manifest",
                          resolved.error());
    }
    co_return manifest_response(http::Status::ok, *resolved);
}

json::Value refresh_manifest_operation() {
    return openapi::Operation("refresh_manifest")
        .summary("Refresh manifest from its original source (file or URL)")
        .response(200, "Manifest refreshed successfully", openapi::ref<Manifest>())
        .response(500, "Failed to refresh manifest or no source configured",
                  openapi::ref<ErrorResponse>());
}

void refresh_manifest_schemas(openapi::SchemaList& out) {
    openapi::append_components<Manifest>(out);
    openapi::append_components<ErrorResponse>(out);
}

std::vector<OperationEntry> openapi_operations() {
    const std::string tag = "Manifest";
    using openapi::collect;
    // An entry is told apart by path and method together, which is why "/api/manifest" appears
    // twice. The schema functions are passed to collect() uncalled, since they need a list to
    // fill. A new endpoint appears in these entries only once it is added here.
    return {
        {"/api/manifest", "get", tag, get_manifest_operation(), collect(get_manifest_schemas)},
        {"/api/manifest", "post", tag, set_manifest_operation(), collect(set_manifest_schemas)},
        {"/api/manifest/history", "get", tag, list_manifests_operation(),
         collect(list_manifests_schemas)},
        {"/api/manifest/file", "post", tag, set_manifest_from_file_operation(),
         collect(set_manifest_from_file_schemas)},
        {"/api/manifest/url", "post", tag, set_manifest_from_url_operation(),
         collect(set_manifest_from_url_schemas)},
        {"/api/manifest/refresh", "post", tag, refresh_manifest_operation(),
         collect(refresh_manifest_schemas)},
    };
}

}  // namespace kelvane::api::handlers::manifest
