// api/handlers/manifest: Manifest endpoints: the history, the current manifest, and setting one
// from a body, a file, a URL or its tracked source.
//
// Each handler takes the shared orchestrator and what the route's readers extracted (bodies are
// read by json_bad_request, which answers unreadable ones itself), calls one or two orchestrator
// operations and answers with the manifest (compact JSON), the history {"data":[...],"total":n}
// or {"error": message}, where a failure's message is a fixed phrase, ": " and the error's text:
//
//   GET  /api/manifest          200 newest stored | 404 "No manifest available"
//                               | 500 "Failed to get manifest: {e}"
//   POST /api/manifest          201 version not in the history, else 200 (the resolved manifest)
//                               | 400 "Failed to set manifest: {e}"
//   GET  /api/manifest/history  200 newest first | 500 "Failed to list manifests: {e}"
//   POST /api/manifest/file     200 | 400 "Path traversal is not allowed" (any ".."), then
//                               "Only absolute paths are allowed", "Failed to set manifest from
//                               file: {e}"
//   POST /api/manifest/url      200 | 400 "Only HTTP/HTTPS URLs are allowed" (no request made),
//                               "Failed to set manifest from URL: {e}" (remote failures too)
//   POST /api/manifest/refresh  200 | 500 "Failed to refresh manifest: {e}"
//
// The handlers keep no state and log nothing; they work whether or not the orchestrator runs.
//
// Beside each handler stands its description in the API document (api/openapi.hpp):
// `<handler>_operation()` builds its operation object (without tags) and
// `<handler>_schemas(list)` appends the components it refers to, request body first, then the
// responses by ascending status code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/models.hpp"
#include "api/openapi.hpp"
#include "base/async/awaitable.hpp"
#include "base/json/value.hpp"
#include "http/message.hpp"
#include "manifest/manifest.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::manifest {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/manifest
async::awaitable<http::Response> get_manifest(Orchestrator orch);
json::Value get_manifest_operation();
void get_manifest_schemas(openapi::SchemaList& out);
// POST /api/manifest
async::awaitable<http::Response> set_manifest(Orchestrator orch,
                                              ::kelvane::manifest::Manifest body);
json::Value set_manifest_operation();
void set_manifest_schemas(openapi::SchemaList& out);
// GET /api/manifest/history
async::awaitable<http::Response> list_manifests(Orchestrator orch);
json::Value list_manifests_operation();
void list_manifests_schemas(openapi::SchemaList& out);
// POST /api/manifest/file
async::awaitable<http::Response> set_manifest_from_file(Orchestrator orch,
                                                        SetManifestFromFileRequest body);
json::Value set_manifest_from_file_operation();
void set_manifest_from_file_schemas(openapi::SchemaList& out);
// POST /api/manifest/url
async::awaitable<http::Response> set_manifest_from_url(Orchestrator orch,
                                                       SetManifestFromUrlRequest body);
json::Value set_manifest_from_url_operation();
void set_manifest_from_url_schemas(openapi::SchemaList& out);
// POST /api/manifest/refresh
async::awaitable<http::Response> refresh_manifest(Orchestrator orch);
json::Value refresh_manifest_operation();
void refresh_manifest_schemas(openapi::SchemaList& out);

// The API document's entries of these endpoints (tag "Manifest"), in the order above.
std::vector<OperationEntry> openapi_operations();

}  // namespace kelvane::api::handlers::manifest
