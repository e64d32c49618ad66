// The read side: the manifest joined with the recorded instances (services, one service, status
// counts), the tail of a service's logs, and the on-request health probe.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/discovery.hpp"
#include "reconciler/marker_fixtures.hpp"
#include "reconciler/reconciler_test_env.hpp"
#include "support/log_capture.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;

// Sets up the three cases a read has to tell apart: "web" will be only in the manifest, "site" in
// both the manifest and the store, and "ghost" only in the store. No manifest is loaded here, so a
// test that needs one calls set_services itself.
struct ReadEnv : ReconcilerEnv {
    manifest::Service web = base.binary_service("web", {}, 8123);
    manifest::Service site = base.static_service("site", 3000);

    ReadEnv() {
        site.label = "The site";
        save(static_marker("site"));
        save(binary_marker("ghost"));
    }
    // The ASSERT sits in a void function because the macro returns on failure, which a constructor
    // body does not allow. It leaves only save(), so the caller goes on after a reported failure.
    void save(const InstanceMarker& m) {
        ASSERT_TRUE(base.runtime.block_on(rec->store()->save(m)).has_value());
    }
    // Builds the expected value from the stored marker through InstanceDiscovery, so the tests
    // compare with what is on disk instead of repeating the fixture's pids and times. The marker
    // must have been saved before.
    ServiceInstance recorded(const std::string& name) {
        auto m = marker(name);
        EXPECT_TRUE(m);
        auto i = InstanceDiscovery::marker_to_instance(*m);
        EXPECT_TRUE(i.has_value());
        return *i;
    }
};

// The status expected for a manifest service that has no marker: everything but the port keeps its
// default.
ServiceStatus stopped_on(std::uint16_t port) {
    ServiceStatus s;
    s.port = port;
    return s;
}

TEST(ReconcilerRead, JoinsTheManifestWithTheMarkersThenListsOrphans) {
    ReadEnv env;
    env.set_services({env.web, env.site});
    const ServiceInstance ghost = env.recorded("ghost");
    EXPECT_EQ(ghost.service.source, "recovered");
    EXPECT_EQ(ghost.service.shutdown_timeout, "5s");
    // The order matters. The services were given as web, site but come back as site, web, and the
    // orphan follows them although "ghost" sorts before both. For "site" the definition comes from
    // the manifest, label included, and the status from its marker.
    const std::vector<ServiceInstance> expected = {
        {env.site, env.recorded("site").status},
        {env.web, stopped_on(8123)},
        ghost,
    };
    EXPECT_EQ(env.base.runtime.block_on(env.rec->list_services()), expected);
    EXPECT_EQ(env.base.runtime.block_on(env.rec->get_service("web")), expected[1]);
    EXPECT_EQ(env.base.runtime.block_on(env.rec->get_service("site")), expected[0]);
    EXPECT_EQ(env.base.runtime.block_on(env.rec->get_service("ghost")), ghost);
    EXPECT_EQ(env.base.runtime.block_on(env.rec->get_service("nobody")), std::nullopt);

    // The total of 3 is two manifest services plus one orphan. "site" and "ghost" count as running
    // from their markers, and "web" has none and counts as stopped. The reconciliation times stay
    // unset because no cycle has run.
    ReconcilerStatus status;
    status.manifest_version = "1";
    status.services_total = 3;
    status.services_running = 2;
    status.services_stopped = 1;
    EXPECT_EQ(env.base.runtime.block_on(env.rec->get_status()), status);
}

TEST(ReconcilerRead, WithoutManifestEveryMarkerIsShownAndCounted) {
    ReadEnv env;
    auto listed = env.base.runtime.block_on(env.rec->list_services());
    // Sorted by name because this test does not rely on the order of a listing made from markers
    // alone.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.service.name < b.service.name; });
    EXPECT_EQ(listed, (std::vector{env.recorded("ghost"), env.recorded("site")}));
    // "web" is missing from the counts, since only a manifest would name it, and the manifest
    // version keeps its default.
    ReconcilerStatus status;
    status.services_total = 2;
    status.services_running = 2;
    EXPECT_EQ(env.base.runtime.block_on(env.rec->get_status()), status);
}

TEST(ReconcilerRead, StatusShowsTheLastCycleAndTheNextOne) {
    ReadEnv env;
    ASSERT_EQ(env.cycle().size(), 0u);  // no manifest: a cycle that only stamps its start
    auto status = env.base.runtime.block_on(env.rec->get_status());
    ASSERT_TRUE(status.last_reconciliation_at);
    // The hour is the default interval of "1h" that ReconcilerEnv passes to the reconciler.
    EXPECT_EQ(status.next_reconciliation_at,
              *status.last_reconciliation_at + std::chrono::hours(1));
}

