// A child process that leads its own process group and alone holds a listening socket on
// 127.0.0.1, standing in for a running service in the benchmarks. The caller kills and reaps it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kelvane::bench {

struct ListeningChild {
    pid_t pid;
    std::uint16_t port;
};

inline ListeningChild listening_child() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    ::setpgid(pid, pid);  // also here, so that the group exists before anyone looks
    ::close(fd);
    return {pid, ntohs(a.sin_port)};
}

}  // namespace kelvane::bench
