/*
 * Checks the offsets from UTC under zones set through TZ, both for now and for given instants.
 */
#include "scoped_environment.hpp"

#include <korvan/os/time_zone.hpp>

#include <gtest/gtest.h>

#include <ctime>

namespace korvan::os {
namespace {

// POSIX zone strings count hours west of UTC, so "<+07>-7" lies seven hours east: 7 * 3600 =
// 25200.
TEST(TimeZone, OffsetFollowsTheZoneInForce) {
    struct Case {
        const char* zone;
        std::int32_t offset_s;
    };
    // Zones without daylight saving rules, so the answer does not depend on the date.
    const Case cases[] = {
        {"<+07>-7", 25200}, {"<-05>5", -18000}, {"UTC0", 0}, {"<+0530>-5:30", 19800}};
    for (const Case& c : cases) {
        test::ScopedEnvironment environment;
        environment.set("TZ", c.zone);
        EXPECT_EQ(local_utc_offset(), c.offset_s) << c.zone;
    }
    ::tzset();
}

TEST(TimeZone, AnInstantHasTheOffsetInForceThen) {
    {
        // The inner block restores TZ when it ends, so the closing tzset reads the old zone again.
        test::ScopedEnvironment environment;
        environment.set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        ::tzset();
        EXPECT_EQ(utc_offset_at(1782000000), 7200) << "2026-06-21, summer time";
        EXPECT_EQ(utc_offset_at(1798365600), 3600) << "2026-12-27, winter time";
    }
    ::tzset();
}

} // namespace
} // namespace korvan::os
