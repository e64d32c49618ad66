/*
 * Builds the HTTP handler of the API by binding URL patterns to handler functions. The route_to()
 * overloads wrap a handler and its argument readers in a closure that reads the request, answers
 * with the first refusal, or calls the handler. create_router() registers the probes, the
 * documentation and then the endpoint table, and finally turns the router into one handler. The
 * closures share the orchestrator through copies of its shared pointer.
 */
#include "api/routes.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/extractors.hpp"
#include "api/handlers/health.hpp"
#include "api/handlers/manifest.hpp"
#include "api/handlers/orchestrator.hpp"
#include "api/handlers/service_control.hpp"
#include "api/handlers/service_overrides.hpp"
#include "api/models.hpp"
#include "api/openapi.hpp"
#include "api/reference_page.hpp"
#include "base/json/writer.hpp"
#include "http/router.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service_overrides.hpp"

namespace kelvane::api {

namespace {

using http::Request;
using http::Response;
using http::Verb;
namespace asio = boost::asio;

using Orchestrator = std::shared_ptr<orchestrator::Orchestrator>;
// On success the result holds the argument; otherwise error() holds the finished Response that
// refuses the request.
template <typename T>
using Reader = Extracted<T> (*)(const Request&);

// An answer that is ready: a refusal of a request reader.
asio::awaitable<Response> ready(Response res) { co_return res; }

// A route is its handler and the readers of its arguments: they run in order, the first refusal
// is the answer, and past them the handler runs with what they read. The route adds no
// coroutine of its own: it hands on the handler's.
http::Handler route_to(Orchestrator orch, asio::awaitable<Response> (*handler)(Orchestrator)) {
    // The captured copy keeps the orchestrator alive as long as the route exists. The request is
    // dropped unread, so a body or query sent to such a route has no effect.
    return [orch, handler](Request) { return handler(orch); };
}

// A is deduced from both the handler and the reader, so pairing a handler with a reader of another
// type does not compile.
template <typename A>
http::Handler route_to(Orchestrator orch, asio::awaitable<Response> (*handler)(Orchestrator, A),
                       Reader<A> read) {
    // Reading happens here, before the handler's coroutine starts. The request and the local
    // result are gone once this lambda returns, so the argument is moved into the handler's
    // by-value parameter.
    return [orch, handler, read](Request req) {
        auto a = read(req);
        // Wrapping the refusal in a coroutine gives both branches the same return type.
        if (!a) return ready(std::move(a.error()));
        return handler(orch, std::move(*a));
    };
}

// Readers are listed in the order of the handler's parameters. On the logs route, a refused name
// is answered before logs_query looks at the query.
template <typename A, typename B>
http::Handler route_to(Orchestrator orch, asio::awaitable<Response> (*handler)(Orchestrator, A, B),
                       Reader<A> read_a, Reader<B> read_b) {
    return [orch, handler, read_a, read_b](Request req) {
        auto a = read_a(req);
        if (!a) return ready(std::move(a.error()));
        auto b = read_b(req);
        if (!b) return ready(std::move(b.error()));
        return handler(orch, std::move(*a), std::move(*b));
    };
}

// Gives path_param the one-argument shape of a Reader; the key has to match the ":name" segment in
// the patterns below.
Extracted<std::string> name_param(const Request& req) { return path_param(req, "name"); }

// Registration order matters: the first matching pattern wins, so the literal
// /api/services/overrides stays ahead of /api/services/:name.
void add_endpoint_routes(http::Router& router, const Orchestrator& orch) {
    namespace m = handlers::manifest;
    namespace o = handlers::service_overrides;
    namespace s = handlers::service_control;
    namespace h = handlers::orchestrator;
    using manifest::Manifest;
    using manifest::ServiceOverrides;
    router.route(Verb::get, "/api/manifest", route_to(orch, m::get_manifest))
        .route(Verb::post, "/api/manifest",
               route_to(orch, m::set_manifest, &json_bad_request<Manifest>))
        .route(Verb::get, "/api/manifest/history", route_to(orch, m::list_manifests))
        .route(Verb::post, "/api/manifest/file",
               route_to(orch, m::set_manifest_from_file,
                        &json_bad_request<SetManifestFromFileRequest>))
        .route(
            Verb::post, "/api/manifest/url",
            route_to(orch, m::set_manifest_from_url, &json_bad_request<SetManifestFromUrlRequest>))
        .route(Verb::post, "/api/manifest/refresh", route_to(orch, m::refresh_manifest))
        .route(Verb::get, "/api/services/overrides", route_to(orch, o::get_service_overrides))
        .route(Verb::post, "/api/services/overrides",
               route_to(orch, o::set_service_overrides, &json_body<ServiceOverrides>))
        .route(Verb::delete_, "/api/services/overrides", route_to(orch, o::clear_service_overrides))
        .route(Verb::get, "/api/services", route_to(orch, s::list_services, &pagination_query))
        .route(Verb::get, "/api/services/:name", route_to(orch, s::get_service, &name_param))
        .route(Verb::post, "/api/services/:name/start",
               route_to(orch, s::start_service, &name_param))
        .route(Verb::post, "/api/services/:name/stop", route_to(orch, s::stop_service, &name_param))
        .route(Verb::post, "/api/services/:name/restart",
               route_to(orch, s::restart_service, &name_param))
        .route(Verb::post, "/api/services/:name/healthcheck",
               route_to(orch, s::check_service_health, &name_param))
        .route(Verb::get, "/api/services/:name/logs",
               route_to(orch, s::list_service_logs, &name_param, &logs_query))
        .route(Verb::get, "/api/orchestrator/status", route_to(orch, h::get_orchestrator_status))
        .route(Verb::post, "/api/orchestrator/start", route_to(orch, h::start_orchestrator))
        .route(Verb::post, "/api/orchestrator/stop", route_to(orch, h::stop_orchestrator))
        .route(Verb::post, "/api/orchestrator/restart", route_to(orch, h::restart_orchestrator))
        .route(Verb::post, "/api/orchestrator/reset_database", route_to(orch, h::reset_database))
        .route(Verb::post, "/api/orchestrator/reset_cache", route_to(orch, h::reset_cache))
        .route(Verb::post, "/api/orchestrator/reset_data", route_to(orch, h::reset_data));
}

}  // namespace

// Returns a copy of the cached text, so callers own what they get.
std::string openapi_json() { return ApiDoc::openapi_json(); }

// The state must not be null. It need not outlive this call, since each route copies the
// orchestrator pointer out of it; an empty orchestrator pointer is handed to the handlers as it
// is.
http::Handler create_router(std::shared_ptr<const ApiState> state) {
    const Orchestrator& orch = state->orchestrator;
    http::Router router;
    router.route(Verb::get, "/livez", route_to(orch, handlers::health::livez))
        .route(Verb::get, "/readyz", route_to(orch, handlers::health::readyz));
    // The lambda is itself a coroutine and captures nothing, so a suspended call does not depend
    // on the closure object staying alive.
    router.route(Verb::get, "/api/openapi.json", [](Request) -> boost::asio::awaitable<Response> {
        co_return json_response(http::Status::ok, openapi_json());
    });
    // This call builds the document if it was not built before, so the cost falls on setup and not
    // on the first request.
    add_reference_routes(router, openapi_json());
    add_endpoint_routes(router, orch);
    // Hands the finished table over to the handler, so routes have to be added before this point.
    return std::move(router).into_handler();
}

}  // namespace kelvane::api
