/*
 * Splits a duration by integer division into whole units and a zero-padded remainder, so no
 * floating-point rounding can show in the text.
 */
#include "reconciler/duration_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace kelvane::reconciler {

std::string compact_duration(std::chrono::nanoseconds d) {
    const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
    struct Unit {
        std::int64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& u : units) {
        if (ns < u.size && u.size != 1) continue;
        std::string out = std::to_string(ns / u.size);
        if (const std::int64_t frac = ns % u.size; frac != 0) {
            // Padding keeps the place value: 1'050'000'000 ns leaves 50'000'000, padded to
            // "050000000" and trimmed to "05", which gives "1.05s".
            std::string f = fmt::format("{:0{}}", frac, u.digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out + u.name;
    }
    return "0ns";
}

}  // namespace kelvane::reconciler
