// Applying the best time: slews, steps, the run of attempts, the repeated
// step detector, the kernel's RTC offset and the zone link.

#include <cmath>

#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/timezone/timezone.h"
#include "platform/value/plist.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/tests/core_fixture.h"

namespace {

using namespace sys;
using platform::Value;
using sys::testing::CoreFixture;

// Each test calls makeCore itself, after its own preferences are in place, so it can still replace
// the 0.1 s step threshold set here. Under that threshold an error of 0.01 s is slewed and one of
// 2 s is stepped.
class SystemTimeTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        setPreference("SettimeofdayThreshold", Value(0.1));
    }
    // Claims one NTP time while the wall clock is off by `error` seconds.
    void claimWithWallError(double error) {
        // The error is wall clock less true time, so a negative one means a clock that is behind:
        // -0.001 leads to a slew of +1000000 ns. It is set before the claim, since the claim sets
        // off the attempts.
        kernel->setWallClockError(error);
        execute(ntpClaim(0.01));
    }
    size_t count(const char *text) { return sink.count(text); }
};

// The offset goes out in nanoseconds, so 0.001 s is 1000000. The frequency is in parts per million
// times 65536, so a rate of 1.00001 is 10 ppm, or 655360. The error bound is in microseconds, so
// 0.25 s is 250000. In modes, 0x2011 stands for nanoseconds, status and offset; 0x2 is added for a
// frequency and 0x4 for an error bound. A rate of exactly 1 counts as no rate.
TEST_F(SystemTimeTest, TheSlewCarriesOffsetRateAndErrorInTheKernelsUnits) {
    makeCore();
    struct Case {
        double adjustment;
        std::optional<double> rate, uncertainty;
        unsigned modes;
        long offset, freq, maxerror;
    } cases[] = {
        {0.001, std::nullopt, std::nullopt, 0x2011, 1000000, 0, 0},
        {0.001, 1.0, std::nullopt, 0x2011, 1000000, 0, 0},
        {-0.001, 1.00001, std::nullopt, 0x2013, -1000000, 655360, 0},
        {0.001, std::nullopt, 0.25, 0x2015, 1000000, 0, 250000},
        // A rate of 0 and a vast uncertainty are cut to what the kernel takes.
        {0.001, 0.0, 1e12, 0x2017, 1000000, -500 * 65536, 16000000},
        {0.001, 2.0, -1.0, 0x2017, 1000000, 500 * 65536, 0},
    };
    // The last two rows meet the limits from both sides: 500 ppm either way, and 0 to 16 s of
    // error. An uncertainty of -1 becomes 0, but its mode bit is still set.
    for (const auto &c : cases) {
        size_t before = kernel->slews().size();
        ASSERT_TRUE(TMDaemonCore::adjtimeSfUnc(c.adjustment, c.rate, c.uncertainty));
        ASSERT_EQ(kernel->slews().size(), before + 1);
        const timex tx = kernel->slews().back();
        EXPECT_EQ(tx.modes, c.modes) << c.adjustment;
        EXPECT_EQ(tx.offset, c.offset);
        // The kernel acts on an offset only with STA_PLL. STA_FREQHOLD keeps that offset from also
        // disturbing the frequency, which is given separately.
        EXPECT_EQ(tx.status, STA_PLL | STA_FREQHOLD);
        EXPECT_EQ(tx.freq, c.freq);
        EXPECT_EQ(tx.maxerror, c.maxerror);
    }
    // The argument is how many of the coming calls fail; 0 lets them succeed again.
    kernel->failAdjtime(1);
    EXPECT_FALSE(TMDaemonCore::adjtimeSfUnc(0.001, std::nullopt, std::nullopt));
    EXPECT_TRUE(sink.contains("ntp_adjtime(0.001000) failed -1; cannot set system time"));
}

TEST_F(SystemTimeTest, AMillisecondIsSlewedAndSetsTheTime) {
    makeCore();
    claimWithWallError(-0.001);
    EXPECT_TRUE(kernel->steps().empty());
    ASSERT_EQ(kernel->slews().size(), 1u);
    const timex tx = kernel->slews()[0];
    EXPECT_EQ(tx.modes, 0x2015u);  // the filter's rate is 1: no frequency
    EXPECT_NEAR(static_cast<double>(tx.offset), 1000000.0, 2000.0);
    EXPECT_NEAR(kernel->wallClockError(), 0, 2e-6);
    EXPECT_TRUE(onQueue([&] { return core->systemTimeSet(); }));
    // This count rises by one with each attempt: one for a lone slew, two for a step and its
    // follow-up, five for a run that fails throughout.
    EXPECT_EQ(recordCount(3), 1u);
    EXPECT_TRUE(sink.contains("cmd,apply,src,adjtime"));
}

