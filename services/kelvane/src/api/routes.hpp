// api/routes: the REST API's route table and the routes that serve its own documentation.
//
//   http::Handler app = api::create_router(std::make_shared<const api::ApiState>());
//   // api/server wraps `app` in its layers and serves it on 127.0.0.1:7333
//
// Routes, in dispatch order (a GET route answers HEAD too):
//   GET /livez, GET /readyz, GET /api/openapi.json, GET /api/docs (and its assets),
//   GET+POST /api/manifest, GET /api/manifest/history, POST /api/manifest/file,
//   POST /api/manifest/url, POST /api/manifest/refresh,
//   GET+POST+DELETE /api/services/overrides, GET /api/services, GET /api/services/:name,
//   POST /api/services/:name/{start,stop,restart,healthcheck}, GET /api/services/:name/logs,
//   GET /api/orchestrator/status,
//   POST /api/orchestrator/{start,stop,restart,reset_database,reset_cache,reset_data}.
// The literal /api/services/overrides comes before /api/services/:name, so it is never read as a
// service named "overrides" (its sub-paths have no literal rival and do reach the :name routes).
//
// Refusals of the table itself: a path without a route, 404 with an empty body; a known path
// under another method, 405 with an empty body and `Allow` (HEAD listed beside GET). Paths are
// matched byte for byte as received: a trailing slash is another path, nothing is redirected.
//
// Each route runs its request readers (api/extractors: path parameter, query, JSON body) first,
// so their refusals are already the final ones; past them the route's handler (api/handlers/)
// runs with what they read and the shared orchestrator.
//
// Documentation: GET /api/openapi.json builds the document on every request and answers it as
// compact JSON; GET /api/docs answers the reference page, built once here from the same JSON,
// with the viewer it loads served beside it under /api/docs/ (api/reference_page), never from
// a third party: a script from elsewhere would run with the API's origin. The document is
// api/openapi's (ApiDoc::openapi): each operation is declared beside its handler.
//
// The handler is immutable and may be called from any thread; it logs nothing.
#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api {

// What every handler receives.
struct ApiState {
    std::shared_ptr<orchestrator::Orchestrator> orchestrator;
};

// The OpenAPI document of the API, compact JSON; the same text on every call.
std::string openapi_json();

http::Handler create_router(std::shared_ptr<const ApiState> state);

}  // namespace kelvane::api
