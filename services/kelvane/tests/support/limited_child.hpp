// Runs a piece of test code in a forked child held to resource limits, so that a test can show
// what the code does when a disk fills up, or that work on a hostile input stays proportional to
// the input, without timing anything:
//
//   EXPECT_EQ(run_limited({.headroom = 64 << 20, .cpu_seconds = 5}, [] { return f(); }), "ok");
//
// The result is the text fn returned, or one of these when the child did not get that far:
//   "child ran out of memory"             an allocation past the headroom (std::bad_alloc too)
//   "child ran out of CPU time"           more than cpu_seconds of processor time
//   "child did not end within N s"        no end after ten times cpu_seconds of wall time
//   "child threw <what>"                  any other exception; "child threw" for one that is
//                                         not a std::exception
//   "child killed by signal 11 (SIGSEGV)" any other signal
//   "child exited with status 1"          an exit of its own, as a sanitizer's report makes
// and, when the harness itself fails, "child could not set its limits", "child could not
// report", "pipe failed", "fork failed" or "waitpid failed".
//
// Each limit applies only when given:
// - file_size: RLIMIT_FSIZE with SIGXFSZ ignored, so that a write past it fails with EFBIG as on
//   a full disk instead of killing the child.
// - headroom: bytes the child may allocate beyond what it holds at the fork. RLIMIT_AS, except
//   under AddressSanitizer: its report of a failed allocation needs memory itself and deadlocks
//   when none is left, so there an allocation hook ends the child once the heap grows past the
//   headroom. Either way the limit is lifted before the child reports, so that the report itself
//   is never what runs out.
// - cpu_seconds: RLIMIT_CPU, with an alarm at ten times as long for a child stuck without using
//   any processor time.
// Meant for tests only: the child never returns into the test program; it leaves with _exit, so
// fn reports through its text, never through GoogleTest assertions.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace kelvane::test {

// Initialised, so that callers may name only the limits they set.
struct ChildLimits {
    std::optional<std::size_t> file_size{};  // bytes any one file may grow to
    std::optional<std::size_t> headroom{};   // bytes beyond what the child holds at the fork
    std::optional<unsigned> cpu_seconds{};
};

namespace detail {

// Exit codes of the child's own making; fn's code does not exit, and a sanitizer exits 1.
constexpr int kOutOfMemory = 121;
constexpr int kSetupFailed = 122;
constexpr int kReportFailed = 123;

// Bytes of address space this process maps now (VmSize), 0 when unknown.
inline std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// The hooks take no argument, so the bound lives here; only a forked child ever lowers it.
inline std::size_t heap_bound = std::numeric_limits<std::size_t>::max();
inline void check_heap(const volatile void*, std::size_t) {
    if (__sanitizer_get_current_allocated_bytes() > heap_bound) ::_exit(kOutOfMemory);
}
inline void ignore_free(const volatile void*) {}
inline void limit_memory(std::size_t headroom) {
    heap_bound = __sanitizer_get_current_allocated_bytes() + headroom;
    if (__sanitizer_install_malloc_and_free_hooks(check_heap, ignore_free) == 0) {
        ::_exit(kSetupFailed);
    }
}
inline void lift_memory_limit() { heap_bound = std::numeric_limits<std::size_t>::max(); }
#else
inline void limit_memory(std::size_t headroom) {
    // Only the soft limit, so that the child can lift it again to report.
    const rlimit mem{mapped_bytes() + headroom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &mem) != 0) ::_exit(kSetupFailed);
}
inline void lift_memory_limit() {
    rlimit mem{};
    if (::getrlimit(RLIMIT_AS, &mem) != 0) return;
    mem.rlim_cur = mem.rlim_max;
    (void)::setrlimit(RLIMIT_AS, &mem);  // failing that, the report dies by its own allocation
}
#endif

[[noreturn]] inline void child(const ChildLimits& limits, const std::function<std::string()>& fn,
                               int out_fd) {
    if (limits.file_size) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{*limits.file_size, *limits.file_size};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(kSetupFailed);
    }
    if (limits.cpu_seconds) {
        const rlimit cpu{*limits.cpu_seconds, *limits.cpu_seconds + 1};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(kSetupFailed);
        ::alarm(*limits.cpu_seconds * 10);
    }
    if (limits.headroom) limit_memory(*limits.headroom);
    // Nothing may unwind into the test framework's copy in this process.
    std::string out;
    try {
        out = fn();
    } catch (const std::bad_alloc&) {
        ::_exit(kOutOfMemory);
    } catch (const std::exception& e) {
        lift_memory_limit();
        out = std::string("child threw ") + e.what();
    } catch (...) {
        lift_memory_limit();
        out = "child threw";
    }
    lift_memory_limit();
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(out_fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(kReportFailed);
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

inline std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("{} (SIG{})", sig, abbrev) : std::to_string(sig);
}

}  // namespace detail

// What fn returned in the child, or how the child ended when it did not get that far.
inline std::string run_limited(const ChildLimits& limits, const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        detail::child(limits, fn, fds[1]);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "waitpid failed";
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU) return "child ran out of CPU time";
        if (sig == SIGALRM && limits.cpu_seconds) {
            return fmt::format("child did not end within {} s", *limits.cpu_seconds * 10);
        }
        return "child killed by signal " + detail::signal_name(sig);
    }
    const int code = WEXITSTATUS(status);
    switch (code) {
        case 0:
            return out;
        case detail::kOutOfMemory:
            return "child ran out of memory";
        case detail::kSetupFailed:
            return "child could not set its limits";
        case detail::kReportFailed:
            return "child could not report";
        default:
            return fmt::format("child exited with status {}", code);
    }
}

}  // namespace kelvane::test
