// The orchestrator's life cycle and resets driven through the API of a real kelvane process.
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_env.hpp"

namespace kelvane::e2e::test {
namespace {

// A missing or non-string status gives "", which then fails the caller's comparison instead of
// crashing the test.
std::string status_word(E2eEnv& env) {
    auto res = env.get("/api/orchestrator/status");
    EXPECT_EQ(res.status, 200) << res.body;
    const json::Value record = parse_json(res.body);
    const json::Value* status = record.find("status");
    return status && status->is_string() ? status->as_string() : "";
}

struct Reset {
    const char* path;
    const char* what;  // as the messages name it
};
// The test walks this table twice, first expecting refusals and then successes, so a new entry is
// covered in both states. The second field must match the server's wording, as the expected
// message is built from it.
constexpr Reset kResets[] = {{"/api/orchestrator/reset_database", "database"},
                             {"/api/orchestrator/reset_cache", "cache"},
                             {"/api/orchestrator/reset_data", "data"}};

TEST(E2eOrchestrator, ResetsAreRefusedWhileRunningAndDoneOnceStopped) {
    E2eEnv env;
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("1", {{"svc", {}}})).status, 201);
    ASSERT_TRUE(env.wait_for_state("svc", "Running"));

    auto status = env.get("/api/orchestrator/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.header("Content-Type"), "application/json");
    const json::Value record = parse_json(status.body);
    EXPECT_EQ(record.find("status")->as_string(), "running") << status.body;
    EXPECT_EQ(record.find("version")->as_string(), "0.1.0");
    EXPECT_EQ(env.get("/readyz").body, "ok\n");

    for (const auto& r : kResets) {
        SCOPED_TRACE(r.path);
        auto refused = env.post(r.path);
        expect_answer(
            refused, 409,
            error_body(std::string("Failed to reset ") + r.what + ": State error: Cannot reset " +
                       r.what + " while orchestrator is running"));
        EXPECT_EQ(env.state_of("svc"), "Running") << "a refused reset touches nothing";
    }
    // The refused database reset left the manifest in place; the same request answers 404 once the
    // reset is really done.
    EXPECT_EQ(env.get("/api/manifest").status, 200);

    // Taken before the stop, so that the process itself can be checked afterwards and not just the
    // state kelvane reports.
    const auto pid = env.pid_of("svc");
    ASSERT_TRUE(pid.has_value());
    // The second round stops an orchestrator that is already stopped, which must answer 204 as
    // well.
    for (int i = 0; i < 2; ++i) {
        auto stopped = env.post("/api/orchestrator/stop");
        EXPECT_EQ(stopped.status, 204) << "stop #" << i << ": " << stopped.body;
    }
    EXPECT_EQ(status_word(env), "stopped");
    EXPECT_EQ(env.state_of("svc"), "Stopped") << "stopping the orchestrator stops its services";
    EXPECT_TRUE(process_gone(*pid));
    auto ready = env.get("/readyz");
    expect_answer(ready, 503, "orchestrator not running\n");
    // The HTTP server goes on answering, but /livez follows the orchestrator, so expect_serving()
    // would fail at this point. Both probes answer in plain text, hence no error_body().
    auto live = env.get("/livez");
    expect_answer(live, 503, "not alive\n");

    for (const auto& r : kResets) {
        SCOPED_TRACE(r.path);
        // A body is ignored, whatever it holds.
        auto done = env.post_json(r.path, "{not json");
        EXPECT_EQ(done.status, 204) << done.body;
        EXPECT_EQ(done.body, "");
    }
    auto forgotten = env.get("/api/manifest");
    EXPECT_EQ(forgotten.status, 404) << "the database reset empties the history";
    EXPECT_EQ(forgotten.body, error_body("No manifest available"));

    auto started = env.post("/api/orchestrator/start");
    EXPECT_EQ(started.status, 204) << started.body;
    EXPECT_EQ(status_word(env), "running");
    EXPECT_EQ(env.get("/readyz").body, "ok\n");
    // Here the orchestrator is already running, so this covers a restart from the running state
    // and not a second way to start.
    auto restarted = env.post("/api/orchestrator/restart");
    EXPECT_EQ(restarted.status, 204) << restarted.body;
    EXPECT_EQ(status_word(env), "running");
    EXPECT_EQ(env.get("/livez").body, "ok\n");

    // The state database and the data directory were made anew: the orchestrator works on.
    auto again = env.post_json("/api/manifest", env.manifest_json("2", {{"svc", {}}}));
    EXPECT_EQ(again.status, 201) << again.body;
    EXPECT_TRUE(env.wait_for_state("svc", "Running"));
    const json::Value history = parse_json(env.history());
    // Version 1 went with the database reset, so only version 2 is counted; had the old history
    // survived, the total would be 2.
    EXPECT_EQ(history.find("total")->as_uint(), 1u);
}

}  // namespace
}  // namespace kelvane::e2e::test
