// The netlink socket query against sockets this test makes, checked against the /proc/net text
// tables of the same moment.
#include "utils/sock_diag.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/unique_fd.hpp"
#include "support/loopback_socket.hpp"
#include "utils/spawn_helpers.hpp"

namespace kelvane::utils {
namespace {

// A TCP listener on the loopback address of `family`; `port` is set to its port.
base::UniqueFd loopback_listener(int family, std::uint16_t& port) {
    return test::bound_socket(family, SOCK_STREAM, &port);
}

TEST(SockDiag, FindsOnlyTheAskedPortsLikeTheTextTables) {
    std::uint16_t v4 = 0, v6 = 0, unasked = 0, closed = 0;
    auto listener4 = loopback_listener(AF_INET, v4);
    auto other = loopback_listener(AF_INET, unasked);
    ASSERT_TRUE(listener4 && other);
    auto listener6 = loopback_listener(AF_INET6, v6);
    { auto gone = loopback_listener(AF_INET, closed); }

    // More ports than one filter jump can span, the live ones last.
    std::vector<std::uint16_t> ports;
    for (std::uint16_t p = 1; p <= 60; ++p) ports.push_back(p);
    ports.push_back(closed);
    ports.push_back(v4);
    if (listener6) ports.push_back(v6);

    const auto fds_before = test::open_fds();
    auto found = diag_sockets_on_ports(ports);
    EXPECT_EQ(test::open_fds(), fds_before);
    ASSERT_TRUE(found) << found.error().text;
    auto text = read_sockets();
    ASSERT_TRUE(text) << text.error().message();

    auto on = [](const std::vector<SocketEntry>& all, std::uint16_t port) {
        std::vector<SocketEntry> out;
        for (const auto& s : all)
            if (s.local_port == port && s.inode != 0) out.push_back(s);
        return out;
    };
    const auto mine4 = on(*found, v4);
    ASSERT_EQ(mine4.size(), 1u);
    EXPECT_EQ(mine4[0].state, static_cast<std::uint8_t>(TcpState::Listen));
    EXPECT_EQ(mine4[0].local_address_text(), "127.0.0.1");
    EXPECT_EQ(mine4[0].protocol, SocketProtocol::Tcp);
    EXPECT_EQ(mine4, on(*text, v4));
    EXPECT_TRUE(on(*found, closed).empty());
    EXPECT_TRUE(on(*found, unasked).empty());
    for (const auto& s : *found) {
        SCOPED_TRACE(s.local_port);
        EXPECT_NE(std::find(ports.begin(), ports.end(), s.local_port), ports.end());
    }
    if (!listener6) GTEST_SKIP() << "no IPv6 loopback here; the IPv4 cases passed";
    const auto mine6 = on(*found, v6);
    ASSERT_EQ(mine6.size(), 1u);
    EXPECT_TRUE(mine6[0].ipv6);
    EXPECT_EQ(mine6[0].local_address_text(), "::1");
    EXPECT_EQ(mine6, on(*text, v6));
}

TEST(SockDiag, NoPortsAsksNothing) {
    auto found = diag_sockets_on_ports({});
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace kelvane::utils
