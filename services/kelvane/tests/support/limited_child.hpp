// Runs a piece of test code in a forked child held to resource limits, so that a test can show
// that work on a hostile input stays proportional to the input without timing anything: the
// child may allocate only `headroom` bytes beyond what it holds at the fork, and use only
// `cpu_seconds` of processor time (RLIMIT_CPU). A run past either limit ends the child, and the
// result says so instead of the text the code returned.
//
//   EXPECT_EQ(run_limited({.headroom = 64 << 20, .cpu_seconds = 5}, [] { return f(); }), "ok");
//
// Memory is bounded with RLIMIT_AS, except under AddressSanitizer: its report of a failed
// allocation needs memory itself and deadlocks when none is left, so there an allocation hook
// ends the child once the heap grows past the headroom.
// Meant for tests only: the child never returns into the test program; it leaves with _exit.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                 std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace kelvane::test {

struct ChildLimits {
    std::size_t headroom = 0;  // bytes the child may allocate beyond what it holds at the fork
    int cpu_seconds = 0;
};

namespace detail {

constexpr int kOutOfMemory = 4;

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
// The hooks take no argument, so the bound lives here; only a forked child ever sets it.
inline std::size_t heap_bound = 0;
inline void check_heap(const volatile void*, std::size_t) {
    if (__sanitizer_get_current_allocated_bytes() > heap_bound) ::_exit(kOutOfMemory);
}
inline void ignore_free(const volatile void*) {}
inline void limit_memory(std::size_t headroom) {
    heap_bound = __sanitizer_get_current_allocated_bytes() + headroom;
    if (__sanitizer_install_malloc_and_free_hooks(check_heap, ignore_free) == 0) ::_exit(2);
}
#else
inline void limit_memory(std::size_t headroom) {
    const rlim_t as = mapped_bytes() + headroom;
    const rlimit mem{as, as};
    if (::setrlimit(RLIMIT_AS, &mem) != 0) ::_exit(2);
}
#endif

}  // namespace detail

// What fn returned in the child, or how the child ended when it did not get that far.
inline std::string run_limited(ChildLimits limits, const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds),
                         static_cast<rlim_t>(limits.cpu_seconds) + 1};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(2);
        detail::limit_memory(limits.headroom);
        std::string out;
        try {
            out = fn();
        } catch (const std::bad_alloc&) {
            ::_exit(detail::kOutOfMemory);
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return "child ran out of CPU time";
    if (WIFSIGNALED(status)) return fmt::format("child killed by signal {}", WTERMSIG(status));
    if (WEXITSTATUS(status) == detail::kOutOfMemory) return "child ran out of memory";
    if (WEXITSTATUS(status) != 0) return fmt::format("child exited {}", WEXITSTATUS(status));
    return out;
}

}  // namespace kelvane::test
