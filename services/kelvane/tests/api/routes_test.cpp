/*
 * Sends requests through the complete route table and checks answers that are settled before a
 * service is touched: unknown paths, wrong methods, and input that a route's reader rejects.
 * Tables of cases go through call(), which hands each request to the handler from create_router(),
 * and the answers are compared by exact status, headers and body. The last test then checks that
 * the JSON route and the HTML page carry the same OpenAPI document.
 */
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/openapi.hpp"
#include "api/reference_page.hpp"
#include "base/async/runtime.hpp"
#include "support/handler_call.hpp"
#include "support/log_capture.hpp"

namespace kelvane::api {
namespace {

using http::Verb;
using test::Headers;

// For the cases that must get past the content type check and fail on the body itself.
const Headers json_type{{"Content-Type", "application/json"}};

class ApiRoutes : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};
    // No orchestrator: these tests stop at the table's and the readers' own refusals.
    http::Handler app = create_router(std::make_shared<const ApiState>());

    // A failed call is recorded and replaced by a default response, so one bad row does not keep
    // the rest of a table from running.
    test::HttpTestResponse call(Verb method, std::string_view target, const Headers& headers = {},
                                std::string body = {}) {
        auto res = test::call_handler(runtime, app, method, target, headers, std::move(body));
        EXPECT_TRUE(res) << res.error();
        return res ? *res : test::HttpTestResponse{};
    }
};

TEST_F(ApiRoutes, UnknownPathsAndMethodsAreRefusedWithEmptyBodies) {
    struct Case {
        Verb method;
        std::string target;
        unsigned status;
        std::string allow;
    };
    // Matching is literal: upper case, a trailing slash or an extra segment makes a path unknown,
    // and the empty name in "/api/services/" is not taken as a service. HEAD is listed wherever
    // GET is, and a route that takes just POST refuses HEAD too.
    const std::vector<Case> cases{
        {Verb::get, "/api/services/", 404, ""},
        {Verb::get, "/api/manifest/latest", 404, ""},
        {Verb::get, "/api/manifest/", 404, ""},
        {Verb::get, "/API/manifest", 404, ""},
        {Verb::get, "/", 404, ""},
        {Verb::get, "/api/services/web/logs/more", 404, ""},
        {Verb::post, "/api/services/web/logs/", 404, ""},
        {Verb::put, "/api/manifest", 405, "GET, HEAD, POST"},
        {Verb::delete_, "/livez", 405, "GET, HEAD"},
        {Verb::post, "/api/openapi.json", 405, "GET, HEAD"},
        {Verb::get, "/api/services/web/start", 405, "POST"},
        {Verb::head, "/api/orchestrator/reset_data", 405, "POST"},
        // The literal route and the :name route both match: each method is listed once.
        {Verb::put, "/api/services/overrides", 405, "GET, HEAD, POST, DELETE"},
        {Verb::delete_, "/api/services/web", 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::beast_http::to_string(c.method)) + " " + c.target);
        auto res = call(c.method, c.target);
        EXPECT_EQ(res.status, c.status);
        // The 404 rows compare with an empty string, so an Allow list on an unknown path fails as
        // well.
        EXPECT_EQ(res.header("Allow"), c.allow);
        // With no body there is no type to announce, so the field itself has to be missing, not
        // merely empty.
        EXPECT_FALSE(res.has_header("Content-Type"));
        EXPECT_EQ(res.body, "");
    }
}

