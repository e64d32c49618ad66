// The group stop's escalation: SIGKILL only after the grace has passed with the group still there.
#include "reconciler/group_stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <tuple>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {
namespace {

using base::log::Level;

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// A group leader that, on SIGTERM, says "term" and then waits for the test's word before it
// says "alive" and exits 0 by itself. Its state between the two is what an early SIGKILL would
// have ended.
struct TermHandshake {
    utils::Pipe to_child;
    utils::Pipe from_child;
    utils::ChildProcess child;

    static TermHandshake spawn() {
        auto in = utils::make_pipe();
        auto out = utils::make_pipe();
        EXPECT_TRUE(in && out);
        utils::SpawnOptions o(utils::OnAbandon::KillGroup);
        o.program = "/bin/sh";
        o.args = {"-c",
                  "trap 'echo term; read word; echo alive; exit 0' TERM; echo ready; "
                  "while :; do sleep 60 & wait $!; done"};
        o.stdin_fd = utils::ChildFd::from(in->read.get());
        o.stdout_fd = utils::ChildFd::from(out->write.get());
        auto c = utils::spawn(o);
        EXPECT_TRUE(c) << c.error().message();
        in->read.reset();
        out->write.reset();
        return TermHandshake{std::move(*in), std::move(*out), std::move(*c)};
    }
};

TEST(GroupStop, KillNeverComesBeforeTheGraceEnds) {
    base::log::ScopedCapture log;
    async::Runtime runtime(2);
    TermHandshake h = TermHandshake::spawn();
    ASSERT_EQ(read_line(h.from_child.read.get()), "ready");
    const pid_t pid = h.child.pid();

    // The stop and the reaper run together, as in the controller (a zombie leader is not gone).
    auto both = [&]() -> async::awaitable<std::tuple<Result<void>, Result<utils::ExitStatus>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto executor = co_await boost::asio::this_coro::executor;
        co_return co_await (stop_group("web", pid, std::chrono::seconds(60),
                                       StopTimings{std::chrono::milliseconds(10), 20}) &&
                            h.child.wait(executor));
    };
    auto done = std::async(std::launch::async, [&] { return runtime.block_on(both()); });

    ASSERT_EQ(read_line(h.from_child.read.get()), "term");
    auto entry = utils::read_process(pid);
    ASSERT_TRUE(entry && *entry);
    EXPECT_FALSE((*entry)->zombie()) << "ended right after SIGTERM";
    ASSERT_EQ(::write(h.to_child.write.get(), "go\n", 3), 3);
    EXPECT_EQ(read_line(h.from_child.read.get()), "alive");

    auto [stopped, status] = done.get();
    ASSERT_TRUE(stopped) << stopped.error().message();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, utils::ExitStatus(utils::Exited{0}));
    // The loop's `sleep` may still be dying when the leader has gone: then it is killed as a
    // member left behind, which is not the escalation of the grace.
    const auto warns = log->messages(Level::Warn, kTarget);
    EXPECT_EQ(std::count(warns.begin(), warns.end(),
                         fmt::format("Process group {} did not terminate gracefully, sending "
                                     "SIGKILL",
                                     pid)),
              0);
    EXPECT_EQ(log->messages(Level::Debug, kTarget).front(),
              fmt::format("Sent SIGTERM to process group {}", pid));
}

// The texts of every reserved target are tested with the proofs; here: both stops refuse them.
TEST(GroupStop, ReservedTargetsAreRefusedBeforeAnySignal) {
    async::Runtime runtime(1);
    const StopTimings t{std::chrono::milliseconds(1), 1};
    const std::string text =
        "Service control error: Refusing to signal process 1: not a valid target";
    auto group = runtime.block_on(stop_group("web", 1, std::chrono::seconds(0), t));
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().message(), text);
    auto lone = runtime.block_on(stop_lone_process("web", 1, 0, std::chrono::seconds(0), t));
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().message(), text);
}

}  // namespace
}  // namespace kelvane::reconciler
