/*
 * Opens a loopback socket, lets the kernel choose its port, and returns the descriptor together
 * with that port.
 */
#include "support/loopback_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace kelvane::test {

base::UniqueFd bound_socket(int family, int type, std::uint16_t* port) {
    base::UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // Zeroed storage leaves the port at 0, which makes bind pick a free one.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::UniqueFd();
    // SOCK_CLOEXEC was added only in the socket call, so `type` still compares equal here.
    if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return base::UniqueFd();
    // getsockname takes the buffer's capacity in `len`, so it goes back to the full storage size.
    len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

}  // namespace kelvane::test
