// The service endpoints through the router: the list and its pages, one service, the three
// actions and the status their errors pick, the health probe on request and the log tail.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/api_test_env.hpp"
#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "base/decode/json_input.hpp"
#include "orchestrator/status.hpp"
#include "reconciler/health_test_support.hpp"
#include "reconciler/marker_fixtures.hpp"
#include "reconciler/types.hpp"

namespace kelvane::api::test {
namespace {

using http::Verb;
using reconciler::HealthInfo;
using reconciler::InstanceMarker;
using reconciler::LogEntry;
using reconciler::LogSource;
using reconciler::ServiceInstance;

// Encodes the expected error with the handlers' own response type, so tests can compare whole
// bodies byte for byte.
std::string error_body(const std::string& message) {
    return decode::to_json(ErrorResponse{message, std::nullopt});
}

// Adds the steps these tests share to ApiEnv. Setup goes through the orchestrator or its marker
// store directly, so that only the request under test passes through the router.
struct ServicesEnv : ApiEnv {
    // A failed ASSERT leaves only this helper, not the test that called it: the test carries on
    // with the manifest it had before. The same holds for save().
    void declare(std::vector<manifest::Service> services) {
        auto set = run(orch->set_manifest(manifest_of(std::move(services))));
        ASSERT_TRUE(set.has_value()) << set.error().message();
    }
    // Writes the marker straight to the store without starting a process, which lets a test plant
    // the state that an earlier run would have left.
    void save(const InstanceMarker& m) {
        auto saved = run(orch->reconciler()->store()->save(m));
        ASSERT_TRUE(saved.has_value()) << saved.error().message();
    }
    // Empty means that no marker is stored or that loading failed. The second case also fails the
    // test here, so a caller may read an empty result as "no marker".
    std::optional<InstanceMarker> marker(const std::string& name) {
        auto loaded = run(orch->reconciler()->store()->load(name));
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : std::nullopt;
    }
    // Compact style matters because the result is compared byte for byte with a response body or
    // with a piece of one.
    std::string instance_json(const ServiceInstance& i) {
        auto json = reconciler::to_json(i, json::Style::Compact);
        EXPECT_TRUE(json.has_value());
        return json.value_or("");
    }
    kelvane::test::HttpTestResponse post(const std::string& target) {
        return call(Verb::post, target);
    }
};

void expect_no_content(const kelvane::test::HttpTestResponse& res) {
    EXPECT_EQ(res.status, 204u) << res.body;
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.has_header("Content-Type"));
}

// The total must stay the size of the whole list whatever the page shows, so a client can tell how
// many services lie outside its page.
TEST(ServiceListHandler, PagesCountTheWholeList) {
    ServicesEnv env;
    auto empty = env.call(Verb::get, "/api/services");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"data":[],"total":0})");

    env.declare({env.base.binary_service("a", {}), env.base.binary_service("b", {}, 8101),
                 env.base.static_service("c", 8102)});
    // The expected entries come from the orchestrator itself. The test therefore pins paging,
    // order and encoding, and leaves the content of an instance to other tests.
    const std::vector<ServiceInstance> all = env.run(env.orch->list_services());
    ASSERT_EQ(all.size(), 3u);
    // The indices in shown point into the full list above, in the order in which the page must
    // give them.
    struct Case {
        std::string query;
        std::vector<std::size_t> shown;
    };
    // Out-of-range values give a short or empty page, not an error. With three services,
    // offset=1&limit=9 stops at the end and shows 1 and 2, offset=3 starts just past the last one,
    // and offset=7 lies well beyond it. A limit of 0 is taken literally and doesn't mean "no
    // limit".
    const std::vector<Case> cases{
        {"", {0, 1, 2}},      {"?offset=1&limit=1", {1}}, {"?offset=3", {}},
        {"?limit=0", {}},     {"?offset=7&limit=2", {}},  {"?offset=1&limit=9", {1, 2}},
        {"?limit=2", {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::string data;
        // Joins the entries as a JSON array body would: the comma is left out only while data is
        // still empty, so {1, 2} gives the second entry, a comma and the third.
        for (std::size_t i : c.shown) data += (data.empty() ? "" : ",") + env.instance_json(all[i]);
        auto res = env.call(Verb::get, "/api/services" + c.query);
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, R"({"data":[)" + data + R"(],"total":3})");
    }

    auto one = env.call(Verb::get, "/api/services/b");
    EXPECT_EQ(one.status, 200u);
    EXPECT_EQ(one.header("Content-Type"), "application/json");
    EXPECT_EQ(one.body, env.instance_json(all[1]));
}

