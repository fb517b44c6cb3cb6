/*
 * Checks conversion between dates, stored as seconds from the reference date, and the calendar
 * parts of a local zone. Expected instants are mostly built from calendar parts by two small
 * helpers and compared with what the calendar's day and hour functions give. The tests whose parts
 * depend on local time fix a zone first, since the same parts name different instants elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/runtime/runtime.h"
#include "tests/support/time_zone.h"

using platform::runtime::QFCalendar;
using platform::runtime::QFDate;
using platform::runtime::QFDateComponents;

namespace {

// 2025-06-14 12:00:00 UTC in seconds since the reference date.
constexpr double kJune14Noon = 771595200;

// Minute and second stay unset; a caller that needs them sets them on the returned object.
std::shared_ptr<QFDateComponents> components(int64_t y, int64_t m, int64_t d, int64_t h = 0) {
    auto c = std::make_shared<QFDateComponents>();
    c->setYear(y);
    c->setMonth(m);
    c->setDay(d);
    c->setHour(h);
    return c;
}

// A failed conversion is recorded as a test failure and read as 0, so the calling test runs on
// instead of dereferencing null.
double dateOf(int64_t y, int64_t m, int64_t d, int64_t h = 0) {
    auto date = std::dynamic_pointer_cast<QFDate>(QFCalendar::currentCalendar()->dateFromComponents(components(y, m, d, h)));
    EXPECT_NE(date, nullptr);
    return date ? date->timeIntervalSinceReferenceDate() : 0;
}

TEST(Calendar, DaysLastAsLongAsTheClockSays) {
    corvel::testing::ScopedTimeZone zone("Europe/Berlin");
    // Hours from one local midnight to the next: March 30 loses an hour to summer time, October 26
    // gains one.
    struct Case {
        int64_t month, day;
        double hours;
    } cases[] = {{6, 14, 24}, {3, 30, 23}, {10, 26, 25}};
    for (const Case &c : cases) {
        double noon = dateOf(2025, c.month, c.day, 12);
        double start = QFCalendar::startOfDay(noon);
        EXPECT_EQ(start, dateOf(2025, c.month, c.day)) << c.month << "-" << c.day;
        EXPECT_EQ(QFCalendar::startOfDayByAddingDays(1, noon) - start, c.hours * 3600) << c.month << "-" << c.day;
    }
    // The repeated hour of the autumn change: each copy starts its own hour.
    double secondTwoOClock = dateOf(2025, 10, 26) + 3 * 3600 + 1800;
    // Three hours after midnight the clock shows 02:00 for the second time, so 3.5 hours in is the
    // second 02:30. Its hour starts at 3 hours, not at the first 02:00, 2 hours in.
    EXPECT_EQ(QFCalendar::startOfHour(secondTwoOClock), dateOf(2025, 10, 26) + 3 * 3600);
}

TEST(Calendar, ComponentsRoundTripAndDaysCountFromTheReferenceDay) {
    corvel::testing::ScopedTimeZone zone("UTC");
    auto calendar = QFCalendar::currentCalendar();
    auto c = calendar->componentsFromDate(std::make_shared<QFDate>(kJune14Noon + 61));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->year(), 2025);
    EXPECT_EQ(c->month(), 6);
    EXPECT_EQ(c->day(), 14);
    EXPECT_EQ(c->hour(), 12);
    EXPECT_EQ(c->minute(), 1);
    EXPECT_EQ(c->second(), 1);
    auto back = std::dynamic_pointer_cast<QFDate>(calendar->dateFromComponents(c));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->timeIntervalSinceReferenceDate(), kJune14Noon + 61);

    // The index rounds down, not toward zero: noon on June 14 is 8930.5 days in and gives 8930,
    // and one second before the reference day gives -1.
    EXPECT_EQ(QFCalendar::dayIndex(0), 0);
    EXPECT_EQ(QFCalendar::dayIndex(86399), 0);
    EXPECT_EQ(QFCalendar::dayIndex(86400), 1);
    EXPECT_EQ(QFCalendar::dayIndex(kJune14Noon), 8930);
    EXPECT_EQ(QFCalendar::dayIndex(-1), -1);
}

// The second before the epoch is a date like any other, whichever local day
// it falls on.
TEST(Calendar, TheSecondBeforeTheEpochIsADate) {
    // All three rows name the same instant, Unix time -1. C's mktime also returns -1 for failure,
    // so this second is easily mistaken for an error.
    struct Case {
        const char *zone;
        int64_t year, month, day, hour;
    } cases[] = {{"UTC", 1969, 12, 31, 23}, {"Europe/Berlin", 1970, 1, 1, 0}, {"America/New_York", 1969, 12, 31, 18}};
    for (const Case &c : cases) {
        corvel::testing::ScopedTimeZone zone(c.zone);
        auto parts = components(c.year, c.month, c.day, c.hour);
        parts->setMinute(59);
        parts->setSecond(59);
        auto date = std::dynamic_pointer_cast<QFDate>(QFCalendar::currentCalendar()->dateFromComponents(parts));
        ASSERT_NE(date, nullptr) << c.zone;
        EXPECT_EQ(date->timeIntervalSinceReferenceDate(), -1 - 978307200.0) << c.zone;
    }
}

TEST(Calendar, DatesOutsideItsYearsComeBackUnchanged) {
    for (double far : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
        double start = QFCalendar::startOfDay(far);
        // NaN is unequal even to itself, so it needs its own check.
        EXPECT_TRUE(start == far || (std::isnan(start) && std::isnan(far)));
        EXPECT_EQ(QFCalendar::dayIndex(far), 0);
        EXPECT_EQ(QFCalendar::currentCalendar()->componentsFromDate(std::make_shared<QFDate>(far)), nullptr);
    }
    EXPECT_EQ(QFCalendar::currentCalendar()->dateFromComponents(std::make_shared<QFDateComponents>()), nullptr)
        << "no year";
}

}  // namespace
