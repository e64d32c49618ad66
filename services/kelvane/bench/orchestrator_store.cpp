// The state database: an append to a full history (insert, list, trim), the latest-manifest read
// that every refresh and start makes, and the overrides read of every pipeline run. Each call
// opens its own connection, so these figures include the open.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "null_sink.hpp"
#include "orchestrator/store.hpp"
#include "sample_manifest.hpp"

namespace {

using namespace kelvane;
using namespace kelvane::orchestrator;
namespace fs = std::filesystem;

using kelvane::bench::NullSink;

// Twenty binary services with environment and arguments: a mid-sized manifest.
manifest::Manifest manifest_of(const std::string& version) {
    return kelvane::bench::binary_services_manifest(20, version,
                                                    R"({"MODE": "production", "LEVEL": "info"})");
}

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/kelvane-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        base::log::set_sink(std::make_shared<NullSink>());
        store.emplace(Store::with_config(dir / "data").value());
        for (int i = 0; i < 10; ++i) {
            if (!store->append_manifest(manifest_of("1." + std::to_string(i)))) std::abort();
        }
        manifest::ServiceOverrides doc;
        doc["svc-1"].env = {{"TOKEN", "value"}};
        if (!store->set_service_overrides(doc)) std::abort();
    }
    ~Fixture() {
        fs::remove_all(dir);
        base::log::set_sink(nullptr);
    }
    fs::path dir;
    std::optional<Store> store;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_AppendToFullHistory(benchmark::State& state) {
    Fixture& f = fixture();
    const manifest::Manifest m = manifest_of("2.0");
    int n = 0;
    for (auto _ : state) {
        manifest::Manifest next = m;
        next.version = "2." + std::to_string(n++);
        if (!f.store->append_manifest(next)) state.SkipWithError("append failed");
    }
}
BENCHMARK(BM_AppendToFullHistory)->Unit(benchmark::kMicrosecond);

void BM_LatestOfTen(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto latest = f.store->get_latest_manifest();
        if (!latest || !*latest) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(latest);
    }
}
BENCHMARK(BM_LatestOfTen)->Unit(benchmark::kMicrosecond);

void BM_GetOverrides(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto doc = f.store->get_service_overrides();
        if (!doc || !*doc) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_GetOverrides)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
