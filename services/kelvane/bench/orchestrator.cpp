// The orchestrator's manifest road and its status: set_manifest of a 1,000-service manifest
// (pipeline with templates, hand-over to the reconciler, history write with its trim), and one
// status snapshot of an orchestrator that holds a 50-service manifest (no processes: the counts
// come from the markers and the manifest, so this is the snapshot's own cost).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "null_sink.hpp"
#include "orchestrator/core.hpp"
#include "sample_manifest.hpp"

namespace {

using namespace kelvane;
using namespace kelvane::orchestrator;
namespace fs = std::filesystem;

manifest::Manifest manifest_of(int services) {
    return kelvane::bench::binary_services_manifest(
        services, "1", R"({"HOST": "{{HostLanIp}}", "DATA": "{{ServiceDataDir}}"})");
}

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/kelvane-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        base::log::set_sink(std::make_shared<kelvane::bench::NullSink>());
        OrchestratorConfig config;
        config.data_dir = dir / "data";
        config.cache_dir = dir / "cache";
        config.manifest_refresh_interval = "0s";
        config.ip_check_interval = "0s";
        OrchestratorOptions options;
        options.lan_ip = [] { return std::optional<std::string>("192.0.2.1"); };
        orch = runtime.block_on(Orchestrator::with_config(runtime.executor(), config, options))
                   .value();
    }
    ~Fixture() {
        orch.reset();
        fs::remove_all(dir);
        base::log::set_sink(nullptr);
    }
    async::Runtime runtime{2};
    fs::path dir;
    std::shared_ptr<Orchestrator> orch;
};

void BM_SetManifest1000(benchmark::State& state) {
    Fixture f;
    const manifest::Manifest m = manifest_of(1000);
    for (auto _ : state) {
        auto r = f.runtime.block_on(f.orch->set_manifest(m));
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SetManifest1000)->Unit(benchmark::kMillisecond);

void BM_GetStatus50(benchmark::State& state) {
    Fixture f;
    if (!f.runtime.block_on(f.orch->set_manifest(manifest_of(50)))) std::abort();
    for (auto _ : state) {
        auto s = f.runtime.block_on(f.orch->get_status());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GetStatus50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
