/*
 * Checks the version parser in two ways: valid versions must compare in the order of semantic
 * versioning, and invalid ones must be refused with the exact reason. Both tests are tables, so a
 * new rule usually needs just one more row in the right place.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

using updater::parse_version;

TEST(Semver, OrdersByPrecedence) {
    // Each is below the next; the pre-release chain is semver 2.0's own example.
    const std::vector<std::string> ascending = {"0.9.0",
                                                "0.10.0",
                                                "1.0.0-alpha",
                                                "1.0.0-alpha.1",
                                                "1.0.0-alpha.beta",
                                                "1.0.0-beta",
                                                "1.0.0-beta.2",
                                                "1.0.0-beta.11",
                                                "1.0.0-rc.1",
                                                "1.0.0",
                                                "1.0.1",
                                                "1.1.0",
                                                "2.0.0",
                                                "18446744073709551615.0.0"};
    // Comparing neighbours is enough for a sorted list. The pairs show that numbers compare by
    // value (0.9.0 < 0.10.0, beta.2 < beta.11), that a number ranks below a word (alpha.1 <
    // alpha.beta), and that a pre-release comes before its release.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
        EXPECT_GT(*b, *a);
    }
    // A leading "v" and build metadata do not change the rank.
    EXPECT_EQ(*parse_version("v1.2.3"), *parse_version("1.2.3"));
    // Equality here means equal rank, not equal text: the build part is kept, as the next check
    // shows, but left out of the comparison.
    EXPECT_EQ(*parse_version("1.2.3+build.7"), *parse_version("1.2.3"));
    EXPECT_EQ(parse_version("1.2.3-rc.1+x.2")->build, "x.2");
}

TEST(Semver, RefusesTextsOutsideTheGrammar) {
    // "1.2" has too few parts, while "1.2." has three with the last one empty, hence the different
    // reasons. 18446744073709551616 is one more than 64 bits can hold. Only a small "v" is
    // accepted in front, so "V1" is read as a major version that is not a number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "expected MAJOR.MINOR.PATCH"},
        {"1.2", "expected MAJOR.MINOR.PATCH"},
        {"1.2.3.4", "expected MAJOR.MINOR.PATCH"},
        {"01.2.3", "the major version has a leading zero"},
        {"1.x.3", "the minor version must be a number"},
        {"1.2.", "the patch version must be a number"},
        {"1.2.18446744073709551616", "the patch version is too large"},
        {"1.2.3-", "invalid pre-release identifier"},
        {"1.2.3-a..b", "invalid pre-release identifier"},
        {"1.2.3-01", "a numeric pre-release identifier has a leading zero"},
        {"1.2.3-a_b", "invalid pre-release identifier"},
        {"1.2.3+", "invalid build metadata"},
        {"V1.2.3", "the major version must be a number"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        auto v = parse_version(text);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), "Invalid version '" + text + "': " + why);
    }
}

}  // namespace
}  // namespace tovira