// The reads answer from a join published as the state changes, not from a copy kept for a
// while: each change (a marker saved or removed, a new manifest, a failed start) shows in the
// very next answer of the list, of the one service and of the status counts.
TEST(ServiceListHandler, EveryChangeShowsInTheNextAnswer) {
    ServicesEnv env;
    // Reads one string from the status object of a fresh answer. A missing or non-string value
    // becomes "(none)", so a mismatch shows up as a readable comparison.
    const auto field = [&](const std::string& name, std::string_view key) -> std::string {
        auto res = env.call(Verb::get, "/api/services/" + name);
        EXPECT_EQ(res.status, 200u) << res.body;
        decode::JsonInput in(res.body);
        auto v = in.read_value();
        const json::Value* status = v ? v->find("status") : nullptr;
        const json::Value* value = status ? status->find(key) : nullptr;
        return value && value->is_string() ? value->as_string() : "(none)";
    };
    // The order is total, running, failed; the expected vectors below rely on it.
    const auto counts = [&] {
        auto res = env.call(Verb::get, "/api/orchestrator/status");
        auto status = decode::from_json_text<orchestrator::OrchestratorStatus>(res.body);
        EXPECT_TRUE(status.has_value()) << res.body;
        const auto& r = status->reconciler;
        return std::vector{r.services_total, r.services_running, r.services_failed};
    };
    auto web = env.base.binary_service("web", {});
    auto broken = env.base.binary_service("broken", {});
    // The path doesn't exist on the test's HTTP server, so the start fails during the download
    // with a 404 that can be recognised in error_message.
    broken.source = env.base.http.url("/missing.tar.gz");
    env.declare({web});
    EXPECT_EQ(field("web", "state"), "Stopped");
    ASSERT_TRUE(env.orch->shown_services_now()) << "the first read scanned the markers";

    expect_no_content(env.post("/api/services/web/start"));
    EXPECT_EQ(field("web", "state"), "Running");
    EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 1, 0}));

    // A new manifest that still declares web must not disturb its running process: the counts
    // below still show one running service beside the failed one.
    env.declare({web, broken});
    EXPECT_EQ(field("broken", "state"), "Stopped");
    EXPECT_EQ(env.post("/api/services/broken/start").status, 422u);
    EXPECT_EQ(field("broken", "state"), "Failed");
    EXPECT_EQ(field("broken", "error_message"),
              "Network error: HTTP 404 Not Found from '" + broken.source + "'");
    EXPECT_EQ(counts(), (std::vector<std::uint64_t>{2, 1, 1}));

    // Stopping web moves the counts from {2, 1, 1} to {2, 0, 1}: the failure of broken has to
    // survive a change to another service.
    expect_no_content(env.post("/api/services/web/stop"));
    EXPECT_EQ(field("web", "state"), "Stopped");
    auto list = env.call(Verb::get, "/api/services");
    EXPECT_EQ(list.body.find(R"("state":"Running")"), std::string::npos) << list.body;
    EXPECT_EQ(counts(), (std::vector<std::uint64_t>{2, 0, 1}));
}

