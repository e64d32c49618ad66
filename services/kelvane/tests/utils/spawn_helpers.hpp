// Helpers shared by the process and process-table tests: our open descriptors, our children,
// reading a child's pipe, and running one coroutine to its end.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/eventually.hpp"

#include "base/fs.hpp"

namespace kelvane::test {

inline std::string fixture(const char* name) {
    return std::string(KELVANE_FIXTURE_DIR) + "/" + name;
}

// The descriptor numbers open in `/proc/<pid>/fd` ("self" for ours).
inline std::set<int> open_fds(const std::string& pid = "self") {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
        out.insert(std::stoi(e.path().filename().string()));
    }
    return out;
}

// True when this process has no child left, running or zombie.
inline bool no_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Everything up to the end of the stream; a read error shows as a text no test expects.
inline std::string read_all(int fd) {
    auto bytes = base::read_all(fd);
    return bytes ? std::move(*bytes) : "<read failed: " + base::errno_text(bytes.error()) + ">";
}

// Runs `f(executor)` (returning awaitable<T>) on a fresh io_context and returns its value.
template <typename F>
auto run_io(F&& f) {
    boost::asio::io_context io;
    using Aw = decltype(f(io.get_executor()));
    using T = typename Aw::value_type;
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f(io.get_executor())); },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

}  // namespace kelvane::test
