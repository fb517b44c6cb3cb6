// The clock filter: refusals, starts, the uncertainty adjustment, the
// innovation gate, discards and resets, the rate clamp, grades, the buffer,
// the uncertainty horizon, inflation and the archive.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/archive/keyed_archive.h"
#include "platform/log/log.h"
#include "system/time/common/diagnostics.h"
#include "system/time/daemon/time_synthesizer.h"

namespace {

using namespace sys;

// The record sink and the stderr switch are global to the process, so TearDown puts both back for
// the tests that follow. Log lines are read from the memory sink, which lives as long as one test.
class SynthesizerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TMSetRecordSink([](const platform::Value::Dictionary &) {});
        platform::log::setStderrEnabled(false);
    }
    void TearDown() override {
        TMSetRecordSink(nullptr);
        platform::log::setStderrEnabled(true);
    }
    // The accuracy is the expected spread of the clock's rate: a filter starts with its square as
    // rate variance, 6.4e-11 for the default 8e-6.
    static std::shared_ptr<TMTimeSynthesizer> filter(double accuracy = 8e-6) {
        return TMTimeSynthesizer::initWithClockAccuracyNoiseDensity(accuracy, 2.78e-16);
    }
    // Mind the order: this helper takes RTC, UTC, uncertainty, while the factory takes UTC,
    // uncertainty, RTC. All are plain doubles, so a mix-up would compile.
    static std::shared_ptr<TMTime> claim(const char *source, double rtc, double utc, double unc) {
        return TMTime::timeWithUtcSUtcUncSRtcSSfSource(utc, unc, rtc, 1.0, source);
    }
    // UTC that matches the RTC: the true time of these tests.
    static constexpr double kOrigin = 7.0e8;
    // The last argument is how far the claim strays from true time, in seconds; 0 gives a claim
    // that agrees exactly.
    static std::shared_ptr<TMTime> at(const char *source, double rtc, double unc, double off = 0) {
        return claim(source, rtc, kOrigin + rtc + off, unc);
    }
    platform::log::MemorySink sink;
};

// There are three grounds for refusal: an uncertainty of half a microsecond, which counts as zero;
// a time that a synthesizer made, which would feed the filter its own output; and two sources the
// filter does not take. None may start it, add to the count or enter the buffer.
TEST_F(SynthesizerTest, ClaimsItCannotTakeLeaveItUntouched) {
    auto f = filter();
    auto synthesized = at("NTP", 10, 0.01);
    synthesized->setSynthesized(true);
    for (const auto &c : {at("NTP", 10, 5e-7), synthesized, at("NTPPacket", 10, 0.01), at("Location", 10, 0.01)})
        f->update(c);
    EXPECT_FALSE(f->isRun());
    EXPECT_EQ(f->measNumber(), 0);
    EXPECT_TRUE(f->timeBuff().empty());
    EXPECT_TRUE(sink.contains("Time input isSynthesized, suspect feedback loop"));
    EXPECT_TRUE(sink.contains("CSTF,zeroTimeUncertainty"));
    EXPECT_TRUE(sink.contains("CSTF,InValidTimeSource"));
    EXPECT_FALSE(f->timeAtRtc(10));
}

// Some sources state too small an uncertainty, so it is raised before use: NITZ goes from 1 to 31
// s, and CDMA from 0.5 to 5.5 s, which gives a starting variance of 30.25. NTP is used as stated.
TEST_F(SynthesizerTest, TheFirstClaimStartsTheFilterWithItsAdjustedUncertainty) {
    struct Case {
        const char *source;
        double stated, adjusted;
    } cases[] = {{"NTP", 0.01, 0.01}, {"NITZ", 1, 31}, {"CDMA", 0.5, 5.5}, {"MobileHostgate", 1, 91}};
    for (const auto &c : cases) {
        auto f = filter();
        // A rate left over from before must not survive the start, which sets it back to 1.
        f->setRateSf(1.00001);
        f->update(at(c.source, 100, c.stated));
        ASSERT_TRUE(f->isRun()) << c.source;
        EXPECT_DOUBLE_EQ(f->utc_var(), c.adjusted * c.adjusted) << c.source;
        EXPECT_DOUBLE_EQ(f->sf_var(), 8e-6 * 8e-6);
        EXPECT_DOUBLE_EQ(f->rateSf(), 1.0);
        EXPECT_EQ(f->measNumber(), 1);
        ASSERT_EQ(f->timeBuff().size(), 1u);
        EXPECT_DOUBLE_EQ(f->timeBuff()[0]->utcUnc_s(), c.adjusted);
    }
    // Once running, the host's claims are ignored.
    auto f = filter();
    f->update(at("MobileHostgate", 100, 1));
    // This claim is 50 s off and 100 s later. Had it been used, the state's RTC would have moved
    // on from 100.
    f->update(at("MobileHostgate", 200, 1, 50));
    EXPECT_DOUBLE_EQ(f->rtc(), 100);
    EXPECT_TRUE(sink.contains("CSTF,ignoreMobileHostgate"));
}