TEST(ServiceActionHandlers, AnUnknownNameIs404AndNothingIsAttempted) {
    ServicesEnv env;
    const std::string not_found = error_body("Service 'nosuch' not found");
    for (const char* action : {"start", "stop", "restart", "healthcheck"}) {
        SCOPED_TRACE(action);
        auto res = env.post(std::string("/api/services/nosuch/") + action);
        EXPECT_EQ(res.status, 404u);
        EXPECT_EQ(res.body, not_found);
    }
    auto get = env.call(Verb::get, "/api/services/nosuch");
    EXPECT_EQ(get.status, 404u);
    EXPECT_EQ(get.body, not_found);
    // A stop records this intent even when it then fails, as the restart test with the held port
    // shows. A false value here therefore proves that the handler turned back before calling the
    // stop.
    EXPECT_FALSE(env.run(env.orch->reconciler()->is_intentionally_stopped("nosuch")))
        << "the stop was not attempted";
    EXPECT_FALSE(env.marker("nosuch"));
}

TEST(ServiceActionHandlers, StartStopAndRestartAnswer204AndARunningServiceConflicts) {
    ServicesEnv env;
    env.declare({env.base.binary_service("web", {})});
    expect_no_content(env.post("/api/services/web/start"));
    auto first = env.marker("web");
    ASSERT_TRUE(first && first->process);

    // The second start is refused while the first process runs. Each layer puts its own prefix
    // before the text it passes on, which is why the service name appears three times in the body.
    auto again = env.post("/api/services/web/start");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, error_body("Service 'web' cannot be started: Service 'web' error: Failed "
                                     "to start: Service 'web' error: Service is already running"));

    expect_no_content(env.post("/api/services/web/restart"));
    auto second = env.marker("web");
    ASSERT_TRUE(second && second->process);
    // A different pid is the evidence that restart replaced the process instead of leaving the old
    // one running.
    EXPECT_NE(second->process->pid, first->process->pid);
    // The stop half of a restart must not leave the service marked as stopped on purpose, unlike
    // the plain stop below.
    EXPECT_FALSE(env.run(env.orch->reconciler()->is_intentionally_stopped("web")));

    expect_no_content(env.post("/api/services/web/stop"));
    // The exit is polled for, so the test doesn't depend on the process being gone at the very
    // moment the answer arrives.
    EXPECT_TRUE(eventually([&] { return !process_alive(second->process->pid); }));
    EXPECT_TRUE(env.run(env.orch->reconciler()->is_intentionally_stopped("web")));
}

