// Services driven through the API of a real kelvane process: a posted manifest starts them, the
// actions change their state, logs and health checks read them, overrides reach their processes.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_env.hpp"

namespace kelvane::e2e::test {
namespace {

// Compares whole lines, so "ready" isn't found in a longer line that merely contains it.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The last line of the service's log that begins with `prefix`, or "".
std::string last_line_with(E2eEnv& env, const std::string& name, const std::string& prefix) {
    std::string found;
    // Goes through the whole log rather than stopping at the first match, because a later line is
    // newer: with GREETING=base followed by GREETING=override, the prefix GREETING gives the
    // second.
    for (const auto& line : env.log_messages(name)) {
        if (line.starts_with(prefix)) found = line;
    }
    return found;
}

TEST(E2eServices, PostedManifestRunsServicesAndActionsChangeTheirState) {
    E2eEnv env;
    const std::string manifest = env.manifest_json("1", {{"alpha", {"--out", "alpha"}},
                                                         {"beta", {"--out", "beta"}},
                                                         {"gamma", {"--out", "gamma"}}});
    auto created = env.post_json("/api/manifest", manifest);
    EXPECT_EQ(created.status, 201) << created.body;
    const json::Value resolved = parse_json(created.body);
    EXPECT_EQ(resolved.find("version")->as_string(), "1");
    EXPECT_EQ(resolved.find("applied_at"), nullptr) << "the answer is the manifest as posted";
    // Posting the same version twice must not add services either; the total of 3 below would show
    // it.
    auto again = env.post_json("/api/manifest", manifest);
    EXPECT_EQ(again.status, 200) << "a known version answers 200: " << again.body;

    for (const char* name : {"alpha", "beta", "gamma"}) {
        ASSERT_TRUE(env.wait_for_state(name, "Running"));
    }
    const json::Value list = parse_json(env.get("/api/services").body);
    EXPECT_EQ(list.find("total")->as_uint(), 3u);
    // The total counts all services, not the page: offset 1 and limit 1 cut three services down to
    // one entry while the total stays 3.
    const json::Value page = parse_json(env.get("/api/services?offset=1&limit=1").body);
    ASSERT_EQ(page.find("data")->as_array().size(), 1u);
    EXPECT_EQ(page.find("total")->as_uint(), 3u);

    const auto first_pid = env.pid_of("beta");
    ASSERT_TRUE(first_pid.has_value());
    auto stopped = env.post("/api/services/beta/stop");
    EXPECT_EQ(stopped.status, 204) << stopped.body;
    EXPECT_EQ(stopped.body, "");
    EXPECT_FALSE(stopped.has_header("Content-Type"));
    // Read once, without polling: the service must already be stopped when the stop request is
    // answered.
    EXPECT_EQ(env.state_of("beta"), "Stopped");
    EXPECT_TRUE(process_gone(*first_pid));
    EXPECT_EQ(env.state_of("alpha"), "Running") << "only the named service stops";

    auto started = env.post("/api/services/beta/start");
    EXPECT_EQ(started.status, 204) << started.body;
    // A start may answer before the service is up, so unlike the stop this one is waited for.
    ASSERT_TRUE(env.wait_for_state("beta", "Running"));
    // Read again because the start ran a new process; first_pid belongs to the one that was
    // stopped.
    const auto pid_before = env.pid_of("beta");
    ASSERT_TRUE(pid_before.has_value());

    auto twice = env.post("/api/services/beta/start");
    EXPECT_EQ(twice.status, 409) << twice.body;
    // Only the beginning is compared, which leaves the reason after the colon open.
    EXPECT_TRUE(twice.body.starts_with(R"({"error":"Service 'beta' cannot be started: )"))
        << twice.body;

    auto restarted = env.post("/api/services/beta/restart");
    EXPECT_EQ(restarted.status, 204) << restarted.body;
    ASSERT_TRUE(env.wait_for_state("beta", "Running"));
    // The state reads Running both before and after a restart, so only a changed pid shows that
    // the process was replaced.
    const auto pid_after = env.pid_of("beta");
    ASSERT_TRUE(pid_after.has_value());
    EXPECT_NE(*pid_after, *pid_before) << "a restart runs a new process";
    EXPECT_TRUE(process_gone(*pid_before)) << "the old process ended";

    for (const char* action : {"start", "stop", "restart"}) {
        SCOPED_TRACE(action);
        auto unknown = env.post(std::string("/api/services/nosuch/") + action);
        expect_answer(unknown, 404, error_body("Service 'nosuch' not found"));
    }
    auto unknown = env.get("/api/services/nosuch");
    expect_answer(unknown, 404, error_body("Service 'nosuch' not found"));
}

TEST(E2eServices, LogsComeBackLineByLineWithInvalidBytesReplaced) {
    E2eEnv env;
    auto set = env.post_json(
        "/api/manifest",
        env.manifest_json("1", {{"talk", {"--out", "first line", "--bad", "--err", "on stderr"}}}));
    ASSERT_EQ(set.status, 201) << set.body;
    ASSERT_TRUE(env.wait_for_state("talk", "Running"));
    // The service can be Running before its output has reached the log, so the wait is for
    // "ready", the last of the stdout lines expected below.
    ASSERT_TRUE(poll_until([&] { return contains(env.log_messages("talk"), "ready"); }));

    auto res = env.get("/api/services/talk/logs");
    ASSERT_EQ(res.status, 200) << res.body;
    const json::Value page = parse_json(res.body);
    // In the expected values, the two invalid bytes become two U+FFFD of three bytes each, so that
    // message is 8 bytes long with its a and b. Its literal is split before the b because a hex
    // escape takes in every hex digit that follows, and b is one.
    struct Line {
        std::string message, level, source;
    };
    // The relay keeps the line with U+FFFD for each byte that is not UTF-8.
    const std::vector<Line> expected{{"first line", "info", "stdout"},
                                     {"a\xEF\xBF\xBD\xEF\xBF\xBD"
                                      "b",
                                      "info", "stdout"},
                                     {"ready", "info", "stdout"},
                                     {"on stderr", "error", "stderr"}};
    // A reference into page, which therefore has to stay alive as a named value for as long as
    // data is used.
    const json::Array& data = page.find("data")->as_array();
    // Fatal, because the loop below indexes data by the expected size. The entries come grouped,
    // stdout before stderr.
    ASSERT_EQ(data.size(), expected.size()) << res.body;
    EXPECT_EQ(page.find("total")->as_uint(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(data[i].find("message")->as_string(), expected[i].message);
        EXPECT_EQ(data[i].find("level")->as_string(), expected[i].level);
        EXPECT_EQ(data[i].find("source")->as_string(), expected[i].source);
        EXPECT_TRUE(data[i].find("timestamp")->is_string());
    }

    // The limit applies to stdout and stderr separately, so lines=1 gives two entries, the newest
    // of each.
    const json::Value last = parse_json(env.get("/api/services/talk/logs?lines=1").body);
    ASSERT_EQ(last.find("data")->as_array().size(), 2u) << "one line of each file";
    EXPECT_EQ(last.find("data")->as_array()[0].find("message")->as_string(), "ready");
    EXPECT_EQ(last.find("data")->as_array()[1].find("message")->as_string(), "on stderr");

    const json::Value none = parse_json(env.get("/api/services/talk/logs?lines=0").body);
    // Zero means no lines, not the default number. The total here counts the lines returned,
    // unlike the service list, whose total goes beyond the page.
    EXPECT_EQ(none.find("total")->as_uint(), 0u);
    EXPECT_TRUE(none.find("data")->as_array().empty());

    // A malformed query is answered in plain text, so the body is compared as it is, without
    // error_body().
    auto bad_query = env.get("/api/services/talk/logs?lines=abc");
    expect_answer(bad_query, 400,
                  "Failed to deserialize query string: invalid digit found in string");
    auto unknown = env.get("/api/services/nosuch/logs");
    expect_answer(unknown, 404,
                  error_body("Failed to get logs for service 'nosuch': Service 'nosuch' "
                             "error: Service not found in manifest"));
}

TEST(E2eServices, HealthCheckProbesTheRunningService) {
    E2eEnv env;
    const std::uint16_t port = free_port();
    // The same port is used three times: as the program's argument, as the service's port in the
    // manifest and as the probe's target. If they differed, the probe would look at a port the
    // program doesn't listen on.
    ServiceSpec web{"web", {"--port", std::to_string(port)}};
    web.port = port;
    web.health_check = json::Object{{"method", "tcp"}, {"port", static_cast<unsigned>(port)}};
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("1", {web})).status, 201);
    ASSERT_TRUE(env.wait_for_state("web", "Running"));

    // Running from its launch on; it may take a moment more to listen on its port.
    HttpTestResponse res;
    ASSERT_TRUE(poll_until([&] {
        res = env.post("/api/services/web/healthcheck");
        // The status is tested first, so the body of any other answer isn't parsed and can't fail
        // the test while the poll is still going on.
        return res.status == 200 && parse_json(res.body).find("status")->as_string() == "healthy";
    })) << res.status
        << " " << res.body;
    const json::Value health = parse_json(res.body);
    // Polls made before the port was open may have counted failures; a healthy result must show
    // the count back at 0.
    EXPECT_EQ(health.find("consecutive_failures")->as_uint(), 0u);
    EXPECT_TRUE(health.find("last_check")->is_string()) << res.body;
    EXPECT_TRUE(health.find("next_check")->is_string()) << res.body;

    auto unknown = env.post("/api/services/nosuch/healthcheck");
    expect_answer(unknown, 404, error_body("Service 'nosuch' not found"));
}

TEST(E2eServices, OverridesReachTheRestartedProcessAndClearingRestoresTheManifest) {
    E2eEnv env;
    // With --env the fixture logs the variable as NAME=value, which lets the test see the
    // environment the process really got.
    ServiceSpec envy{"envy", {"--env", "GREETING"}};
    envy.env = json::Object{{"GREETING", "base"}};
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("1", {envy})).status, 201);
    ASSERT_TRUE(env.wait_for_state("envy", "Running"));
    // Seeing the manifest's value first shows that the later change comes from the override.
    ASSERT_TRUE(
        poll_until([&] { return last_line_with(env, "envy", "GREETING") == "GREETING=base"; }));

