/*
 * Checks that a platform key is split at its dash into os and arch, and that the running build
 * reports itself as linux-amd64.
 */
#include "utils/platform.hpp"

#include <gtest/gtest.h>

namespace kelvane::utils {
namespace {

TEST(Platform, DetectsThisBuild) {
    auto host = Platform::detect();
    EXPECT_EQ(host, (Platform{"linux", "amd64"}));
    EXPECT_EQ(host.as_string(), "linux-amd64");
}

TEST(Platform, ReadsVariantKeys) {
    struct Case {
        std::string key;
        Platform expected;
    };
    // A key without a dash gets amd64, yet a dash with nothing after it keeps an empty arch.
    // Letter case is left as written.
    const Case cases[] = {
        {"linux", {"linux", "amd64"}}, {"darwin-arm64", {"darwin", "arm64"}},
        {"linux-", {"linux", ""}},     {"", {"", "amd64"}},
        {"-arm64", {"", "arm64"}},     {"Linux-AMD64", {"Linux", "AMD64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto p = Platform::from_str(c.key);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(*p, c.expected);
    }
}

TEST(Platform, RejectsThreeOrMoreParts) {
    // Empty parts count too: "a--b" splits into a, an empty part and b, which makes three.
    for (std::string key : {"linux-x86-64", "a--b", "--"}) {
        SCOPED_TRACE(key);
        auto p = Platform::from_str(key);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(),
                  "Invalid platform string: '" + key + "'. Expected format: 'os' or 'os-arch'");
    }
}

}  // namespace
}  // namespace kelvane::utils
