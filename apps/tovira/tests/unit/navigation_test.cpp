/*
 * Runs a table of URIs through judge_navigation, which decides from the text alone whether the
 * window loads a page itself or passes it to the opener.
 */
#include "shell/navigation.hpp"

#include <gtest/gtest.h>

namespace tovira::shell {
namespace {

TEST(Navigation, LoadsOnlyOurPagesAndTheBlankFrameDocuments) {
    struct Case {
        const char* uri;
        Navigation expected;
    };
    // The origin must match whole: a longer host name or an added port makes it foreign. A blob:
    // URI is judged by the origin inside it. Of the about: pages just the two blank documents
    // load, so about:config does not.
    const Case cases[] = {
        {"tovira://localhost", Navigation::Load},
        {"tovira://localhost/", Navigation::Load},
        {"tovira://localhost/settings?x=1#top", Navigation::Load},
        {"about:blank", Navigation::Load},
        {"about:srcdoc", Navigation::Load},
        {"blob:tovira://localhost/5d1e", Navigation::Load},
        {"tovira://localhost.example.com/", Navigation::HandToOpener},
        {"tovira://localhost:8080/", Navigation::HandToOpener},
        {"tovira://other/", Navigation::HandToOpener},
        {"blob:https://example.com/5d1e", Navigation::HandToOpener},
        {"https://example.com/", Navigation::HandToOpener},
        {"http://127.0.0.1:7333/api/docs", Navigation::HandToOpener},
        {"file:///etc/passwd", Navigation::HandToOpener},
        {"javascript:alert(1)", Navigation::HandToOpener},
        {"about:config", Navigation::HandToOpener},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(judge_navigation(c.uri), c.expected);
    }
}

}  // namespace
}  // namespace tovira::shell
