#pragma once
// Dates and cities the world clock's tests are written in, and the case
// its screens are tested in.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "apps/clock/worldclock/city_list_manager.h"
#include "platform/dispatch/clock.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/graphics.h"
#include "platform/ui/tests/ui_fixture.h"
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

// The app's resources, on a test clock in New York (at noon on 1 June
// unless given), the city list read afresh in each case.
class WorldClockTestCase : public UITestCase {
  protected:
    explicit WorldClockTestCase(double now = utc(2026, 6, 1, 16, 0)) : now_(now) {}
    void SetUp() override {
        UITestCase::SetUp();
        platform::ui::setMainBundlePath(CITYCLOCKSAPP_RESOURCES_DIR);
        ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
        clock_->setCurrentDate(asDate(now_));
        apps::TWCCityListManager::_resetSharedInstanceForTesting();
    }
    void TearDown() override {
        apps::TWCCityListManager::_resetSharedInstanceForTesting();
        UITestCase::TearDown();
    }
    // The store's cities, the default city already added.
    void store(std::vector<const char *> zones) {
        platform::worldclock::CityList cities;
        for (const char *z : zones) cities.push_back(city(z));
        ASSERT_TRUE(platform::worldclock::WorldClockManager::saveCities(cities));
        ASSERT_TRUE(platform::worldclock::WorldClockManager::setDefaultCityAdded(true));
    }

  private:
    double now_;
};

}  // namespace worldclock_testing
