/*
 * Checks the HTML page that shows the API's OpenAPI document, first as the string reference_page()
 * builds and then as the router serves it. The string tests cut the embedded JSON back out of the
 * page with embedded() and compare its text and its parsed value with the input. The route tests
 * hand requests to the handler from create_router() and compare status, headers and body with the
 * viewer's files read from disk. Those files must therefore be present under the directory the
 * build names.
 */
#include "api/reference_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/routes.hpp"
#include "base/async/runtime.hpp"
#include "base/decode/json_input.hpp"
#include "support/file_text.hpp"
#include "support/handler_call.hpp"

namespace kelvane::api {
namespace {

using http::Verb;

// The macro has to expand to a string literal: it is joined to the path by literal concatenation,
// before the std::string exists.
const std::string viewer_dir = KELVANE_NODE_MODULES "/rapidoc";
// Has to match the page's opening tag byte for byte, attribute order included, because embedded()
// looks for it as plain text.
const std::string script_open = "<script id=\"api-reference\" type=\"application/json\">";

// The text between the document's script tags.
std::string embedded(const std::string& page) {
    // The end tag is searched for from behind the opening one, which skips the scripts in the
    // head. The first end tag found wins, as in a browser, so a document that slipped one in
    // unescaped would come back cut short and fail the comparison.
    auto start = page.find(script_open);
    if (start == std::string::npos) return "(no document element)";
    start += script_open.size();
    // Without an end tag, find gives npos and the count is larger than what is left, so substr
    // returns the rest of the page.
    return page.substr(start, page.find("</script>", start) - start);
}

// A parse failure is recorded without stopping the test; the default Value lets the caller's
// comparison go ahead without dereferencing an empty result.
json::Value parse(std::string_view text) {
    decode::JsonInput in(text);
    auto v = in.read_value();
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value{};
}

TEST(ReferencePage, IsTheDocumentAndTheViewerWithItsOnlineFeaturesOff) {
    EXPECT_EQ(reference_page(R"({"openapi":"3.1.0"})"),
              "<!doctype html><html><head><title>Kelvane API Reference</title>"
              "<meta charset=\"utf-8\">"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
              "<link rel=\"icon\" href=\"data:,\"><link rel=\"license\" href=\"/api/docs/LICENSE\">"
              "<script type=\"module\" src=\"/api/docs/viewer.js\"></script>"
              "<script type=\"module\" src=\"/api/docs/init.js\"></script></head><body>"
              "<script id=\"api-reference\" type=\"application/json\">{\"openapi\":\"3.1.0\"}"
              "</script>"
              "<rapi-doc render-style=\"read\" show-header=\"false\" allow-try=\"false\" "
              "allow-server-selection=\"false\" allow-authentication=\"false\" "
              "allow-spec-url-load=\"false\" allow-spec-file-load=\"false\" mock-server=\"false\" "
              "mcp=\"false\"></rapi-doc></body></html>");
}

TEST(ReferencePage, NoTextOfTheDocumentEndsItsScriptElement) {
    struct Case {
        std::string document;
        std::string embedded;
    };
    // "<!--" followed by "<script" would make the parser skip the element's real end tag.
    const std::vector<Case> cases{
        {R"({"a":"</script><script>x()</script>"})", R"({"a":"<\/script><script>x()<\/script>"})"},
        {R"({"a":"<!--<script>","b":"-->"})", R"({"a":"\u003c!--<script>","b":"-->"})"},
        {R"({"a":"<</<!-<!--"})", R"({"a":"<<\/<!-\u003c!--"})"},
        {R"({"a":"<b>ok</"})", R"({"a":"<b>ok<\/"})"},
        {R"({"a":"no markup"})", R"({"a":"no markup"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto page = reference_page(c.document);
        EXPECT_EQ(embedded(page), c.embedded);
        // Still the same JSON value, and the page ends where it should.
        EXPECT_EQ(parse(embedded(page)), parse(c.document));
        // Looked for on the page itself, since embedded() stops at the first end tag and would not
        // notice what follows it.
        EXPECT_TRUE(page.ends_with("</rapi-doc></body></html>"));
    }
}

TEST(ReferencePage, LoadsNothingFromAnotherOrigin) {
    auto page = reference_page(R"({"servers":[{"url":"http://127.0.0.1:7333"}]})");
    // The leading space keeps the match to whole attribute names, so something like data-src would
    // not count.
    for (std::string_view attr : {" src=\"", " href=\""}) {
        for (auto at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
            // For the src pattern attr.size() is 6, which puts value_start on the first character
            // after the opening quote; the value runs up to the next quote.
            auto value_start = at + attr.size();
            auto value = page.substr(value_start, page.find('"', value_start) - value_start);
            SCOPED_TRACE(value);
            // An empty data address as the icon keeps the browser from requesting one from the
            // server.
            EXPECT_TRUE(value.starts_with("/api/docs/") || value == "data:,");
        }
    }
    // The only URL in the page is the one inside the document.
    const auto url = page.find("http://127.0.0.1:7333");
    ASSERT_NE(url, std::string::npos);
    // "http" is four characters long, so the first "://" in the page must sit at url + 4. The next
    // search starts one character later and must find no second one.
    EXPECT_EQ(page.find("://"), url + 4);
    EXPECT_EQ(page.find("://", url + 5), std::string::npos);
}

class ReferenceRoutes : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};
    http::Handler app = create_router(std::make_shared<const ApiState>());

    // A call that fails outright is recorded and turned into a default response, so the caller's
    // own checks still run.
    test::HttpTestResponse call(Verb method, std::string_view target) {
        auto res = test::call_handler(runtime, app, method, target);
        EXPECT_TRUE(res) << res.error();
        return res ? *res : test::HttpTestResponse{};
    }
};

TEST_F(ReferenceRoutes, ServeThePageAndItsAssetsWithThePolicy) {
    const std::string viewer = test::read_text(viewer_dir + "/dist/rapidoc-min.js");
    const std::string licence = test::read_text(viewer_dir + "/LICENSE.txt");
    const std::string bundled = test::read_text(viewer_dir + "/dist/rapidoc-min.js.LICENSE.txt");
    // Stops if a file came back empty, because an empty asset would equal an empty body and the
    // comparison below would prove nothing.
    ASSERT_FALSE(viewer.empty());
    ASSERT_FALSE(licence.empty());
    ASSERT_FALSE(bundled.empty());
    struct Case {
        std::string path;
        std::string content_type;
        std::string body;
    };
    // The licence route joins two files, the viewer's own licence and that of the code bundled
    // into it, with a blank line between them.
    const std::vector<Case> cases{
        {"/api/docs", "text/html; charset=utf-8", reference_page(openapi_json())},
        {"/api/docs/viewer.js", "text/javascript; charset=utf-8", viewer},
        {"/api/docs/init.js", "text/javascript; charset=utf-8",
         "// Hands the OpenAPI document embedded in the page to the viewer.\n"
         "const viewer = document.querySelector(\"rapi-doc\");\n"
         "const source = document.getElementById(\"api-reference\");\n"
         "await customElements.whenDefined(\"rapi-doc\");\n"
         "viewer.loadSpec(JSON.parse(source.textContent));\n"},
        {"/api/docs/LICENSE", "text/plain; charset=utf-8", licence + "\n\n" + bundled},
    };
    for (const auto& c : cases) {
        for (Verb method : {Verb::get, Verb::head}) {
            SCOPED_TRACE(std::string(http::beast_http::to_string(method)) + " " + c.path);
            auto res = call(method, c.path);
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.header("Content-Type"), c.content_type);
            // The policy lets the two script files run but no inline script, which is why the
            // hand-over to the viewer is a file of its own. The embedded JSON is a data block, not
            // code, so it is not blocked. The data: source for images covers the icon.
            EXPECT_EQ(res.header("Content-Security-Policy"),
                      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                      "img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                      "frame-ancestors 'none'");
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
            // A handler answers HEAD like GET; the connection leaves the body out.
            EXPECT_TRUE(res.body == c.body) << "body of " << res.body.size() << " bytes";
        }
    }
}

// Names match exactly: neither a trailing slash nor the viewer's file name on disk leads to an
// asset.
TEST_F(ReferenceRoutes, OtherPathsUnderTheDocsAreNotFound) {
    for (std::string_view path :
         {"/api/docs/", "/api/docs/viewer.js/", "/api/docs/rapidoc-min.js", "/api/docs/x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(Verb::get, path).status, 404);
    }
    // A known path with the wrong method is told apart from an unknown path by 405 and its Allow
    // list.
    auto post = call(Verb::post, "/api/docs/viewer.js");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace kelvane::api
