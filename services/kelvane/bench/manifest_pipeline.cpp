// A 1,000-service manifest through the pipeline the orchestrator runs on every set or refresh:
// platform resolution, overrides, template rendering (on a fresh copy each time), and, beside it,
// reading the same manifest from text and computing every service's runtime hash.
// Half the services are binary (env and args with templates, two variants), half static.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service_overrides.hpp"
#include "null_sink.hpp"

namespace {

using namespace kelvane::manifest;

// Joins the JSON by hand. Service i listens on port 10000 + i, so 1,000 services take 10000 to
// 10999 with no port used twice. Names go in without escaping, which works because they hold only
// letters, digits and a hyphen.
std::string manifest_text(int services) {
    std::string text = R"({"version": "1.0", "services": {)";
    for (int i = 0; i < services; ++i) {
        // The comma goes before every entry but the first, since JSON allows none after the last.
        if (i > 0) text += ",";
        std::string name = "service-" + std::to_string(i);
        // Even entries are binary and odd ones static, so service-0 is binary and service-1 is
        // static. The two variant keys differ in form: one gives system and architecture, the
        // other the system alone.
        if (i % 2 == 0) {
            text +=
                "\"" + name +
                R"(": {"label": "", "source": "https://example.invalid/{{HostPlatform}}-{{HostArch}}/{{ServiceName}}.tar.gz",
              "type": "binary", "binary": "bin/run", "port": )" +
                std::to_string(10000 + i) + R"(,
              "env": {"HOME_DIR": "{{ServiceDataDir}}", "CACHE": "{{ServiceCacheDir}}", "LAN": "{{HostLanIp}}", "LEVEL": "info"},
              "args": ["--port", "{{ServicePort}}", "--name={{ServiceName}}", "{{#if HostLanIp}}--lan{{/if}}"],
              "health_check": {"method": "http", "endpoint": "/health"},
              "variants": {"linux-amd64": {"source": "https://example.invalid/linux/{{ServiceName}}.tar.gz"},
                           "darwin": {"source": "https://example.invalid/mac.tar.gz"}}})";
        } else {
            text +=
                "\"" + name +
                R"(": {"label": "Site", "source": "https://example.invalid/site.zip", "type": "static",
              "port": )" +
                std::to_string(10000 + i) +
                R"(, "runtime_config": {"API": "http://{{HostLanIp}}:7333", "NAME": "{{ServiceName}}"}})";
        }
    }
    return text + "}}";
}

// Built on the first call and kept for the whole run, so every later caller gets the same string.
const std::string& text() {
    static const std::string t = manifest_text(1000);
    return t;
}

// One shared parse for the benchmarks that start from a finished manifest. It is const, so a
// benchmark that changes a manifest has to copy it first. The dereference has no check before it:
// the generated text must parse.
const Manifest& parsed() {
    static const Manifest m = *Manifest::from_string(text());
    return m;
}

ServiceOverrides overrides() {
    ServiceOverrides o;
    // Steps of ten give 100 overrides, on service-0, service-10 and so on to service-990. All
    // these indexes are even, so each override lands on a binary service.
    for (int i = 0; i < 1000; i += 10) {
        ServiceOverride so;
        // The added value is itself a template, so the overrides have to be applied before the
        // rendering for it to be filled in.
        so.env = {{"EXTRA", "{{HostTransientSecret}}"}};
        so.args = {"--verbose"};
        o.emplace("service-" + std::to_string(i), so);
    }
    return o;
}

void BM_ResolveOverrideRender(benchmark::State& state) {
    const Manifest& source = parsed();
    const ServiceOverrides doc = overrides();
    const kelvane::utils::Platform platform{"linux", "amd64"};
    for (auto _ : state) {
        // The parsed manifest is shared, so each iteration works on its own copy. This copy and
        // the one below are part of the measured time.
        Manifest m = source;
        (void)m.resolve(platform);
        // The resolved manifest stays as it is, and only this second copy takes the overrides and
        // the rendered values.
        Manifest run = m;
        (void)run.override_with(doc);
        auto r = run.render_with({"linux", "amd64", "192.168.1.20", "/home/user", "secret"},
                                 {"0.9.0", "/var/lib/kelvane", "/var/cache/kelvane"});
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(run);
    }
    // One iteration handles 1,000 services, so the reported rate is services per second. The
    // factor must follow the count given to manifest_text.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ResolveOverrideRender)->Unit(benchmark::kMillisecond);

void BM_FromString(benchmark::State& state) {
    for (auto _ : state) {
        auto m = Manifest::from_string(text());
        if (!m) state.SkipWithError(m.error().message().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}
BENCHMARK(BM_FromString)->Unit(benchmark::kMillisecond);

void BM_RuntimeHashes(benchmark::State& state) {
    // Hashes the manifest as parsed, before any resolving or rendering, so the templates are still
    // in the hashed values.
    const Manifest& m = parsed();
    for (auto _ : state) {
        for (const auto& [name, s] : m.services)
            benchmark::DoNotOptimize(s.calculate_runtime_hash());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RuntimeHashes)->Unit(benchmark::kMillisecond);

// Drops the DEBUG line of every parse.
using kelvane::bench::NullSink;

}  // namespace

int main(int argc, char** argv) {
    // Set before any benchmark runs, because the first parse would otherwise already log.
    kelvane::base::log::set_sink(std::make_shared<NullSink>());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
