// The log relay's cost per service. relay_memory starts 50 relays as the controller does (standard
// input and output the read ends of a service's two pipes), has each store a line of both
// streams (and, with an argument, that many bytes of a line still without its line feed), waits
// until they are in the files, and sums the relays' Private_Dirty (/proc/<pid>/smaps_rollup).
// Counters: private_kib per relay (mean and max) and for all 50; the target is at most 100 KiB a
// relay. The relay program is synced to disk first: pages of a freshly linked file are still dirty
// in the page cache, and smaps would count its code as private dirty memory.
// relay_throughput times RelayStream alone on 80-byte lines and on one endless line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "reconciler/log_relay.hpp"

extern char** environ;

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

constexpr int kRelays = 50;

struct Scratch {
    fs::path root;
    Scratch() {
        std::string templ = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
        root = ::mkdtemp(templ.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// bench/ sits beside the programs of bin/.
fs::path relay_program() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kelvane-logrelay";
}

struct RunningRelay {
    pid_t pid = -1;
    base::UniqueFd out, err;  // write ends of the service's pipes
    fs::path out_log;
};

RunningRelay start_relay(const fs::path& program, const fs::path& dir) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    RunningRelay r;
    r.out.reset(out[1]);
    r.err.reset(err[1]);
    r.out_log = dir / "stdout.log";
    const std::string out_log = r.out_log.string(), err_log = (dir / "stderr.log").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(out_log.c_str()),
                            const_cast<char*>(err_log.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[0], 1);
    if (::posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        r.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[0]);
    ::close(err[0]);
    return r;
}

bool send(const base::UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits (bounded) until the relay has stored `size` bytes of its standard output.
bool wait_for_log(const fs::path& log, std::uintmax_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::file_size(log, ec) >= size && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Private_Dirty of a process in KiB, or -1.
long private_dirty_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    constexpr std::string_view kKey = "Private_Dirty:";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kKey)) return std::stol(line.substr(kKey.size()));
    }
    return -1;
}

void relay_memory(benchmark::State& state) {
    const fs::path program = relay_program();
    if (int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    const std::string open_line(static_cast<std::size_t>(state.range(0)), 'x');
    // What of that line is surely in the file: all but what the last piece may still hold.
    const std::size_t stored_of_open_line = open_line.size() > reconciler::kRelayLinePiece
                                                ? open_line.size() - reconciler::kRelayLinePiece
                                                : 0;
    for (auto _ : state) {
        Scratch scratch;
        std::vector<RunningRelay> relays;
        for (int i = 0; i < kRelays; ++i) {
            const fs::path dir = scratch.root / ("svc" + std::to_string(i));
            fs::create_directories(dir);
            relays.push_back(start_relay(program, dir));
        }
        long total = 0, most = 0;
        for (auto& r : relays) {
            if (r.pid < 0 || !send(r.out, "a line of output\n") || !send(r.err, "a warning\n") ||
                !send(r.out, open_line) || !wait_for_log(r.out_log, 17 + stored_of_open_line)) {
                state.SkipWithError("a relay did not store its lines");
                break;
            }
        }
        for (auto& r : relays) {
            const long kib = private_dirty_kib(r.pid);
            total += kib;
            most = std::max(most, kib);
        }
        for (auto& r : relays) {
            r.out.reset();
            r.err.reset();
            if (r.pid > 0) ::waitpid(r.pid, nullptr, 0);
        }
        state.counters["private_kib_mean"] = static_cast<double>(total) / kRelays;
        state.counters["private_kib_max"] = static_cast<double>(most);
        state.counters["private_kib_total"] = static_cast<double>(total);
    }
}

BENCHMARK(relay_memory)->Arg(0)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

void relay_throughput(benchmark::State& state) {
    Scratch scratch;
    // One read's worth of input, as the relay gets it from a pipe.
    std::string chunk;
    if (state.range(0) == 0) {
        const std::string line = std::string(79, 'l') + '\n';
        while (chunk.size() + line.size() <= reconciler::kRelayReadBuffer) chunk += line;
    } else {
        chunk.assign(reconciler::kRelayReadBuffer, 'x');
    }
    reconciler::RelayStream stream("stdout",
                                   reconciler::RotatingLogWriter::create(scratch.root / "out.log"));
    for (auto _ : state) stream.feed(chunk);
    stream.finish();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

BENCHMARK(relay_throughput)->ArgName("endless_line")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
