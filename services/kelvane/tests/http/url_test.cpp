/*
 * Feeds URL strings to Url::parse and compares what comes back with exact expectations. Accepted
 * input is read back part by part through part(), with nullopt for a part the text does not write.
 * Refused input must give an error of kind Invalid with a fixed description.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::http {
namespace {

TEST(Url, ReadsThePartsCurlReads) {
    auto url = Url::parse("http://user:pw@localhost:8080/a?b=c#d");
    ASSERT_TRUE(url) << url.error().description;
    EXPECT_EQ(url->part(CURLUPART_SCHEME), "http");
    EXPECT_EQ(url->part(CURLUPART_USER), "user");
    EXPECT_EQ(url->part(CURLUPART_PASSWORD), "pw");
    EXPECT_EQ(url->part(CURLUPART_HOST), "localhost");
    EXPECT_EQ(url->part(CURLUPART_PORT), "8080");
    EXPECT_EQ(url->part(CURLUPART_PATH), "/a");
    EXPECT_EQ(url->part(CURLUPART_QUERY), "b=c");
    EXPECT_NE(url->handle(), nullptr);

    auto bare = Url::parse("https://example.org");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->part(CURLUPART_PORT), std::nullopt);  // only a written port is given
    EXPECT_EQ(bare->part(CURLUPART_USER), std::nullopt);
    // A scheme the client will refuse still parses: refusing it is the client's decision.
    EXPECT_EQ(Url::parse("gopher://example.org/")->part(CURLUPART_SCHEME), "gopher");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    const struct {
        std::string text;
        std::string description;
    } cases[] = {
        // Never guessed as http://: "127.0.0.1" reads as the scheme.
        {"127.0.0.1:8080/x", "invalid URL: Unsupported number of slashes following scheme"},
        {"/health", "invalid URL: Bad scheme"},
        {"", "invalid URL: Bad scheme"},
        {"http://", "invalid URL: No host part in the URL"},
        {std::string("http://localhost/\0x", 19), "URL contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        // Stops the test here, since error() may be read only after a failed parse.
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().kind, UrlErrorKind::Invalid);
        EXPECT_EQ(url.error().description, c.description);
    }
}

}  // namespace
}  // namespace kelvane::http
