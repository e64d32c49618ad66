// Time from ServiceController::start of a cached binary service to its saved marker: one service,
// and 50 services started 10 at a time. Each service is a copy of /bin/sleep in its unpacked tree
// (the cache is filled before timing, so no download or unpacking is measured); every start
// spawns the log relay and the service and saves the marker. The services are killed and their
// markers removed between iterations, outside the timing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"
#include "null_sink.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/store.hpp"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

using kelvane::bench::NullSink;

struct Bench {
    async::Runtime runtime{4};
    fs::path root;
    std::shared_ptr<reconciler::InstanceStore> store;
    std::shared_ptr<reconciler::ServiceController> controller;
    std::vector<manifest::Service> services;

    explicit Bench(int count) {
        std::string templ = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
        root = ::mkdtemp(templ.data());
        store = *runtime.block_on(reconciler::InstanceStore::create(root / "data"));
        reconciler::ControllerSettings settings;
        // bench/ sits beside the programs of bin/.
        settings.relay_program =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kelvane-logrelay";
        controller = reconciler::ServiceController::create(runtime.executor(), store, root / "data",
                                                           root / "cache", settings);
        for (int i = 0; i < count; ++i) {
            manifest::Service s;
            s.name = "svc" + std::to_string(i);
            s.label = s.name;
            s.source = "http://127.0.0.1:1/svc.tar.gz";
            manifest::ServiceConfig::Binary b;
            b.binary = "bin/svc";
            b.args = {"1000"};
            s.config.kind = b;
            const fs::path tree =
                root / "cache/services" / s.name / s.calculate_source_hash() / "extracted/bin";
            fs::create_directories(tree);
            fs::copy_file("/bin/sleep", tree / "svc");
            services.push_back(std::move(s));
        }
    }

    ~Bench() {
        runtime.block_on(controller->shutdown());
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static async::awaitable<void> start_one(std::shared_ptr<reconciler::ServiceController> c,
                                            std::shared_ptr<async::Semaphore> limit,
                                            manifest::Service s, pid_t* pid) {
        auto permit = co_await limit->acquire();
        auto r = co_await c->start(std::move(s));
        if (r && r->status.pid) *pid = static_cast<pid_t>(*r->status.pid);
    }

    static async::awaitable<void> start_all(Bench* b, std::vector<pid_t>* pids) {
        auto limit = std::make_shared<async::Semaphore>(10);
        async::TaskGroup group(co_await boost::asio::this_coro::executor);
        for (std::size_t i = 0; i < b->services.size(); ++i) {
            group.spawn(start_one(b->controller, limit, b->services[i], &(*pids)[i]));
        }
        co_await group.wait();
    }

    static async::awaitable<void> clean(Bench* b, std::vector<pid_t> pids) {
        for (pid_t pid : pids) {
            if (pid > 1) ::kill(-pid, SIGKILL);
        }
        for (const auto& s : b->services) (void)co_await b->store->remove(s.name);
    }
};

void start_services(benchmark::State& state) {
    base::log::set_sink(std::make_shared<NullSink>());
    Bench bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<pid_t> pids(bench.services.size(), 0);
        bench.runtime.block_on(Bench::start_all(&bench, &pids));
        state.PauseTiming();
        const bool failed = std::find(pids.begin(), pids.end(), 0) != pids.end();
        bench.runtime.block_on(Bench::clean(&bench, pids));
        if (failed) {
            // The loop must end here: resuming the timer after an error aborts the program.
            state.SkipWithError("a start failed");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    base::log::set_sink(nullptr);
}

BENCHMARK(start_services)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
