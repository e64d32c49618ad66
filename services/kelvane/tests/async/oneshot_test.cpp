/*
 * Exercises a channel that carries one value from a sender half to a receiver half. The tests
 * cover each way it can end: a value taken once, a sender dropped, a receive abandoned, a receiver
 * gone. Most steps run in order on the test thread through block_on; the dropped-sender case needs
 * a receiver that is really suspended, so it spawns one and orders the drop after it with a
 * strand.
 */
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <variant>

namespace kelvane::async {
namespace {

using namespace std::chrono_literals;

awaitable<std::optional<std::string>> receive(OneShotReceiver<std::string> rx,
                                              std::promise<void>& waiting) {
    waiting.set_value();  // the recv below suspends within this same strand turn
    co_return co_await rx.recv();
}

TEST(OneShot, DeliversTheValueOnce) {
    Runtime runtime(4, 2);
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("stop"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(runtime.block_on(rx.recv()), std::optional<std::string>("stop"));
    // tx is still alive here, so the nullopt comes from the value having been taken, not from a
    // dropped sender.
    EXPECT_EQ(runtime.block_on(rx.recv()), std::nullopt);
}

TEST(OneShot, ADroppedSenderWakesTheWaitingReceiver) {
    Runtime runtime(4, 2);
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_EQ(runtime.block_on(with_timeout(rx.recv(), 1ms)),
              std::nullopt);  // waits while tx lives
    std::promise<void> waiting;
    auto strand = boost::asio::make_strand(runtime.context());
    auto receiver = spawn(strand, receive(std::move(rx), waiting));
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    // Dropped on the receiver's strand, so only once the receiver is suspended in recv().
    boost::asio::post(strand, [tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    EXPECT_EQ(runtime.block_on(receiver.join()), std::nullopt);
}

TEST(OneShot, ACancelledReceiveKeepsTheChannel) {
    Runtime runtime(4, 2);
    auto [tx, rx] = make_oneshot<std::monostate>();
    EXPECT_EQ(runtime.block_on(with_timeout(rx.recv(), 1ms)), std::nullopt);
    // The timed-out receive must neither close the channel nor count as a delivery, or this send
    // would return false.
    EXPECT_TRUE(tx.send({}));
    EXPECT_EQ(runtime.block_on(rx.recv()), std::optional<std::monostate>(std::monostate{}));
}

TEST(OneShot, SendingToAGoneReceiverFails) {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace kelvane::async
