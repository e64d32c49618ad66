#include "api/handlers/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/api_test_env.hpp"

namespace kelvane::api::test {
namespace {

using namespace std::chrono;
using handlers::health::ProbeAnswer;
using handlers::health::readiness;
using http::Verb;

TEST(Readiness, WindowOfTwoMinutesSinceTheLastSuccess) {
    const base::UtcTime now = *base::parse_rfc3339("2025-03-01T10:00:00Z");
    struct Case {
        const char* what;
        std::optional<base::UtcTime> last;
        ProbeAnswer want;
    };
    const ProbeAnswer ok{http::Status::ok, "ok\n"};
    const auto late = [](std::string s) {
        return ProbeAnswer{http::Status::service_unavailable,
                           "no successful reconciliation in " + s + "s\n"};
    };
    const std::vector<Case> cases{
        {"no success yet", std::nullopt, ok},
        {"just now", now, ok},
        {"exactly 120 s", now - seconds(120), ok},
        {"120 s and 1 ns", now - seconds(120) - nanoseconds(1), late("120")},
        {"120.5 s", now - milliseconds(120500), late("120")},
        {"130 s", now - seconds(130), late("130")},
        {"one nanosecond in the future", now + nanoseconds(1), late("18446744073709551615")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readiness(c.last, now), c.want);
    }
    // A span wider than the signed nanosecond count must not wrap.
    EXPECT_EQ(readiness(base::UtcTime::min(), base::UtcTime::max()), late("18446744073"));
}

void expect_text(const kelvane::test::HttpTestResponse& res, unsigned status,
                 const std::string& body) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ProbeEndpoints, FollowTheOrchestratorsLifeCycle) {
    ApiEnv env;
    expect_text(env.call(Verb::get, "/livez"), 503, "not alive\n");
    expect_text(env.call(Verb::get, "/readyz"), 503, "orchestrator not running\n");

    ASSERT_TRUE(env.run(env.orch->start()).has_value());
    expect_text(env.call(Verb::get, "/livez"), 200, "ok\n");
    expect_text(env.call(Verb::get, "/readyz?verbose=1"), 200, "ok\n");

    ASSERT_TRUE(env.run(env.orch->stop()).has_value());
    expect_text(env.call(Verb::get, "/livez"), 503, "not alive\n");
    expect_text(env.call(Verb::get, "/readyz"), 503, "orchestrator not running\n");
}

}  // namespace
}  // namespace kelvane::api::test
