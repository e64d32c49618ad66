#include "reconciler/loop_beacon.hpp"

#include <gtest/gtest.h>

namespace kelvane::reconciler {
namespace {

TEST(LoopBeacon, ALoopThatEndsLateDoesNotTakeTheNextOneWithIt) {
    LoopBeacon beacon;
    EXPECT_FALSE(beacon.view().alive);
    const auto first = beacon.started();
    beacon.stopped();  // its stop gave up waiting for it
    const auto second = beacon.started();
    beacon.ended(first);  // the first loop leaves only now
    EXPECT_TRUE(beacon.view().alive);
    beacon.ended(second);  // a loop that ends by itself is no longer alive
    EXPECT_FALSE(beacon.view().alive);
}

TEST(LoopBeacon, KeepsTheLastBeatAndSuccess) {
    LoopBeacon beacon;
    const base::UtcTime t1 = *base::parse_rfc3339("2025-03-01T10:00:00Z");
    const base::UtcTime t2 = *base::parse_rfc3339("2025-03-01T10:00:05Z");
    beacon.beat(t1);
    beacon.succeeded(t1);
    beacon.beat(t2);  // a cycle under way: beaten, not yet succeeded
    const auto v = beacon.view();
    EXPECT_EQ(v.heartbeat, t2);
    EXPECT_EQ(v.last_success, t1);
}

}  // namespace
}  // namespace kelvane::reconciler
