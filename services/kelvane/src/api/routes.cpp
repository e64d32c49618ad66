#include "api/routes.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/extractors.hpp"
#include "api/models.hpp"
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

// A route's readers, run before its handler: the refusal to answer instead, if any.
using Readers = std::optional<Response> (*)(const Request&);

template <auto Read>
std::optional<Response> refusal_of(const Request& req) {
    auto value = Read(req);
    if (!value) return std::move(value.error());
    return std::nullopt;
}

std::optional<Response> no_readers(const Request&) { return std::nullopt; }

Extracted<std::string> name_param(const Request& req) { return path_param(req, "name"); }

std::optional<Response> logs_readers(const Request& req) {
    if (auto refusal = refusal_of<name_param>(req)) return refusal;
    return refusal_of<logs_query>(req);
}

struct RouteSpec {
    Verb method;
    std::string_view pattern;
    Readers readers;
};

// Registration order matters: the first matching pattern wins, so the literal
// /api/services/overrides stays ahead of /api/services/:name.
const std::vector<RouteSpec>& endpoint_routes() {
    static const std::vector<RouteSpec> routes{
        {Verb::get, "/api/manifest", no_readers},
        {Verb::post, "/api/manifest", refusal_of<json_bad_request<manifest::Manifest>>},
        {Verb::get, "/api/manifest/history", no_readers},
        {Verb::post, "/api/manifest/file",
         refusal_of<json_bad_request<SetManifestFromFileRequest>>},
        {Verb::post, "/api/manifest/url", refusal_of<json_bad_request<SetManifestFromUrlRequest>>},
        {Verb::post, "/api/manifest/refresh", no_readers},
        {Verb::get, "/api/services/overrides", no_readers},
        {Verb::post, "/api/services/overrides", refusal_of<json_body<manifest::ServiceOverrides>>},
        {Verb::delete_, "/api/services/overrides", no_readers},
        {Verb::get, "/api/services", refusal_of<pagination_query>},
        {Verb::get, "/api/services/:name", refusal_of<name_param>},
        {Verb::post, "/api/services/:name/start", refusal_of<name_param>},
        {Verb::post, "/api/services/:name/stop", refusal_of<name_param>},
        {Verb::post, "/api/services/:name/restart", refusal_of<name_param>},
        {Verb::post, "/api/services/:name/healthcheck", refusal_of<name_param>},
        {Verb::get, "/api/services/:name/logs", logs_readers},
        {Verb::get, "/api/orchestrator/status", no_readers},
        {Verb::post, "/api/orchestrator/start", no_readers},
        {Verb::post, "/api/orchestrator/stop", no_readers},
        {Verb::post, "/api/orchestrator/restart", no_readers},
        {Verb::post, "/api/orchestrator/reset_database", no_readers},
        {Verb::post, "/api/orchestrator/reset_cache", no_readers},
        {Verb::post, "/api/orchestrator/reset_data", no_readers},
    };
    return routes;
}

// An endpoint whose handler needs the orchestrator: its readers answer as they will, then 501.
http::Handler not_implemented(std::shared_ptr<const ApiState> state, const RouteSpec& spec) {
    auto method = http::beast_http::to_string(spec.method);
    std::string message = "Not implemented: " + std::string(method.data(), method.size()) + " " +
                          std::string(spec.pattern);
    return [state, readers = spec.readers, message](Request req) -> asio::awaitable<Response> {
        if (auto refusal = readers(req)) co_return std::move(*refusal);
        co_return error_response(http::Status::not_implemented, message);
    };
}

}  // namespace

std::string openapi_json() {
    json::Writer w;
    w.begin_object();
    w.key("openapi");
    w.string_value("3.1.0");
    w.key("info");
    w.begin_object();
    w.key("title");
    w.string_value("Kelvane API");
    w.key("version");
    w.string_value("0.1.0");
    w.end_object();
    w.key("paths");
    w.begin_object();
    w.end_object();
    w.end_object();
    return std::move(w).take();
}

std::string reference_page(std::string_view document) {
    static constexpr std::string_view page_template =
        "<!doctype html><html><head><title>Kelvane API Reference</title><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head><body>"
        "<script id=\"api-reference\" type=\"application/json\">$spec</script>"
        "<script src=\"/api/docs/viewer.js\"></script></body></html>";
    static constexpr std::string_view placeholder = "$spec";
    // "</" would end the script element early; "<\/" is the same JSON string.
    std::string json;
    for (std::size_t i = 0; i < document.size(); ++i) {
        json.push_back(document[i]);
        if (document[i] == '<' && i + 1 < document.size() && document[i + 1] == '/') {
            json.push_back('\\');
        }
    }
    std::string out;
    std::string_view rest = page_template;
    for (auto at = rest.find(placeholder); at != std::string_view::npos;
         at = rest.find(placeholder)) {
        out.append(rest.substr(0, at));
        out.append(json);
        rest.remove_prefix(at + placeholder.size());
    }
    out.append(rest);
    return out;
}

http::Handler create_router(std::shared_ptr<const ApiState> state) {
    http::Router router;
    for (const auto& probe : {RouteSpec{Verb::get, "/livez", no_readers},
                              RouteSpec{Verb::get, "/readyz", no_readers}}) {
        router.route(probe.method, probe.pattern, not_implemented(state, probe));
    }
    router.route(Verb::get, "/api/openapi.json", [](Request) -> boost::asio::awaitable<Response> {
        co_return json_response(http::Status::ok, openapi_json());
    });
    auto page = std::make_shared<const std::string>(reference_page(openapi_json()));
    router.route(Verb::get, "/api/docs", [page](Request) -> boost::asio::awaitable<Response> {
        co_return http::Response::text(http::Status::ok, *page, "text/html; charset=utf-8");
    });
    for (const auto& spec : endpoint_routes()) {
        router.route(spec.method, spec.pattern, not_implemented(state, spec));
    }
    return std::move(router).into_handler();
}

}  // namespace kelvane::api