// A claim 5 ms older than the state is still used, but the state does not go back in time for it.
// One 7 ms older is refused as a rollback, so the limit lies between the two.
TEST_F(SynthesizerTest, AClaimALittleOlderThanTheStateIsTakenAtTheStatesRtc) {
    auto f = filter();
    f->update(at("NTP", 100, 0.01));
    f->update(at("NTP", 99.995, 0.01));
    EXPECT_DOUBLE_EQ(f->rtc(), 100);
    EXPECT_EQ(f->measNumber(), 2);
    EXPECT_NEAR(f->utc_var(), 0.01 * 0.01 / 2, 1e-12);  // equal variances: gain ½, half the variance
    EXPECT_FALSE(sink.contains("RtcRollBack"));
    // Kept to show that the refused claim changes nothing: neither the variance nor the RTC may
    // differ afterwards.
    const double variance = f->utc_var();
    f->update(at("NTP", 99.993, 0.01));
    EXPECT_TRUE(sink.contains("CSTF,RtcRollBack"));
    EXPECT_DOUBLE_EQ(f->utc_var(), variance);
    EXPECT_DOUBLE_EQ(f->rtc(), 100);
}

// A filter started from a low-grade claim, whose buffer is empty again at
// the next claim, so only the gate judges.
TEST_F(SynthesizerTest, TheGateFactorDependsOnTheSource) {
    struct Case {
        const char *source;
        double sigmas;
        bool accepted;
    } cases[] = {{"NTP", 6, false},
                 {"NTP", 4, true},
                 {"TimeSourceGnssValidPos", 6, true},
                 {"TMLSSourceComputed", 4, false},
                 {"TMLSSourceComputed", 2.9, true}};
    // The gate compares a claim's distance from the state with the combined spread. Here S is
    // 30.25 + 4 = 34.25, whose root is about 5.85 s, so 6 sigmas are about 35 s and 4 are about 23
    // s. The rows place the NTP limit between 4 and 6, the satellite limit above 6 and the
    // computed source's between 2.9 and 4. The claim has the state's own RTC, so no noise builds
    // up between them.
    for (const auto &c : cases) {
        auto f = filter();
        f->update(at("CDMA", 100, 0.5));  // 5.5 s once adjusted
        const double R = 4, S = 5.5 * 5.5 + R;
        f->update(at(c.source, 100, 2, c.sigmas * std::sqrt(S)));
        // Doubles near 7e8 lie about 1.2e-7 apart, so this bound takes any change at all as a
        // move.
        const bool moved = std::fabs(f->utc() - (kOrigin + 100)) > 1e-9;
        EXPECT_EQ(moved, c.accepted) << c.source << " " << c.sigmas;
        EXPECT_EQ(f->rejects(), c.accepted ? 0u : 1u) << c.source << " " << c.sigmas;
        EXPECT_EQ(f->needTimeNow(), !c.accepted);
    }
}

TEST_F(SynthesizerTest, FiveDiscardedTopGradeClaimsRestartTheFilter) {
    auto f = filter();
    f->update(at("GPS", 100, 0.01));
    // Each NTP claim contradicts the one before it.
    for (int i = 1; i <= 5; ++i) {
        // Odd claims are 100 s ahead and even ones 100 s behind, so none agrees with the one
        // before it or with the GPS start. The fifth is ahead, so the restarted filter stands at
        // 105 + 100.
        f->update(at("NTP", 100 + i, 0.01, (i % 2 ? 100 : -100)));
        // The fifth discard triggers the restart, which clears the counter, so the running count
        // can be checked for the first four alone.
        if (i < 5) {
            EXPECT_EQ(f->discards(), static_cast<uint32_t>(i));
        }
    }
    EXPECT_EQ(f->discards(), 0u);
    EXPECT_EQ(f->quality(), 1);
    EXPECT_DOUBLE_EQ(f->utc(), kOrigin + 105 + 100);
    EXPECT_EQ(f->measNumber(), 1);
    EXPECT_TRUE(sink.contains("CSTF,ResetSynthesizer,discards,5"));

    // A low-grade source's discards are not counted.
    auto g = filter();
    g->update(at("NTP", 100, 0.01));
    // Six claims go one past the five that restart a filter, so a count kept for NITZ would have
    // shown itself by now.
    for (int i = 1; i <= 6; ++i) g->update(at("NITZ", 100 + i, 1, 500));
    EXPECT_EQ(g->discards(), 0u);
    EXPECT_DOUBLE_EQ(g->utc(), kOrigin + 100);
}

