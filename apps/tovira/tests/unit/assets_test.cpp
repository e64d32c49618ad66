/*
 * These tests check how embedded web files are turned into responses: the type taken from the
 * name, the file or fallback chosen for a request path, and the policy tag written into HTML. An
 * index is built once from a file table and a policy, which can fail, and then resolves request
 * paths to a status, type and body. The first tests use small tables made for the purpose. The
 * last one compares the generated table with the folder it came from.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/file_text.hpp"

namespace tovira::shell {
namespace {

TEST(Assets, MimeTypeComesFromTheExtension) {
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // Only the part after the last dot of the file name counts, in any letter case:
    // "index-4f2a.js.map" is JSON, "js" has no extension, and the dot in "a.css/b" belongs to a
    // directory. Unknown or missing extensions fall back to octet-stream.
    const Case cases[] = {
        {"index.html", "text/html"},
        {"assets/index-4f2a.js", "text/javascript"},
        {"assets/worker.mjs", "text/javascript"},
        {"assets/index-4f2a.css", "text/css"},
        {"data.json", "application/json"},
        {"assets/index-4f2a.js.map", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"f.otf", "font/otf"},
        {"robots.txt", "text/plain"},
        {"m.wasm", "application/wasm"},
        {"site.webmanifest", "application/manifest+json"},
        {"LOGO.SVG", "image/svg+xml"},
        {"Index.Html", "text/html"},
        {"LICENSE", "application/octet-stream"},
        {"a.unknown", "application/octet-stream"},
        {"js", "application/octet-stream"},
        {"a.css/b", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for(c.path), c.type);
    }
}

TEST(Assets, ResolvesFilesTheIndexForRoutesAndRefusesEscapes) {
    const EmbeddedFile files[] = {
        {"assets/app.js", "js();"},
        {"index.html", "<head></head>ok"},
        {"my file.txt", "spaced"},
    };
    auto index = AssetIndex::build(files, "P");
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(index->content_security_policy(), "P");

    // The index as it is served: the policy tag stands directly after <head>, and the remaining
    // bytes are unchanged.
    constexpr std::string_view kIndex =
        R"(<head><meta http-equiv="Content-Security-Policy" content="P"></head>ok)";
    struct Case {
        std::string_view path;
        AssetResponse expected;
    };
    // Query and fragment are cut off first, so "../x" after a question mark does no harm. The path
    // is then decoded once and checked, which is why "%2e%2e" is refused like "..". A segment of
    // one or two dots, a NUL, a backslash or a broken escape gives 404, while dots inside a name
    // such as "a..b" pass. Any other path that matches no file gets the index with status 200, so
    // that the interface can handle its own routes.
    const Case cases[] = {
        {"/", {200, "text/html", kIndex}},
        {"", {200, "text/html", kIndex}},
        {"/index.html", {200, "text/html", kIndex}},
        {"/settings", {200, "text/html", kIndex}},
        {"/services/web?tab=logs#top", {200, "text/html", kIndex}},
        {"/settings?next=../x", {200, "text/html", kIndex}},
        {"/services/a..b", {200, "text/html", kIndex}},
        {"/assets/missing.js", {200, "text/html", kIndex}},
        {"/assets/", {200, "text/html", kIndex}},
        {"/assets/app.js?v=2", {200, "text/javascript", "js();"}},
        {"/assets/app.js#x", {200, "text/javascript", "js();"}},
        {"/assets%2Fapp.js", {200, "text/javascript", "js();"}},
        {"/my%20file.txt", {200, "text/plain", "spaced"}},
        {"/my%2520file.txt", {200, "text/html", kIndex}},  // decoded once: "my%20file.txt"
        {"/../index.html", {404, "text/plain", ""}},
        {"/assets/../index.html", {404, "text/plain", ""}},
        {"/%2e%2e/index.html", {404, "text/plain", ""}},
        {"/assets/..%2Findex.html", {404, "text/plain", ""}},
        {"/..", {404, "text/plain", ""}},
        {"/./index.html", {404, "text/plain", ""}},
        {"/assets/.", {404, "text/plain", ""}},
        {"/assets/%2E/app.js", {404, "text/plain", ""}},
        {"/a%00b", {404, "text/plain", ""}},
        {"/assets\\app.js", {404, "text/plain", ""}},
        {"/assets%5Capp.js", {404, "text/plain", ""}},
        {"/bad%zz", {404, "text/plain", ""}},
        {"/bad%2", {404, "text/plain", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        AssetResponse r = index->resolve(c.path);
        EXPECT_EQ(r.status, c.expected.status);
        EXPECT_EQ(r.mime_type, c.expected.mime_type);
        EXPECT_EQ(r.body, c.expected.body);
    }
}

TEST(Assets, PutsThePolicyIntoEveryHtmlFileAtTheStartOfItsHead) {
    // Contains each character that needs escaping in the attribute; an unescaped double quote
    // would end the content value early.
    constexpr std::string_view kPolicy = R"(default-src 'self'; a "b" & <c>)";
    constexpr std::string_view kMeta =
        R"(<meta http-equiv="Content-Security-Policy" )"
        R"(content="default-src &#x27;self&#x27;; a &quot;b&quot; &amp; &lt;c&gt;">)";
    struct Case {
        std::string_view html;
        std::string_view before;  // the bytes that stay before the <meta>; the rest follow it
    };
    // The tag goes after the real <head> tag. A ">" inside a quoted attribute does not end that
    // tag, a comment is skipped, and <header> is not mistaken for <head>. Without a head the tag
    // follows any byte order mark, doctype, comments and <html>, and for an empty file it is the
    // whole result.
    const Case cases[] = {
        {"<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"UTF-8\" />\n",
         "<!doctype html>\n<html lang=\"en\">\n  <head>"},
        {"<!DOCTYPE html><HTML><HEAD data-x=\"a>b\" data-y = 'c>d'><TITLE>t</TITLE>",
         "<!DOCTYPE html><HTML><HEAD data-x=\"a>b\" data-y = 'c>d'>"},
        {"\xEF\xBB\xBF<head><title>t</title>", "\xEF\xBB\xBF<head>"},
        {"<head data-x=a\"b><title>t</title>", "<head data-x=a\"b>"},
        {"<html>\n<!-- <body> -->\n<head>x", "<html>\n<!-- <body> -->\n<head>"},
        {"<html><header>h</header>", "<html>"},
        {"<html><body><script>'<head>'</script>", "<html>"},
        {"<!doctype html>\n<!-- built -->\n<p>x</p>", "<!doctype html>\n<!-- built -->\n"},
        {"<p>no head</p>", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // The same text is stored under three names: both HTML extensions must receive the tag,
        // and the style sheet must stay as it is.
        const EmbeddedFile files[] = {
            {"index.html", c.html}, {"docs/page.htm", c.html}, {"style.css", c.html}};
        auto index = AssetIndex::build(files, std::string(kPolicy));
        ASSERT_TRUE(index.has_value()) << index.error();
        // The length of the kept part is the insertion point: for "<html><header>h</header>" it is
        // 6, so the tag lands between <html> and <header>.
        std::string expected =
            std::string(c.before).append(kMeta).append(c.html.substr(c.before.size()));
        EXPECT_EQ(index->resolve("/").body, expected);
        EXPECT_EQ(index->resolve("/docs/page.htm").body, expected);
        EXPECT_EQ(index->resolve("/style.css").body, c.html);
    }
}

TEST(Assets, BuildNeedsAnIndexAtTheTop) {
    // An index.html in a subdirectory does not count, and the error gives the size of the table,
    // here 2.
    const EmbeddedFile files[] = {{"docs/index.html", "<head>"}, {"app.js", ""}};
    auto index = AssetIndex::build(files, "P");
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error(), "the embedded web interface has no index.html among its 2 files");
}

// The generated table against the folder it was made from: every file comes through byte for
// byte, under its own path, and the document gets the policy.
TEST(Assets, ServesTheEmbeddedInterface) {
    const std::filesystem::path dir = TOVIRA_UI_DIR;
    auto index = AssetIndex::build(ui_assets::files(), "default-src 'self'");
    ASSERT_TRUE(index.has_value()) << index.error();

    std::size_t served = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Builds the request path from the place below the folder, with forward slashes on each
        // platform.
        const std::string path = "/" + entry.path().lexically_relative(dir).generic_string();
        // Directories have no table entry, and the index differs from its source by the policy
        // tag, so it is compared separately below.
        if (!entry.is_regular_file() || path == "/index.html") continue;
        SCOPED_TRACE(path);
        AssetResponse r = index->resolve(path);
        EXPECT_EQ(r.status, 200);
        // Status 200 alone would prove little, since a missing file is answered with the index and
        // 200 as well; the body shows that the right file came back.
        EXPECT_EQ(r.body, kelvane::test::read_text(entry.path()));
        ++served;
    }
    // The one added is the skipped index. Equal counts also rule out table entries whose file is
    // no longer in the folder.
    EXPECT_EQ(served + 1, ui_assets::files().size());

    std::string page = kelvane::test::read_text(dir / "index.html");
    auto head = page.find("<head>");
    ASSERT_NE(head, std::string::npos);
    page.insert(
        head + 6,
        R"(<meta http-equiv="Content-Security-Policy" content="default-src &#x27;self&#x27;">)");
    AssetResponse document = index->resolve("/");
    EXPECT_EQ(document.mime_type, "text/html");
    EXPECT_EQ(document.body, page);
}

}  // namespace
}  // namespace tovira::shell
