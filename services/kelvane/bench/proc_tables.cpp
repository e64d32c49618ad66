// Port-owner lookup on a machine with 500 extra processes holding 5,000 descriptors, against
// `ss -tlnp` on the same machine in the same run.
//
// Before the benchmarks run, 500 children are forked; each opens a TCP listener and a UDP socket
// on 127.0.0.1 (ephemeral ports) and eight descriptors of /dev/null, reports its listener's port
// over a pipe and sleeps. All of them are killed and reaped at the end (and get SIGKILL if this
// program dies first).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace {

using namespace kelvane;

constexpr int kChildren = 500;
// The TCP listener, the UDP socket and eight opens of /dev/null. Descriptors inherited over the
// fork, such as the report pipe, come on top of these ten.
constexpr int kFdsPerChild = 10;

std::vector<pid_t> g_children;
// Filled in the order in which the reports arrive, so g_ports[i] need not belong to g_children[i].
std::vector<std::uint16_t> g_ports;  // each child's listener port

// Runs only in a child. The port stays 0 in the zeroed address, so the kernel picks a free one.
// Failures leave through _exit, which skips the exit handlers and stdio buffers copied from the
// parent; the status tells which step failed.
int bound(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    if (type == SOCK_STREAM && ::listen(fd, 1) != 0) ::_exit(3);
    return fd;
}

// Must not return: the child would go on in the fork loop of start_children and fork children of
// its own.
[[noreturn]] void child_main(int report_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int listener = bound(SOCK_STREAM);
    bound(SOCK_DGRAM);
    // Starts at 2 because the two sockets already count towards kFdsPerChild.
    for (int i = 2; i < kFdsPerChild; ++i) {
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(4);
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    // Sent last, so a port that reaches the parent means that this child holds all its
    // descriptors. Two bytes are far below PIPE_BUF, so writes from many children to the one pipe
    // do not mix.
    if (::write(report_fd, &port, sizeof port) != sizeof port) ::_exit(5);
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
}

// Forks all children first and then collects one port from each. On false, g_children still lists
// those already forked, so the caller has to run stop_children in that case too.
bool start_children() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::close(p[0]);
            child_main(p[1]);
        }
        g_children.push_back(pid);
    }
    ::close(p[1]);
    // Each read blocks until the next report comes in, so after this loop the whole load is in
    // place and the measuring can begin.
    for (int i = 0; i < kChildren; ++i) {
        std::uint16_t port = 0;
        if (::read(p[0], &port, sizeof port) != sizeof port) return false;
        g_ports.push_back(port);
    }
    ::close(p[0]);
    return true;
}

// Signals every child before waiting for the first, so they die side by side and not one after
// another. The wait removes the zombies.
void stop_children() {
    for (const pid_t pid : g_children) ::kill(pid, SIGKILL);
    for (const pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
}

void count_machine(long& processes, long& descriptors) {
    processes = descriptors = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        // Process directories have purely numeric names: 1234 is counted, self is not.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ++processes;
        std::error_code fd_ec;
        // A process that has ended, or whose fd directory may not be read, sets fd_ec and adds no
        // descriptors, though it still counts as a process. Without enough rights the descriptor
        // total is therefore a lower figure than the real one.
        for (auto it = std::filesystem::directory_iterator(e.path() / "fd", fd_ec);
             !fd_ec && it != std::filesystem::directory_iterator(); it.increment(fd_ec)) {
            ++descriptors;
        }
    }
}

void BM_PortOwnersOnePort(benchmark::State& state) {
    const std::uint16_t port = g_ports[kChildren / 2];
    for (auto _ : state) {
        auto owners = utils::port_owners(std::span(&port, 1));
        // Exactly one owner is expected: each child opens its listener after the fork, so no
        // sibling inherits it.
        if (!owners || (*owners)[port].size() != 1) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(owners);
    }
}
BENCHMARK(BM_PortOwnersOnePort)->Unit(benchmark::kMillisecond);

void BM_PortOwnersTenPorts(benchmark::State& state) {
    std::vector<std::uint16_t> ports;
    // Takes the entries 0, 50, 100 and so on to 450. The largest index must stay below kChildren.
    for (int i = 0; i < 10; ++i) ports.push_back(g_ports[static_cast<std::size_t>(i * 50)]);
    for (auto _ : state) {
        auto owners = utils::port_owners(ports);
        if (!owners) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(owners);
    }
}
BENCHMARK(BM_PortOwnersTenPorts)->Unit(benchmark::kMillisecond);

void BM_SocketTableWithAllOwners(benchmark::State& state) {
    for (auto _ : state) {
        auto table = utils::socket_table();
        if (!table) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_SocketTableWithAllOwners)->Unit(benchmark::kMillisecond);

void BM_ListeningPortsNoOwners(benchmark::State& state) {
    for (auto _ : state) {
        auto ports = utils::listening_ports();
        if (!ports) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(ports);
    }
}
BENCHMARK(BM_ListeningPortsNoOwners)->Unit(benchmark::kMillisecond);

void BM_ProcessTable(benchmark::State& state) {
    for (auto _ : state) {
        auto table = utils::process_table();
        if (!table) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_ProcessTable)->Unit(benchmark::kMillisecond);

// `ss -tlnp`, started through our spawn, its output drained, and reaped.
void BM_SsTlnp(benchmark::State& state) {
    boost::asio::io_context io;
    for (auto _ : state) {
        auto out = utils::make_pipe();
        utils::SpawnOptions o(utils::OnAbandon::KillGroup);
        o.program = "ss";
        o.search_path = true;
        o.args = {"-tlnp"};
        o.stdout_fd = utils::ChildFd::from(out->write.get());
        o.stderr_fd = utils::ChildFd::null();
        auto child = utils::spawn(o);
        // The parent's write end has to go before the reading starts. While it is open, the read
        // below would never see the end of the output.
        out->write.reset();
        if (!child) {
            state.SkipWithError("ss could not be started");
            break;
        }
        char buf[65536];
        std::size_t total = 0;
        // Drained before the wait, because a child that fills the pipe blocks in its write and
        // would never exit.
        for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) {
            total += static_cast<std::size_t>(n);
        }
        bool ok = false;
        // The coroutine captures locals by reference, which holds because io.run() below returns
        // only when it has finished. The handler drops an exception, and ok then stays false.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto st = co_await child->wait(io.get_executor());
                ok = st && *st == utils::ExitStatus(utils::Exited{0});
            },
            [](std::exception_ptr) {});
        // An io_context that has run out of work is stopped, and without the restart the run of
        // the next iteration would return at once.
        io.restart();
        io.run();
        if (!ok || total == 0) state.SkipWithError("ss failed");
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_SsTlnp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Has to come before the benchmarks, which index g_ports. A partial start is cleaned up here
    // as well.
    if (!start_children()) {
        std::fprintf(stderr, "could not start the %d children\n", kChildren);
        stop_children();
        return 1;
    }
    long processes = 0, descriptors = 0;
    // Counted with the children running, so the printed figures include them and this program
    // itself.
    count_machine(processes, descriptors);
    std::fprintf(stderr, "machine during the run: %ld processes, %ld open descriptors\n", processes,
                 descriptors);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_children();
    return 0;
}