TEST_F(SynthesizerTest, TheRateIsClampedToTheBandOfTheOscillator) {
    struct Case {
        double accuracy, rate, clampedRate, variance;
    } cases[] = {{8e-6, 1.00002, 1.000013, 1.69e-10}, {8e-6, 0.99998, 0.99999, 1e-10},
                 {2e-5, 1.00002, 1.00002, -1},        {2e-5, 1.0001, 1.00003, 9e-10},
                 {2e-5, 0.9999, 0.99994, 3.6e-9},     {8e-6, 1.000013, 1.000013, -1}};
    for (const auto &c : cases) {
        auto f = filter(c.accuracy);
        f->setRateSf(c.rate);
        f->setSfVar(1e-11);
        f->clampClockScaleFactorWithinValidRange();
        EXPECT_DOUBLE_EQ(f->rateSf(), c.clampedRate) << c.rate;
        EXPECT_DOUBLE_EQ(f->sf_var(), c.variance < 0 ? 1e-11 : c.variance) << c.rate;
    }
}

// A grade comes from comparing a claim with those in the buffer, so the very first has nothing to
// agree with and gets 0. NTP agreeing with earlier NTP gives 4, and agreeing with GPS gives 5.
TEST_F(SynthesizerTest, GradesFollowTheSourcesAClaimAgreesWith) {
    auto f = filter();
    EXPECT_EQ(f->checkTimeQuality(at("NTP", 0, 0.01)), 0);
    EXPECT_EQ(f->checkTimeQuality(at("NTP", 100, 0.01)), 4);
    auto g = filter();
    g->checkTimeQuality(at("GPS", 0, 0.01));
    EXPECT_EQ(g->checkTimeQuality(at("NTP", 50, 0.01)), 5);
    // Contradicting better claims: a discard, not buffered.
    size_t buffered = g->timeBuff().size();
    EXPECT_EQ(g->checkTimeQuality(at("NITZ", 60, 1, 400)), 1);
    EXPECT_EQ(g->timeBuff().size(), buffered);
    // A lower grade agreeing with its own earlier claims.
    auto h = filter();
    h->checkTimeQuality(at("CDMA", 0, 5.5));
    EXPECT_EQ(h->checkTimeQuality(at("CDMA", 10, 5.5)), 0);  // the earlier one left the buffer

    // Satellite time with a position: always 7; buffered only 300 s apart.
    auto s = filter();
    EXPECT_EQ(s->checkTimeQuality(at("TimeSourceGnssValidPos", 0, 0.001)), 7);
    EXPECT_EQ(s->checkTimeQuality(at("TimeSourceGnssValidPos", 100, 0.001)), 7);
    // The claim at 100 s was graded but not stored, so the next is measured against the one at 0
    // s. At 400 s the gap is wide enough and the count becomes 2.
    EXPECT_EQ(s->getMeasNumberWithTimeSourceInTimeBuffer("TimeSourceGnssValidPos"), 1u);
    EXPECT_EQ(s->checkTimeQuality(at("TimeSourceGnssValidPos", 400, 0.001)), 7);
    EXPECT_EQ(s->getMeasNumberWithTimeSourceInTimeBuffer("TimeSourceGnssValidPos"), 2u);
    // One that contradicts them empties the buffer and stops the filter.
    s->update(at("TimeSourceGnssValidPos", 500, 0.001));
    ASSERT_TRUE(s->isRun());
    EXPECT_EQ(s->checkTimeQuality(at("TimeSourceGnssValidPos", 600, 0.001, 30)), 7);
    EXPECT_FALSE(s->isRun());
    // The single entry is the contradicting claim itself, put in after the old ones were dropped.
    EXPECT_EQ(s->timeBuff().size(), 1u);
}