// The readers answer before the (missing) handler: their refusals are already the final answers,
// and nothing of the refused request reaches the log.
TEST_F(ApiRoutes, ReaderRefusalsComeBeforeTheHandler) {
    // Installed before the first request, since the test ends by requiring that nothing was
    // logged.
    test::LogCapture logs;
    struct Case {
        Verb method;
        std::string target;
        Headers headers;
        std::string body;
        // The same kind of fault has different codes: valid JSON of the wrong shape is 400 on the
        // manifest routes but 422 on the overrides route. A missing Content-Type is 415 on both,
        // whatever the body holds.
        unsigned status;
        std::string content_type;
        std::string answer;
    };
    // Refusals come in two forms. Faults in the path, the query or the overrides body are answered
    // in plain text, while the manifest routes answer with a JSON object that has an "error"
    // member.
    const std::string text = "text/plain; charset=utf-8";
    // The three bad names break UTF-8 in different ways: FF can't occur in it at all, C3 is a lead
    // byte without its continuation, and ED A0 80 would decode to D800, a surrogate, which UTF-8
    // forbids.
    const std::vector<Case> cases{
        {Verb::get, "/api/services/%FF", {}, "", 400, text, "Invalid URL: Invalid UTF-8 in `name`"},
        {Verb::get,
         "/api/services/%C3/logs",
         {},
         "",
         400,
         text,
         "Invalid URL: Invalid UTF-8 in `name`"},
        {Verb::post,
         "/api/services/%ED%A0%80/start",
         {},
         "",
         400,
         text,
         "Invalid URL: Invalid UTF-8 in `name`"},
        {Verb::get,
         "/api/services?limit=abc",
         {},
         "",
         400,
         text,
         "Failed to deserialize query string: invalid digit found in string"},
        {Verb::get,
         "/api/services/web/logs?lines=1&lines=2",
         {},
         "",
         400,
         text,
         "Failed to deserialize query string: duplicate field `lines`"},
        // The path is read before the query.
        {Verb::get,
         "/api/services/%FF/logs?lines=x",
         {},
         "",
         400,
         text,
         "Invalid URL: Invalid UTF-8 in `name`"},
        {Verb::post,
         "/api/manifest",
         {},
         R"({"version":"1","services":{}})",
         415,
         "application/json",
         R"({"error":"Content-Type header is required for JSON requests"})"},
        {Verb::post, "/api/manifest", json_type, R"({"version":1,"services":{}})", 400,
         "application/json", R"({"error":"Failed to set manifest: Invalid manifest format"})"},
        {Verb::post, "/api/manifest/url", json_type, R"({"path":"x"})", 400, "application/json",
         R"({"error":"Failed to set manifest: Invalid manifest format"})"},
        // A manifest is four values as an array: fewer is a data fault, more a syntax one.
        {Verb::post, "/api/manifest", json_type, R"(["1",{}])", 400, "application/json",
         R"({"error":"Failed to set manifest: Invalid manifest format"})"},
        {Verb::post, "/api/manifest", json_type, R"(["1",{},null,null,null])", 400,
         "application/json", R"({"error":"Malformed JSON syntax"})"},
        {Verb::post, "/api/manifest/file", json_type, "", 400, "application/json",
         R"({"error":"Malformed JSON syntax"})"},
        {Verb::post,
         "/api/services/overrides",
         {},
         "{}",
         415,
         text,
         "Expected request with `Content-Type: application/json`"},
        {Verb::post, "/api/services/overrides", json_type, "[]", 422, text,
         "Failed to deserialize the JSON body into the target type: invalid type: sequence, "
         "expected struct ServiceOverrides at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::beast_http::to_string(c.method)) + " " + c.target);
        auto res = call(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("Content-Type"), c.content_type);
        EXPECT_EQ(res.body, c.answer);
    }
    // Checked once after the whole table, so a line logged by any of the rows fails the test.
    EXPECT_EQ(logs.lines(), std::vector<test::LogLine>{});
}

TEST_F(ApiRoutes, DocumentRoutesServeOneDocument) {
    auto first = call(Verb::get, "/api/openapi.json");
    // Fetched twice to show that the document stays the same from one request to the next.
    auto second = call(Verb::get, "/api/openapi.json");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.body, ApiDoc::openapi_json());
    EXPECT_EQ(second.body, first.body);

    auto page = call(Verb::get, "/api/docs");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // The page is rebuilt from the bytes the JSON route served, which ties the two routes to one
    // document.
    EXPECT_EQ(page.body, reference_page(first.body));
    const std::string open = "<script id=\"api-reference\" type=\"application/json\">";
    auto start = page.body.find(open);
    // Has to stop here on failure, because start is used as an offset from now on.
    ASSERT_NE(start, std::string::npos);
    start += open.size();
    // Holds only while the real document contains nothing that reference_page() escapes; an end
    // tag or a comment opener in a description would make the embedded text differ from
    // first.body.
    EXPECT_EQ(page.body.substr(start, page.body.find("</script>", start) - start), first.body);
    // Nothing is loaded from another origin (the document itself names its servers' URLs).
    std::string outside = page.body;
    // The copy has the same offsets as the page, so start still marks the document, and the check
    // above has shown that exactly first.body.size() bytes belong to it. What remains is the
    // page's own markup.
    outside.erase(start, first.body.size());
    EXPECT_EQ(outside.find("://"), std::string::npos);

    auto head = call(Verb::head, "/api/docs");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kelvane::api
