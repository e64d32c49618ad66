// The machine's address on the local network (LAN address), as dotted IPv4 text.
//
//   std::string ip = utils::get_lan_ip().value_or("127.0.0.1");
//
// get_lan_ip answers the first IPv4 address (in getifaddrs order) of the interface that carries
// the default route in /proc/net/route (the lowest metric wins). When there is no default route,
// the table cannot be read or that interface has no IPv4 address, it connects a UDP socket to
// kLanProbeAddress and answers the socket's local address: connecting a UDP socket sends nothing,
// it only makes the kernel choose the outgoing interface and source address. When that fails too
// it answers nothing; callers then use "127.0.0.1".
//
// Cheap (one small file read, one getifaddrs, perhaps one socket), synchronous, logs nothing and
// never fails. Thread-safe: calls share no state. The socket is close-on-exec and closed before
// the answer is returned.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::utils {

// A public DNS resolver; only a destination for the kernel's route choice, never sent to.
inline constexpr std::string_view kLanProbeAddress = "8.8.8.8";
inline constexpr std::uint16_t kLanProbePort = 80;

std::optional<std::string> get_lan_ip();

// The steps, for tests and for callers that bring their own inputs.

// The interface of the default route in the text of /proc/net/route: destination and mask
// 00000000, flag RTF_UP set, lowest metric (the first of equals). Nothing when there is none.
std::optional<std::string> default_route_interface(std::string_view route_table);

// The first IPv4 address of the named interface, as getifaddrs reports them.
std::optional<std::string> interface_ipv4(std::string_view interface_name);

// The local address of a UDP socket bound to 0.0.0.0:0 and connected to `destination`.
std::optional<std::string> udp_source_address(const sockaddr_in& destination);

// get_lan_ip with the route table text and the probe destination given.
std::optional<std::string> lan_ip_from(std::string_view route_table, const sockaddr_in& probe);

}  // namespace kelvane::utils
