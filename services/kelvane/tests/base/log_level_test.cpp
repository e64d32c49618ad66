// The log's level filter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"

// Counts how often it is formatted.
struct Counted {
    int* count;
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    template <typename FormatContext>
    auto format(const Counted& c, FormatContext& ctx) const {
        // The counter goes up before it is printed, so the first formatting yields 1. It sits
        // behind a pointer because the argument arrives as const.
        return fmt::formatter<int>::format(++*c.count, ctx);
    }
};

namespace kelvane::base::log {
namespace {

TEST(LogLevel, ParsesTheFourLowerCaseNamesOnly) {
    EXPECT_EQ(parse_level("error"), Level::Error);
    EXPECT_EQ(parse_level("warn"), Level::Warn);
    EXPECT_EQ(parse_level("info"), Level::Info);
    EXPECT_EQ(parse_level("debug"), Level::Debug);
    for (const char* bad : {"", "INFO", "Info", "warning", "trace", "info ", "inf"}) {
        EXPECT_EQ(parse_level(bad), std::nullopt) << bad;
    }
}

TEST(LogLevel, FinerEventsAreDroppedBeforeTheSink) {
    ScopedCapture capture;
    // The level would carry over into later tests, so the previous one is kept and put back once
    // the events are sent.
    const Level previous = set_min_level(Level::Warn);
    int formatted = 0;
    KV_LOG_ERROR("t", "e");
    KV_LOG_WARN("t", "w {}", Counted{&formatted});
    KV_LOG_INFO("t", "i {}", Counted{&formatted});
    // Calls emit directly instead of through a macro, so the filter has to hold there too.
    emit(Level::Debug, "t", "d", {{"k", "v"}});
    EXPECT_TRUE(enabled(Level::Warn));
    EXPECT_FALSE(enabled(Level::Info));
    set_min_level(previous);

    std::vector<std::string> seen;
    for (const auto& e : capture->events()) seen.push_back(e.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"e", "w 1"}));
    // Still 1: the dropped info event did not format its argument.
    EXPECT_EQ(formatted, 1);
}

}  // namespace
}  // namespace kelvane::base::log