    auto none = env.get("/api/services/overrides");
    expect_answer(none, 404, error_body("No service overrides found"));

    // Keyed by service name, and it holds just the field to change.
    const std::string overrides = R"({"envy":{"env":{"GREETING":"override"}}})";
    auto set = env.post_json("/api/services/overrides", overrides);
    EXPECT_EQ(set.status, 204) << set.body;
    EXPECT_EQ(set.body, "");
    auto stored = env.get("/api/services/overrides");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parse_json(stored.body).find("envy")->find("env")->find("GREETING")->as_string(),
              "override");
    // The running manifest is processed again, so the service restarts with the new value.
    EXPECT_TRUE(poll_until([&] {
        return last_line_with(env, "envy", "GREETING") == "GREETING=override";
    })) << last_line_with(env, "envy", "GREETING");
    // Waits for the restarted service to settle before the overrides are cleared, which restarts
    // it again.
    EXPECT_TRUE(env.wait_for_state("envy", "Running"));

    auto cleared = env.del("/api/services/overrides");
    EXPECT_EQ(cleared.status, 204) << cleared.body;
    EXPECT_EQ(env.get("/api/services/overrides").status, 404);
    // The first GREETING=base line can't satisfy this poll: the override was logged after it and
    // last_line_with() takes the newest match, so a process started after the clearing must have
    // logged the value again.
    EXPECT_TRUE(poll_until([&] {
        return last_line_with(env, "envy", "GREETING") == "GREETING=base";
    })) << last_line_with(env, "envy", "GREETING");
}

}  // namespace
}  // namespace kelvane::e2e::test