TEST_F(SynthesizerTest, TheBufferKeepsTheNewestClaimsNewestFirst) {
    auto f = filter();
    for (int i = 0; i < 100; ++i) f->checkTimeQuality(at("NTP", i * 10.0, 0.01));
    ASSERT_EQ(f->timeBuff().size(), 100u);
    EXPECT_DOUBLE_EQ(f->timeBuff().front()->rtc_s(), 990);
    // The buffer is full at 100 entries, with RTCs from 0 to 990. This one pushes out the oldest,
    // so the last entry is now at 10.
    f->checkTimeQuality(at("NTP", 1000, 0.01));
    ASSERT_EQ(f->timeBuff().size(), 100u);
    EXPECT_DOUBLE_EQ(f->timeBuff().back()->rtc_s(), 10);
    // Out of order, a claim goes where its RTC puts it.
    f->addTimeIntoBuffer(at("GPS", 505, 0.01));
    for (size_t i = 1; i < f->timeBuff().size(); ++i)
        EXPECT_GE(f->timeBuff()[i - 1]->rtc_s(), f->timeBuff()[i]->rtc_s());
    // The span counts back from the newest claim and includes both ends: 900 to 1000 in tens makes
    // 11. A negative span sets no limit. All 100 NTP claims are still there, so addTimeIntoBuffer
    // on its own pushes nothing out.
    EXPECT_EQ(f->getMeasNumberOfSourceInTimeBufferWithTimeSpan("NTP", 100), 11u);
    EXPECT_EQ(f->getMeasNumberOfSourceInTimeBufferWithTimeSpan("NTP", -1), 100u);
    f->deleteAllMeasOfSource("AllTimeSources");
    EXPECT_EQ(f->getMeasNumberOfSourceInTimeBufferWithTimeSpan("NTP", -1), 0u);
}

// With three claims the answer is a fixed 5 s after the last one, whatever the state's variance.
// The fourth claim lets the real prediction through, and that reaches further.
TEST_F(SynthesizerTest, TheHorizonWaitsForACorroboratedSettledFilter) {
    auto f = filter();
    for (int i = 0; i < 3; ++i) f->update(at("NTP", 100 + i * 10.0, 0.001));
    ASSERT_EQ(f->measNumber(), 3);
    EXPECT_DOUBLE_EQ(f->rtcWhenBeyondUncertainty(0.05), 120 + 5);
    f->update(at("NTP", 130, 0.001));
    const double horizon = f->rtcWhenBeyondUncertainty(0.05);
    EXPECT_GT(horizon, 130 + 5);
    EXPECT_TRUE(std::isfinite(horizon));
    EXPECT_TRUE(std::isinf(f->rtcWhenBeyondUncertainty(INFINITY)));
    // Right after a claim it threw out: once the base, then the horizon again.
    f->update(at("NTP", 140, 0.001, 1.0));
    ASSERT_TRUE(f->needTimeNow());
    // The query has a side effect: it gives the short answer once and clears needTimeNow, so
    // asking twice gives two different times. The base is 140, so the state's RTC moved on
    // although the claim was thrown out.
    EXPECT_DOUBLE_EQ(f->rtcWhenBeyondUncertainty(0.05), 140 + 5);
    EXPECT_FALSE(f->needTimeNow());
    EXPECT_GT(f->rtcWhenBeyondUncertainty(0.05), 145);
}

TEST_F(SynthesizerTest, InflationWidensTheStateAndTheBuffer) {
    auto f = filter();
    f->update(at("NTP", 100, 1.0));
    f->inflateHistoricalDataBy(0);
    EXPECT_DOUBLE_EQ(f->utc_var(), 1);
    // The amount is added to the standard deviation and not to the variance: (1 + 2) squared is 9.
    // The buffered claim widens to 3 in step, so later comparisons see the same doubt.
    f->inflateHistoricalDataBy(2);
    EXPECT_DOUBLE_EQ(f->utc_var(), 9);
    EXPECT_DOUBLE_EQ(f->utc_sf_cov(), 0);
    EXPECT_DOUBLE_EQ(f->timeBuff()[0]->utcUnc_s(), 3);
}

