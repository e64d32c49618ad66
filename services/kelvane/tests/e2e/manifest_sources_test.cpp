// Manifests loaded by a real kelvane process from a file and from a URL, the refresh that
// fetches the URL again, and the history that records them.
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::e2e::test {
namespace {

// A manifest the file server serves, which the test can change between fetches.
class ServedManifest {
public:
    void set(std::string text) {
        // Guards the text against a fetch that is answered at the same moment.
        std::lock_guard lock(state_->mutex);
        state_->text = std::move(text);
    }
    // The handler holds the shared state, not this object. In the test below the environment is
    // declared first and so outlives the ServedManifest, and its server may still hold the handler
    // after the object is gone.
    Handler handler() const {
        auto state = state_;
        return [state](const RecordedRequest&) {
            std::lock_guard lock(state->mutex);
            return Reply::ok(state->text).header("Content-Type", "application/json");
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Joins the versions in the order the history lists them, so versions 1, 2 and 3 applied in turn
// read "3,2,1", and an empty list gives "". The lookups are unchecked: the body must come from a
// successful history answer.
std::string versions_in(const std::string& history_body) {
    std::string out;
    const json::Value history = parse_json(history_body);
    for (const auto& m : history.find("data")->as_array()) {
        if (!out.empty()) out += ",";
        out += m.find("version")->as_string();
    }
    return out;
}

TEST(E2eManifestSources, FileThenUrlThenRefreshFetchesTheUrlAgain) {
    E2eEnv env;
    TempDir dir;

    // With nothing loaded, a refresh answers 500 while reading the manifest answers 404.
    auto empty = env.post("/api/manifest/refresh");
    expect_answer(empty, 500,
                  error_body("Failed to refresh manifest: Configuration error: No manifest "
                             "currently loaded"));
    auto none = env.get("/api/manifest");
    expect_answer(none, 404, error_body("No manifest available"));

    const std::string file = (dir.path() / "manifest.json").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // kelvane is asked to read it.
    std::ofstream(file) << env.manifest_json("1", {{"from-file", {}}}, "ignored");
    // The path goes into the JSON text unescaped, so it must hold no quote or backslash.
    auto from_file = env.post_json("/api/manifest/file", R"({"path":")" + file + R"("})");
    // Loading from a file or a URL answers 200, whereas posting a new manifest directly answers
    // 201.
    ASSERT_EQ(from_file.status, 200) << from_file.body;
    EXPECT_EQ(parse_json(from_file.body).find("source")->as_string(), file)
        << "the file's own source is replaced by its path";
    ASSERT_TRUE(env.wait_for_state("from-file", "Running"));

    ServedManifest served;
    served.set(env.manifest_json("2", {{"from-url", {}}}));
    // The route has to exist before the URL is posted, because kelvane fetches it to answer that
    // request.
    env.files().route("/manifest.json", served.handler());
    const std::string url = env.files().url("/manifest.json");
    auto from_url = env.post_json("/api/manifest/url", R"({"url":")" + url + R"("})");
    ASSERT_EQ(from_url.status, 200) << from_url.body;
    EXPECT_EQ(parse_json(from_url.body).find("source")->as_string(), url);
    ASSERT_TRUE(env.wait_for_state("from-url", "Running"));
    // Version 2 names only from-url. The removal of from-file may come after the answer to the
    // load, so it is polled for.
    EXPECT_TRUE(poll_until([&] { return env.get("/api/services/from-file").status == 404; }))
        << "a service that left the manifest is stopped and forgotten";

    // The new text sits behind the same URL, so version 3 can only come from a second fetch; a
    // kept copy would still say 2.
    served.set(env.manifest_json("3", {{"from-url", {}}, {"refreshed", {}}}));
    auto refreshed = env.post("/api/manifest/refresh");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(parse_json(refreshed.body).find("version")->as_string(), "3");
    // One fetch for the load and one for the refresh. Archive downloads use another path and
    // aren't counted here.
    EXPECT_EQ(env.files().request_count("/manifest.json"), 2u);
    ASSERT_TRUE(env.wait_for_state("refreshed", "Running"));

    auto latest = env.get("/api/manifest");
    ASSERT_EQ(latest.status, 200) << latest.body;
    const json::Value stored = parse_json(latest.body);
    EXPECT_EQ(stored.find("version")->as_string(), "3");
    EXPECT_EQ(stored.find("source")->as_string(), url);
    EXPECT_TRUE(stored.find("applied_at")->is_string()) << "the stored copy is stamped";
    // The refresh adds its own entry and leaves version 2 in place, and the newest comes first.
    EXPECT_EQ(versions_in(env.history()), "3,2,1");

    // A manifest posted without a source leaves nothing to refresh from.
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("4", {{"refreshed", {}}})).status,
              201);
    // Version 4 is now the current manifest, so the URL that versions 2 and 3 came from must not
    // serve as a fallback.
    auto sourceless = env.post("/api/manifest/refresh");
    expect_answer(sourceless, 500,
                  error_body("Failed to refresh manifest: Configuration error: Cannot "
                             "refresh manifest: no source URL available"));
}

TEST(E2eManifestSources, SourcesThatCannotBeReadAreRefusedAndChangeNothing) {
    E2eEnv env;
    TempDir dir;
    // A manifest without services is enough: it gives the history one entry to compare against,
    // and no service has to start.
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("1", {})).status, 201);
    const std::string before = env.history();

    const std::string missing = (dir.path() / "missing.json").string();
    const std::string invalid = (dir.path() / "invalid.json").string();
    // This is well-formed JSON, so the file is read and parsed and the refusal comes from the
    // check of the manifest itself.
    std::ofstream(invalid) << R"({"version": "2", "services": {"x": {"label": "x", "source": "",
        "type": "binary", "binary": "b"}}})";
    // The route exists and answers, so the case covers an HTTP error status and not a failed
    // connection.
    env.files().route("/gone.json", Reply::with_status(404, "gone"));
    const std::string gone = env.files().url("/gone.json");
    struct Case {
        std::string what, target, body, expected;
    };
    // The three cases fail at different stages, which show in the messages as a file system, a
    // manifest and a network error, yet all of them answer 400. The start of each message depends
    // on the endpoint: "from file" or "from URL".
    const Case cases[] = {
        {"a missing file", "/api/manifest/file", R"({"path":")" + missing + R"("})",
         "Failed to set manifest from file: File system error at '" + missing +
             "': Failed to read manifest file: No such file or directory"},
        {"a file that fails validation", "/api/manifest/file", R"({"path":")" + invalid + R"("})",
         "Failed to set manifest from file: Manifest error: Service 'x' must have a 'source' "
         "field"},
        {"a URL answering 404", "/api/manifest/url", R"({"url":")" + gone + R"("})",
         "Failed to set manifest from URL: Network error: HTTP 404 Not Found from '" + gone + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = env.post_json(c.target, c.body);
        expect_answer(res, 400, error_body(c.expected));
        // Compared inside the loop, so the trace names the case that changed the history.
        EXPECT_EQ(env.history(), before);
    }
    env.expect_serving();
}

}  // namespace
}  // namespace kelvane::e2e::test
