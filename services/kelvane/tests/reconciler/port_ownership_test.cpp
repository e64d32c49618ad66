// Port ownership: the port test, the owner lookup over every kind of socket, and the release wait.
#include "reconciler/port_ownership.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace kelvane::reconciler {
namespace {

using base::log::Level;

// The release wait logs under the controller's target, so the captured messages are looked up by
// that name.
constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// A socket of `type` and `family` bound to a kernel-chosen port (and listening, for TCP).
struct Held {
    // Owns the socket: resetting it or leaving the scope closes the socket and gives the port
    // back.
    base::UniqueFd fd;
    std::uint16_t port = 0;
};

// Returns the open socket with the port read back from the kernel. The checks are EXPECTs, because
// a fatal assertion cannot be used in a function that returns a value.
Held hold(int family, int type) {
    Held h{base::UniqueFd(::socket(family, type | SOCK_CLOEXEC, 0))};
    EXPECT_TRUE(h.fd.valid());
    sockaddr_storage a{};
    // Zeroed, so the port field stays 0, which asks the kernel to choose a free port at bind.
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    EXPECT_EQ(::bind(h.fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    // A UDP socket holds its port from the bind alone; only a stream socket can listen.
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(h.fd.get(), 1), 0);
    }
    EXPECT_EQ(::getsockname(h.fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    h.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return h;
}

// Each kind of socket is looked up twice: while open, when the owner must be this process, and
// after closing, when there must be none. No owner is a successful lookup holding an empty
// optional, distinct from a lookup that failed.
TEST(PortOwnership, EveryKindOfSocketOwnsItsPort) {
    struct Case {
        const char* what;
        int family;
        int type;
    };
    const Case cases[] = {
        {"IPv4 TCP listener", AF_INET, SOCK_STREAM},
        {"IPv4 UDP socket", AF_INET, SOCK_DGRAM},
        {"IPv6 wildcard TCP listener", AF_INET6, SOCK_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint16_t port = 0;
        {
            // Lives only in this inner scope, so the socket is closed before the second lookup;
            // `port` is copied out because it is still needed there.
            Held h = hold(c.family, c.type);
            port = h.port;
            auto owner = port_owner(port);
            ASSERT_TRUE(owner) << owner.error().message();
            EXPECT_EQ(*owner, std::optional<pid_t>(::getpid()));
        }
        auto none = port_owner(port);
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_EQ(*none, std::optional<pid_t>());
    }
}

TEST(PortOwnership, PortTestBindsTheWildcardAddress) {
    Held h = hold(AF_INET, SOCK_STREAM);
    EXPECT_FALSE(port_is_free(h.port));
    const std::uint16_t port = h.port;
    h.fd.reset();
    EXPECT_TRUE(port_is_free(port));
}

// Waits three times on one port: twice while this process holds it, and once after it is closed.
// The capture spans all three, so the log checks at the end cover the timed-out waits as well.
TEST(PortOwnership, ReleaseWait) {
    base::log::ScopedCapture log;
    async::Runtime runtime(1);
    Held h = hold(AF_INET, SOCK_STREAM);
    const auto poll = std::chrono::milliseconds(5);

    // Zero time-out: one look, and the owner it found.
    auto held = runtime.block_on(wait_for_port_release(h.port, std::chrono::seconds(0), poll));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(),
              fmt::format("Operation timed out: Port {} not released after 0ns (still owned by "
                          "PID {})",
                          h.port, ::getpid()));
    // With a 5 ms poll, 30 ms leaves room for several looks before giving up. The error prints the
    // limit in the unit it was given.
    auto bounded =
        runtime.block_on(wait_for_port_release(h.port, std::chrono::milliseconds(30), poll));
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message(),
              fmt::format("Operation timed out: Port {} not released after 30ms (still owned by "
                          "PID {})",
                          h.port, ::getpid()));

    const std::uint16_t port = h.port;
    // Closed before the wait begins, so the first look finds the port free and even a zero
    // time-out succeeds.
    h.fd.reset();
    auto released = runtime.block_on(wait_for_port_release(port, std::chrono::seconds(0), poll));
    EXPECT_TRUE(released) << released.error().message();
    // Exactly one message: the two waits that timed out report through their error and log nothing
    // at this level.
    EXPECT_EQ(log->messages(Level::Debug, kTarget),
              std::vector<std::string>{fmt::format("Port {} successfully released", port)});
    EXPECT_EQ(log->messages(Level::Warn, kTarget), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::reconciler