TEST(ServiceActionHandlers, AMarkerWithoutAManifestIsFoundButNotActedOn) {
    ServicesEnv env;
    // Left by an earlier run while no manifest is loaded: it exists for the existence test, but
    // starting and probing need the declaration.
    env.save(reconciler::test::binary_marker("ghost"));
    struct Case {
        Verb method;
        std::string target;
        unsigned status;
        std::string error;
    };
    // The same missing declaration gives two statuses. Start and healthcheck get past the
    // existence test thanks to the marker and then fail with 422, while the log tail asks for the
    // manifest and answers 404.
    const std::vector<Case> cases{
        {Verb::post, "/api/services/ghost/start", 422,
         "Service 'ghost' cannot be started: Service 'ghost' error: Failed to start: Service "
         "'ghost' not found"},
        {Verb::post, "/api/services/ghost/healthcheck", 422,
         "Health check failed for service 'ghost': Service 'ghost' not found"},
        {Verb::get, "/api/services/ghost/logs", 404,
         "Failed to get logs for service 'ghost': Manifest error: No manifest loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = env.call(c.method, c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, error_body(c.error));
    }
    EXPECT_TRUE(env.marker("ghost")) << "the marker stays as it was";
}

TEST(ServiceActionHandlers, TheErrorTextPicksTheStatus) {
    ServicesEnv env;
    // A download that fails: its text holds none of the words, unless the name does.
    auto broken = env.base.binary_service("broken", {});
    broken.source = env.base.http.url("/missing.tar.gz");
    // Copied after the source was set, so both services fail on the same download and differ only
    // in name and label.
    auto statestore = broken;
    statestore.name = statestore.label = "statestore";
    env.declare({broken, statestore});
    auto failed = env.post("/api/services/broken/start");
    const std::string download = "Network error: HTTP 404 Not Found from '" + broken.source + "'";
    EXPECT_EQ(failed.status, 422u);
    EXPECT_EQ(failed.body, error_body("Failed to start service 'broken': Service 'broken' error: "
                                      "Failed to start: " +
                                      download));
    // The cause is the same as for broken, yet the answer is 409 with the "cannot be started"
    // wording. Since only the name differs, this pins that the status is chosen by searching the
    // whole text, service name included. Renaming this service can change the result.
    auto conflict = env.post("/api/services/statestore/start");
    EXPECT_EQ(conflict.status, 409u);
    EXPECT_EQ(conflict.body, error_body("Service 'statestore' cannot be started: Service "
                                        "'statestore' error: Failed to start: " +
                                        download));
    // A start that fails during the download leaves no marker behind.
    EXPECT_FALSE(env.marker("broken"));
}

TEST(ServiceActionHandlers, ARestartWhoseStopFailsDoesNotStart) {
    ServicesEnv env;
    // The declared port is held by a process outside the service's tree (this test): the stop
    // refuses to signal it.
    reconciler::health_test::TcpListener listener;
    // Declaring the listener's port makes the stop find this very process as the holder, which is
    // why the expected message carries getpid().
    env.declare({env.base.binary_service("web", {}, listener.port())});
    auto res = env.post("/api/services/web/restart");
    EXPECT_EQ(res.status, 422u);
    EXPECT_EQ(res.body, error_body(fmt::format(
                            "Failed to restart service 'web': Service 'web' error: Failed to stop: "
                            "Service control error: Refusing to signal process {}: it is this "
                            "program",
                            ::getpid())));
    EXPECT_FALSE(env.marker("web")) << "the start was not attempted";
    // The intent to stop is recorded although the stop itself failed, and as no start followed,
    // nothing has cleared it.
    EXPECT_TRUE(env.run(env.orch->reconciler()->is_intentionally_stopped("web")));
}

TEST(ServiceHealthHandler, ADeclaredServiceNeverStartedIsProbedAndNothingIsStored) {
    ServicesEnv env;
    // The TCP probe needs a port on which nobody listens, because a stray listener would turn the
    // verdict healthy.
    auto web = env.base.binary_service("web", {}, free_port());
    web.health_check.method.value = manifest::HealthCheckMethod::Tcp{};
    env.declare({web});
    // Declared, never started: nothing listens, the verdict is returned and stored nowhere.
    auto res = env.post("/api/services/web/healthcheck");
    EXPECT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    auto health = decode::from_json_text<HealthInfo>(res.body);
    ASSERT_TRUE(health.has_value()) << res.body;
    EXPECT_TRUE(health->status.is_unhealthy());
    // Decoding and encoding again must give back the same bytes, so the body is the plain
    // HealthInfo in compact form with no wrapper around it.
    EXPECT_EQ(res.body, reconciler::to_json(*health, json::Style::Compact));
    EXPECT_FALSE(env.marker("web"));
}

// A log entry without its timestamp, which differs from run to run. What remains can be compared
// with fixed expectations through the defaulted equality.
struct Line {
    std::string level;
    std::string message;
    LogSource source;
    bool operator==(const Line&) const = default;
};

// The entries of a 200 answer, checked for one shared listing time and a total that counts them.
std::vector<Line> entries_of(const kelvane::test::HttpTestResponse& res) {
    EXPECT_EQ(res.status, 200u) << res.body;
    auto page = decode::from_json_text<PaginatedResponse<LogEntry>>(res.body);
    EXPECT_TRUE(page.has_value()) << res.body;
    if (!page) return {};
    // Here the total counts the entries returned, unlike the service list, where it counts
    // everything there is. With lines=1 and two files the total is 2.
    EXPECT_EQ(page->total, page->data.size());
    std::vector<Line> out;
    for (const LogEntry& e : page->data) {
        EXPECT_EQ(e.timestamp, page->data.front().timestamp);
        out.push_back({e.level, e.message, e.source});
    }
    return out;
}

TEST(ServiceLogsHandler, ShowsWhatARunningServiceWrote) {
    ServicesEnv env;
    env.declare({env.base.binary_service(
        "web", {"--out", "hello", "--out", "", "--bad", "--err", "oops"})});
    expect_no_content(env.post("/api/services/web/start"));
    auto m = env.marker("web");
    ASSERT_TRUE(m && m->process);
    // The process writes on its own schedule, so the test waits for the last line expected in each
    // file. Once "ready" and "oops" are there, the lines before them are there too.
    ASSERT_TRUE(eventually([&] { return file_has_line(m->process->stdout_path, "ready"); }));
    ASSERT_TRUE(eventually([&] { return file_has_line(m->process->stderr_path, "oops"); }));

    // All stdout entries come before the stderr ones, and the stream decides the level. The empty
    // line is kept as an entry of its own. Each of the two invalid bytes written by --bad shows as
    // U+FFFD, encoded as EF BF BD. The literal is split before "b" because a hex escape would
    // otherwise take that letter as another digit.
    const std::vector<Line> expected{
        {"info", "hello", LogSource::Stdout},
        {"info", "", LogSource::Stdout},
        {"info",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b",
         LogSource::Stdout},
        {"info", "ready", LogSource::Stdout},
        {"error", "oops", LogSource::Stderr},
    };
    EXPECT_EQ(entries_of(env.call(Verb::get, "/api/services/web/logs")), expected);
    // The limit applies to each file separately: lines=1 gives the last line of stdout and the
    // last line of stderr, two entries in all.
    EXPECT_EQ(entries_of(env.call(Verb::get, "/api/services/web/logs?lines=1")),
              (std::vector{expected[3], expected[4]}));
    auto none = env.call(Verb::get, "/api/services/web/logs?lines=0");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, R"({"data":[],"total":0})");
}