TEST(ReconcilerRead, LogsAreTheLastLinesOfEachFile) {
    ReadEnv env;
    env.set_services({env.web});
    const auto dir = env.base.dir.path() / "logs";
    std::filesystem::create_directories(dir);
    // Numbers the lines from 1, so a message tells its place in the file. Opening the file again
    // truncates it, which the last part of the test uses to replace stdout.log.
    auto write = [&](const char* file, int n, const char* ending) {
        std::ofstream out(dir / file, std::ios::binary);
        for (int i = 1; i <= n; ++i) out << "line " << i << ending;
    };
    write("stdout.log", 150, "\n");
    // CRLF endings here and plain LF above: the expected messages carry neither, so the carriage
    // return has to be stripped too.
    write("stderr.log", 20, "\r\n");
    InstanceMarker m = binary_marker("web");
    // The listing finds the files through the paths in the marker, so the marker is saved after
    // they are set.
    m.process->stdout_path = dir / "stdout.log";
    m.process->stderr_path = dir / "stderr.log";
    env.save(m);

    struct Case {
        std::optional<std::size_t> lines;
        std::size_t out_from, out_count, err_count;
    };
    for (const Case c : {Case{std::nullopt, 51, 100, 20}, Case{0, 0, 0, 0}, Case{3, 148, 3, 3}}) {
        // 9999 only labels the case without a limit in a failure message.
        SCOPED_TRACE(c.lines.value_or(9999));
        auto entries = env.base.runtime.block_on(env.rec->list_service_logs("web", c.lines));
        ASSERT_TRUE(entries.has_value()) << entries.error().message();
        std::vector<std::pair<std::string, std::string>> expected;
        for (std::size_t i = 0; i < c.out_count; ++i)
            expected.emplace_back("info", "line " + std::to_string(c.out_from + i));
        // Counts back from the last line, 20: with 3 expected entries the numbers are 18, 19 and
        // 20. All stderr entries follow the stdout ones instead of being interleaved.
        for (std::size_t i = 0; i < c.err_count; ++i)
            expected.emplace_back("error", "line " + std::to_string(21 - c.err_count + i));
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : *entries) {
            got.emplace_back(e.level, e.message);
            EXPECT_EQ(e.source, e.level == "info" ? LogSource::Stdout : LogSource::Stderr);
            // The lines carry no time of their own, so one listing gives all its entries the same
            // timestamp.
            EXPECT_EQ(e.timestamp, entries->front().timestamp);
        }
        EXPECT_EQ(got, expected);
    }

    // An ill-formed byte is shown as U+FFFD and does not fail the listing.
    write("stdout.log", 1, "\xff\xc3(\n");
    auto bad = env.base.runtime.block_on(env.rec->list_service_logs("web", 1));
    ASSERT_TRUE(bad.has_value()) << bad.error().message();
    ASSERT_EQ(bad->size(), 2u);
    // The byte ff can never occur in UTF-8, and c3 opens a two-byte sequence that "(" does not
    // continue. Each becomes one U+FFFD (ef bf bd), and the "(" survives.
    EXPECT_EQ((*bad)[0].message, "line 1\xEF\xBF\xBD\xEF\xBF\xBD(");
    EXPECT_EQ((*bad)[1].message, "line 20");
}

TEST(ReconcilerRead, LogAndHealthRequestsRefuseUnknownServices) {
    ReadEnv env;
    // With no manifest at all the answer is a manifest error, not one about the service.
    auto no_manifest = env.base.runtime.block_on(env.rec->list_service_logs("web", 10));
    ASSERT_FALSE(no_manifest.has_value());
    EXPECT_EQ(no_manifest.error().message(), "Manifest error: No manifest loaded");
    env.set_services({env.web});
    struct Case {
        const char* name;
        std::string logs;
        std::string health;
    };
    // "ghost" has a marker and shows up in list_services, yet both requests go by the manifest and
    // refuse it, each with its own wording.
    for (const Case& c : {Case{"ghost", "Service 'ghost' error: Service not found in manifest",
                               "Service 'ghost' not found"}}) {
        auto logs = env.base.runtime.block_on(env.rec->list_service_logs(c.name, 10));
        ASSERT_FALSE(logs.has_value());
        EXPECT_EQ(logs.error().message(), c.logs);
        auto health = env.base.runtime.block_on(env.rec->check_health_service(c.name));
        ASSERT_FALSE(health.has_value());
        EXPECT_EQ(health.error().message(), c.health);
    }
    // A manifest service without a marker: no log paths, an empty list.
    auto none = env.base.runtime.block_on(env.rec->list_service_logs("web", 10));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(ReconcilerRead, AHealthProbeOnRequestIsSavedIntoTheMarker) {
    ReadEnv env;
    env.site.health_check.method.value = manifest::HealthCheckMethod::Tcp{};
    env.web.health_check.method.value = manifest::HealthCheckMethod::Tcp{};
    env.set_services({env.web, env.site});
    // Nothing listens on either port: both probes find the service unhealthy.
    auto web = env.base.runtime.block_on(env.rec->check_health_service("web"));
    ASSERT_TRUE(web.has_value()) << web.error().message();
    EXPECT_TRUE(web->status.is_unhealthy());
    // "web" had no marker, and probing it must not create one, or the service would look recorded
    // without ever having been started.
    EXPECT_FALSE(env.marker("web"));
    auto site = env.base.runtime.block_on(env.rec->check_health_service("site"));
    ASSERT_TRUE(site.has_value()) << site.error().message();
    ASSERT_TRUE(env.marker("site"));
    // The marker is loaded again from the store, so this compares the returned result with the
    // saved one.
    EXPECT_EQ(env.marker("site")->health, *site);
}

}  // namespace
}  // namespace kelvane::reconciler
