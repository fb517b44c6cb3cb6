/*
 * Checks how a TMTime is built, compared, described and stored. Times go in as seconds and are
 * held as whole nanoseconds, so the checks look at rounding, sign and the range that 64 bits can
 * hold. A time can also pass through a dictionary, which fills in defaults for what is left out,
 * or through the keyed archive, which has to return each field unchanged. No state is shared
 * between the cases.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/archive/keyed_archive.h"
#include "system/time/daemon/time_value.h"

namespace {

using namespace sys;
using platform::Value;

// The conversion rounds to the nearest nanosecond: 0.9999999999 s becomes 1000000000, where
// cutting off would give 999999999. The last row adds a quarter second, which a double holds
// exactly, so even this large value can be compared to the nanosecond.
TEST(TimeValueTest, SecondsBecomeNanosecondsBothWays) {
    struct Case {
        double seconds;
        int64_t ns;
    } cases[] = {{1.5, 1500000000}, {-1.5, -1500000000}, {0.9999999999, 1000000000}, {7.0e8 + 0.25, 700000000250000000}};
    for (const auto &c : cases) {
        auto t = TMTime::timeWithUtcSUtcUncSRtcSSfSource(c.seconds, 0.1, c.seconds, 1.0, "NTP");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->utc_ns(), c.ns);
        EXPECT_EQ(t->rtc_ns(), c.ns);
        EXPECT_DOUBLE_EQ(t->sfUnc(), 2e-5);
    }
    EXPECT_DOUBLE_EQ(TMTime::timeWithUtcSUtcUncSRtcSSfSource(-1.5, 0, 0, 1, "")->utc_s(), -1.5);
    // Without a nanosecond form there is no time.
    EXPECT_FALSE(TMTime::timeWithUtcSUtcUncSRtcSSfSource(1e19, 0.1, 1, 1.0, "NTP"));
    // A signed 64-bit count of nanoseconds reaches about 9.2e9 seconds either way, and NaN has no
    // integer form. A bad RTC is refused just as a bad UTC is.
    EXPECT_FALSE(TMTime::timeWithUtcSUtcUncSRtcSSfSource(1, 0.1, std::nan(""), 1.0, "NTP"));
    TMTime t;
    EXPECT_FALSE(t.setUtc_s(INFINITY));
    EXPECT_EQ(t.utc_ns(), 0);
    EXPECT_TRUE(t.reliability());
    EXPECT_FALSE(t.isSynthesized());
}

TEST(TimeValueTest, DictionariesGiveAndTakeTheSevenKeys) {
    Value d(Value::Dictionary{{"TMCurrentTime", Value(1000.5)},
                              {"TMTimeError", Value(0.25)},
                              {"TMRtcTime", Value(42.0)},
                              {"TMSource", Value("GPS")}});
    auto t = TMTime::timeWithDictionary(d);
    ASSERT_TRUE(t);
    // No scale factor was given, so the rate is taken as 1 with the default uncertainty of 2e-5.
    EXPECT_DOUBLE_EQ(t->sf(), 1.0);
    EXPECT_DOUBLE_EQ(t->sfUnc(), 2e-5);
    d.set("TMScaleFactor", Value(1.00001));
    EXPECT_DOUBLE_EQ(TMTime::timeWithDictionary(d)->sf(), 1.00001);
    t->setReliability(false);
    Value back = t->dictionary();
    // Four keys went in and seven come out, because defaults are written as well.
    EXPECT_EQ(back.size(), 7u);
    EXPECT_DOUBLE_EQ(back.get("TMCurrentTime")->realValue(), 1000.5);
    EXPECT_DOUBLE_EQ(back.get("TMRtcTime")->realValue(), 42.0);
    EXPECT_EQ(back.get("TMSource")->stringValue(), "GPS");
    EXPECT_FALSE(back.get("TMReliability")->boolValue());
    EXPECT_EQ(t->description(), "1000.500000±0.250000 at 42.000000 from 'GPS'");
    // A missing number reads as 0.
    auto empty = TMTime::timeWithDictionary(Value::dictionary());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->utc_ns(), 0);
}

// The first pair is 2 µs apart and the second half a microsecond. The sources differ in both
// pairs, so they play no part in the result.
TEST(TimeValueTest, EquivalenceIsWithinAMicrosecond) {
    auto a = TMTime::timeWithUtcSUtcUncSRtcSSfSource(100.0, 0.1, 5.0, 1.0, "NTP");
    auto b = TMTime::timeWithUtcSUtcUncSRtcSSfSource(100.000002, 0.1, 5.0, 1.0, "GPS");
    auto c = TMTime::timeWithUtcSUtcUncSRtcSSfSource(100.0000005, 0.1, 5.0, 1.0, "GPS");
    EXPECT_FALSE(a->isEquivalent(*b));
    EXPECT_TRUE(a->isEquivalent(*c));
}

TEST(TimeValueTest, AnArchivedTimeComesBackFieldByField) {
    // The values differ from the defaults, such as 4e-6 against 2e-5 and a reliability of false,
    // so a field lost in the archive would be noticed.
    auto t = TMTime::initWithUtcNsUtcUncSRtcNsSfSfUncSource(-123456789, 0.5, 987654321, 1.000003, 4e-6, "NITZ");
    t->setSynthesized(true);
    t->setReliability(false);
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(t);
    ASSERT_TRUE(data);
    auto back = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TMTime>(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->utc_ns(), t->utc_ns());
    EXPECT_EQ(back->rtc_ns(), t->rtc_ns());
    EXPECT_DOUBLE_EQ(back->utcUnc_s(), 0.5);
    EXPECT_DOUBLE_EQ(back->sf(), 1.000003);
    EXPECT_DOUBLE_EQ(back->sfUnc(), 4e-6);
    EXPECT_EQ(back->source(), "NITZ");
    EXPECT_TRUE(back->isSynthesized());
    EXPECT_FALSE(back->reliability());
    auto copy = t->copy();
    EXPECT_NE(copy.get(), t.get());
    EXPECT_EQ(copy->utc_ns(), t->utc_ns());
}

}  // namespace
