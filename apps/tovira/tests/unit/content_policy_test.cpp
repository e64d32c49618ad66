/*
 * Checks the Content-Security-Policy text built from a list of connect sources. The other
 * directives are fixed and only connect-src varies: accepted sources follow 'self' in their given
 * order, and rejected ones are left out with a warning in the log. The last test looks at the
 * source list compiled into the application.
 */
#include "shell/content_policy.hpp"

#include "shell/config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tovira::shell {
namespace {

using kelvane::base::log::Level;
using kelvane::test::LogLine;

// Limits the captured log to the lines of this module.
constexpr std::string_view kTarget = "tovira::shell::content_policy";

TEST(ContentPolicy, IsOurOriginPlusTheConnectSources) {
    const std::vector<std::string> sources{"http://127.0.0.1:7333", "ws://localhost:7333"};
    EXPECT_EQ(content_security_policy(sources),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: https:; font-src 'self' data:; "
              "connect-src 'self' http://127.0.0.1:7333 ws://localhost:7333; object-src 'none'; "
              "base-uri 'self'; form-action 'self'; frame-src 'self'");
}

// A rejected source is dropped whole, never trimmed to its harmless part, while the others in the
// list stay.
TEST(ContentPolicy, LeavesOutSourcesThatCouldWidenIt) {
    struct Case {
        std::vector<std::string> sources;
        std::string connect;  // the connect-src directive's sources
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {{}, "'self'", {}},
        {{"https://api.example.com"}, "'self' https://api.example.com", {}},
        {{"", "*", "http://a:1"}, "'self' http://a:1", {"\"\"", "\"*\""}},
        {{"http://a:1 *", "http://a:1; script-src *", "http://a:1,script-src *"},
         "'self'",
         {"\"http://a:1 *\"", "\"http://a:1; script-src *\"", "\"http://a:1,script-src *\""}},
        {{"http://a:1\r\nX-Evil: 1", "http://a:1\t*", "http://\xC3\xA9.example"},
         "'self'",
         {"\"http://a:1\\r\\nX-Evil: 1\"", "\"http://a:1\\t*\"", "\"http://\xC3\xA9.example\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sources));
        // Must exist before the call, and is new for each row so that earlier warnings are not
        // counted.
        kelvane::test::LogCapture logs;
        EXPECT_EQ(content_security_policy(c.sources),
                  fmt::format("default-src 'self'; script-src 'self'; style-src 'self' "
                              "'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' "
                              "data:; connect-src {}; object-src 'none'; base-uri 'self'; "
                              "form-action 'self'; frame-src 'self'",
                              c.connect));
        // One warning per dropped source, in input order. The source is quoted with its control
        // characters escaped, so a line break in it cannot split the log line. Rows that drop
        // nothing expect an empty list.
        std::vector<LogLine> expected;
        for (const auto& d : c.dropped) {
            expected.push_back(
                {Level::Warn, std::string(kTarget),
                 fmt::format("Left the connect source {} out of the Content-Security-Policy", d)});
        }
        EXPECT_EQ(logs.lines(kTarget), expected);
    }
}

// The compiled-in sources: the local API under both names, the local services' own ports (the
// interface reads the sync service's status there) and the build's interface settings, each
// once (the default API address is one of the first two).
TEST(ContentPolicy, CompiledSourcesAreTheApiAndTheLocalServices) {
    // Compared as a superset because the build's interface settings may add further sources.
    const auto sources = compiled_config().connect_sources;
    EXPECT_THAT(sources, ::testing::IsSupersetOf({std::string("http://127.0.0.1:7333"),
                                                  std::string("http://localhost:7333"),
                                                  std::string("http://localhost:*")}));
    // Sorting places equal entries side by side, which is what adjacent_find needs to detect any
    // duplicate.
    auto sorted = sources;
    std::ranges::sort(sorted);
    EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end());
}

}  // namespace
}  // namespace tovira::shell
