#include "base/duration.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

namespace kelvane::base {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
// The largest span a Duration holds, in nanoseconds.
constexpr u128 kMaxNanos = u128(UINT64_MAX) * kNanosPerSec + (kNanosPerSec - 1);

constexpr std::string_view kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

// "µ" (U+00B5, MICRO SIGN) in UTF-8.
constexpr std::string_view kMicro = "\xC2\xB5";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Nanoseconds per unit, or nullopt for an unknown spelling.
std::optional<std::uint64_t> unit_nanos(std::string_view unit) {
    struct Row {
        std::uint64_t nanos;
        std::initializer_list<std::string_view> spellings;
    };
    static const std::array<Row, 10> rows = {{
        {1, {"ns", "nsec", "nanos"}},
        {1'000, {"us", "µs", "usec"}},
        {1'000'000, {"ms", "msec", "millis"}},
        {kNanosPerSec, {"s", "sec", "secs", "second", "seconds"}},
        {60 * kNanosPerSec, {"m", "min", "mins", "minute", "minutes"}},
        {3'600 * kNanosPerSec, {"h", "hr", "hrs", "hour", "hours"}},
        {86'400 * kNanosPerSec, {"d", "day", "days"}},
        {604'800 * kNanosPerSec, {"w", "wk", "wks", "week", "weeks"}},
        {2'630'016 * kNanosPerSec, {"M", "month", "months"}},
        {31'557'600 * kNanosPerSec, {"y", "yr", "yrs", "year", "years"}},
    }};
    for (const Row& row : rows) {
        for (std::string_view s : row.spellings) {
            if (s == unit) return row.nanos;
        }
    }
    return std::nullopt;
}

// The value of "{whole}.{fraction} {unit}" in nanoseconds, rounded toward zero; nullopt when it
// exceeds kMaxNanos or is non-zero but below one nanosecond.
std::optional<u128> pair_nanos(std::string_view whole, std::string_view fraction,
                               std::uint64_t unit) {
    u128 n = 0;
    bool nonzero = false;
    for (char c : whole) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > kMaxNanos) return std::nullopt;  // no unit is below 1 ns
        nonzero = nonzero || c != '0';
    }
    if (n > kMaxNanos / unit) return std::nullopt;
    // floor(unit * 0.d1d2...dk), exactly: q_i = floor((unit * d_i + q_{i+1}) / 10) from the last
    // digit to the first, since floor((a + x) / 10) == floor((a + floor(x)) / 10) for integer a.
    u128 part = 0;
    for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
        part = (u128(unit) * static_cast<unsigned>(*it - '0') + part) / 10;
        nonzero = nonzero || *it != '0';
    }
    const u128 value = n * unit + part;
    if (value > kMaxNanos || (value == 0 && nonzero)) return std::nullopt;
    return value;
}

std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace

std::expected<Duration, std::string> parse_duration(std::string_view text) {
    if (text == "0") return Duration{};
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && is_blank(text[i])) ++i;
    if (i == n) return fail("value was empty");

    u128 total = 0;
    for (;;) {
        // A pair: digits, an optional fraction, optional blanks, a unit.
        if (!is_digit(text[i])) return fail(fmt::format("expected number at {}", i));
        const std::size_t number_start = i;
        while (i < n && is_digit(text[i])) ++i;
        const std::string_view whole = text.substr(number_start, i - number_start);
        std::string_view fraction;
        if (i < n && text[i] == '.') {
            const std::size_t fraction_start = ++i;
            while (i < n && is_digit(text[i])) ++i;
            if (i == fraction_start) return fail(fmt::format("expected number at {}", i));
            fraction = text.substr(fraction_start, i - fraction_start);
        }
        const std::string_view number = text.substr(number_start, i - number_start);

        while (i < n && is_blank(text[i])) ++i;
        const std::size_t unit_start = i;
        for (;;) {
            if (i < n && is_letter(text[i])) {
                ++i;
            } else if (text.substr(i).starts_with(kMicro)) {
                i += kMicro.size();
            } else {
                break;
            }
        }
        const std::string_view unit = text.substr(unit_start, i - unit_start);
        if (unit.empty()) {
            if (i == n || is_digit(text[i])) {
                return fail(fmt::format("time unit needed, for example {0}sec or {0}ms", number));
            }
            return fail(fmt::format("invalid character at {}", i));
        }
        const auto nanos = unit_nanos(unit);
        if (!nanos) return fail(fmt::format("unknown time unit \"{}\"{}", unit, kUnknownUnitTail));
        const auto value = pair_nanos(whole, fraction, *nanos);
        if (!value) return fail(std::string(kTooLarge));
        total += *value;  // both terms are at most kMaxNanos: no wrap-around
        if (total > kMaxNanos) return fail(std::string(kTooLarge));

        // After a unit: the end, a digit (the next pair, as in "1h30m"), or blanks and then the
        // end or the next pair.
        if (i == n) break;
        if (is_digit(text[i])) continue;
        if (!is_blank(text[i])) return fail(fmt::format("invalid character at {}", i));
        while (i < n && is_blank(text[i])) ++i;
        if (i == n) break;
    }
    return Duration{static_cast<std::uint64_t>(total / kNanosPerSec),
                    static_cast<std::uint32_t>(total % kNanosPerSec)};
}

std::string format_duration(Duration d) {
    if (d.is_zero()) return "0s";
    // clang-format off
    const std::pair<std::uint64_t, std::string_view> parts[] = {
        {d.seconds / 86'400, "d"},
        {d.seconds / 3'600 % 24, "h"},
        {d.seconds / 60 % 60, "m"},
        {d.seconds % 60, "s"},
        {d.nanos / 1'000'000, "ms"},
        {d.nanos / 1'000 % 1'000, "us"},
        {d.nanos % 1'000, "ns"},
    };
    // clang-format on
    std::string out;
    for (const auto& [value, unit] : parts) {
        if (value == 0) continue;
        if (!out.empty()) out += ' ';
        out += fmt::format("{}{}", value, unit);
    }
    return out;
}

}  // namespace kelvane::base