// An error of 5 s is far above the 0.1 s threshold, so the first attempt steps. A step does not
// end the run: a second attempt measures what is left, and that one marks the time as set.
TEST_F(SystemTimeTest, FiveSecondsAreSteppedThenTheRestSlewed) {
    makeCore();
    claimWithWallError(-5);
    ASSERT_EQ(kernel->steps().size(), 1u);
    EXPECT_NEAR(kernel->wallClockError(), 0, 1e-3);
    // The power assertion is taken once for the one step and given back once; the slew that
    // follows takes none.
    EXPECT_EQ(assertions, (std::vector<std::string>{"com.ovrin.clocksyncd.settimeofday/62"}));
    EXPECT_EQ(releasedAssertions, 1);
    EXPECT_EQ(postedCount(kTMSignificantTimeChangeNotification), 1u);
    // The attempt after the step finds the clock right and sets the time.
    EXPECT_TRUE(onQueue([&] { return core->systemTimeSet(); }));
    EXPECT_EQ(recordCount(3), 2u);
    EXPECT_FALSE(sink.contains("Failed to set time. Not retrying."));
    // The kernel's RTC offset: UTC (Unix) less the RTC.
    const double rtc = onQueue([&] { return clock->coarseMonotonicTime(); });
    // Simulated true time counts from the reference date, so the constant moves it to the Unix
    // epoch before the RTC is taken off. The kernel keeps the result in microseconds.
    EXPECT_NEAR(static_cast<double>(kernel->monotonicOffsetMicroseconds()) / 1e6,
                kernel->trueTime() + kTMUnixToReference - rtc, 1e-3);
}

// With the threshold at 5 s, both errors are below it. The one of 3 s is stepped all the same,
// while the one of 1 s is slewed with an offset of about 1e9 ns, so the slew's own limit lies
// between them.
TEST_F(SystemTimeTest, OffsetsPastWhatASlewHoldsAreSteppedWhateverTheThreshold) {
    setPreference("SettimeofdayThreshold", Value(5.0));
    makeCore();
    claimWithWallError(-3);
    EXPECT_EQ(kernel->steps().size(), 1u);
    claimWithWallError(-1);
    EXPECT_EQ(kernel->steps().size(), 1u);
    EXPECT_NEAR(kernel->wallClockError(), 0, 1e-3);
    EXPECT_NEAR(static_cast<double>(kernel->slews().back().offset), 1e9, 1e6);
}

TEST_F(SystemTimeTest, AnExactClockIsDoneInOneAttempt) {
    makeCore();
    claimWithWallError(0);
    EXPECT_TRUE(kernel->steps().empty());
    EXPECT_TRUE(onQueue([&] { return core->systemTimeSet(); }));
    EXPECT_EQ(recordCount(3), 1u);
    EXPECT_FALSE(sink.contains("Failed to set time. Not retrying."));
    EXPECT_EQ(onQueue([&] { return core->retrySystemTimeCount(); }), 0);
}

// A hundred failures outlast the run, so the five attempts come from the run's own limit. An error
// of 0.01 s takes the slewing path, and the 4 s further down takes the stepping path.
TEST_F(SystemTimeTest, ARunEndsAfterFiveFailedAttempts) {
    makeCore();
    kernel->failAdjtime(100);
    claimWithWallError(-0.01);
    EXPECT_EQ(count("Failed to update time"), 5u);
    EXPECT_EQ(count("Failed to set time. Not retrying."), 1u);
    EXPECT_EQ(recordCount(3), 5u);
    EXPECT_FALSE(onQueue([&] { return core->systemTimeSet(); }));
    // A failed step counts the same; a power assertion refused too.
    refuseAssertions = true;
    // Slewing works again from here, so the five failures that follow come from the refused
    // assertion alone. That there are five again shows that a new claim starts a new count.
    kernel->failAdjtime(0);
    sink.clear();
    claimWithWallError(-4);
    EXPECT_TRUE(kernel->steps().empty());
    EXPECT_EQ(count("Failed to take power assertion, not calling settimeofday"), 5u);
    EXPECT_EQ(count("Failed to set time. Not retrying."), 1u);
}

TEST_F(SystemTimeTest, WithNoTimeTheRunEndsAtOnce) {
    makeCore();
    sink.clear();
    run([&] { core->testAndApplySystemTime(); });
    settle();
    EXPECT_EQ(count("No time to use for system time"), 1u);
    EXPECT_FALSE(sink.contains("Failed to set time. Not retrying."));
    EXPECT_EQ(onQueue([&] { return core->retrySystemTimeCount(); }), 0);
}

// Until the time has been set once, the preference does not hold the clock back. The first step
// turns systemTimeSet on, and the same 2 s error is then left alone.
TEST_F(SystemTimeTest, TheFirstRunSetsTheClockEvenWithAutomaticTimeOff) {
    setPreference("TMAutomaticTimeOnlyEnabled", Value(false));
    makeCore();
    claimWithWallError(-2);
    EXPECT_EQ(kernel->steps().size(), 1u);
    EXPECT_TRUE(onQueue([&] { return core->systemTimeSet(); }));
    claimWithWallError(-2);
    EXPECT_EQ(kernel->steps().size(), 1u);  // now automatic time decides
}

