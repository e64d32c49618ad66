/*
 * Checks the duration parser, the formatter and the conversions to and from chrono types. A
 * Duration is built from whole seconds and nanoseconds, and the tables list texts with the pair or
 * the exact error they must give. Formatted text is also parsed again, which ties the two
 * directions together. Error positions are byte offsets counted from zero.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::base {
namespace {

// All in seconds, to match the first member of a Duration.
constexpr std::uint64_t kMin = 60, kHour = 3'600, kDay = 86'400;
// Values too big to hold and values too small to show share this one message.
const std::string kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

// The unit is quoted as it was typed, so the rows below also check that its case is kept.
std::string unknown(std::string_view unit) {
    return "unknown time unit \"" + std::string(unit) +
           "\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years (and "
           "few variations)";
}

TEST(ParseDuration, EveryUnitSpelling) {
    // Each row lists spellings that must mean the same. Case counts: `m` is a minute and `M` a
    // month. A month is 30.44 days, or 2,630,016 seconds, and a year is 365.25 days, or 31,557,600
    // seconds.
    const struct {
        std::string_view units;
        Duration one;
    } rows[] = {
        {"ns nsec nanos", {0, 1}},
        {"us µs usec", {0, 1'000}},
        {"ms msec millis", {0, 1'000'000}},
        {"s sec secs second seconds", {1, 0}},
        {"m min mins minute minutes", {kMin, 0}},
        {"h hr hrs hour hours", {kHour, 0}},
        {"d day days", {kDay, 0}},
        {"w wk wks week weeks", {7 * kDay, 0}},
        {"M month months", {2'630'016, 0}},
        {"y yr yrs year years", {31'557'600, 0}},
    };
    for (const auto& row : rows) {
        std::string_view rest = row.units;
        while (!rest.empty()) {
            const auto blank = rest.find(' ');
            const std::string unit(rest.substr(0, blank));
            // The last spelling has no blank after it, so find gives npos. The rest then becomes
            // empty, which ends the loop.
            rest = blank == std::string_view::npos ? "" : rest.substr(blank + 1);
            SCOPED_TRACE(unit);
            const auto d = parse_duration("1" + unit);
            ASSERT_TRUE(d.has_value()) << d.error();
            EXPECT_EQ(*d, row.one);
        }
    }
}

TEST(ParseDuration, SumsBlanksAndFractions) {
    // Parts are added up, and a unit may come twice: `1s1s` is two seconds. In `1s 500ms 20us 7ns`
    // the small parts make 500,000,000 + 20,000 + 7 = 500,020,007 nanoseconds. The last row is the
    // largest value that fits.
    const struct {
        std::string_view text;
        Duration want;
    } cases[] = {
        {"0", {0, 0}},
        {"0s", {0, 0}},
        {"5s", {5, 0}},
        {"30s", {30, 0}},
        {"5m", {5 * kMin, 0}},
        {"1m 30s", {90, 0}},
        {"1h30m", {kHour + 30 * kMin, 0}},
        {"5 s", {5, 0}},
        {"  1h \t 2m\n3s  ", {kHour + 2 * kMin + 3, 0}},
        {"1s1s", {2, 0}},
        {"1s 500ms 20us 7ns", {1, 500'020'007}},
        {"4.2s", {4, 200'000'000}},
        {"1.5h", {5'400, 0}},
        {"0.5ms", {0, 500'000}},
        {"1.9ns", {0, 1}},                      // rounded toward zero
        {"0.333333333333s", {0, 333'333'333}},  // digits past nanoseconds are cut off
        {"0.0ns", {0, 0}},
        {"007s", {7, 0}},
        {"1000 years", {31'557'600'000, 0}},
        {"1M 1m", {2'630'016 + 60, 0}},
        {"18446744073709551615s 999999999ns", {UINT64_MAX, 999'999'999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto d = parse_duration(c.text);
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(*d, c.want);
    }
}

TEST(ParseDuration, FailureMessages) {
    // The missing-unit hint repeats the number that lacks one, so `1m 30` suggests 30sec. A bare
    // zero is accepted only as exactly `0`; with a blank in front it needs a unit. A part that is
    // not zero but comes to less than a nanosecond is refused even beside a larger one, as in `1s
    // 0.1ns`, while `0.0ns` is fine.
    const struct {
        std::string_view text;
        std::string message;
    } cases[] = {
        {"", "value was empty"},
        {"   ", "value was empty"},
        {"abc", "expected number at 0"},
        {"  s", "expected number at 2"},
        {".5s", "expected number at 0"},
        {"-5s", "expected number at 0"},
        {"5s x", "expected number at 3"},
        {"5s  x", "expected number at 4"},
        {"5.s", "expected number at 2"},
        {"5!", "invalid character at 1"},
        {"5 !", "invalid character at 2"},
        {"5s,3s", "invalid character at 2"},
        {"1.5.2s", "invalid character at 3"},
        {"5s\xC3\xA9", "invalid character at 2"},
        {"5", "time unit needed, for example 5sec or 5ms"},
        {"10 ", "time unit needed, for example 10sec or 10ms"},
        {"4.2", "time unit needed, for example 4.2sec or 4.2ms"},
        {"1m 30", "time unit needed, for example 30sec or 30ms"},
        {"1 2s", "time unit needed, for example 1sec or 1ms"},
        {" 0", "time unit needed, for example 0sec or 0ms"},
        {"5x", unknown("x")},
        {"5S", unknown("S")},
        {"5 secondsx", unknown("secondsx")},
        {"5µ", unknown("µ")},
        {"1m 2Sec", unknown("Sec")},
        {"0.5ns", kTooLarge},
        {"0.0000000001s", kTooLarge},
        {"1s 0.1ns", kTooLarge},
        {"18446744073709551616s", kTooLarge},
        {"18446744073709551615s 1s", kTooLarge},
        {"584542047000y", kTooLarge},
        {"99999999999999999999999999999999999999999999ns", kTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto d = parse_duration(c.text);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), c.message);
    }
}

TEST(Duration, ToChronoSaturates) {
    EXPECT_EQ(Duration(1, 5).to_chrono(), std::chrono::nanoseconds(1'000'000'005));
    // 9,223,372,036 seconds and 854,775,807 nanoseconds are exactly the largest signed 64-bit
    // count. One nanosecond more must stay at that maximum, not wrap to a negative time.
    EXPECT_EQ(Duration(9'223'372'036, 854'775'807).to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Duration(9'223'372'036, 854'775'808).to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Duration(UINT64_MAX, 0).to_chrono(), std::chrono::nanoseconds::max());
    // A Duration has no sign, so a negative chrono value becomes zero.
    EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration{});
    EXPECT_EQ(Duration::from_millis(1'500), Duration(1, 500'000'000));
    // Seconds are compared first, so the large nanosecond part does not outweigh them.
    EXPECT_LT(Duration(1, 999'999'999), Duration(2, 0));
}

TEST(FormatDuration, ShortTextThatParsesBack) {
    // Units that come to zero are left out, and only a zero duration prints `0s`. 90 seconds split
    // into one minute and 30 seconds.
    const struct {
        Duration d;
        std::string_view text;
    } cases[] = {
        {{0, 0}, "0s"},
        {{5, 0}, "5s"},
        {{90, 0}, "1m 30s"},
        {{kHour, 0}, "1h"},
        {{2 * kDay + kHour, 0}, "2d 1h"},
        {{1, 500'000'000}, "1s 500ms"},
        {{0, 1'001}, "1us 1ns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(format_duration(c.d), c.text);
        // Shortening the text must not lose anything, so parsing it has to return the same value
        // to the nanosecond.
        EXPECT_EQ(parse_duration(format_duration(c.d)), c.d);
    }
}

}  // namespace
}  // namespace kelvane::base
