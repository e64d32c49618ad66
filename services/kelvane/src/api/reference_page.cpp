#include "api/reference_page.hpp"

#include <memory>
#include <utility>

namespace kelvane::api {

// Defined by the source that the build generates from node_modules/rapidoc
// (services/kelvane/CMakeLists.txt, cmake/embed_files.cmake).
namespace reference_assets {
std::string_view viewer_script();
std::string_view viewer_licence();
std::string_view viewer_bundled_licences();
}  // namespace reference_assets

namespace {

using http::Request;
using http::Response;

constexpr std::string_view placeholder = "$spec";

// The viewer's attributes turn off everything that would reach out of the page: try-it
// requests, the server picker, credential forms, loading another document, and the header that
// offers it. Module scripts run after parsing, in order, so init.js finds both elements and the
// viewer already loaded.
constexpr std::string_view page_template =
    "<!doctype html><html><head><title>Kelvane API Reference</title><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<link rel=\"icon\" href=\"data:,\"><link rel=\"license\" href=\"/api/docs/LICENSE\">"
    "<script type=\"module\" src=\"/api/docs/viewer.js\"></script>"
    "<script type=\"module\" src=\"/api/docs/init.js\"></script></head><body>"
    "<script id=\"api-reference\" type=\"application/json\">$spec</script>"
    "<rapi-doc render-style=\"read\" show-header=\"false\" allow-try=\"false\" "
    "allow-server-selection=\"false\" allow-authentication=\"false\" "
    "allow-spec-url-load=\"false\" allow-spec-file-load=\"false\" mock-server=\"false\" "
    "mcp=\"false\"></rapi-doc></body></html>";

// An inline script is refused by the page's policy, so the document reaches the viewer here.
constexpr std::string_view init_script =
    "// Hands the OpenAPI document embedded in the page to the viewer.\n"
    "const viewer = document.querySelector(\"rapi-doc\");\n"
    "const source = document.getElementById(\"api-reference\");\n"
    "await customElements.whenDefined(\"rapi-doc\");\n"
    "viewer.loadSpec(JSON.parse(source.textContent));\n";

constexpr std::string_view script_type = "text/javascript; charset=utf-8";

Response asset(std::string body, std::string_view content_type) {
    auto res = Response::text(http::Status::ok, std::move(body), content_type);
    // Neither header has a field constant in Beast.
    res.headers.set("Content-Security-Policy", reference_csp);
    res.headers.set("X-Content-Type-Options", "nosniff");
    return res;
}

// Answers `body` on every request; the handler's copies share one text.
http::Handler serve(std::string body, std::string_view content_type) {
    auto text = std::make_shared<const std::string>(std::move(body));
    return [text, content_type](Request) -> boost::asio::awaitable<Response> {
        co_return asset(*text, content_type);
    };
}

std::string licences() {
    std::string out(reference_assets::viewer_licence());
    out.append("\n\n");
    out.append(reference_assets::viewer_bundled_licences());
    return out;
}

}  // namespace

std::string reference_page(std::string_view document) {
    std::string json;
    json.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
        const std::string_view rest = document.substr(i);
        if (rest.starts_with("</")) {
            json.append("<\\");  // "/" follows
        } else if (rest.starts_with("<!--")) {
            json.append("\\u003c");  // "!--" follows
        } else {
            json.push_back(document[i]);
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

void add_reference_routes(http::Router& router, std::string_view document) {
    using http::Verb;
    router
        .route(Verb::get, "/api/docs", serve(reference_page(document), "text/html; charset=utf-8"))
        .route(Verb::get, "/api/docs/viewer.js",
               serve(std::string(reference_assets::viewer_script()), script_type))
        .route(Verb::get, "/api/docs/init.js", serve(std::string(init_script), script_type))
        .route(Verb::get, "/api/docs/LICENSE", serve(licences(), "text/plain; charset=utf-8"));
}

}  // namespace kelvane::api
