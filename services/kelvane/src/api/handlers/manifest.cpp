#include "api/handlers/manifest.hpp"

#include "api/models.hpp"

namespace kelvane::api::handlers::manifest {

async::awaitable<http::Response> get_manifest(Orchestrator) {
    co_return error_response(http::Status::not_implemented, "Not implemented: GET /api/manifest");
}

async::awaitable<http::Response> set_manifest(Orchestrator, ::kelvane::manifest::Manifest) {
    co_return error_response(http::Status::not_implemented, "Not implemented: POST /api/manifest");
}

async::awaitable<http::Response> list_manifests(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: GET /api/manifest/history");
}

async::awaitable<http::Response> set_manifest_from_file(Orchestrator, SetManifestFromFileRequest) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/manifest/file");
}

async::awaitable<http::Response> set_manifest_from_url(Orchestrator, SetManifestFromUrlRequest) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/manifest/url");
}

async::awaitable<http::Response> refresh_manifest(Orchestrator) {
    co_return error_response(http::Status::not_implemented,
                             "Not implemented: POST /api/manifest/refresh");
}

}  // namespace kelvane::api::handlers::manifest
