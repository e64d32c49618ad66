#include "shell/restart.hpp"

#include "shell/process_exit.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

namespace tovira::shell {

namespace {

// close_range with CLOSE_RANGE_CLOEXEC (Linux 5.11); older kernels get the flag fd by fd.
void mark_all_close_on_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd <= 2) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
    return path;
}

std::string exec_fresh(const std::filesystem::path& executable) {
    mark_all_close_on_exec();
    flush_output();
    // A new program keeps the calling thread's signal mask, and the runtime's threads block
    // SIGPIPE: the fresh start gets an empty one.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::string path = executable.string();
    char* const argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    return "cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace tovira::shell
