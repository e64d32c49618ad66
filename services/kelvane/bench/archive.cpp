// Extraction speed of ArchiveExtractor beside the system's `tar -xzf` and `unzip` on the same
// 100 MiB tree (generated at start into a temporary directory that is removed at exit): text-like
// content that compresses about 3:1, in files of 4 KiB to 2 MiB in nested directories.
// Prints each run's time and, at the end, our time as a multiple of the system tool's and the
// process's peak RSS (which stays flat: extraction streams through fixed buffers).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "utils/archive.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::utils::ArchiveExtractor;

// A lower bound rather than the exact size: write_tree stops at the first file that reaches it, so
// the tree can exceed it by up to one file.
constexpr std::uint64_t kTreeBytes = 100ull << 20;

// Owns the temporary directory. An empty root means that none was made yet, and nothing is
// removed; the error code keeps the destructor from throwing.
struct Workspace {
    fs::path root;
    ~Workspace() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};
// Global, so its destructor runs after main returns, on the early error returns too.
Workspace workspace;
std::map<std::string, double> seconds;  // mean time per benchmark name

// Xorshift step that updates the caller's state in place. The state must not be zero, since zero
// maps to itself; a fixed seed gives the same tree on every run.
std::uint64_t next_random(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

void write_tree(const fs::path& dir) {
    static const char* words[] = {
        "service", "kelvane", "manifest",  "health", "restart",  "port",   "binary",   "static",
        "archive", "cache",   "extracted", "log",    "stdout",   "stderr", "process",  "group",
        "signal",  "marker",  "instance",  "config", "template", "render", "platform", "lan"};
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::uint64_t total = 0;
    std::string buf;
    for (int i = 0; total < kTreeBytes; ++i) {
        // 17 and 5 share no factor, so the files cycle through 85 directories: file 20 goes to
        // d3/e0.
        const fs::path sub = dir / ("d" + std::to_string(i % 17)) / ("e" + std::to_string(i % 5));
        fs::create_directories(sub);
        const std::uint64_t size = 4096 + next_random(x) % (2u << 20);
        buf.clear();
        while (buf.size() < size) {
            // One draw decides three things from different bits: the word (24 must match the
            // array's length), a line break one time in nine, and a number one time in five. The
            // number follows the separator and so sticks to the next word.
            const std::uint64_t r = next_random(x);
            buf += words[r % 24];
            buf += (r >> 8) % 9 == 0 ? '\n' : ' ';
            if ((r >> 16) % 5 == 0) buf += std::to_string((r >> 20) % 100000);
        }
        // The last word can run past the chosen size; cutting it keeps total equal to the bytes
        // meant for the files.
        buf.resize(size);
        std::ofstream(sub / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
        total += size;
    }
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Gives each run an empty target, so none overwrites earlier files. The sync writes out dirty
// pages beforehand, which keeps their writeback from slowing the next timed extraction.
void reset_output() {
    std::error_code ec;
    fs::remove_all(workspace.root / "out", ec);
    fs::create_directories(workspace.root / "out");
    sh("sync");
}

// Times extract twice over: through the benchmark state for the report, and with its own clock for
// the ratios that main prints. The key must be spelled as in main's ratio calls. A failed
// extraction returns before storing a mean, so its ratio is left out.
template <typename F>
void timed(benchmark::State& state, const char* key, F&& extract) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_output();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!extract()) {
            state.SkipWithError("extraction failed");
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Five runs totalling 2.5 s store 0.5.
    seconds[key] = total / static_cast<double>(state.iterations());
    // Throughput counts unpacked bytes, so tar.gz and zip rates are comparable despite different
    // archive sizes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTreeBytes));
}

void BM_TarGz_Ours(benchmark::State& state) {
    timed(state, "ours tar.gz", [] {
        auto r = ArchiveExtractor::extract(workspace.root / "tree.tar.gz", workspace.root / "out");
        if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return r.has_value();
    });
}
void BM_TarGz_SystemTar(benchmark::State& state) {
    timed(state, "tar -xzf", [] {
        // The measured time includes starting the shell and the tool, which our in-process
        // extraction doesn't pay.
        return sh("tar -xzf '" + (workspace.root / "tree.tar.gz").string() + "' -C '" +
                  (workspace.root / "out").string() + "'");
    });
}
void BM_Zip_Ours(benchmark::State& state) {
    timed(state, "ours zip", [] {
        auto r = ArchiveExtractor::extract(workspace.root / "tree.zip", workspace.root / "out");
        if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return r.has_value();
    });
}
void BM_Zip_SystemUnzip(benchmark::State& state) {
    timed(state, "unzip", [] {
        return sh("unzip -q '" + (workspace.root / "tree.zip").string() + "' -d '" +
                  (workspace.root / "out").string() + "'");
    });
}

// Real time is needed because the system tools work in child processes, whose CPU time the
// benchmark thread's clock would miss.
#define KV_ARCHIVE_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()
KV_ARCHIVE_BENCH(BM_TarGz_Ours);
KV_ARCHIVE_BENCH(BM_TarGz_SystemTar);
KV_ARCHIVE_BENCH(BM_Zip_Ours);
KV_ARCHIVE_BENCH(BM_Zip_SystemUnzip);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string templ = (fs::temp_directory_path() / "kelvane-bench-archive-XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so root is taken from it only after success.
    if (!::mkdtemp(templ.data())) return 1;
    workspace.root = templ;
    const fs::path tree = workspace.root / "tree";
    write_tree(tree);
    const std::string q = "'" + tree.string() + "'";
    // Both archives are packed from inside the tree with ".", so their entries have no leading
    // "tree" directory. The cd affects only the child shell.
    if (!sh("tar -C " + q + " -czf '" + (workspace.root / "tree.tar.gz").string() + "' .") ||
        !sh("cd " + q + " && zip -qr '" + (workspace.root / "tree.zip").string() + "' .")) {
        std::fprintf(stderr, "cannot build the archives\n");
        return 1;
    }
    std::printf(
        "tree %llu MiB; tar.gz %llu MiB; zip %llu MiB\n",
        static_cast<unsigned long long>(kTreeBytes >> 20),
        static_cast<unsigned long long>(fs::file_size(workspace.root / "tree.tar.gz") >> 20),
        static_cast<unsigned long long>(fs::file_size(workspace.root / "tree.zip") >> 20));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ratio = [](const char* ours, const char* theirs) {
        // A benchmark that was filtered out or failed has no entry, and the line is skipped. Means
        // of 0.6 s and 0.5 s print 1.20: ours took 20% longer.
        const auto a = seconds.find(ours), b = seconds.find(theirs);
        if (a != seconds.end() && b != seconds.end() && b->second > 0) {
            std::printf("%s / %s = %.2f\n", ours, theirs, a->second / b->second);
        }
    };
    // RUSAGE_SELF leaves out child processes, so tar and unzip don't add to the peak.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS of this process (generation and our extractions): %ld KiB\n",
                usage.ru_maxrss);
    ratio("ours tar.gz", "tar -xzf");
    ratio("ours zip", "unzip");
    return 0;
}
