// UTC instants with nanosecond precision, and their RFC 3339 and display texts.
//
// Written form (the only one this code writes): "2025-01-31T14:05:09Z", with a fraction of the
// second only when it is not zero, in 3, 6 or 9 digits, the fewest that are exact
// ("...09.250Z", "...09.001500Z", "...09.000000007Z").
// Reading takes RFC 3339 text with 'T' or 't', 'Z', 'z' or a "+HH:MM"/"-HH:MM" offset (converted
// to UTC), and a fraction of any length (digits past the ninth are cut off). A leap second (":60")
// reads as the first second of the next minute. Every written text reads back exactly.
//
//   std::string s = base::format_rfc3339(base::now_utc());
//   std::optional<base::UtcTime> t = base::parse_rfc3339(s);
//
// UtcTime covers the years 1677 to 2262 (int64 nanoseconds); texts outside that range do not
// parse. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::base {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time from the system clock.
UtcTime now_utc();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
std::string format_rfc3339(UtcTime t);

// The instant of an RFC 3339 text, or nullopt when it does not parse or lies out of range.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC", the fraction as in format_rfc3339; for log
// lines such as "Not eligible for restart until 2025-01-31 14:05:09.250 UTC".
std::string format_display(UtcTime t);

}  // namespace kelvane::base
