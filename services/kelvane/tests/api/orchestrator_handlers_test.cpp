/*
 * Sends HTTP requests to the orchestrator endpoints through an ApiEnv and checks the exact status
 * codes, headers and JSON bodies that come back. The tests use the environment in two ways:
 * requests go through env.call or env.post_json, while setup and cross-checks go straight to
 * env.orch or to the directories named in env.config. Success of a command is a bare 204, and
 * failure is a JSON error body checked word for word. Each environment serves a single scenario,
 * because the steps leave behind state, such as running or stopped, that the next steps in that
 * scenario rely on.
 */
#include "api/handlers/orchestrator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_test_env.hpp"
#include "support/eventually.hpp"

namespace kelvane::api::test {
namespace {

namespace fs = std::filesystem;
using http::Verb;
using kelvane::test::HttpTestResponse;

void expect_no_content(const HttpTestResponse& res) {
    EXPECT_EQ(res.status, 204u);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.has_header("Content-Type"));
}

// The message is pasted into the JSON unescaped, so the expected text must not need escaping: a
// quote or backslash in it would have to be passed already escaped.
void expect_error(const HttpTestResponse& res, unsigned status, const std::string& message) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, fmt::format(R"({{"error":"{}"}})", message));
}

// Creates missing parents first, since an ofstream does not create directories. An existing file
// is truncated to the single byte.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Iteration order is unspecified, so comparing the result with a fixed list is only dependable for
// at most one entry. A missing directory throws.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

HttpTestResponse post(ApiEnv& env, std::string_view target) { return env.call(Verb::post, target); }

// Uses EXPECT because the ASSERT macros need a function returning void; the body is returned even
// when a check has failed.
std::string status_of(ApiEnv& env) {
    auto res = env.call(Verb::get, "/api/orchestrator/status");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    return res.body;
}

TEST(OrchestratorEndpoints, StatusOfANeverStartedOrchestratorIsTheWholeSnapshot) {
    ApiEnv env;
    // The start time differs between runs, so it is read from the orchestrator and formatted into
    // the expected text.
    const auto started_at = env.run(env.orch->get_status()).started_at;
    // Comparing the whole string also pins the key order and that unset times appear as null
    // instead of being left out.
    EXPECT_EQ(status_of(env),
              fmt::format(R"({{"status":"stopped","version":"0.1.0","started_at":"{}",)"
                          R"("host":{{"platform":"linux","arch":"amd64","lan_ip":"192.0.2.10"}},)"
                          R"("reconciler":{{"status":"stopped","manifest_version":null,)"
                          R"("last_reconciliation_at":null,"next_reconciliation_at":null,)"
                          R"("services_total":0,"services_running":0,"services_stopped":0,)"
                          R"("services_failed":0,"services_starting":0,"services_downloading":0,)"
                          R"("services_initializing":0,"services_not_supported":0}},)"
                          R"("manifest_refresh_enabled":false,"last_manifest_refresh_at":null,)"
                          R"("next_manifest_refresh_at":null}})",
                          base::format_rfc3339(started_at)));
}

TEST(OrchestratorEndpoints, StartStopAndRestartAreIdempotentAnswersWithoutBodies) {
    ApiEnv env;
    expect_no_content(post(env, "/api/orchestrator/start"));
    // Only the leading field is matched, as the rest of the snapshot can change while the
    // orchestrator runs.
    EXPECT_TRUE(status_of(env).starts_with(R"({"status":"running",)"));
    expect_no_content(post(env, "/api/orchestrator/start"));
    EXPECT_TRUE(status_of(env).starts_with(R"({"status":"running",)"));

    expect_no_content(post(env, "/api/orchestrator/restart"));
    EXPECT_TRUE(status_of(env).starts_with(R"({"status":"running",)"));

    expect_no_content(post(env, "/api/orchestrator/stop"));
    EXPECT_TRUE(status_of(env).starts_with(R"({"status":"stopped",)"));
    expect_no_content(post(env, "/api/orchestrator/stop"));
    EXPECT_TRUE(status_of(env).starts_with(R"({"status":"stopped",)"));
}

