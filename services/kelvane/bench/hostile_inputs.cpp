// What it costs to refuse an input built to make unbounded work from a small text: a YAML
// document whose aliases repeat one 1 MiB scalar a thousand times (refused at the byte budget of
// alias expansion), and a manifest of 200 arguments, each a loop over the context within the
// limits of one render (refused at the budget shared by the manifest's whole render).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/decode/document.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace kelvane;

std::string alias_bomb() {
    std::string text = fmt::format("big: &s {}\nlist: [", std::string(1 << 20, 'x'));
    for (int i = 0; i < 1000; ++i) text += i ? ", *s" : "*s";
    return text + "]\n";
}

void BM_YamlAliasBytesRefused(benchmark::State& state) {
    const std::string text = alias_bomb();
    for (auto _ : state) {
        auto r = decode::from_yaml<json::Value>(text);
        if (r) state.SkipWithError("the alias bomb was read");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_YamlAliasBytesRefused)->Unit(benchmark::kMillisecond);

manifest::Manifest loop_manifest(const std::string& body) {
    std::string loops, ends;
    for (int i = 0; i < 4; ++i) {
        loops += "{{#each @root}}";
        ends += "{{/each}}";
    }
    std::string args;
    for (int i = 0; i < 200; ++i) {
        args += fmt::format(R"({}"{}{}{}")", i ? ", " : "", loops, body, ends);
    }
    return *manifest::Manifest::from_json(
        R"({"version": "1", "services": {"web": {"label": "L", "source": "s", "type": "binary", )"
        R"("args": [)" +
        args + "]}}}");
}

// Arg 0: a long text in the innermost loop (output-bound); 1: an empty one (step-bound).
void BM_ManifestRenderRefused(benchmark::State& state) {
    const manifest::Manifest source =
        loop_manifest(state.range(0) == 0 ? std::string(140, 'x') : "{{#each @root}}{{/each}}");
    for (auto _ : state) {
        manifest::Manifest m = source;
        auto r = m.render_with({"linux", "amd64", "192.168.1.20", "/home/user", "secret"},
                               {"0.9.0", "/var/lib/kelvane", "/var/cache/kelvane"});
        if (r) state.SkipWithError("the manifest rendered");
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ManifestRenderRefused)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
