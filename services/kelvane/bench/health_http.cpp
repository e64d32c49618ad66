// 100 HTTP health probes against one local server, run concurrently: one iteration starts all
// of them at once and ends when the last has its record.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"
#include "http/server.hpp"
#include "null_sink.hpp"
#include "reconciler/health.hpp"

namespace {

using namespace kelvane;
using namespace kelvane::reconciler;

constexpr int kProbes = 100;

using kelvane::bench::NullSink;

// Runs a local HTTP server for the life of one benchmark function, with logging sent to a null
// sink meanwhile.
struct Fixture {
    Fixture() {
        base::log::set_sink(std::make_shared<NullSink>());
        // Port 0 lets the kernel pick a free port. It is read back from the bound server before
        // serve takes that object over by move.
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto bound = http::Server::bind(runtime.executor(), at, {});
        if (!bound) throw std::runtime_error(bound.error().message());
        port = bound->local_endpoint().port();
        auto [tx, rx] = async::make_oneshot<std::monostate>();
        stop = std::make_unique<async::OneShotSender<std::monostate>>(std::move(tx));
        // Answers 200 to any path, so the probe's path doesn't matter here.
        http::Handler ok = [](http::Request) -> boost::asio::awaitable<http::Response> {
            co_return http::Response::text(http::Status::ok, "ok", "text/plain");
        };
        server = std::make_unique<async::JoinHandle<Result<void>>>(
            async::spawn(runtime.executor(),
                         http::Server::serve(std::move(*bound), ok, std::move(rx)), "server"));
    }
    // The order matters: joining before the sender is dropped would wait for a server that nobody
    // told to stop. The join also needs the runtime, which is still alive here.
    ~Fixture() {
        stop.reset();  // the dropped sender stops the server
        ignore_error(runtime.block_on(server->join()), "the server's own result is not under test");
        base::log::set_sink(nullptr);
    }

    // Declared first and so destroyed last, after the sender and the server's handle.
    async::Runtime runtime;
    std::uint16_t port = 0;
    std::unique_ptr<async::OneShotSender<std::monostate>> stop;
    std::unique_ptr<async::JoinHandle<Result<void>>> server;
};

// Starts all probes before joining the first, so they overlap; joining in order only collects
// results. The checker, instance and config are locals of this coroutine and stay alive until the
// last join.
async::awaitable<int> probe_all(std::uint16_t port) {
    auto executor = co_await boost::asio::this_coro::executor;
    HealthChecker checker;
    ServiceInstance instance;
    instance.service.name = "web";
    instance.status.port = port;
    manifest::HealthCheckConfig config;  // http "/health", 3 s
    std::vector<async::JoinHandle<Result<HealthInfo>>> probes;
    probes.reserve(kProbes);
    for (int i = 0; i < kProbes; ++i) {
        auto probe = checker.check(instance, config);
        probes.push_back(async::spawn(executor, std::move(probe), "probe"));
    }
    int healthy = 0;
    for (auto& p : probes) {
        auto r = co_await p.join();
        // A probe that returned an error counts as not healthy, just like one with a bad status:
        // 99 good answers return 99, and the caller then stops the benchmark.
        if (r && r->status.is_healthy()) ++healthy;
    }
    co_return healthy;
}

void BM_HttpProbes100Concurrent(benchmark::State& state) {
    // Built once outside the loop, so server start and stop are not timed.
    Fixture f;
    for (auto _ : state) {
        const int healthy = f.runtime.block_on(probe_all(f.port));
        if (healthy != kProbes) {
            state.SkipWithError("a probe was not healthy");
            break;
        }
    }
    // Counts probes, not rounds: 10 iterations report 1000 items.
    state.SetItemsProcessed(state.iterations() * kProbes);
}
// Real time, since the probes and the server run on the runtime while this thread waits in
// block_on.
BENCHMARK(BM_HttpProbes100Concurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
