/*
 * Compares whole output strings, so a change in spacing, escaping, member order or number form
 * shows up as a failure. One shared value goes through the compact and the pretty layout, whose
 * results differ in whitespace alone. Numbers are checked through the formatting functions and,
 * for the integer limits, through to_string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/writer.hpp"

namespace kelvane::json {
namespace {

// The members are not in alphabetical order, so both layouts also show that insertion order is
// kept.
Value sample() {
    return Object{
        {"name", "web \"1\"\\\n\x01é"},
        {"env", Object{}},
        {"args", Array{}},
        {"nested", Object{{"list", Array{1, -2, Array{}, Object{{"k", nullptr}}}}, {"on", true}}}};
}

TEST(JsonWriter, CompactLayout) {
    EXPECT_EQ(to_string(sample()), R"({"name":"web \"1\"\\\n\u0001é","env":{},"args":[],)"
                                   R"("nested":{"list":[1,-2,[],{"k":null}],"on":true}})");
}

TEST(JsonWriter, PrettyLayout) {
    EXPECT_EQ(to_string(sample(), Style::Pretty),
              "{\n"
              "  \"name\": \"web \\\"1\\\"\\\\\\n\\u0001é\",\n"
              "  \"env\": {},\n"
              "  \"args\": [],\n"
              "  \"nested\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      -2,\n"
              "      [],\n"
              "      {\n"
              "        \"k\": null\n"
              "      }\n"
              "    ],\n"
              "    \"on\": true\n"
              "  }\n"
              "}");
    EXPECT_EQ(to_string(Object{}, Style::Pretty), "{}");
    EXPECT_EQ(to_string(Array{}, Style::Pretty), "[]");
}

TEST(JsonWriter, Numbers) {
    struct F {
        float f;
        const char* text;
    };
    // Finite values expect the shortest digits that read back as the same float: 123456789.0f is
    // stored as 123456792, and 12345679 followed by a zero already identifies it.
    const F floats[] = {
        {2.0f, "2.0"},
        {0.1f, "0.1"},
        {0.5f, "0.5"},
        {-1.25f, "-1.25"},
        {123456789.0f, "123456790.0"},
        {1e20f, "1e20"},
        {1e-7f, "1e-7"},
        {0.0f, "0.0"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_float(c.f), c.text);
    }
    EXPECT_EQ(format_double(0.1), "0.1");
    EXPECT_EQ(format_double(8080.0), "8080.0");
    // The lowest int64 is spelled as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    EXPECT_EQ(to_string(Array{std::uint64_t{18446744073709551615u},
                              std::int64_t{-9223372036854775807 - 1}}),
              "[18446744073709551615,-9223372036854775808]");
    // Ill-formed UTF-8 is never written raw.
    EXPECT_EQ(to_string(Value("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kelvane::json
