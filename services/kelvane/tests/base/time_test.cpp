/*
 * Checks writing and reading of RFC 3339 text, and the display format, mostly against tables of
 * fixed cases. The at() helper gives one known second that rows offset by nanoseconds, so an
 * expected instant reads as a distance from it. The first table runs both ways, instant to text
 * and back; the next two only parse, first accepted variants and then texts that must give no
 * value. The last test takes its instant from the real clock.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::base {
namespace {

using namespace std::chrono;

// 2025-01-31T14:05:09Z plus `ns` nanoseconds.
UtcTime at(std::int64_t ns = 0) {
    // The offset may pass a whole second: at(51'000'000'000) is 14:06:00, which the leap second
    // row relies on.
    return UtcTime(sys_days(year(2025) / January / 31) + hours(14) + minutes(5) + seconds(9)) +
           nanoseconds(ns);
}

// Fractions come in groups of three digits, and the shortest exact group wins: 120 ms is ".120",
// not ".12", while 1.5 ms needs six digits, ".001500". A whole second has no point at all.
TEST(Rfc3339, WritesTheFewestExactFractionDigits) {
    const struct {
        UtcTime t;
        std::string_view text;
    } cases[] = {
        {at(), "2025-01-31T14:05:09Z"},
        {at(120'000'000), "2025-01-31T14:05:09.120Z"},
        {at(250'000'000), "2025-01-31T14:05:09.250Z"},
        {at(1'500'000), "2025-01-31T14:05:09.001500Z"},
        {at(7), "2025-01-31T14:05:09.000000007Z"},
        {at(999'999'999), "2025-01-31T14:05:09.999999999Z"},
        {UtcTime{}, "1970-01-01T00:00:00Z"},
        {UtcTime(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
        {UtcTime(sys_days(year(2024) / February / 29)), "2024-02-29T00:00:00Z"},
        {UtcTime::max(), "2262-04-11T23:47:16.854775807Z"},
        {UtcTime::min(), "1677-09-21T00:12:43.145224192Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // Instants before 1970 must round down to their second: -1 ns is 23:59:59 plus 999,999,999
        // ns, not 00:00:00 with a negative fraction.
        EXPECT_EQ(format_rfc3339(c.t), c.text);
        // UtcTime::min() is the hard row: its whole second, -9,223,372,037 s, lies 0.145224192 s
        // below the range, so only second and fraction together fit.
        EXPECT_EQ(parse_rfc3339(c.text), c.t);  // every written text reads back exactly
    }
}

// The offset is subtracted to reach UTC: 16:05:09+02:00 and 08:35:09-05:30 both give 14:05:09.
// Short fractions count as if padded with zeros, so ".5" is 500,000,000 ns, and a tenth digit is
// accepted.
TEST(Rfc3339, ReadsOffsetsAndVariants) {
    const struct {
        std::string_view text;
        UtcTime want;
    } cases[] = {
        {"2025-01-31T16:05:09+02:00", at()},
        {"2025-01-31T08:35:09-05:30", at()},
        {"2025-01-31T14:05:09+00:00", at()},
        {"2025-01-31T14:05:09-00:00", at()},
        {"2025-02-01T00:05:09+10:00", at()},  // the offset moves the date too
        {"2025-01-31t14:05:09z", at()},
        {"2025-01-31T14:05:09.5Z", at(500'000'000)},
        {"2025-01-31T14:05:09.12345Z", at(123'450'000)},
        {"2025-01-31T14:05:09.1234567891Z", at(123'456'789)},
        {"2025-01-31T16:05:09.000000007+02:00", at(7)},
        {"2025-01-31T14:05:60Z", at(51'000'000'000)},  // a leap second: the next minute's first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_rfc3339(c.text), c.want);
    }
}

// Many rows sit one step from an accepted text: second 61 is refused where 60 is read, and
// 1677-09-21T00:00:00Z is 12 min 43 s too early for the range.
TEST(Rfc3339, RefusesMalformedText) {
    for (std::string_view text : {
             "",
             "2025-01-31",
             "2025-01-31T14:05:09",   // no offset
             "2025-01-31 14:05:09Z",  // a space for 'T'
             "2025-01-31T14:05Z",
             "25-01-31T14:05:09Z",
             "2025-1-31T14:05:09Z",
             "2025-01-31T14:05:09.Z",  // a point without digits
             "2025-01-31T14:05:09ZZ",
             "2025-01-31T14:05:09+0200",
             "2025-01-31T14:05:09+02",
             "2025-01-31T14:05:09+24:00",
             "2025-01-31T14:05:09+02:60",
             "2025-13-01T00:00:00Z",
             "2025-00-01T00:00:00Z",
             "2025-02-29T00:00:00Z",  // not a leap year
             "2025-04-31T00:00:00Z",
             "2025-01-31T24:00:00Z",
             "2025-01-31T14:60:00Z",
             "2025-01-31T14:05:61Z",
             "2025-01-31T14:05:09Z ",
             " 2025-01-31T14:05:09Z",
             "+025-01-31T14:05:09Z",
             "2262-04-12T00:00:00Z",  // past the last representable instant
             "1677-09-21T00:00:00Z",
             "9999-12-31T23:59:59Z",
         }) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(parse_rfc3339(text), std::nullopt);
    }
}

// The fraction follows the same grouping as the RFC 3339 text; only the separator and the zone
// suffix differ.
TEST(DisplayTime, DateSpaceTimeUtc) {
    EXPECT_EQ(format_display(at()), "2025-01-31 14:05:09 UTC");
    EXPECT_EQ(format_display(at(250'000'000)), "2025-01-31 14:05:09.250 UTC");
    EXPECT_EQ(format_display(at(1'500'000)), "2025-01-31 14:05:09.001500 UTC");
    EXPECT_EQ(format_display(at(7)), "2025-01-31 14:05:09.000000007 UTC");
}

TEST(NowUtc, ReadsBackThroughItsText) {
    const UtcTime now = now_utc();
    // A loose lower bound: it catches a clock that returns the epoch without depending on the day
    // of the run.
    EXPECT_GT(now, at() - years(1));
    // The clock is read once, so both sides speak of the same instant, down to its last
    // nanosecond.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

}  // namespace
}  // namespace kelvane::base
