// The running loop end to end with real programs and a real static site: three services reach
// Running and healthy; a configuration change restarts only its service; a SIGKILLed service is
// restarted with a restart record that its status shows; `mode: never` keeps one down; a
// service removed from the manifest is stopped.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "reconciler/reconciler_test_env.hpp"
#include "support/log_capture.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using namespace std::chrono_literals;
using base::log::Level;

// The controller env's archive plus `bin/http`, a program that answers HTTP.
std::string http_archive() {
    using archive_test::TarItem;
    std::vector<TarItem> items;
    items.push_back(TarItem{"bin/", '5', "", "", 0755});
    items.push_back(TarItem{"bin/http", '0', slurp(fixture_path("http_service")), "", 0755});
    return archive_test::gzip(archive_test::make_tar(items));
}

struct ReconcilerEndToEnd : ::testing::Test {
    ReconcilerEnv env{"300ms"};
    std::uint16_t http_port = free_port();
    std::uint16_t tcp_port = free_port();
    std::uint16_t site_port = free_port();
    manifest::Service api, worker, site;

    ReconcilerEndToEnd() {
        env.base.http.route("/http.tar.gz", kelvane::test::Reply::ok(http_archive()));
        manifest::ServiceConfig::Binary b;
        b.binary = "bin/http";
        b.args = {std::to_string(http_port)};
        b.port = http_port;
        api.name = api.label = "api";
        api.source = env.base.http.url("/http.tar.gz");
        api.config.kind = b;
        api.health_check.method.value = manifest::HealthCheckMethod::Http{"/health", {}};
        api.restart.delay = "30s";

        worker = env.base.binary_service("worker", {"--port", std::to_string(tcp_port)}, tcp_port);
        worker.health_check.method.value = manifest::HealthCheckMethod::Tcp{};

        site = env.base.static_service("site", site_port);
        site.health_check.method.value = manifest::HealthCheckMethod::Http{"/", {}};
    }

    void apply(std::vector<manifest::Service> services, const std::string& version) {
        env.set_services(std::move(services), version);
    }
    bool healthy(const std::string& name) {
        auto m = env.marker(name);
        return m && m->health.status.is_healthy();
    }
    std::optional<ServiceInstance> shown(const std::string& name) {
        return env.base.runtime.block_on(env.rec->get_service(name));
    }
};

TEST_F(ReconcilerEndToEnd, TheLoopKeepsTheManifestRunning) {
    test::LogCapture logs;
    apply({api, worker, site}, "1");
    ASSERT_TRUE(env.base.runtime.block_on(env.rec->start()).has_value());
    ASSERT_TRUE(
        eventually([&] { return healthy("api") && healthy("worker") && healthy("site"); }, 20s));
    auto status = env.base.runtime.block_on(env.rec->get_status());
    EXPECT_EQ(status.services_running, 3u);
    EXPECT_EQ(status.status, ReconcilerStatusEnum::Running);
    const pid_t api_pid = env.pid_of("api");
    const UtcTime site_mounted = env.marker("site")->static_info->mounted_at;

    // A new configuration for the worker restarts the worker alone.
    const pid_t worker_pid = env.pid_of("worker");
    worker.config.as_binary()->args.push_back("--out");
    worker.config.as_binary()->args.push_back("v2");
    apply({api, worker, site}, "2");
    ASSERT_TRUE(eventually(
        [&] {
            auto m = env.marker("worker");
            return m && m->service_runtime_hash == worker.calculate_runtime_hash() &&
                   healthy("worker");
        },
        20s));
    EXPECT_NE(env.pid_of("worker"), worker_pid);
    EXPECT_EQ(env.pid_of("api"), api_pid);
    EXPECT_EQ(env.marker("site")->static_info->mounted_at, site_mounted);

    // A crash: restarted at once, and the back-off shows in the status.
    ASSERT_EQ(::kill(api_pid, SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
            auto s = shown("api");
            return s && s->status.pid && *s->status.pid != static_cast<std::uint32_t>(api_pid);
        },
        20s));
    ASSERT_TRUE(eventually([&] { return shown("api")->status.restart.count == 1; }, 20s));
    const RestartInfo record = shown("api")->status.restart;
    ASSERT_TRUE(record.last_restart && record.next_eligible);
    EXPECT_EQ(*record.next_eligible - *record.last_restart, 30s);

    // mode never: the killed worker stays down.
    worker.restart.mode = manifest::RestartMode::Never;
    apply({api, worker, site}, "3");
    const pid_t worker_now = env.pid_of("worker");
    const kelvane::test::LogLine kept{
        Level::Debug, "kelvane::reconciler::reconciler",
        "Service 'worker' is not running and its restart policy keeps it stopped"};
    ASSERT_EQ(::kill(worker_now, SIGKILL), 0);
    ASSERT_TRUE(logs.wait_for(kept, 20s));
    logs.clear();
    ASSERT_TRUE(logs.wait_for(kept, 20s));
    EXPECT_FALSE(env.marker("worker"));
    EXPECT_EQ(shown("worker")->status.state, ServiceState::Stopped);

    // Removed from the manifest: stopped.
    apply({api, worker}, "4");
    ASSERT_TRUE(eventually([&] { return !env.marker("site"); }, 20s));
    EXPECT_FALSE(shown("site"));
    EXPECT_TRUE(ServiceController::check_port(site_port));
}

}  // namespace
}  // namespace kelvane::reconciler
