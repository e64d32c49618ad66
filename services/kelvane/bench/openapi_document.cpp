// The OpenAPI document: the cost of one build, and of a copy of the compact text that
// GET /api/openapi.json serves from memory. Reports bytes of text per second.
#include <benchmark/benchmark.h>

#include <string>

#include "api/openapi.hpp"
#include "base/json/writer.hpp"

using namespace kelvane;

namespace {

void BM_OpenApiBuild(benchmark::State& state) {
    for (auto _ : state) {
        json::Value doc = api::ApiDoc::openapi();
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_OpenApiBuild);

void BM_OpenApiJson(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = api::ApiDoc::openapi_json();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OpenApiJson);

}  // namespace

BENCHMARK_MAIN();