TEST_F(SystemTimeTest, ATieredTimeWithoutARateSlewsWithoutAFrequency) {
    setPreference("TimeProvider", Value("Tiered"));
    // The raw claim, which gives no rate, ranks first.
    Value rules = defaultRules();
    // The lower number ranks first, so NTP at 1 goes before the synthesizer at 5 whether or not
    // either is available.
    rules.set("NTP", Value(Value::Dictionary{{"AvailableReliability", Value(1)}, {"UnavailableReliability", Value(1)}}));
    rules.set("TMTimeSynthesizer",
              Value(Value::Dictionary{{"AvailableReliability", Value(5)}, {"UnavailableReliability", Value(5)}}));
    makeCore(rules);
    claimWithWallError(-0.002);
    ASSERT_FALSE(kernel->slews().empty());
    EXPECT_EQ(kernel->slews()[0].modes & MOD_FREQUENCY, 0u);
    EXPECT_EQ(kernel->slews()[0].freq, 0);
}

TEST_F(SystemTimeTest, RepeatedStepsAreReportedOnInternalBuilds) {
    makeCore();
    // Not an internal build: the error lines only.
    for (int i = 0; i < 12; ++i) run([&] { core->setSystemTimeFromSource(kernel->trueTime(), "NTP"); });
    // The first call has no earlier step to be compared with, so twelve calls give eleven counts.
    EXPECT_EQ(count("cmd,emergency,count,"), 11u);
    EXPECT_TRUE(notices.empty());

    std::string facts = platform::devicefacts::factsFilePath();
    Value::Dictionary answers = platform::devicefacts::wristDeviceAnswers();
    answers["InternalBuild"] = Value(true);
    // The directory has to exist before the file can be written into it. The answers start from
    // the full device set, so InternalBuild is the one fact that changes.
    ASSERT_TRUE(platform::paths::makeDirectories(facts.substr(0, facts.rfind('/'))));
    ASSERT_TRUE(platform::plist::writeFileAtomically(facts, Value(answers), platform::plist::Format::Xml));
    kernel->advance(600);  // the counter starts again
    sink.clear();
    for (int i = 0; i < 13; ++i) run([&] { core->setSystemTimeFromSource(kernel->trueTime(), "NTP"); });
    // Thirteen calls are enough for one notice and for the count to begin anew, but not for a
    // second notice. The comma after the 1 in the text below keeps counts such as 10 and 11 from
    // matching.
    EXPECT_EQ(notices, (std::vector<std::string>{"CRITICAL ISSUE"}));
    // Counted from 1 after the far step, and again after the notice.
    EXPECT_EQ(count("cmd,emergency,count,1,"), 2u);
}

TEST_F(SystemTimeTest, ZoneNamesAreCheckedBeforeTheLinkIsTouched) {
    makeCore();
    // The first name would climb out of the zone directory and the second is well formed but names
    // no zone. Both must be refused before anything is written, so the link still reads as empty.
    EXPECT_FALSE(onQueue([&] { return core->setSystemTimeZoneSource("../../../../etc/passwd", "Location"); }));
    EXPECT_FALSE(onQueue([&] { return core->setSystemTimeZoneSource("Mars/Olympus_Mons", "Location"); }));
    EXPECT_EQ(platform::timezone::readZoneLink(), "");
    EXPECT_TRUE(sink.contains("No time zone exists with name Mars/Olympus_Mons!"));

    int changes = 0;
    auto token = localCenter.addObserver(std::string(kTMTimeZoneChangeNotification), nullptr, nullptr,
                            [&](const platform::notify::Notification &) { ++changes; });
    ASSERT_TRUE(onQueue([&] { return core->setSystemTimeZoneSource("Europe/Paris", "Location"); }));
    EXPECT_EQ(platform::timezone::systemTimeZoneName(), "Europe/Paris");
    EXPECT_TRUE(onQueue([&] { return core->isSystemTimeZoneSet(); }));
    EXPECT_EQ(changes, 1);

    // The same zone again while the marker is off is applied anyway.
    run([&] { core->setSystemTimeZoneSet(false); });
    run([&] {
        core->testAndApplyNewSystemTimeZone(
            Value(Value::Dictionary{{"TMTimeZone", Value("Europe/Paris")}, {"TMSource", Value("Location")}}));
    });
    EXPECT_EQ(changes, 2);
    // Applying the zone turned the marker on again, so this third identical request is dropped and
    // no notification is posted.
    run([&] {
        core->testAndApplyNewSystemTimeZone(
            Value(Value::Dictionary{{"TMTimeZone", Value("Europe/Paris")}, {"TMSource", Value("Location")}}));
    });
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(sink.contains("because time zone is unchanged"));
    // The observer holds a reference to the local counter, so it must be gone before the counter
    // goes out of scope.
    localCenter.removeObserver(token);
}

}  // namespace
