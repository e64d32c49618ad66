/*
 * Checks that the opener passes a URL to its launcher only if it has an allowed scheme and a sound
 * form. The launcher is a function given by the test, so nothing is really opened.
 */
#include "shell/opener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovira::shell {
namespace {

TEST(Opener, OpensOnlyWebMailAndPhoneUrlsAndNeverLaunchesTheRest) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // An allowed scheme is not enough: web URLs need a host, mailto: needs something after it, and
    // spaces or line breaks are refused. Schemes match in lower case only, so "HTTPS:" is refused
    // as well.
    const Case cases[] = {
        {"https://example.com/path?q=1", true},
        {"http://192.168.1.20:8080/", true},
        {"http://localhost:7335", true},
        {"mailto:someone@example.com", true},
        {"tel:+441234567", true},
        {"", false},
        {"https://", false},
        {"http:///nohost", false},
        {"https://exa mple.com/", false},
        {"https://example.com/\n", false},
        {"mailto:", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"tovira://localhost/settings", false},
        {"data:text/html,hi", false},
        {"HTTPS://example.com/", false},
        {"ftp://example.com/", false},
        {"/relative/path", false},
        {"--help", false},
    };
    std::vector<std::string> launched;
    // This launcher records the URL and succeeds, so an error in the loop below can only come from
    // the opener's own check.
    AllowListOpener opener([&](const std::string& url) -> shell::Result<void> {
        launched.push_back(url);
        return {};
    });
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = opener.open_url(c.url);
        EXPECT_EQ(result.has_value(), c.allowed);
        if (c.allowed) {
            expected.push_back(c.url);
        } else {
            EXPECT_EQ(result.error(), "Not allowed to open " + std::string(c.url) +
                                          ": only mailto:, tel:, http: and https: URLs are opened");
        }
    }
    // Compares the full list: each allowed URL was launched once, unchanged and in order, and a
    // refused one never got there.
    EXPECT_EQ(launched, expected);
}

TEST(Opener, ReportsTheLaunchersFailure) {
    AllowListOpener opener([](const std::string&) -> shell::Result<void> {
        return std::unexpected(std::string("no handler for https"));
    });
    auto result = opener.open_url("https://example.com/");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no handler for https");
}

}  // namespace
}  // namespace tovira::shell
