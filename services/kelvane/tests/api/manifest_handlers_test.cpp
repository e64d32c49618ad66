/*
 * Drives the manifest endpoints against a fresh ApiEnv in each test and compares the answers with
 * exact JSON. Manifests arrive as a posted body, a file or a URL served by the environment's own
 * HTTP server, which also records the requests it gets. Several expected error texts are obtained
 * by making the orchestrator or the parser fail on the same input and adding the endpoint's
 * prefix, so the inner wording is not fixed here. After a refused call, some tests read the
 * manifest back to see that nothing was stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_env.hpp"
#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "orchestrator/raw_db.hpp"

namespace kelvane::api::test {
namespace {

namespace fs = std::filesystem;
using http::Verb;
using kelvane::test::RawDb;
using kelvane::test::RecordedRequest;
using kelvane::test::Reply;
using manifest::Manifest;

std::string error_json(std::string message) {
    return decode::to_json(ErrorResponse{std::move(message), std::nullopt});
}

std::string text_of(const Manifest& m) { return decode::to_json(m); }

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step asks the server to read it.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// The versions of a history answer, newest first; every entry must carry applied_at.
std::vector<std::string> history_versions(const kelvane::test::HttpTestResponse& res) {
    auto page = decode::from_json_text<PaginatedResponse<Manifest>>(res.body);
    EXPECT_TRUE(page.has_value()) << res.body;
    // An unreadable page gives an empty list after the recorded failure, so the caller's
    // comparison can still run.
    if (!page) return {};
    // The total has to match the entries returned, so these histories are expected to fit in one
    // page.
    EXPECT_EQ(page->total, page->data.size());
    std::vector<std::string> out;
    for (const Manifest& m : page->data) {
        EXPECT_TRUE(m.applied_at.has_value()) << m.version;
        out.push_back(m.version);
    }
    return out;
}

// An empty store means something different to each endpoint: reading the manifest is a 404, the
// history is a successful empty page, and a refresh is a 500.
TEST(ManifestHandlers, NothingStoredYet) {
    ApiEnv env;
    auto got = env.call(Verb::get, "/api/manifest");
    EXPECT_EQ(got.status, 404u);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, R"({"error":"No manifest available"})");

    auto history = env.call(Verb::get, "/api/manifest/history");
    EXPECT_EQ(history.status, 200u);
    EXPECT_EQ(history.body, R"({"data":[],"total":0})");

    auto refresh = env.call(Verb::post, "/api/manifest/refresh");
    EXPECT_EQ(refresh.status, 500u);
    EXPECT_EQ(refresh.body,
              error_json(
                  "Failed to refresh manifest: Configuration error: No manifest currently loaded"));
}

TEST(ManifestHandlers, NewVersionIs201AndARepeatedOne200WithOneHistoryEntry) {
    ApiEnv env;
    const std::string v1 = R"({"version":"1","services":{}})";
    auto first = env.post_json("/api/manifest", v1);
    EXPECT_EQ(first.status, 201u);
    // The answer is the posted manifest without applied_at; that field shows up when the stored
    // entry is read back below.
    EXPECT_EQ(first.body, v1);
    auto again = env.post_json("/api/manifest", v1);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, v1);
    EXPECT_EQ(env.post_json("/api/manifest", R"({"version":"2","services":{}})").status, 201u);

    auto history = env.call(Verb::get, "/api/manifest/history");
    EXPECT_EQ(history.status, 200u);
    // Three posts leave two entries, because the repeated version 1 adds none.
    EXPECT_EQ(history_versions(history), (std::vector<std::string>{"2", "1"}));

    // The newest stored entry, with the applied_at the store gave it.
    auto latest = env.call(Verb::get, "/api/manifest");
    EXPECT_EQ(latest.status, 200u);
    auto stored = env.run(env.orch->get_manifest());
    // The outer value tells whether the call succeeded and the inner one whether a manifest
    // exists; both are needed before the double dereference.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(latest.body, text_of(**stored));
    EXPECT_TRUE((*stored)->applied_at.has_value());

    // Posted without a source, the newest entry cannot be refreshed.
    auto refresh = env.call(Verb::post, "/api/manifest/refresh");
    EXPECT_EQ(refresh.status, 500u);
    EXPECT_EQ(refresh.body, error_json("Failed to refresh manifest: Configuration error: Cannot "
                                       "refresh manifest: no source URL available"));
}

TEST(ManifestHandlers, PostedBodyIsResolvedNotValidatedWhileAFileIsValidated) {
    ApiEnv env;
    // An empty source and label: validation would refuse the first, resolution fills the second.
    manifest::Service web = env.base.binary_service("web", {"--port", "{{HostLanIp}}"});
    web.source.clear();
    web.label.clear();
    // The text is taken while the label is still empty; the later change to web affects the
    // expected answer and not what is posted.
    const std::string posted = text_of(env.manifest_of({web}, "1"));

    auto res = env.post_json("/api/manifest", posted);
    EXPECT_EQ(res.status, 201u) << res.body;
    // Resolution derives the label Web from the service web, while the empty source stays as
    // posted.
    web.label = "Web";
    EXPECT_EQ(res.body, text_of(env.manifest_of({web}, "1"))) << "resolved, templates unrendered";
    // The answer keeps the {{HostLanIp}} template, but the reconciler's copy must hold the
    // rendered address.
    auto running = env.run(env.orch->reconciler()->get_manifest());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(
        std::get<manifest::ServiceConfig::Binary>(running->services.at("web").config.kind).args,
        (std::vector<std::string>{"--port", "192.0.2.10"}));

    const fs::path file = env.base.dir.path() / "m.json";
    write(file, posted);
    // The path is pasted into the JSON unescaped, which works as long as it holds no quote or
    // backslash.
    auto refused = env.post_json("/api/manifest/file", R"({"path":")" + file.string() + R"("})");
    EXPECT_EQ(refused.status, 400u);
    // Parsing the same text directly supplies the validation message the endpoint is expected to
    // pass on.
    auto why = Manifest::from_string(posted);
    ASSERT_FALSE(why.has_value());
    EXPECT_EQ(refused.body,
              error_json("Failed to set manifest from file: " + why.error().message()));
}

TEST(ManifestHandlers, ProcessingFailureIs400AndStoresNothing) {
    ApiEnv env;
    const Manifest bad = env.manifest_of({env.base.binary_service("web", {"{{#if}}"})}, "1");
    auto res = env.post_json("/api/manifest", text_of(bad));
    EXPECT_EQ(res.status, 400u);
    // The direct call must fail on the same manifest and supplies the message; the 404 below
    // therefore covers both attempts.
    auto direct = env.run(env.orch->set_manifest(bad));
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(res.body, error_json("Failed to set manifest: " + direct.error().message()));
    EXPECT_EQ(env.call(Verb::get, "/api/manifest").status, 404u);
}

TEST(ManifestHandlers, FilePathsAreCheckedBeforeAnyRead) {
    ApiEnv env;
    const fs::path file = env.base.dir.path() / "m.json";
    // The source inside the file must give way to the file's own path in the answer.
    write(file, R"({"version": "5", "services": {}, "source": "replaced"})");
    const fs::path missing = env.base.dir.path() / "none.json";
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
    };
    const std::string traversal = error_json("Path traversal is not allowed");
    const std::string relative = error_json("Only absolute paths are allowed");
    // The traversal check comes before the one for absolute paths: relative/../m.json breaks both
    // rules and is reported as traversal. It looks for two dots anywhere in the text, so
    // /srv/a..b.json is refused although it has no parent step.
    const std::vector<Case> cases = {
        {"relative/m.json", 400, relative},
        {"", 400, relative},
        {"relative/../m.json", 400, traversal},
        {env.base.dir.path().string() + "/../m.json", 400, traversal},
        {"/srv/a..b.json", 400, traversal},
        {missing.string(), 400,
         error_json("Failed to set manifest from file: File system error at '" + missing.string() +
                    "': Failed to read manifest file: No such file or directory")},
        {file.string(), 200,
         R"({"version":"5","services":{},"source":")" + file.string() + R"("})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = env.post_json("/api/manifest/file", R"({"path":")" + c.path + R"("})");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
    // Of the seven cases the last alone is accepted, so the history holds just version 5.
    EXPECT_EQ(history_versions(env.call(Verb::get, "/api/manifest/history")),
              (std::vector<std::string>{"5"}));
}

TEST(ManifestHandlers, UrlsOtherThanHttpAreRefusedWithoutARequest) {
    ApiEnv env;
    env.base.http.route("/m.json", Reply::ok(R"({"version":"1","services":{}})"));
    const std::string url = env.base.http.url("/m.json");
    // Keeping the real host, port and path means that a request let through by mistake would reach
    // the recording server and be counted.
    const std::string rest = url.substr(std::string_view("http").size());  // "://127.0.0.1:..."
    // The scheme is compared with its case, so HTTP and Https are refused like ftp, and so is a
    // URL with no scheme.
    for (const std::string& refused : {"HTTP" + rest, "Https" + rest, "ftp" + rest,
                                       url.substr(std::string_view("http://").size())}) {
        SCOPED_TRACE(refused);
        auto res = env.post_json("/api/manifest/url", R"({"url":")" + refused + R"("})");
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"Only HTTP/HTTPS URLs are allowed"})");
    }
    // This count has to be taken before the next step, which does contact the server.
    EXPECT_EQ(env.base.http.requests().size(), 0u);

    // No route exists for this path, so the URL passes the scheme check and the failure comes from
    // the fetch.
    const std::string gone = env.base.http.url("/gone.json");
    auto res = env.post_json("/api/manifest/url", R"({"url":")" + gone + R"("})");
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, error_json("Failed to set manifest from URL: Network error: HTTP 404 Not "
                                   "Found from '" +
                                   gone + "'"));
    EXPECT_EQ(env.call(Verb::get, "/api/manifest").status, 404u);
}

TEST(ManifestHandlers, UrlLoadRecordsItsSourceAndRefreshFetchesItAgain) {
    ApiEnv env;
    auto served = std::make_shared<std::atomic<int>>(0);
    // Each fetch serves the next version number, so the version in an answer shows which fetch
    // produced it: 1 for the load, 2 for the refresh.
    env.base.http.route("/m.json", [served](const RecordedRequest&) {
        const int n = ++*served;
        return Reply::ok(R"({"version":")" + std::to_string(n) + R"(","services":{}})");
    });
    const std::string url = env.base.http.url("/m.json");

    auto loaded = env.post_json("/api/manifest/url", R"({"url":")" + url + R"("})");
    EXPECT_EQ(loaded.status, 200u);
    EXPECT_EQ(loaded.body, R"({"version":"1","services":{},"source":")" + url + R"("})");

    // The refresh names no URL, so it has to use the source recorded by the load. It answers 200
    // even though version 2 is new, unlike a posted body, which gets 201.
    auto refreshed = env.call(Verb::post, "/api/manifest/refresh");
    EXPECT_EQ(refreshed.status, 200u);
    EXPECT_EQ(refreshed.body, R"({"version":"2","services":{},"source":")" + url + R"("})");
    EXPECT_EQ(env.base.http.request_count("/m.json"), 2u);
    EXPECT_EQ(history_versions(env.call(Verb::get, "/api/manifest/history")),
              (std::vector<std::string>{"2", "1"}));
}

TEST(ManifestHandlers, UnreadableHistoryIs500AndAPostOfItsVersionCountsAsNew) {
    ApiEnv env;
    // The key is the one version 1 is stored under, so the post further down lands on this same
    // record.
    RawDb(env.config.data_dir / "kelvane.db").put("manifest:1", "not json");
    auto direct = env.run(env.orch->list_manifests());
    ASSERT_FALSE(direct.has_value());
    const std::string why = direct.error().message();

    auto got = env.call(Verb::get, "/api/manifest");
    EXPECT_EQ(got.status, 500u);
    EXPECT_EQ(got.body, error_json("Failed to get manifest: " + why));
    auto history = env.call(Verb::get, "/api/manifest/history");
    EXPECT_EQ(history.status, 500u);
    EXPECT_EQ(history.body, error_json("Failed to list manifests: " + why));

    // The append replaces the unreadable record before its clean-up reads the history.
    const std::string v1 = R"({"version":"1","services":{}})";
    auto posted = env.post_json("/api/manifest", v1);
    // A record that cannot be read does not count as an earlier version 1, hence 201 and not the
    // 200 of a repeat.
    EXPECT_EQ(posted.status, 201u);
    EXPECT_EQ(posted.body, v1);
    EXPECT_EQ(history_versions(env.call(Verb::get, "/api/manifest/history")),
              (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace kelvane::api::test
