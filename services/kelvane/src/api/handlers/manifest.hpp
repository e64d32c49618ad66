// api/handlers/manifest: Manifest endpoints: the history, the current manifest, and setting one
// from a body, a file, a URL or its tracked source.
//
// Each handler takes the shared orchestrator and what the route's readers extracted, and
// answers the request. (Placeholder bodies answer 501 until each handler lands.)
#pragma once

#include <memory>
#include <string>

#include "api/models.hpp"
#include "base/async/awaitable.hpp"
#include "http/message.hpp"
#include "manifest/manifest.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::manifest {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// GET /api/manifest
async::awaitable<http::Response> get_manifest(Orchestrator orch);
// POST /api/manifest
async::awaitable<http::Response> set_manifest(Orchestrator orch,
                                              ::kelvane::manifest::Manifest body);
// GET /api/manifest/history
async::awaitable<http::Response> list_manifests(Orchestrator orch);
// POST /api/manifest/file
async::awaitable<http::Response> set_manifest_from_file(Orchestrator orch,
                                                        SetManifestFromFileRequest body);
// POST /api/manifest/url
async::awaitable<http::Response> set_manifest_from_url(Orchestrator orch,
                                                       SetManifestFromUrlRequest body);
// POST /api/manifest/refresh
async::awaitable<http::Response> refresh_manifest(Orchestrator orch);

}  // namespace kelvane::api::handlers::manifest
