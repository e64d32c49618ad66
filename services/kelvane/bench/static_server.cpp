// The static site server under load.
//
// Without arguments: Google Benchmark cases for the handler stack alone (no network): a small
// file and the single-page fallback, through routing, file lookup and the layers.
// With `--serve DIR PORT WORKERS`: serves DIR on 127.0.0.1:PORT with WORKERS runtime threads,
// prints "ready" once listening, and shuts down gracefully on SIGTERM or SIGINT. The script
// static_server.sh uses this mode to load it with wrk beside nginx.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/runtime.hpp"
#include "reconciler/static_server.hpp"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

int serve(const char* dir, int port, int workers) {
    async::Runtime runtime(static_cast<std::size_t>(workers));
    reconciler::StaticServerOptions o;
    o.service_name = "bench";
    o.port = static_cast<std::uint16_t>(port);
    o.directory = dir;
    o.address = boost::asio::ip::make_address("127.0.0.1");
    auto server = reconciler::spawn_static_server(runtime.executor(), std::move(o));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    runtime.block_on([]() -> async::awaitable<void> {
        boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
        co_await signals.async_wait(boost::asio::use_awaitable);
    }());
    server->shutdown.send({});
    runtime.block_on(server->task.join());
    return 0;
}

struct Site {
    Site() : dir(fs::temp_directory_path() / ("kelvane-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        std::ofstream(dir / "index.html") << "<!doctype html><title>bench</title>";
        std::ofstream(dir / "small.txt") << std::string(1024, 'x');
    }
    ~Site() { fs::remove_all(dir); }
    fs::path dir;
};

void run_requests(benchmark::State& state, bool spa, const char* target) {
    Site site;
    async::Runtime runtime(1, 2);
    reconciler::StaticServerOptions o;
    o.directory = site.dir;
    o.spa_mode = spa;
    auto handler = reconciler::build_static_site(o);
    if (!handler) {
        state.SkipWithError(handler.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto res = runtime.block_on([](http::Handler h, std::string t) -> async::awaitable<int> {
            http::WireRequest msg{http::Verb::get, t, 11};
            auto response = co_await h(http::Request::from(std::move(msg)));
            co_return static_cast<int>(response.status);
        }(*handler, target));
        benchmark::DoNotOptimize(res);
    }
}

void BM_SmallFile(benchmark::State& state) { run_requests(state, false, "/small.txt"); }
void BM_SinglePageFallback(benchmark::State& state) { run_requests(state, true, "/deep/link"); }
BENCHMARK(BM_SmallFile);
BENCHMARK(BM_SinglePageFallback);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--serve") == 0) {
        return serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