// Were such a value let in, the variance would stop being a finite number and each later gain
// worked out from it would be spoilt too.
TEST_F(SynthesizerTest, AnInflationThatIsNoFiniteNumberLeavesTheFilterAsItWas) {
    for (double x : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        auto f = filter();
        f->update(at("NTP", 100, 1.0));
        f->inflateHistoricalDataBy(x);
        EXPECT_DOUBLE_EQ(f->utc_var(), 1) << x;
        EXPECT_DOUBLE_EQ(f->timeBuff()[0]->utcUnc_s(), 1) << x;
        auto t = f->timeAtRtc(100);
        ASSERT_TRUE(t) << x;
        EXPECT_DOUBLE_EQ(t->utc_s(), kOrigin + 100) << x;
        // Later claims still move it.
        f->update(at("NTP", 110, 0.5));
        // Variances of 1 and 0.25 combine to about 0.2, so a fall below 1 proves that the claim
        // was used.
        EXPECT_LT(f->utc_var(), 1) << x;
    }
}

TEST_F(SynthesizerTest, AnArchivedFilterPredictsTheSame) {
    auto f = filter();
    // The sources alternate and the offset grows by 0.1 ms per claim, so the rate and the
    // covariance move away from their starting values. An archive that lost them would predict
    // differently.
    for (int i = 0; i < 6; ++i) f->update(at(i % 2 ? "GPS" : "NTP", 100 + i * 60.0, 0.002, i * 1e-4));
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(f);
    ASSERT_TRUE(data);
    auto g = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TMTimeSynthesizer>(*data);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->isRun());
    // The times lie both before the last claim's RTC of 400 and far beyond it, where a small
    // difference in rate would grow large.
    for (double t : {0.0, 400.0, 5000.0, 1e6}) {
        auto a = f->predict(t), b = g->predict(t);
        ASSERT_TRUE(a && b);
        EXPECT_DOUBLE_EQ(a->utc, b->utc);
        EXPECT_DOUBLE_EQ(a->utc_var, b->utc_var);
        EXPECT_DOUBLE_EQ(a->utc_sf_cov, b->utc_sf_cov);
    }
    EXPECT_EQ(g->timeBuff().size(), f->timeBuff().size());
    // The quality, the last RTC and the smoothed rate are expected at their starting values, not
    // at those of the archived filter.
    EXPECT_EQ(g->quality(), 0);
    EXPECT_EQ(g->lastTimeRtc(), 0);
    EXPECT_DOUBLE_EQ(g->smoothedSf(), 1.0);
    // Another class at the root is no filter.
    auto time = at("NTP", 1, 0.1);
    auto other = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(time);
    EXPECT_FALSE(platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TMTimeSynthesizer>(*other));
}

TEST_F(SynthesizerTest, AStoredClaimCountAtItsLimitIsHeldThere) {
    // The count comes back from the stored state as it was written: one at
    // the top of its range takes more claims without wrapping.
    auto f = filter();
    f->update(at("NTP", 100, 0.01));
    // One more increment would overflow a signed 32-bit integer, which is undefined in C++, so the
    // count has to stop here instead.
    f->setMeasNumber(INT32_MAX);
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(f);
    ASSERT_TRUE(data);
    auto g = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TMTimeSynthesizer>(*data);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->measNumber(), INT32_MAX);
    g->update(at("NTP", 160, 0.01));
    g->update(at("GPS", 220, 0.01));
    EXPECT_EQ(g->measNumber(), INT32_MAX);
    EXPECT_TRUE(g->isRun());
}

TEST_F(SynthesizerTest, FilteredTimesAreSynthesizedAndJudgedForReliability) {
    auto f = filter();
    f->update(at("NTP", 100, 0.01));
    auto t = f->timeAtRtc(160);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isSynthesized());
    EXPECT_EQ(t->source(), "TMTimeSynthesizer");
    EXPECT_NEAR(t->utc_s(), kOrigin + 160, 1e-6);
    EXPECT_TRUE(t->reliability());
    EXPECT_TRUE(t->dictionary().get("TMReliability")->boolValue());
    // A state pulled away from the buffered claim gives unreliable times.
    f->setRateSf(1.01);
    // A rate of 1.01 held for 1000 s puts the prediction 10 s away from the buffered claim, whose
    // uncertainty is 0.01 s. The time is still handed out, marked as unreliable.
    auto far = f->timeAtRtc(1100);
    ASSERT_TRUE(far);
    EXPECT_FALSE(far->reliability());
    EXPECT_FALSE(far->dictionary().get("TMReliability")->boolValue());
    EXPECT_TRUE(sink.contains("CSTF,BadReliability"));
}

}  // namespace
