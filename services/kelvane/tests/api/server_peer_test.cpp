/*
 * Checks that a server on loopback answers a client running under its own uid and closes a
 * connection from another uid without sending a byte. The first test drives real curl processes
 * against a started server, and the second calls the uid lookup directly with endpoints that match
 * no connection.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "api/peer.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "server_fixture.hpp"
#include "support/log_capture.hpp"

namespace kelvane::api {
namespace {

using namespace std::chrono_literals;
using test::LogLine;

bool have_curl() { return run("curl --version >/dev/null 2>&1 && echo yes").out == "yes\n"; }

http::Handler livez() {
    return [](http::Request) -> http::asio::awaitable<http::Response> {
        co_return http::Response::text(http::Status::ok, "ok\n", "text/plain; charset=utf-8");
    };
}

using PeerTest = ApiServerFixture;

TEST_F(PeerTest, AnotherUsersConnectionIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    // The warning asserted below spells out uid 65534, so a system that numbers nobody differently
    // is skipped rather than failed.
    if (run("id -u nobody").out != "65534\n") GTEST_SKIP() << "no user nobody (65534)";
    test::LogCapture logs;
    const std::string url = "http://127.0.0.1:" + std::to_string(start({}, livez())) + "/livez";

    // The same URL has to work for our own uid first, otherwise the failing curl below could just
    // mean a dead listener.
    const Shell ours = run("curl -s " + url);
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.out, "ok\n");

    const Shell theirs =
        run("setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s " + url);
    EXPECT_NE(theirs.status, 0);
    EXPECT_EQ(theirs.out, "");
    EXPECT_EQ(logs.lines("kelvane::api::peer"),
              (std::vector<LogLine>{{base::log::Level::Warn, "kelvane::api::peer",
                                     "Refused a connection from another user (uid 65534)"}}));
}

TEST(PeerUidTest, NoSuchConnectionIsAnError) {
    using boost::asio::ip::tcp;
    const tcp::endpoint ours(boost::asio::ip::make_address("127.0.0.1"), 1);
    const tcp::endpoint theirs(boost::asio::ip::make_address("127.0.0.1"), 2);
    auto uid = peer_uid(ours, theirs);
    ASSERT_FALSE(uid);
    EXPECT_EQ(uid.error().message(), "I/O error: No such file or directory");
    // An IPv4 and an IPv6 endpoint can't belong to one connection, so this pair must give an error
    // too.
    const tcp::endpoint v6(boost::asio::ip::make_address("::1"), 2);
    EXPECT_FALSE(peer_uid(ours, v6));
}

}  // namespace
}  // namespace kelvane::api
