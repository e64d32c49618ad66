/*
 * Converts between UtcTime, a signed count of nanoseconds since 1970, and its written forms. Both
 * formatters share format_with() and differ in the separator and suffix. parse_rfc3339() reads the
 * fields at fixed positions through digits_at() and char_at(), then the fraction and the offset
 * with a moving position, and checks the range last.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace kelvane::base {
namespace {

using std::chrono::nanoseconds;

// "YYYY-MM-DD", sep, "HH:MM:SS" and the fraction with the fewest of 3, 6 or 9 exact digits.
// Plain integer arithmetic: chrono's floor<days> overflows within a day of UtcTime::min().
std::string format_with(UtcTime t, char sep) {
    constexpr std::int64_t kNanosPerSec = 1'000'000'000, kSecsPerDay = 86'400;
    const std::int64_t count = t.time_since_epoch().count();
    std::int64_t secs = count / kNanosPerSec;
    std::int64_t ns = count % kNanosPerSec;
    // Division rounds toward zero, so instants before 1970 leave negative remainders; borrowing
    // one second, and below one day, makes them floor values. For -1 ns this gives second -1 with
    // 999999999 ns, then day -1 with second 86399: 1969-12-31 23:59:59.999999999.
    if (ns < 0) {
        ns += kNanosPerSec;
        --secs;
    }
    std::int64_t day = secs / kSecsPerDay;
    std::int64_t second_of_day = secs % kSecsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecsPerDay;
        --day;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                    unsigned(ymd.day()), sep, second_of_day / 3'600, second_of_day / 60 % 60,
                    second_of_day % 60);
    if (ns == 0) return out;
    // The coarsest unit is tried first, because a whole number of milliseconds would pass the
    // microsecond test as well.
    if (ns % 1'000'000 == 0) return out + fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return out + fmt::format(".{:06}", ns / 1'000);
    return out + fmt::format(".{:09}", ns);
}

// Reads `count` decimal digits at `pos`; -1 when any is not a digit or the text is too short.
int digits_at(std::string_view s, std::size_t pos, std::size_t count) {
    // Since a short text yields -1 here, callers can read at fixed positions without checking the
    // length first. Signs and spaces are not digits and fail too.
    if (pos + count > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// A `b` of NUL means there is no second choice, so a NUL in the text does not match by accident. A
// position past the end is false.
bool char_at(std::string_view s, std::size_t pos, char a, char b = '\0') {
    return pos < s.size() && (s[pos] == a || (b != '\0' && s[pos] == b));
}

}  // namespace

UtcTime now_utc() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime t) { return format_with(t, 'T') + 'Z'; }

std::string format_display(UtcTime t) { return format_with(t, ' ') + " UTC"; }

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    const int year = digits_at(s, 0, 4);
    const int month = digits_at(s, 5, 2);
    const int day = digits_at(s, 8, 2);
    const int hour = digits_at(s, 11, 2);
    const int minute = digits_at(s, 14, 2);
    const int second = digits_at(s, 17, 2);
    // Must come before the casts to unsigned below, which would turn a -1 into a huge month or
    // day.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    if (!char_at(s, 4, '-') || !char_at(s, 7, '-') || !char_at(s, 10, 'T', 't') ||
        !char_at(s, 13, ':') || !char_at(s, 16, ':')) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // ok() knows the length of months, so February 30 is rejected. Second 60 passes in any minute
    // and carries over in the sum below.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t fraction = 0;
    if (char_at(s, pos, '.')) {
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are skipped but still consumed, so the offset is found after
            // them.
            if (pos - start < 9) fraction = fraction * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
        // times, giving 250000000.
        for (std::size_t d = pos - start; d < 9; ++d) fraction *= 10;
    }

    std::int64_t offset_minutes = 0;
    if (char_at(s, pos, 'Z', 'z')) {
        ++pos;
    } else if (char_at(s, pos, '+', '-')) {
        const int oh = digits_at(s, pos + 1, 2);
        const int om = digits_at(s, pos + 4, 2);
        if (oh < 0 || om < 0 || !char_at(s, pos + 3, ':') || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: "-03:30" is -210. The offset is subtracted
        // later, so 14:05 at "+02:00" becomes 12:05 UTC.
        offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
    const std::int64_t seconds =
        days * 86'400 + hour * 3'600 + minute * 60 + second - offset_minutes * 60;
    // In 128 bits: near UtcTime::min() the whole seconds alone lie out of range.
    __extension__ typedef __int128 i128;
    // The fraction counts forward before 1970 too, matching format_with(). UtcTime::min() is
    // second -9223372037 plus 145224192 ns; the product alone would overflow 64 bits, though the
    // sum fits.
    const i128 ns = i128(seconds) * 1'000'000'000 + fraction;
    if (ns < std::numeric_limits<std::int64_t>::min() ||
        ns > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return UtcTime(nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace kelvane::base
