// The kernel's socket table asked over netlink (NETLINK_SOCK_DIAG), filtered by local port in the
// kernel: the cheap way to learn which sockets use a few ports, without reading the whole text
// tables of /proc/net.
//
//   const std::uint16_t ports[] = {8080, 9090};
//   auto sockets = utils::diag_sockets_on_ports(ports);   // tcp, udp, tcp6, udp6, in that order
//   if (!sockets && sockets.error().refused) use_proc_net();
//
// One call opens one netlink socket (close-on-exec) and makes one dump request per protocol
// and family of its scope, each carrying a bytecode filter "local port is one of `ports`", so
// the kernel sends only matching sockets. In the Held scope TCP sockets of every state that a
// descriptor can hold are asked for (TIME_WAIT and request sockets, which no process holds, are
// left out) and UDP sockets of any state. Entries carry no owners (SocketEntry::owners stays
// empty): a socket's holders are found from its inode in the fd tables, as proc_tables does.
//
// Errors: DiagError with the errno value and a text; `refused` is true when the kernel or the
// sandbox will not answer this kind of question at all (no netlink diag, no permission, a kernel
// without the port filter), so a caller falls back to /proc/net and need not ask again.
//
// Blocking (short kernel round trips on the calling thread); no state is kept between calls, so
// it is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "utils/proc_tables.hpp"

namespace kelvane::utils {

struct DiagError {
    int err = 0;
    bool refused = false;
    std::string text;
};

// The filter's size limit (a netlink attribute holds at most 64 KiB).
inline constexpr std::size_t kMaxDiagPorts = 4096;

enum class DiagScope {
    Held,          // TCP in every state a descriptor can hold, and UDP: four dumps
    TcpListeners,  // listening TCP sockets only, IPv4 and IPv6: two dumps, and the kernel walks
                   // only its listener table, not every connection of the machine
};

// The sockets whose local port is in `ports` (duplicates are fine; more than kMaxDiagPorts
// distinct ports fail with EINVAL, not refused). No ports: no request, an empty list.
std::expected<std::vector<SocketEntry>, DiagError> diag_sockets_on_ports(
    std::span<const std::uint16_t> ports, DiagScope scope = DiagScope::Held);

}  // namespace kelvane::utils
