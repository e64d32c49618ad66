// free_port: a TCP port that was free a moment ago on every address, for a program that must be
// told its port.
//
// The port is picked below the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range),
// at random: a port from that range can be handed to some other test's outgoing connection
// before the program binds it, and then the program's bind fails. Tests running at the same time
// pick independently, so two of them rarely meet on one port; nothing here can rule that out.
// Where the range leaves no room below it, the kernel picks (a port from the range).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace kelvane::test {

namespace detail {

// Binds 0.0.0.0:port (0: the kernel's choice) and gives the port bound, or 0.
inline std::uint16_t bind_probe(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    std::uint16_t bound = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        bound = ntohs(a.sin_port);
    }
    ::close(fd);
    return bound;
}

inline unsigned ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 32768;
    range >> low;
    return low;
}

}  // namespace detail

inline std::uint16_t free_port() {
    constexpr unsigned kLowest = 10000;
    const unsigned below = detail::ephemeral_low();
    if (below > kLowest + 1000) {
        thread_local std::mt19937 pick{std::random_device{}()};
        std::uniform_int_distribution<unsigned> port(kLowest, below - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto p = static_cast<std::uint16_t>(port(pick));
            if (detail::bind_probe(p) == p) return p;
        }
    }
    return detail::bind_probe(0);
}

}  // namespace kelvane::test
