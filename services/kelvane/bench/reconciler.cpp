// The reconciler's cost: one whole cycle over 100 running instances (discovery of all, the
// decision for each, a due TCP health check of each with its marker write-back), and the CPU
// time the process spends per minute while its loop keeps 50 healthy services (the default 5 s
// interval; 10 s are measured with getrusage and scaled to a minute). Each instance is a forked
// child of this program that leads its own process group and holds a listening socket; the
// children are killed at the end.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "listening_child.hpp"
#include "null_sink.hpp"
#include "reconciler/reconciler.hpp"
#include "utils/proc_tables.hpp"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

using kelvane::bench::NullSink;

// Silences the log while it lives (declared before the fleet, so the fleet's clean-up is quiet).
struct QuietLogs {
    QuietLogs() { base::log::set_sink(std::make_shared<NullSink>()); }
    ~QuietLogs() { base::log::set_sink(nullptr); }
};

using Child = kelvane::bench::ListeningChild;
using kelvane::bench::listening_child;

// `count` recorded instances, each the live instance of one service of the manifest.
struct Fleet {
    fs::path root;
    std::vector<Child> children;
    std::unique_ptr<async::Runtime> runtime;
    std::shared_ptr<reconciler::Reconciler> rec;

    explicit Fleet(int count, std::string interval) {
        for (int i = 0; i < count; ++i) children.push_back(listening_child());
        std::string templ = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
        root = ::mkdtemp(templ.data());
        runtime = std::make_unique<async::Runtime>(2);
        reconciler::ReconcilerConfig config{std::move(interval), root / "data", root / "cache", 3,
                                            "30s"};
        rec = *runtime->block_on(reconciler::Reconciler::with_config(runtime->executor(), config));
        manifest::Manifest m;
        m.version = "1";
        for (int i = 0; i < count; ++i) {
            manifest::Service s;
            s.name = s.label = "svc" + std::to_string(i);
            s.source = "http://127.0.0.1:1/svc.tar.gz";
            manifest::ServiceConfig::Binary b;
            b.binary = "bin/svc";
            b.port = children[i].port;
            s.config.kind = b;
            s.health_check.method.value = manifest::HealthCheckMethod::Tcp{};
            save_marker(s, children[i]);
            m.services[s.name] = s;
        }
        runtime->block_on(rec->set_manifest(std::move(m)));
    }
    void save_marker(const manifest::Service& s, const Child& child) {
        reconciler::InstanceMarker m;
        m.service_name = s.name;
        m.service_type = "binary";
        m.service_runtime_hash = s.calculate_runtime_hash();
        reconciler::ProcessInfo p;
        p.pid = static_cast<std::uint32_t>(child.pid);
        p.port = child.port;
        p.binary_path = "/bin/svc";
        p.started_at = (*utils::read_process(child.pid))->start_time;
        p.stdout_path = root / "out.log";
        p.stderr_path = root / "err.log";
        m.process = p;
        ignore_error(runtime->block_on(rec->store()->save(m)), "the cycle reports a lost marker");
    }
    ~Fleet() {
        // The children stay ours to kill: the stop finds no instance to stop once they are gone.
        for (const Child& c : children) {
            ::kill(-c.pid, SIGKILL);
            ::waitpid(c.pid, nullptr, 0);
        }
        ignore_error(runtime->block_on(rec->stop()), "nothing is left to stop");
        runtime->block_on(rec->controller()->shutdown());
        rec.reset();
        runtime.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_CycleOver100RunningInstances(benchmark::State& state) {
    QuietLogs quiet;
    Fleet f(100, "1h");
    for (auto _ : state) {
        auto results = f.runtime->block_on(f.rec->reconcile());
        const bool all_checked =
            results && results->size() == 100 &&
            std::all_of(results->begin(), results->end(), [](const auto& r) {
                return r.success && r.action == reconciler::ReconcileAction::HealthCheck;
            });
        if (!all_checked) {
            state.SkipWithError("not every instance was adopted and checked");
            break;
        }
    }
}
BENCHMARK(BM_CycleOver100RunningInstances)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

void BM_IdleCpuPerMinuteWith50Services(benchmark::State& state) {
    constexpr auto kWindow = std::chrono::seconds(10);
    QuietLogs quiet;
    Fleet f(50, "5s");
    for (auto _ : state) {
        if (!f.runtime->block_on(f.rec->start())) {
            state.SkipWithError("the loop did not start");
            break;
        }
        const double before = cpu_seconds();
        std::this_thread::sleep_for(kWindow);
        state.counters["cpu_ms_per_idle_minute"] =
            (cpu_seconds() - before) * 1000.0 * (60.0 / kWindow.count());
    }
}
BENCHMARK(BM_IdleCpuPerMinuteWith50Services)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
