// The example's archive server: hands the example's archives to Kelvane over loopback HTTP, as a
// release server would hand out real ones.
//
//   archive-server DIR
//
// Serves the files of DIR (GET and HEAD, through the project's file server, so nothing outside
// DIR is ever served) on 127.0.0.1 at a port the system picks, and prints its base URL,
// "http://127.0.0.1:PORT", as the one line of its standard output once it listens; its own log
// goes to stderr. SIGTERM or SIGINT stops it: requests under way finish, then it exits 0. Exit
// status 2 for a usage error, 1 when the directory cannot be opened or nothing can be bound.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "http/site_root.hpp"

namespace {

using namespace kelvane;

int fail(const std::string& what) {
    std::fprintf(stderr, "archive-server: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: archive-server DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
        return fail(dir + " is not a directory");
    }
    auto root = http::SiteRoot::open(dir);
    if (!root) return fail("cannot serve " + dir + ": " + root.error().message());
    async::Runtime runtime(1, 2);
    auto server = http::Server::bind(
        runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, http::ServerOptions{});
    if (!server) return fail(server.error().message());
    const auto port = server->local_endpoint().port();

    // Installed before the URL is printed: whoever reads it may stop us at once.
    boost::asio::signal_set signals(runtime.context(), SIGTERM, SIGINT);
    auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>();
    auto served = async::spawn(
        runtime.executor(),
        http::Server::serve(std::move(*server), http::file_server(std::move(*root), {}),
                            std::move(stop_rx)));
    std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    runtime.block_on([&signals]() -> async::awaitable<void> {
        co_await signals.async_wait(boost::asio::use_awaitable);
    }());
    stop_tx.send({});
    auto ended = runtime.block_on(served.join());
    if (!ended) return fail(ended.error().message());
    return 0;
}
