// Durations of settings and manifests: a span of time written as human-readable text.
//
// A duration text is one or more pairs of a number and a unit, optionally separated by blanks, and
// added together ("5s", "1h 30m", "1h30m", "1.5h"); the text "0" alone is zero. Units:
//   ns nsec nanos | us µs usec | ms msec millis | s sec secs second seconds |
//   m min mins minute minutes | h hr hrs hour hours | d day days | w wk wks week weeks |
//   M month months (2 630 016 s) | y yr yrs year years (31 557 600 s)
// Units are case-sensitive ("M" is months, "m" minutes). A number may carry a decimal fraction;
// each pair is converted exactly and rounded toward zero to whole nanoseconds.
//
//   auto d = base::parse_duration("1m 30s");   // Duration{90, 0}
//   if (!d) return KelvaneError::config("Invalid interval: " + d.error());
//
// A text that does not parse yields exactly one of these messages ({offset} is a byte offset):
//   "invalid character at {offset}"            a character that no rule allows at that place
//   "expected number at {offset}"              a pair that does not start with a digit
//   "time unit needed, for example {value}sec or {value}ms"   a number without a unit
//   "unknown time unit \"{unit}\", supported units: ..."       (see kUnknownUnitTail)
//   "number is too large or cannot be represented without a lack of precision (values below 1ns
//    are not supported)"                       overflow, or a non-zero pair below 1 ns
//   "value was empty"                          nothing but blanks
//
// Pure functions over values; thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvane::base {

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // always below 1 000 000 000

    static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    // Negative spans become zero.
    static constexpr Duration from_chrono(std::chrono::nanoseconds d) {
        return d.count() <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(d.count()));
    }

    constexpr bool is_zero() const { return seconds == 0 && nanos == 0; }

    // The span as std::chrono::nanoseconds, saturating at nanoseconds::max() (about 292 years).
    constexpr std::chrono::nanoseconds to_chrono() const {
        constexpr std::int64_t max = std::chrono::nanoseconds::max().count();
        if (seconds > static_cast<std::uint64_t>(max / 1'000'000'000)) {
            return std::chrono::nanoseconds::max();
        }
        const std::int64_t whole = static_cast<std::int64_t>(seconds) * 1'000'000'000;
        if (whole > max - nanos) return std::chrono::nanoseconds::max();
        return std::chrono::nanoseconds(whole + nanos);
    }

    constexpr auto operator<=>(const Duration&) const = default;
};

// The tail of the unknown-unit message, after the quoted unit.
inline constexpr std::string_view kUnknownUnitTail =
    ", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years (and few "
    "variations)";

// Parses a duration text (see above); the error is the message text.
std::expected<Duration, std::string> parse_duration(std::string_view text);

// A short text for log lines: days, hours, minutes, seconds, milliseconds, microseconds and
// nanoseconds that are not zero, separated by blanks ("5s", "1m 30s", "2d 1h", "1s 500ms");
// zero is "0s". The text parses back to the same duration.
std::string format_duration(Duration d);

}  // namespace kelvane::base
