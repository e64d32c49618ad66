/*
 * Exercises the log collector, which passes events on to another sink and, once an inspector is
 * attached, also keeps the newest of them under rising numbers. Most tests build a collector on a
 * capture sink, attach, write numbered messages and compare what events_after returns. The last
 * two cover how a setting becomes a level and how the collector is installed as the process-wide
 * sink. That last test changes the environment and the global level, so it has to put the level
 * and the sink back.
 */
#include "shell/log_collector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace tovira::shell {
namespace {

namespace log = kelvane::base::log;
using log::Level;

log::Event event(std::string message) {
    return {Level::Info, "tovira::test", std::move(message), {}};
}

// (seq, message) of each kept event after `after`, oldest first.
std::vector<std::pair<std::uint64_t, std::string>> kept(const LogCollector& collector,
                                                        std::optional<std::uint64_t> after) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& e : collector.events_after(after)) out.emplace_back(e.seq, e.event.message);
    return out;
}

TEST(LogCollector, PassesEveryEventOnAndKeepsOnlyTheNewestOnceAttached) {
    auto out = std::make_shared<log::CaptureSink>();
    LogCollector collector(3, out);
    collector.write(event("before"));
    // Events written before the attachment are passed on but not kept. They use up no number
    // either: below, "m3" has seq 3 although it is the fourth write.
    EXPECT_TRUE(collector.events_after(std::nullopt).empty());

    collector.attach_inspector();
    for (int i = 1; i <= 5; ++i) collector.write(event("m" + std::to_string(i)));

    using Kept = std::vector<std::pair<std::uint64_t, std::string>>;
    // Five events with room for three: 1 and 2 are pushed out and the others keep their numbers.
    EXPECT_EQ(kept(collector, std::nullopt), (Kept{{3, "m3"}, {4, "m4"}, {5, "m5"}}));
    EXPECT_EQ(out->messages(Level::Info),
              (std::vector<std::string>{"before", "m1", "m2", "m3", "m4", "m5"}));
    const auto fields = std::vector<log::Field>{{"service", "web"}};
    collector.write({Level::Warn, "tovira::x", "with fields", fields});
    // This is the sixth event since the attachment, so asking for those after 5 gives it alone.
    EXPECT_EQ(collector.events_after(5).at(0).event,
              (log::Event{Level::Warn, "tovira::x", "with fields", fields}));
}

TEST(LogCollector, AfterGivesTheNewerEventsStillKept) {
    LogCollector collector(3, std::make_shared<log::CaptureSink>());
    collector.attach_inspector();
    for (int i = 1; i <= 5; ++i) collector.write(event("m" + std::to_string(i)));  // keeps 3..5
    using Kept = std::vector<std::pair<std::uint64_t, std::string>>;
    struct Case {
        std::optional<std::uint64_t> after;
        Kept expected;
    };
    // No bound and 0 mean the same, as numbers begin at 1. A bound at or above the newest number
    // gives nothing, and UINT64_MAX must not wrap round to the start.
    const Case cases[] = {
        {std::nullopt, {{3, "m3"}, {4, "m4"}, {5, "m5"}}},
        {0, {{3, "m3"}, {4, "m4"}, {5, "m5"}}},
        {2, {{3, "m3"}, {4, "m4"}, {5, "m5"}}},  // 1 and 2 were dropped: all that is left
        {3, {{4, "m4"}, {5, "m5"}}},
        {4, {{5, "m5"}}},
        {5, {}},
        {99, {}},
        {UINT64_MAX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after ? std::to_string(*c.after) : "none");
        EXPECT_EQ(kept(collector, c.after), c.expected);
    }
}

TEST(LogCollector, HoldsAThousandEventsByDefault) {
    LogCollector collector(LogCollector::kDefaultCapacity, std::make_shared<log::CaptureSink>());
    collector.attach_inspector();
    // One event more than the capacity, so exactly the first is dropped and seq 2 becomes the
    // oldest.
    for (int i = 1; i <= 1001; ++i) collector.write(event("m" + std::to_string(i)));
    const auto events = collector.events_after(std::nullopt);
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events.front().seq, 2u);
    EXPECT_EQ(events.front().event.message, "m2");
    EXPECT_EQ(events.back().seq, 1001u);
}

TEST(LogCollector, WritersOnManyThreadsGetConsecutiveNumbers) {
    auto out = std::make_shared<log::CaptureSink>();
    LogCollector collector(1000, out);
    collector.attach_inspector();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        writers.emplace_back([&collector, t] {
            for (int i = 0; i < kEach; ++i) collector.write(event(std::to_string(t)));
        });
    }
    for (auto& w : writers) w.join();
    const auto events = collector.events_after(std::nullopt);
    ASSERT_EQ(events.size(), 1000u);
    // 4 threads with 500 events each make 2000, of which the last 1000 stay: 1001 to 2000. A
    // number given twice or skipped under contention would break the run.
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, 1001 + i);
    EXPECT_EQ(out->events().size(), std::size_t{kThreads * kEach});
}

TEST(LogCollector, OnlyDebugInTheSettingLowersTheLevel) {
    struct Case {
        std::optional<std::string_view> setting;
        Level expected;
    };
    // The match is exact and case-sensitive, so "DEBUG" counts as unknown. "warn" and "error" do
    // not raise the level: Info is the highest threshold a setting can give.
    const Case cases[] = {
        {std::nullopt, Level::Info}, {"debug", Level::Debug},  {"info", Level::Info},
        {"warn", Level::Info},       {"error", Level::Info},   {"DEBUG", Level::Info},
        {"", Level::Info},           {"verbose", Level::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? std::string(*c.setting) : "unset");
        EXPECT_EQ(level_from_setting(c.setting), c.expected);
    }
}

TEST(LogCollector, InstallingMakesItTheSinkAtTheLevelOfTheEnvironment) {
    kelvane::test::LogCapture restore;  // puts the sink back at the end
    // set_min_level returns the level it replaces, which is needed to undo the change later.
    const Level previous_level = log::set_min_level(Level::Debug);
    ASSERT_EQ(::setenv("TOVIRA_LOG", "debug", 1), 0);
    install_log_collector();
    EXPECT_TRUE(log::enabled(Level::Debug));

    // The variable is read at each installation, so a second one without it must bring the level
    // back to Info and filter the debug line below.
    ASSERT_EQ(::unsetenv("TOVIRA_LOG"), 0);
    auto collector = install_log_collector();
    collector->attach_inspector();
    KV_LOG_DEBUG("tovira::test", "filtered");
    KV_LOG_INFO("tovira::test", "kept {}", 1);
    // Restored before the assertions, because a failed ASSERT leaves the test at once and later
    // tests would run at the wrong level.
    log::set_min_level(previous_level);

    const auto events = collector->events_after(std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, (log::Event{Level::Info, "tovira::test", "kept 1", {}}));
}

}  // namespace
}  // namespace tovira::shell
