// One discovery pass over 100 markers whose processes run and hold their ports (every instance is
// verified twice and adopted; nothing is cleaned up); for comparison, one verification of a
// single marker, and the 100 markers verified one by one. Each instance is a forked child of this
// program that leads its own process group and holds a listening TCP socket on 127.0.0.1; the
// children are killed at the end.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "listening_child.hpp"
#include "null_sink.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/discovery.hpp"
#include "reconciler/store.hpp"
#include "utils/proc_tables.hpp"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

using kelvane::bench::NullSink;

using kelvane::bench::listening_child;

struct Bench {
    fs::path root;
    std::vector<pid_t> children;
    std::vector<reconciler::InstanceMarker> markers;
    std::unique_ptr<async::Runtime> runtime;
    std::shared_ptr<reconciler::InstanceStore> store;
    std::shared_ptr<reconciler::ServiceController> controller;
    std::shared_ptr<reconciler::InstanceDiscovery> discovery;

    explicit Bench(int count) {
        // Children first, before the runtime's threads exist.
        std::vector<kelvane::bench::ListeningChild> held;
        for (int i = 0; i < count; ++i) held.push_back(listening_child());
        std::string templ = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
        root = ::mkdtemp(templ.data());
        runtime = std::make_unique<async::Runtime>(2);
        store = *runtime->block_on(reconciler::InstanceStore::create(root / "data"));
        controller = reconciler::ServiceController::create(runtime->executor(), store,
                                                           root / "data", root / "cache");
        discovery = reconciler::InstanceDiscovery::create(store, controller);
        for (int i = 0; i < count; ++i) {
            const auto [pid, port] = held[i];
            children.push_back(pid);
            reconciler::InstanceMarker m;
            m.service_name = "svc" + std::to_string(i);
            m.service_type = "binary";
            m.service_runtime_hash = "0123";
            reconciler::ProcessInfo p;
            p.pid = static_cast<std::uint32_t>(pid);
            p.port = port;
            p.binary_path = "/bin/svc";
            p.started_at = (*utils::read_process(pid))->start_time;
            p.stdout_path = root / "out.log";
            p.stderr_path = root / "err.log";
            m.process = p;
            markers.push_back(m);
            ignore_error(runtime->block_on(store->save(m)), "the pass below reports a lost marker");
        }
    }
    ~Bench() {
        runtime->block_on(controller->shutdown());
        discovery.reset();
        controller.reset();
        store.reset();
        runtime.reset();
        for (pid_t pid : children) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_DiscoveryPass(benchmark::State& state) {
    base::log::set_sink(std::make_shared<NullSink>());
    Bench b(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto found = b.runtime->block_on(b.discovery->discover());
        if (!found || found->size() != b.markers.size()) {
            state.SkipWithError("not every instance was adopted");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["markers"] = static_cast<double>(b.markers.size());
    base::log::set_sink(nullptr);
}
BENCHMARK(BM_DiscoveryPass)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// One marker verified on its own: one signal probe, one process read, one socket-table read.
void BM_VerifyOneInstance(benchmark::State& state) {
    base::log::set_sink(std::make_shared<NullSink>());
    Bench b(1);
    for (auto _ : state) {
        auto alive = b.runtime->block_on(b.discovery->verify_instance(b.markers.front()));
        if (!alive || !*alive) {
            state.SkipWithError("the instance was not verified alive");
            break;
        }
    }
    base::log::set_sink(nullptr);
}
BENCHMARK(BM_VerifyOneInstance)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 100 markers verified one by one, each with its own reads of the tables: what a pass would
// cost without its one socket-table read for all recorded ports.
void BM_Verify100OneByOne(benchmark::State& state) {
    base::log::set_sink(std::make_shared<NullSink>());
    Bench b(100);
    for (auto _ : state) {
        for (const auto& m : b.markers) {
            auto alive = b.runtime->block_on(b.discovery->verify_instance(m));
            benchmark::DoNotOptimize(alive);
        }
    }
    base::log::set_sink(nullptr);
}
BENCHMARK(BM_Verify100OneByOne)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
