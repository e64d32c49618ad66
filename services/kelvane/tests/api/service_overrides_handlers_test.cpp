/*
 * Exercises reading, replacing and deleting the single overrides document over HTTP, and follows
 * its effect into the manifest that the reconciler holds. Requests go through the router of
 * ApiEnv, while the store is also called directly to provoke failures and to learn their exact
 * texts. The last test depends on order: a change made before the orchestrator is started is only
 * stored, and one made afterwards is applied at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_test_env.hpp"
#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "orchestrator/raw_db.hpp"

namespace kelvane::api::test {
namespace {

using http::Verb;
using kelvane::test::HttpTestResponse;
using kelvane::test::RawDb;

constexpr std::string_view kPath = "/api/services/overrides";

std::string error_json(std::string message) {
    return decode::to_json(ErrorResponse{std::move(message), std::nullopt});
}

void expect_no_content(const HttpTestResponse& res) {
    EXPECT_EQ(res.status, 204u) << res.body;
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.has_header("Content-Type"));
}

TEST(OverrideHandlers, GetAnswers404UntilADocumentIsStoredAndAgainAfterDelete) {
    ApiEnv env;
    auto none = env.call(Verb::get, kPath);
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.header("Content-Type"), "application/json");
    EXPECT_EQ(none.body, R"({"error":"No service overrides found"})");

    expect_no_content(env.call(Verb::delete_, kPath));  // nothing stored is no error
    // An empty document is still a stored one, so the GET below answers 200 with {} and not the
    // 404 for "none".
    expect_no_content(env.post_json(kPath, "{}"));
    auto empty = env.call(Verb::get, kPath);
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "{}");
    EXPECT_FALSE(env.run(env.orch->reconciler()->get_manifest()).has_value())
        << "no stored manifest: nothing is re-applied";

    expect_no_content(env.call(Verb::delete_, kPath));
    EXPECT_EQ(env.call(Verb::get, kPath).status, 404u);
}

TEST(OverrideHandlers, PostReplacesTheWholeDocument) {
    ApiEnv env;
    // The document is not echoed as sent: missing fields come back with their defaults, and db
    // precedes web although web was posted first.
    expect_no_content(env.post_json(kPath, R"({"web":{"env":{"A":"1"}},"db":{"args":["-v"]}})"));
    auto both = env.call(Verb::get, kPath);
    EXPECT_EQ(both.status, 200u);
    EXPECT_EQ(both.body, R"({"db":{"env":{},"env_merge_strategy":"merge","args":["-v"],)"
                         R"("args_merge_strategy":"merge"},)"
                         R"("web":{"env":{"A":"1"},"env_merge_strategy":"merge","args":[],)"
                         R"("args_merge_strategy":"merge"}})");

    expect_no_content(
        env.post_json(kPath, R"({"web":{"args":["x"],"args_merge_strategy":"replace"}})"));
    EXPECT_EQ(env.call(Verb::get, kPath).body,
              R"({"web":{"env":{},"env_merge_strategy":"merge","args":["x"],)"
              R"("args_merge_strategy":"replace"}})")
        << "db lost its overrides";
}

TEST(OverrideHandlers, UnreadableStoredDocumentIs500UntilReplaced) {
    ApiEnv env;
    // The value is valid JSON but an array where an object is expected, so reading the row fails
    // while the database itself keeps working.
    RawDb(env.config.data_dir / "kelvane.db").put("service_overrides", "[1]");
    auto direct = env.orch->store().get_service_overrides();
    ASSERT_FALSE(direct.has_value());

    auto res = env.call(Verb::get, kPath);
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, error_json("Failed to get service overrides: " + direct.error().message()));

    // A POST succeeds without the old value being readable, which makes it the way out of this
    // state.
    expect_no_content(env.post_json(kPath, "{}"));
    EXPECT_EQ(env.call(Verb::get, kPath).body, "{}");
}

TEST(OverrideHandlers, StoreFailuresAre500WithTheirOperation) {
    ApiEnv env;
    // A directory where the database file belongs: the store cannot open it again.
    env.orch->store().close();
    // SQLite keeps its write-ahead log and shared memory in the two side files. The store is
    // closed first, and the main file must be gone before a directory can take its name.
    for (const char* f : {"kelvane.db", "kelvane.db-wal", "kelvane.db-shm"}) {
        std::filesystem::remove(env.config.data_dir / f);
    }
    std::filesystem::create_directory(env.config.data_dir / "kelvane.db");
    const auto& store = env.orch->store();
    // The direct calls supply the expected error texts, so the test pins only the prefix that each
    // handler adds.
    auto set = store.set_service_overrides({});
    auto clear = store.clear_service_overrides();
    ASSERT_FALSE(set.has_value());
    ASSERT_FALSE(clear.has_value());

    auto posted = env.post_json(kPath, "{}");
    EXPECT_EQ(posted.status, 500u);
    EXPECT_EQ(posted.body, error_json("Failed to set service overrides: " + set.error().message()));
    auto deleted = env.call(Verb::delete_, kPath);
    EXPECT_EQ(deleted.status, 500u);
    EXPECT_EQ(deleted.body,
              error_json("Failed to clear service overrides: " + clear.error().message()));
}

TEST(OverrideHandlers, ChangesReachTheReconcilerOnlyWhileItsLoopRuns) {
    ApiEnv env;
    ASSERT_TRUE(env.run(
        env.orch->set_manifest(env.manifest_of({env.base.binary_service("web", {"--a"})}))));
    // Reads the arguments from the reconciler's manifest, where overrides are already merged in.
    // The orchestrator's get_manifest, used further down, returns the one without them.
    auto running_args = [&] {
        auto m = env.run(env.orch->reconciler()->get_manifest());
        EXPECT_TRUE(m.has_value());
        if (!m) return std::vector<std::string>{};
        return std::get<manifest::ServiceConfig::Binary>(m->services.at("web").config.kind).args;
    };
    using Args = std::vector<std::string>;

    // Stopped: stored, applied by the next processing of a manifest.
    expect_no_content(env.post_json(kPath, R"({"web":{"args":["--b"]}})"));
    EXPECT_EQ(running_args(), (Args{"--a"}));

    // From here on a POST takes effect at once. The default strategy is merge, so --c is appended
    // to the declared --a, and --b is gone because the new document replaced the one that held it.
    ASSERT_TRUE(env.run(env.orch->start()).has_value());
    expect_no_content(env.post_json(kPath, R"({"web":{"args":["--c"]}})"));
    EXPECT_EQ(running_args(), (Args{"--a", "--c"}));
    // The history keeps the manifest without overrides.
    auto latest = env.run(env.orch->get_manifest());
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    EXPECT_EQ(
        std::get<manifest::ServiceConfig::Binary>((*latest)->services.at("web").config.kind).args,
        (Args{"--a"}));

    // Deleting the overrides applies the stored manifest again, which brings the arguments back to
    // --a alone.
    expect_no_content(env.call(Verb::delete_, kPath));
    EXPECT_EQ(running_args(), (Args{"--a"}));

    // With nothing stored a DELETE still processes the newest manifest again.
    auto before = env.run(env.orch->get_manifest());
    expect_no_content(env.call(Verb::delete_, kPath));
    auto after = env.run(env.orch->get_manifest());
    ASSERT_TRUE(before.has_value() && before->has_value() && after.has_value() &&
                after->has_value());
    // The arguments would be the same either way, so a new applied_at is the visible sign that the
    // manifest was processed again.
    EXPECT_NE((*before)->applied_at, (*after)->applied_at);
}

}  // namespace
}  // namespace kelvane::api::test
