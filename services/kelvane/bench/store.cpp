// InstanceStore with 1,000 markers: one save, and a full fresh scan (read, parse, validate).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "reconciler/store.hpp"

namespace {

using namespace kelvane;
using namespace kelvane::reconciler;
namespace fs = std::filesystem;

// Drops every event: the scan logs one INFO line per marker.
class NullSink final : public base::log::Sink {
public:
    void write(const base::log::Event&) override {}
};

// Builds a marker in which only the name and the timestamps vary between calls, so markers differ
// in size by little more than the digits of the name.
InstanceMarker marker(std::string name) {
    InstanceMarker m;
    m.service_name = std::move(name);
    m.service_type = "binary";
    m.service_runtime_hash = std::string(64, 'a');
    ProcessInfo p;
    p.pid = 4242;
    p.port = 8080;
    p.binary_path = "/home/user/.cache/kelvane/services/web/0123456789abcdef/bin/web";
    p.env = {{"MODE", "production"}, {"PORT", "8080"}, {"TOKEN", "secret-value"}};
    p.args = {"--port", "8080", "--verbose"};
    p.started_at = base::now_utc();
    p.stdout_path = "/home/user/.local/share/kelvane/services/web/stdout.log";
    p.stderr_path = "/home/user/.local/share/kelvane/services/web/stderr.log";
    m.process = p;
    m.created_at = m.updated_at = base::now_utc();
    return m;
}

struct Fixture {
    Fixture() {
        // mkdtemp overwrites the X's in place and returns the same buffer, so this must be a
        // writable array; assigning to dir copies the path out before the buffer goes away.
        char tmpl[] = "/tmp/kelvane-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        base::log::set_sink(std::make_shared<NullSink>());
        store = runtime.block_on(InstanceStore::create(dir)).value();
        // Names run from service-0 to service-999; a failed save aborts, since the fresh scan
        // later expects exactly 1000 entries.
        for (int i = 0; i < 1000; ++i) {
            if (!runtime.block_on(store->save(marker("service-" + std::to_string(i)))))
                std::abort();
        }
    }
    ~Fixture() {
        fs::remove_all(dir);
        base::log::set_sink(nullptr);
    }
    // Declared before store, so it is destroyed after it: members go in reverse order.
    async::Runtime runtime{4, 4};
    fs::path dir;
    std::shared_ptr<InstanceStore> store;
};

// Built on first use and shared by the benchmarks, so the 1000 saves happen once and outside the
// timed loops, even when the library calls a benchmark function repeatedly to settle its iteration
// count.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Save(benchmark::State& state) {
    Fixture& f = fixture();
    // Reuses a name the fixture has saved rather than adding a 1001st, which matters to the size
    // check in the fresh scan.
    const InstanceMarker m = marker("service-0");
    for (auto _ : state) {
        if (!f.runtime.block_on(f.store->save(m))) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

void BM_LoadAllFresh1000(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto all = f.runtime.block_on(f.store->load_all_fresh());
        if (!all || (*all)->size() != 1000) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(all);
    }
    // Counts markers, not scans: 5 iterations report 5000 items.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoadAllFresh1000)->Unit(benchmark::kMillisecond);

// One untimed fresh scan comes first, so the timed load_all calls start after a complete load.
void BM_LoadAllCached(benchmark::State& state) {
    Fixture& f = fixture();
    (void)f.runtime.block_on(f.store->load_all_fresh());
    for (auto _ : state) {
        auto all = f.runtime.block_on(f.store->load_all());
        benchmark::DoNotOptimize(all);
    }
}
BENCHMARK(BM_LoadAllCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
