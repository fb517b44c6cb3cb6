/*
 * Checks the time utilities against fixed inputs and results worked out by hand. Tests that touch
 * the clocks install a simulated kernel through the fixture, then move it, make it fail or look at
 * what was written to it. The installed kernel is state of the whole process, so the fixture puts
 * the platform's back after every test. Tests of pure conversions, ranges, claims, observers and
 * name tables install nothing.
 */
#include "system/time/common/time_utilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "system/time/common/command_vocabulary.h"
#include "system/time/common/tm_simulated_kernel.h"

namespace {

using namespace sys;
using platform::Value;

class TimeUtilitiesTest : public ::testing::Test {
  protected:
    // Returns the same kernel object that the utilities now read, so a test can put it to sleep,
    // make its reads fail or inspect its offset.
    std::shared_ptr<TMSimulatedKernel> install(TMSimulatedKernel::Options options = {}) {
        auto kernel = std::make_shared<TMSimulatedKernel>(options);
        TMCommonSetKernel(kernel);
        return kernel;
    }
    // Runs after a failed test too. Installing null also raises the kernel generation, so the
    // rate, timebase and counter names kept from this test's kernel are not used by the next.
    void TearDown() override { TMCommonSetKernel(nullptr); }
};

TEST_F(TimeUtilitiesTest, SecondsBecomeNanosecondsOnlyWhereTheyHaveThatForm) {
    struct Case {
        double seconds;
        std::optional<int64_t> ns;
    } cases[] = {
        {1.5, 1500000000},
        {-1.5, -1500000000},
        {0.9999999999, 1000000000},
        {-0.0000000005, -1},  // halves away from zero
        {9223372036.0, 9223372036000000000},
        {9223372036.854776, std::nullopt},
        {-9223372036.854776, std::nullopt},
        {1e300, std::nullopt},
        {NAN, std::nullopt},
        {INFINITY, std::nullopt},
    };
    // 9223372036.854776 is the limit itself and is refused, while 9223372036.0 still fits below
    // INT64_MAX. 0.9999999999 has no whole second, but its fraction rounds up to a full
    // 1000000000.
    for (const auto &c : cases) EXPECT_EQ(TMNanoTimeIntervalFromCF(c.seconds), c.ns) << c.seconds;
}

TEST_F(TimeUtilitiesTest, TimevalsHoldEveryTimeFrom1970WithANanosecondForm) {
    timeval tv{};
    ASSERT_TRUE(TMCommonCFAbsoluteTimeToTimeval(0.25, &tv));
    EXPECT_EQ(tv.tv_sec, 978307200);
    EXPECT_EQ(tv.tv_usec, 250000);
    // Past 2038, where 32-bit seconds end.
    ASSERT_TRUE(TMCommonCFAbsoluteTimeToTimeval(1169176447.5, &tv));
    EXPECT_EQ(tv.tv_sec, 2147483647);
    EXPECT_EQ(tv.tv_usec, 500000);
    ASSERT_TRUE(TMCommonCFAbsoluteTimeToTimeval(3.0e9, &tv));
    EXPECT_EQ(tv.tv_sec, static_cast<time_t>(3978307200));
    EXPECT_DOUBLE_EQ(TMCommonTimevalToCFAbsoluteTime(tv), 3.0e9);
    // The finite bounds are exclusive: -978307200.0 is exactly 1970, and 8245064836 + 978307200 =
    // 9223372036 is the first whole second refused at the upper end.
    for (double bad : {-978307200.0, -1.0e10, 8245064836.0, 1e300, double(NAN), double(INFINITY), -double(INFINITY)})
        EXPECT_FALSE(TMCommonCFAbsoluteTimeToTimeval(bad, &tv)) << bad;
}

TEST_F(TimeUtilitiesTest, PlausibilityAndRangeChecks) {
    struct Case {
        double t;
        bool plausible;
    } times[] = {{0.5, false},          {-0.9, false},        {-978307200.4, false}, {-3061152000.0, false},
                 {-63145612800.5, false}, {double(NAN), false}, {2.0, true},          {-978307202.0, true},
                 {7.0e8, true}};
    // A time is refused within one second of a marker date, on either side: 0.5 and -0.9 are near
    // 0, while 2.0 and -978307202.0 lie two seconds from theirs and pass.
    for (const auto &c : times) EXPECT_EQ(TMCommonIsPlausibleTime(c.t), c.plausible) << c.t;
    EXPECT_TRUE(TMCommonIsValidTzOffset(-960));
    EXPECT_TRUE(TMCommonIsValidTzOffset(960));
    EXPECT_FALSE(TMCommonIsValidTzOffset(961));
    EXPECT_FALSE(TMCommonIsValidTzOffset(-961));
    EXPECT_TRUE(TMCommonIsValidMcc(999));
    EXPECT_TRUE(TMCommonIsValidMcc(0));
    EXPECT_FALSE(TMCommonIsValidMcc(1000));
    EXPECT_FALSE(TMCommonIsValidMcc(-1));
}

TEST_F(TimeUtilitiesTest, TheCounterIsReadInTheMiddleOfItsTickAndTheOffsetKept) {
    TMSimulatedKernel::Options options;
    options.rateMicroseconds = 1000000;  // a resolution of 1 s
    options.machAtStart = 1000000000;
    options.rtcOriginMicroseconds = 4000000;  // the counter reads 5000000 µs
    auto kernel = install(options);
    EXPECT_TRUE(TMCommonHasKernelMonotonicClock());
    EXPECT_DOUBLE_EQ(TMCommonMonotonicClockRate(), 1.0);
    // 5000000 µs is 5.0 s, and half of the 1 s tick is added.
    EXPECT_DOUBLE_EQ(TMCommonGetMonotonicTime(), 5.5);

    uint64_t mach = 0;
    double uncertainty = 0;
    // Counter and ticks come back as one pair here, so no half tick is added and the uncertainty
    // stays at 0.0005.
    EXPECT_DOUBLE_EQ(TMCommonGetMonotonicAndMachTime(&mach, &uncertainty), 5.0);
    EXPECT_DOUBLE_EQ(uncertainty, 0.0005);
    EXPECT_GE(mach, 1000000000u);

    // Nanoseconds go in but the kernel holds microseconds, so -7000 is stored as -7. The 0
    // returned is the offset it replaced.
    EXPECT_EQ(TMCommonSetMonotonicClockOffset(-7000), 0);  // previous none; unlikely but used
    EXPECT_EQ(kernel->monotonicOffsetMicroseconds(), -7);
    EXPECT_EQ(TMCommonSetMonotonicClockOffset(0), -7000);  // 0 only reads
    EXPECT_EQ(kernel->monotonicOffsetMicroseconds(), -7);

    // Three failures use up the three attempts of the combined read; the plain read at the end
    // then finds the counter working again.
    kernel->failMonotonicReads(3);
    EXPECT_EQ(TMCommonGetMonotonicAndMachTime(&mach, &uncertainty), -1);
    EXPECT_EQ(mach, 0u);
    EXPECT_EQ(uncertainty, -1);
    EXPECT_DOUBLE_EQ(TMCommonGetMonotonicTime(), 5.5);
}

TEST_F(TimeUtilitiesTest, WithoutTheCounterTheContinuousTicksStandIn) {
    TMSimulatedKernel::Options options;
    options.hasMonotonicClock = false;
    options.readCostNanoseconds = 0;
    auto kernel = install(options);
    EXPECT_FALSE(TMCommonHasKernelMonotonicClock());
    kernel->sleep(2.0);
    EXPECT_DOUBLE_EQ(TMCommonGetMonotonicTime(), 3.0);  // 1 s at start + 2 s asleep
    uint64_t mach = 0;
    EXPECT_DOUBLE_EQ(TMCommonGetMonotonicAndMachTime(&mach, nullptr), 3.0);
    EXPECT_EQ(mach, 1000000000u);  // the absolute ticks stopped while asleep
    int64_t offset = TMCommonSetMonotonicClockOffset(123456000);
    EXPECT_EQ(kernel->monotonicOffsetMicroseconds(), 0);
    // The slack is 1000 ns, because the wall clock comes in whole microseconds and a double near
    // 1.7e18 moves in steps of 256.
    EXPECT_NEAR(static_cast<double>(offset), (7.0e8 + 2 + kTMUnixToReference - 3.0) * 1e9, 1e3);
}

TEST_F(TimeUtilitiesTest, TicksConvertThroughTheReducedTimebase) {
    TMSimulatedKernel::Options options;
    options.numer = 250;
    options.denom = 6;  // reduces to 125/3
    install(options);
    uint32_t numer = 0, denom = 0;
    TMCommonGetMachTimebase(&numer, &denom);
    EXPECT_EQ(numer, 125u);
    EXPECT_EQ(denom, 3u);
    EXPECT_EQ(TMCommonConvertTicksToNanoTime(3), 125);
    EXPECT_EQ(TMCommonConvertTicksToNanoTime(24000000), 1000000000);
    // A product past 64 bits still converts.
    EXPECT_EQ(TMCommonConvertTicksToNanoTime(200000000000000000ull), 8333333333333333333ll);
    EXPECT_DOUBLE_EQ(TMCommonMachTicksToSeconds(24000000), 1.0);
    // The first count is the later one, so the interval is negative while the distance is not.
    EXPECT_DOUBLE_EQ(TMCommonMachIntervalSeconds(48000000, 24000000), -1.0);
    EXPECT_DOUBLE_EQ(TMCommonMachDistanceSeconds(48000000, 24000000), 1.0);
}

TEST_F(TimeUtilitiesTest, ClaimsMoveForwardWithTheirRateAndError) {
    Value claim(Value::Dictionary{{"TMCurrentTime", Value(1000.0)},
                                  {"TMRtcTime", Value(10.0)},
                                  {"TMTimeError", Value(0.5)},
                                  {"TMSource", Value("NTP")},
                                  {"TMScaleFactor", Value(1.5)}});
    EXPECT_DOUBLE_EQ(TMCommonPropagatedTime(claim, 110.0), 1100.0);  // the rate counts for the filter only
    EXPECT_DOUBLE_EQ(TMCommonPropagatedTimeError(claim, 110.0), 0.5 + 100 * 2e-5);
    // RTC -90 lies 100 s before the claim's 10, and the error grows with distance in both
    // directions: 0.5 + 0.002.
    EXPECT_DOUBLE_EQ(TMCommonPropagatedTimeError(claim, -90.0), 0.5 + 100 * 2e-5);
    claim.set("TMSource", Value("TMTimeSynthesizer"));
    EXPECT_DOUBLE_EQ(TMCommonPropagatedTime(claim, 110.0), 1150.0);
    claim.remove("TMRtcTime");
    EXPECT_TRUE(std::isnan(TMCommonPropagatedTime(claim, 110.0)));
}

TEST_F(TimeUtilitiesTest, AnObserverLastsWhileItsClosureSaysSo) {
    platform::notify::Center center;
    int calls = 0, longer = 0;
    TMCommonObserveNotificationWhile(center, "Once", nullptr, nullptr, [&](const platform::notify::Notification &) {
        ++calls;
        return false;
    });
    TMCommonObserveNotificationWhile(center, "Once", nullptr, nullptr, [&](const platform::notify::Notification &) {
        return ++longer < 3;
    });
    // The first observer ends at its first call; the second returns true twice and false at its
    // third. Later posts must raise neither count. The counts are read straight after the loop,
    // which relies on a null queue delivering within post.
    for (int i = 0; i < 5; ++i) center.post("Once");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(longer, 3);
}

TEST_F(TimeUtilitiesTest, NamesAndCodesOfCommandsAndSources) {
    EXPECT_EQ(TMCommonCommandCode("TMSetSourceTime"), 0);
    EXPECT_EQ(TMCommonCommandCode("TMResetToFirstLaunch"), 26);
    EXPECT_EQ(TMCommonCommandCode("TMSetManualTime"), 27);
    EXPECT_EQ(TMCommonCommandCode(""), 27);
    EXPECT_EQ(TMCommonCommandName(23), "TMSystemWillWake");
    // Numbers above and below the table both give the unknown name.
    EXPECT_EQ(TMCommonCommandName(28), "TMUnknown");
    EXPECT_EQ(TMCommonCommandName(-1), "TMUnknown");
    EXPECT_EQ(TMCommonSourceCode("MobileHostgate"), 8);
    EXPECT_EQ(TMCommonSourceCode("BeamletSendingDeviceTime"), 22);
    EXPECT_EQ(TMCommonSourceCode("Sundial"), 23);
    EXPECT_EQ(TMCommonSourceName(21), "FilesystemTimestamp");
    EXPECT_EQ(TMCommonSourceName(24), "Unknown");
}

}  // namespace
