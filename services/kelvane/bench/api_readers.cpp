// Request readers of the REST API: an overrides body of 10,000 services through the plain JSON
// body reader, a manifest-from-url body whose one large ignored member the first-value reader
// must step over, and a query string with many ignored pairs. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "api/extractors.hpp"
#include "manifest/service_overrides.hpp"

using namespace kelvane;

namespace {

// Builds the request in memory, so the benchmarks call a reader directly with no socket or
// routing. The path is therefore the same even for the body of another endpoint.
http::Request json_request(std::string body) {
    http::WireRequest msg{http::Verb::post, "/api/services/overrides", 11};
    msg.set(http::Field::content_type, "application/json; charset=utf-8");
    msg.body() = std::move(body);
    return http::Request::from(std::move(msg));
}

// Ports repeat after 1000 services: number 1234 gets 8234. The doubled braces are fmt's escape for
// a single one.
std::string overrides_body() {
    std::string out = "{";
    for (int i = 0; i < 10'000; ++i) {
        if (i) out += ',';
        out += fmt::format(R"("service-{}":{{"env":{{"PORT":"{}","LOG_LEVEL":"debug"}}}})", i,
                           8000 + i % 1000);
    }
    return out + "}";
}

void BM_JsonBodyOverrides(benchmark::State& state) {
    // Built once outside the loop, so only the reading is timed. Every iteration reads the same
    // const request.
    const auto req = json_request(overrides_body());
    for (auto _ : state) {
        auto got = api::json_body<manifest::ServiceOverrides>(req);
        // A refusal marks the run as failed, so the speed of an early error is not taken for
        // throughput.
        if (!got) state.SkipWithError("refused");
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.message.body().size()));
}
BENCHMARK(BM_JsonBodyOverrides)->Unit(benchmark::kMillisecond);

void BM_JsonBadRequestSkipsUnknownMembers(benchmark::State& state) {
    std::string filler;
    for (int i = 0; i < 100'000; ++i) filler += fmt::format(R"({{"k{}":[1,2.5,"x",null]}},)", i);
    // Each object above ends in a comma; this empty one closes the list so that the array stays
    // valid JSON.
    filler += "{}";
    // The wanted url comes after the array, so the reader must pass over all 100,000 objects to
    // reach it.
    const auto req = json_request(R"({"extra":[)" + filler + R"(],"url":"http://h/m.json"})");
    for (auto _ : state) {
        auto got = api::json_bad_request<api::SetManifestFromUrlRequest>(req);
        if (!got) state.SkipWithError("refused");
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.message.body().size()));
}
BENCHMARK(BM_JsonBadRequestSkipsUnknownMembers)->Unit(benchmark::kMillisecond);

void BM_PaginationQuery(benchmark::State& state) {
    std::string target = "/api/services?";
    // Both name and value need decoding: f%6Fo0 is foo0, and a+b%20c is "a b c" in form encoding.
    for (int i = 0; i < 1'000; ++i) target += fmt::format("f%6Fo{}=a+b%20c&", i);
    // The two wanted pairs come last, behind the 1,000 ignored ones.
    target += "limit=50&offset=100";
    http::WireRequest msg{http::Verb::get, target, 11};
    const auto req = http::Request::from(std::move(msg));
    for (auto _ : state) {
        auto got = api::pagination_query(req);
        if (!got) state.SkipWithError("refused");
        benchmark::DoNotOptimize(got);
    }
    // Counts the whole target, path included, as the bytes of one iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * target.size()));
}
BENCHMARK(BM_PaginationQuery);

}  // namespace

BENCHMARK_MAIN();