TEST(ServiceLogsHandler, ReadsAtMostAHundredLinesOfEachFileByDefault) {
    ServicesEnv env;
    env.declare({env.base.binary_service("web", {})});
    const auto dir = env.base.dir.path() / "logs";
    std::filesystem::create_directories(dir);
    auto write = [&](const char* file, int n) {
        std::ofstream out(dir / file, std::ios::binary);
        for (int i = 1; i <= n; ++i) out << "line " << i << "\n";
    };
    write("stdout.log", 130);
    write("stderr.log", 7);
    // A marker that points at prepared files is enough for the log tail, so the line counts are
    // exact and no process has to run.
    InstanceMarker m = reconciler::test::binary_marker("web");
    m.process->stdout_path = dir / "stdout.log";
    m.process->stderr_path = dir / "stderr.log";
    env.save(m);

    std::vector<Line> expected;
    // Of 130 lines the last 100 remain, which are 31 to 130. The stderr file has only 7 and is
    // shown whole, so the answer holds 107 entries: the limit isn't shared between the files.
    for (int i = 31; i <= 130; ++i)
        expected.push_back({"info", "line " + std::to_string(i), LogSource::Stdout});
    for (int i = 1; i <= 7; ++i)
        expected.push_back({"error", "line " + std::to_string(i), LogSource::Stderr});
    EXPECT_EQ(entries_of(env.call(Verb::get, "/api/services/web/logs")), expected);
}

TEST(ServiceLogsHandler, UnknownServicesAre404AndADeclaredOneNeverRunHasNoLines) {
    ServicesEnv env;
    auto no_manifest = env.call(Verb::get, "/api/services/web/logs");
    EXPECT_EQ(no_manifest.status, 404u);
    EXPECT_EQ(no_manifest.body, error_body("Failed to get logs for service 'web': Manifest error: "
                                           "No manifest loaded"));
    // Declaring web turns the same request from a 404 into an empty 200: the declaration decides
    // whether the service is known, not the presence of log files.
    env.declare({env.base.binary_service("web", {})});
    auto unknown = env.call(Verb::get, "/api/services/nosuch/logs");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, error_body("Failed to get logs for service 'nosuch': Service 'nosuch' "
                                       "error: Service not found in manifest"));
    auto never_run = env.call(Verb::get, "/api/services/web/logs");
    EXPECT_EQ(never_run.status, 200u);
    EXPECT_EQ(never_run.body, R"({"data":[],"total":0})");
}

}  // namespace
}  // namespace kelvane::api::test
