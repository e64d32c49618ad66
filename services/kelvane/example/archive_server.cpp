// The example's archive server: hands the example's archives to Kelvane over loopback HTTP, as a
// release server would hand out real ones.
//
//   archive-server DIR [PORT]
//
// Serves the files of DIR (GET and HEAD, through the project's file server, so nothing outside
// DIR is ever served) on 127.0.0.1: on PORT while it is free, else (or without PORT) on a port
// the system picks. A run that gets the same port as the last one gives Kelvane the same archive
// URLs, so the manifest that Kelvane restores at its start is the one it is then given, and
// nothing is started twice. Prints its base URL, "http://127.0.0.1:PORT", as the one line of its
// standard output once it listens; its own log goes to stderr. SIGTERM or SIGINT stops it:
// requests under way finish, then it exits 0. Exit status 2 for a usage error, 1 when the
// directory cannot be opened or nothing can be bound.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The port argument, 1 to 65535; nothing for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    const auto preferred = argc == 3 ? parse_port(argv[2]) : std::nullopt;
    if (argc < 2 || argc > 3 || (argc == 3 && !preferred)) {
        std::fprintf(stderr, "usage: archive-server DIR [PORT]\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
        return fail(dir + " is not a directory");
    }
    auto root = http::SiteRoot::open(dir);
    if (!root) return fail("cannot serve " + dir + ": " + root.error().message());
    async::Runtime runtime(1, 2);
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    auto server = http::Server::bind(runtime.executor(), {loopback, preferred.value_or(0)}, {});
    if (!server && preferred) server = http::Server::bind(runtime.executor(), {loopback, 0}, {});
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
