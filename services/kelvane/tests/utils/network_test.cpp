/*
 * Checks how the machine's LAN address is found: the default route is picked from route-table text
 * passed in as a string, its interface is asked for an IPv4 address, and the source address of a
 * UDP socket is the fall-back. The route cases depend on no real routes, while the address cases
 * use the loopback interface.
 */
#include "utils/network.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace kelvane::utils {
namespace {

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string table(std::string_view rows) { return std::string(kHeader) + std::string(rows); }

TEST(Network, DefaultRouteInterfaceFromRouteTable) {
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> iface;
    };
    // Flag bit 1 means up and bit 2 gateway, so 0003 qualifies and 0002 does not. Where metrics
    // tie, as with eth1 and eth2 at 100, the earlier row wins. The tun0 row shows that spaces
    // separate fields as well as tabs do, and that bad rows before it do not end the scan.
    const Case cases[] = {
        {"one default route",
         table("eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
               "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"),
         "eth0"},
        {"lowest metric wins",
         table("wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
               "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
               "eth2\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"),
         "eth1"},
        {"only subnet routes",
         table("eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"), std::nullopt},
        {"default route that is not up",
         table("eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"), std::nullopt},
        {"malformed rows are skipped",
         table("garbage\n\neth0\tzz\t0\t0003\t0\t0\t0\t00000000\n"
               "tun0 00000000 00000000 0001 0 0 5 00000000 0 0 0\n"),
         "tun0"},
        {"header only", table(""), std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_route_interface(c.text), c.iface);
    }
}

// Port and address go in network byte order, hence htons and htonl.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST(Network, LoopbackInterfaceHasItsAddress) {
    EXPECT_EQ(interface_ipv4("lo"), "127.0.0.1");
    EXPECT_EQ(interface_ipv4("no-such-interface0"), std::nullopt);
}

// The fall-back is exercised toward a loopback destination only: connecting a UDP socket sends
// nothing, and this one could not leave the machine anyway.
TEST(Network, FallsBackToTheUdpSourceAddress) {
    EXPECT_EQ(udp_source_address(loopback(9)), "127.0.0.1");
    const auto no_default = table("eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    EXPECT_EQ(lan_ip_from(no_default, loopback(9)), "127.0.0.1");
    // The default route names an interface that has no address, so the lookup must go on to the
    // UDP source address.
    const auto missing_iface =
        table("no-such-interface0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    EXPECT_EQ(lan_ip_from(missing_iface, loopback(9)), "127.0.0.1");
    // The default interface's own address comes first.
    const auto via_lo = table("lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
    sockaddr_in unusable = loopback(9);
    unusable.sin_family = AF_INET6;  // too short for its family: the connect fails
    EXPECT_EQ(lan_ip_from(via_lo, unusable), "127.0.0.1");
    EXPECT_EQ(lan_ip_from(no_default, unusable), std::nullopt);
    sockaddr_in unspecified{};  // AF_UNSPEC dissolves the association: no source address
    EXPECT_EQ(udp_source_address(unspecified), std::nullopt);
}

TEST(Network, ProbeAddressParses) {
    in_addr a{};
    // inet_pton returns 1 for a valid address and 0 for text it cannot parse; the string copy
    // supplies the terminating NUL it needs.
    EXPECT_EQ(::inet_pton(AF_INET, std::string(kLanProbeAddress).c_str(), &a), 1);
}

}  // namespace
}  // namespace kelvane::utils
