// The API server under load.
//
// Without arguments: Google Benchmark cases with no load generator: GET /livez through the
// whole layer stack (no network), and the owner lookup of one loopback connection (the
// socket-diagnostics query the server makes once per accepted connection).
// With `--serve PORT WORKERS [--no-tracing]`: serves the API stack on 127.0.0.1:PORT with WORKERS
// runtime threads and a /livez stand-in answering as the probe does ("ok\n"), with the default
// settings (tracing on, its events dropped by a null sink: the program installs no writer of
// its own); prints "ready" once listening and shuts down gracefully on SIGTERM or SIGINT: the
// layers alone, for profiling them. The daemon's own figures come from api_daemon.sh.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "api/peer.hpp"
#include "api/server.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/unique_fd.hpp"
#include "null_sink.hpp"

namespace {

using namespace kelvane;

http::Handler livez() {
    return [](http::Request req) -> http::asio::awaitable<http::Response> {
        if (req.path == "/livez") {
            co_return http::Response::text(http::Status::ok, "ok\n", "text/plain; charset=utf-8");
        }
        co_return http::Response::empty(http::Status::not_found);
    };
}

int serve(int port, int workers, bool tracing) {
    base::log::set_sink(std::make_shared<bench::NullSink>());
    async::Runtime runtime(static_cast<std::size_t>(workers));
    api::ApiServerConfig config;
    config.enable_tracing = tracing;
    config.bind_address = {boost::asio::ip::make_address("127.0.0.1"),
                           static_cast<std::uint16_t>(port)};
    auto bound = api::ApiServer::bind(runtime.executor(), {config, livez()});
    if (!bound) {
        std::fprintf(stderr, "%s\n", bound.error().message().c_str());
        return 1;
    }
    auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>();
    auto task = async::spawn(runtime.executor(),
                             api::ApiServer::Bound::serve(std::move(*bound), std::move(stop_rx)));
    std::printf("ready\n");
    std::fflush(stdout);
    runtime.block_on([]() -> async::awaitable<void> {
        boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
        co_await signals.async_wait(boost::asio::use_awaitable);
    }());
    stop_tx.send({});
    auto served = runtime.block_on(task.join());
    if (!served) std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return served ? 0 : 1;
}

void BM_LivezThroughLayers(benchmark::State& state) {
    base::log::set_sink(std::make_shared<bench::NullSink>());
    async::Runtime runtime(1, 1);
    const auto app = api::ApiServer{api::ApiServerConfig{}, livez()}.create_app();
    for (auto _ : state) {
        auto status = runtime.block_on([](http::Handler h) -> async::awaitable<int> {
            http::WireRequest msg{http::Verb::get, "/livez", 11};
            msg.set(http::Field::host, "127.0.0.1:7333");
            auto res = co_await h(http::Request::from(std::move(msg)));
            co_return static_cast<int>(res.status);
        }(app));
        benchmark::DoNotOptimize(status);
    }
    base::log::set_sink(nullptr);
}
BENCHMARK(BM_LivezThroughLayers);

// One connected loopback pair; the lookup is the one the server makes per accepted connection.
void BM_PeerOwnerLookup(benchmark::State& state) {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener.get(), 1);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in local{}, remote{};
    len = sizeof local;
    ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&remote), &len);
    using boost::asio::ip::tcp;
    const tcp::endpoint ours(boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr)),
                             ntohs(local.sin_port));
    const tcp::endpoint theirs(boost::asio::ip::address_v4(ntohl(remote.sin_addr.s_addr)),
                               ntohs(remote.sin_port));
    for (auto _ : state) {
        auto uid = api::peer_uid(ours, theirs);
        if (!uid) {
            state.SkipWithError(uid.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(*uid);
    }
}
BENCHMARK(BM_PeerOwnerLookup);

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--serve") == 0) {
        const bool tracing = argc == 4 || std::strcmp(argv[4], "--no-tracing") != 0;
        return serve(std::atoi(argv[2]), std::atoi(argv[3]), tracing);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