TEST(OrchestratorEndpoints, ResetsAreRefusedWhileRunningAndEmptyTheirTargetAfterAStop) {
    ApiEnv env;
    // Stores one manifest so the database reset has something to remove: the count below goes from
    // 1 to 0.
    ASSERT_TRUE(env.run(env.orch->set_manifest(env.manifest_of({}, "1"))).has_value());
    touch(env.config.cache_dir / "app" / "archive.zip");
    touch(env.config.data_dir / "keep");
    ASSERT_TRUE(env.run(env.orch->start()).has_value());

    for (const char* what : {"database", "cache", "data"}) {
        SCOPED_TRACE(what);
        // For "cache" the expected text is "Failed to reset cache: State error: Cannot reset cache
        // while orchestrator is running".
        expect_error(post(env, fmt::format("/api/orchestrator/reset_{}", what)), 409,
                     fmt::format("Failed to reset {0}: State error: Cannot reset {0} while "
                                 "orchestrator is running",
                                 what));
    }
    // A refusal must not have deleted anything before answering, so each of the three targets is
    // checked.
    EXPECT_TRUE(fs::exists(env.config.cache_dir / "app" / "archive.zip"));
    EXPECT_TRUE(fs::exists(env.config.data_dir / "keep"));
    EXPECT_TRUE(fs::exists(env.config.data_dir / "kelvane.db"));
    EXPECT_EQ(env.run(env.orch->list_manifests())->size(), 1u);

    ASSERT_TRUE(env.run(env.orch->stop()).has_value());
    // The database reset is checked before the data reset, because kelvane.db lives inside the
    // data directory that the latter empties.
    expect_no_content(post(env, "/api/orchestrator/reset_database"));
    EXPECT_EQ(env.run(env.orch->list_manifests())->size(), 0u);

    expect_no_content(post(env, "/api/orchestrator/reset_cache"));
    EXPECT_TRUE(fs::is_directory(env.config.cache_dir));
    EXPECT_TRUE(fs::is_empty(env.config.cache_dir));

    // The data directory comes back holding only the (empty) directory of the markers.
    expect_no_content(post(env, "/api/orchestrator/reset_data"));
    // An exact match shows that both "keep" and kelvane.db are gone.
    EXPECT_EQ(entries(env.config.data_dir),
              std::vector<fs::path>{env.config.data_dir / "services"});
    EXPECT_TRUE(fs::is_empty(env.config.data_dir / "services"));
}

TEST(OrchestratorEndpoints, AResetIgnoresItsRequestBody) {
    ApiEnv env;
    // Neither a well-formed nor an unparsable body changes the outcome, and the orchestrator has
    // never been started here, so the reset is allowed.
    for (const char* body : {R"({"force":true})", "not json at all"}) {
        SCOPED_TRACE(body);
        expect_no_content(env.post_json("/api/orchestrator/reset_database", body));
    }
    ASSERT_TRUE(env.run(env.orch->start()).has_value());
    // The force field does not override the running check.
    expect_error(env.post_json("/api/orchestrator/reset_database", R"({"force":true})"), 409,
                 "Failed to reset database: State error: Cannot reset database while "
                 "orchestrator is running");
}

TEST(OrchestratorEndpoints, AResetThatFailsOtherwiseIsAServerError) {
    ApiEnv env;
    fs::remove_all(env.config.data_dir);
    // A plain file now sits where the data directory was, which makes its removal as a directory
    // fail.
    touch(env.config.data_dir);
    // This message has the same "State error" prefix as the 409 refusals, so the prefix alone does
    // not determine the status code.
    expect_error(post(env, "/api/orchestrator/reset_data"), 500,
                 "Failed to reset data: State error: Failed to remove data directory: Not a "
                 "directory");
    EXPECT_TRUE(fs::is_regular_file(env.config.data_dir));
}

// A plain file in place of the markers' directory fails the discovery of live services, the one
// way a stop fails. A failed restart does not go on to start.
TEST(OrchestratorEndpoints, AStopThatFailsIsAServerErrorAndARestartDoesNotStart) {
    for (const char* op : {"stop", "restart"}) {
        SCOPED_TRACE(op);
        // Built anew for each operation, since the previous pass ends stopped with its services
        // directory replaced.
        ApiEnv env;
        ASSERT_TRUE(env.run(env.orch->start()).has_value());
        // The start's first cycle must be over: it would otherwise race the broken directory.
        ASSERT_TRUE(kelvane::test::eventually([&] {
            return env.run(env.orch->reconciler()->last_successful_reconciliation_at()).has_value();
        }));
        const fs::path services = env.config.data_dir / "services";
        fs::remove_all(services);
        touch(services);
        expect_error(post(env, fmt::format("/api/orchestrator/{}", op)), 500,
                     fmt::format("Failed to {} orchestrator: File system error at '{}': Failed to "
                                 "read services directory: Not a directory",
                                 op, services.string()));
        // The status reads stopped even though the stop reported an error; for restart this also
        // shows that no start followed.
        EXPECT_TRUE(status_of(env).starts_with(R"({"status":"stopped",)"));
        fs::remove(services);
    }
}

}  // namespace
}  // namespace kelvane::api::test
