#pragma once
// Dates and cities the world clock's tests are written in.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/worldclock/worldclock.h"

namespace worldclock_testing {

// Seconds since the reference date of a UTC wall time.
inline double utc(int y, int mo, int d, int h, int mi, int s = 0) {
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return double(timegm(&t)) - 978307200.0;
}

inline platform::dispatch::Date asDate(double reference) {
    return platform::dispatch::Date(std::chrono::duration_cast<platform::dispatch::Date::duration>(
        std::chrono::duration<double>(reference + 978307200.0)));
}

// The almanac's city of a time zone; a zone it lacks fails the case.
inline std::shared_ptr<platform::worldclock::WorldClockCity> city(const char *zone) {
    const platform::worldclock::AlmanacEntry *e = platform::worldclock::almanacEntryForZone(zone);
    EXPECT_TRUE(e) << zone;
    return e ? platform::worldclock::WorldClockCity::cityWithALCityIdentifier(e->identifier) : nullptr;
}

}  // namespace worldclock_testing
