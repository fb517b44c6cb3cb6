/*
 * Checks the world clock's day bounds, day words and offsets, sun times, minute ticks, and the
 * time formatter with its label. The fixture puts the device in New York, and the tests that
 * depend on the current time install a test clock, which they set or advance by hand. Expected
 * instants are written in UTC and converted to reference-date seconds, so a zone error shows as a
 * difference of whole hours. Tests that change LC_ALL put it back at their end, since the
 * environment belongs to the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/complication/world_clock.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/timezone/timezone.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::complication;
using namespace std::chrono_literals;

namespace {

// Seconds since the reference date of a UTC date and time.
double utc(int y, int mo, int d, int h, int mi, int s = 0) {
    // timegm reads the fields as UTC whatever the device zone, and counts from 1970. The
    // subtraction moves the origin to the start of 2001, so utc(2001, 1, 1, 0, 0) is 0.
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return double(timegm(&t)) - 978307200.0;
}

// The way back from utc(): adds the same constant to return to the 1970 origin, then converts to
// the clock's own tick.
dispatch::Date asDate(double reference) {
    return dispatch::Date(std::chrono::duration_cast<dispatch::Date::duration>(
        std::chrono::duration<double>(reference + 978307200.0)));
}

// Counts how often a formatter reports a changed text. One watcher can serve several formatters,
// as it ignores which one called.
class TextWatcher : public runtime::QFObject, public DSTTimeFormatterObserver {
  public:
    PLATFORM_RUNTIME_CLASS(TextWatcher, runtime::QFObject)
    void timeFormatterTextDidChange(const Id &) override { ++told; }
    int told = 0;
};
PLATFORM_RUNTIME_REGISTER(TextWatcher) { c.method<&TextWatcher::timeFormatterTextDidChange>("timeFormatterTextDidChange:"); }

class WorldClockKitTest : public ::testing::Test {
  protected:
    // The root_ member is constructed before SetUp runs, so the temporary root is in place when
    // the system zone is set.
    void SetUp() override { ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0); }
    corvel::testing::TempRoot root_;
};

TEST_F(WorldClockKitTest, DayBoundsFollowTheDeviceZoneAcrossAClockChange) {
    // 2026-03-08 is 23 hours long in New York.
    const double noon = utc(2026, 3, 8, 17, 0);
    // The clocks go forward that night, so the day begins at 05:00 UTC (five hours behind) and the
    // next one at 04:00 UTC (four hours behind). Adding 24 hours to the start would land on 01:00
    // of the next day.
    EXPECT_EQ(DSTStartOfDayForDate(noon), utc(2026, 3, 8, 5, 0));
    EXPECT_EQ(DSTStartOfNextDayForDate(noon), utc(2026, 3, 9, 4, 0));
    // The instant of midnight belongs to the day it begins, not to the one it ends.
    EXPECT_EQ(DSTStartOfDayForDate(utc(2026, 3, 9, 4, 0)), utc(2026, 3, 9, 4, 0));
    EXPECT_EQ(DSTDeviceSecondsFromGMT(noon), -4 * 3600);
}

TEST_F(WorldClockKitTest, DayWordAndDifference) {
    // The offsets below count from the device zone, not from GMT: 4 hours on from 19:30 is 23:30,
    // still today, while 5 hours on is 00:30 tomorrow.
    auto clock = dispatch::TestClock::install(asDate(utc(2026, 6, 1, 23, 30)));  // 19:30 in New York
    struct Case {
        double offset;
        const char *day, *difference, *capsDifference;
    } cases[] = {
        {0, "Today", "0HRS", "0hrs"},
        {4 * 3600.0, "Today", "+4HRS", "+4hrs"},
        {5 * 3600.0, "Tomorrow", "+5HRS", "+5hrs"},    // 00:30 there
        {13.5 * 3600, "Tomorrow", "+13:30HRS", "+13:30hrs"},
        {-3.5 * 3600, "Today", "-3:30HRS", "-3:30hrs"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DSTWorldClockTimeFormatter::dayForOffset(c.offset), c.day) << c.offset;
        auto plain = DSTWorldClockTimeFormatter::differenceForOffsetCaps(c.offset, false);
        EXPECT_EQ(plain->string(), c.difference);
        for (const auto &run : plain->runs()) EXPECT_FALSE(run.attributes.count(DSTWorldClockCapsAttribute));
        auto caps = DSTWorldClockTimeFormatter::differenceForOffsetCaps(c.offset, true);
        EXPECT_EQ(caps->string(), c.capsDifference);
        // With caps on, the unit at the end carries the attribute and the sign or digit at the
        // start does not.
        EXPECT_TRUE(caps->attributesAtIndex(caps->length() - 1).count(DSTWorldClockCapsAttribute));
        EXPECT_FALSE(caps->attributesAtIndex(0).count(DSTWorldClockCapsAttribute));
    }
    clock->setCurrentDate(asDate(utc(2026, 6, 1, 4, 30)));  // 00:30 in New York
    EXPECT_EQ(DSTWorldClockTimeFormatter::dayForOffset(-3600), "Yesterday");
    // The word is the locale's.
    const char *old = std::getenv("LC_ALL");
    // Copies the value, because the pointer from getenv may no longer hold it after setenv.
    std::string saved = old ? old : "";
    setenv("LC_ALL", "de_DE", 1);
    EXPECT_EQ(DSTWorldClockTimeFormatter::dayForOffset(0), "Heute");
    if (old) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
}

TEST_F(WorldClockKitTest, SunRiseAndSetOrConstantSun) {
    auto london = worldclock::ALCity::cityWithIdentifier(worldclock::almanacEntryForZone("Europe/London")->identifier);
    auto info = DSTUIAlmanacTransitInfo::transitInfoForDateCity(utc(2026, 6, 21, 12, 0), london);
    auto rise = runtime::cast<runtime::QFDate>(info->rise()), set = runtime::cast<runtime::QFDate>(info->set());
    ASSERT_TRUE(rise && set);
    // About 04:43 and 21:21 local (BST), within a few minutes.
    EXPECT_NEAR(rise->timeIntervalSinceReferenceDate(), utc(2026, 6, 21, 3, 43), 300);
    EXPECT_NEAR(set->timeIntervalSinceReferenceDate(), utc(2026, 6, 21, 20, 21), 300);
    EXPECT_EQ(info->constantSun(), DSTConstantSunNone);

    auto vostok = worldclock::ALCity::cityWithIdentifier(worldclock::almanacEntryForZone("Antarctica/Vostok")->identifier);
    auto winter = DSTUIAlmanacTransitInfo::transitInfoForDateCity(utc(2026, 6, 21, 12, 0), vostok);
    // In the polar night there is neither rise nor set, and constantSun tells which of the two
    // constant states holds. December gives the opposite one.
    EXPECT_FALSE(winter->rise());
    EXPECT_FALSE(winter->set());
    EXPECT_EQ(winter->constantSun(), DSTConstantSunDown);
    EXPECT_EQ(DSTUIAlmanacTransitInfo::transitInfoForDateCity(utc(2026, 12, 21, 12, 0), vostok)->constantSun(),
              DSTConstantSunUp);
    // Without a city the rise is absent too, but constantSun stays at none, so a missing rise
    // alone does not mean a constant sun.
    auto none = DSTUIAlmanacTransitInfo::transitInfoForDateCity(utc(2026, 6, 21, 12, 0), nullptr);
    EXPECT_FALSE(none->rise());
    EXPECT_EQ(none->constantSun(), DSTConstantSunNone);
}

TEST_F(WorldClockKitTest, MinuteTicksAtEachNewMinuteUntilStopped) {
    auto clock = dispatch::TestClock::install(asDate(utc(2026, 6, 1, 12, 0, 30)));
    auto timer = DSTClockTimer::sharedInstance();
    std::vector<double> ticks;
    int64_t token = timer->startMinuteUpdatesWithHandlerIdentificationLog(
        [&](double date) { ticks.push_back(date); }, [] { return std::string("test"); });
    // From 12:00:30, 29 seconds lead to 12:00:59 and the next one to 12:01:00. Ticks follow the
    // clock's minute, not 60 seconds from the start.
    clock->advance(29s);
    EXPECT_TRUE(ticks.empty());
    clock->advance(1s);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_NEAR(ticks[0], utc(2026, 6, 1, 12, 1), 0.01);
    clock->advance(60s);
    EXPECT_EQ(ticks.size(), 2u);
    // The timer is shared and the handler refers to the local vector, so it must be stopped before
    // the test ends.
    timer->stopMinuteUpdatesForToken(token);
    clock->advance(180s);
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_EQ(timer->_clientCount(), 0u);
}

TEST_F(WorldClockKitTest, FormatterInItsOwnZoneMarksTheDesignator) {
    const char *old = std::getenv("LC_ALL");
    std::string saved = old ? old : "";
    setenv("LC_ALL", "en_US", 1);
    DSTTimeFormatter f;
    f.setTimeZone("Asia/Tokyo");
    f.setSuppressesDesignatorWhitespace(true);
    f.setOverrideDate(std::make_shared<runtime::QFDate>(utc(2026, 6, 1, 12, 5)));  // 21:05 in Tokyo
    f.setPausedForReason(true, "AlwaysPaused");
    EXPECT_TRUE(f.paused());
    EXPECT_EQ(f.timeAndDesignatorText()->string(), "9:05PM");
    DSTRange r = f.designatorRangeInTimeAndDesignatorText();
    // "9:05" takes four bytes and no space follows it, so the designator starts at 4.
    EXPECT_EQ(r.location, 4u);
    EXPECT_EQ(r.length, 2u);
    setenv("LC_ALL", "de_DE", 1);
    // The same formatter follows the new locale at the next call. German time has 24 hours, so
    // there is no designator to find.
    EXPECT_EQ(f.timeAndDesignatorText()->string(), "21:05");
    EXPECT_EQ(f.designatorRangeInTimeAndDesignatorText().location, kDSTNotFound);
    if (old) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
}

TEST_F(WorldClockKitTest, TimeLabelsFollowTheirFormatterAndObserversHearOfChangedTexts) {
    const char *old = std::getenv("LC_ALL");
    std::string saved = old ? old : "";
    setenv("LC_ALL", "en_US", 1);
    auto clock = dispatch::TestClock::install(asDate(utc(2026, 6, 1, 12, 0, 30)));
    auto live = DSTUITimeLabel::labelWithOptions(2);
    // This setter only stores the flag, so it comes before the zone, whose change brings the new
    // text.
    live->timeFormatter()->setSuppressesDesignatorWhitespace(true);
    auto watcher = std::make_shared<TextWatcher>();
    live->timeFormatter()->addObserver(watcher);
    live->timeFormatter()->setTimeZone("Asia/Tokyo");
    EXPECT_EQ(watcher->told, 1);
    EXPECT_EQ(live->text(), "9:00PM");
    live->timeFormatter()->setTimeZone("Asia/Tokyo");  // the same text: not told
    EXPECT_EQ(watcher->told, 1);
    clock->advance(30s);  // the minute moves on
    EXPECT_EQ(watcher->told, 2);
    EXPECT_EQ(live->text(), "9:01PM");

    // Paused: a new override date shows, the minutes do not.
    auto paused = DSTUITimeLabel::labelWithOptions(2);
    paused->setPaused(true);
    paused->timeFormatter()->addObserver(watcher);
    paused->timeFormatter()->setTimeZone("Asia/Tokyo");
    paused->timeFormatter()->setOverrideDate(std::make_shared<runtime::QFDate>(utc(2026, 6, 1, 20, 58)));
    // 20:58 UTC is 5:58 the next morning in Tokyo. This formatter was not told to suppress the
    // space, so it appears.
    EXPECT_EQ(paused->text(), "5:58 AM");
    live->timeFormatter()->removeObserver(watcher);
    paused->timeFormatter()->removeObserver(watcher);
    // Taken after both removals, since the paused formatter's changes may have raised the count
    // too.
    const int before = watcher->told;
    clock->advance(60s);
    EXPECT_EQ(watcher->told, before);
    EXPECT_EQ(live->text(), "9:01PM");  // unobserved formatters stop ticking
    if (old) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
}

}  // namespace
