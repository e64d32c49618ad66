/*
 * Checks that compact_duration picks the largest of s, ms, µs and ns that the value reaches, with
 * a decimal fraction where needed, so 2500 ms reads "2.5s" and 1500 µs "1.5ms".
 */
#include "reconciler/duration_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kelvane::reconciler {
namespace {

TEST(CompactDuration, Forms) {
    using namespace std::chrono;
    // Seconds are the largest unit, so 90 s stays "90s"; zero falls through to "0ns".
    const std::pair<nanoseconds, std::string> cases[] = {
        {seconds(5), "5s"},           {milliseconds(2500), "2.5s"},  {seconds(90), "90s"},
        {milliseconds(500), "500ms"}, {microseconds(1500), "1.5ms"}, {nanoseconds(0), "0ns"},
        {nanoseconds(7), "7ns"},      {microseconds(3), "3µs"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(compact_duration(d), text);
}

}  // namespace
}  // namespace kelvane::reconciler
