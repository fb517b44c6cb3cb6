#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "heartrate/algorithms/monitor/frx_hrm_sample_rate_mgr.h"

namespace heartrate {
namespace {

class SampleRateMgr : public ::testing::Test {
  protected:
    SampleRateMgr() : mgr(256, kFerroxScheduleGreen, nullptr) {}

    // Seconds of a constant level on L0 and R0 at the current rate, in
    // pieces of `piece` samples (0: one second).
    void run(int seconds, float level, int piece = 0) {
        const int total = seconds * mgr.currentRate();
        if (piece == 0) piece = mgr.currentRate();
        const std::vector<float> samples(size_t(piece), level);
        for (int done = 0; done < total; done += piece) {
            mgr.updateMetrics(samples.data(), samples.data(), std::min(piece, total - done));
        }
    }

    FrxHRMSampleRateMgr mgr;
};

TEST_F(SampleRateMgr, LevelsOfWholeSecondsFillTheHistory) {
    // Pieces that straddle seconds add each sample to its own second.
    const std::vector<float> l0(100, 100000.0f), r0(100, 200000.0f);
    for (int k = 0; k < 2048 / 100; ++k) mgr.updateMetrics(l0.data(), r0.data(), 100);
    mgr.updateMetrics(l0.data(), r0.data(), 48);
    EXPECT_EQ(mgr.secondsSinceInit(), 8.0f);
    EXPECT_NEAR(mgr.dcEstimate(), 150000.0f * 8 / 16, 1.0f);  // seconds not yet seen count as 0
}

TEST_F(SampleRateMgr, NoSwitchWithinTheFirstTwentyOneSeconds) {
    for (int s = 1; s <= 20; ++s) {
        run(1, 300000, 32);
        EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 0) << s;
        EXPECT_EQ(mgr.state(), FrxHRMSampleRateMgr::kNotEvaluated) << s;
    }
    EXPECT_FALSE(mgr.metricsReady());
    run(1, 300000, 32);
    EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 1);
    EXPECT_EQ(mgr.getNewSampleRate(), 64);
    // The request stands until the rate changes.
    run(1, 0);
    EXPECT_EQ(mgr.evaluateSwitchDecision(0.2f), 1);
    mgr.setSampleRate(64);
    EXPECT_EQ(mgr.state(), FrxHRMSampleRateMgr::kRunningAt64);
    EXPECT_EQ(mgr.secondsSinceChange(), 0.0f);
}

TEST_F(SampleRateMgr, AStrongSignalDependsOnTheConfidenceBin) {
    struct Case {
        float confidence;
        float level;
        int decision;
    };
    const Case cases[] = {
        {0.6f, 250000, 0}, {0.6f, 250001, 1}, {0.0f, 260000, 1}, {0.8f, 100000, 0},
        {0.8f, 100001, 1}, {1.0f, 25000, 0},  {1.0f, 25001, 1},  {1.0f, 0, 0},
    };
    for (const Case &c : cases) {
        mgr.init(256, kFerroxScheduleGreen);
        run(21, c.level);
        EXPECT_EQ(mgr.evaluateSwitchDecision(c.confidence), c.decision) << c.confidence << " " << c.level;
        EXPECT_EQ(mgr.state(), c.decision ? FrxHRMSampleRateMgr::kSwitchRequested : FrxHRMSampleRateMgr::kRunningAt256);
    }
}

TEST_F(SampleRateMgr, ChangesWaitThirtySecondsAfterTheLastOne) {
    // At 256 Hz: weak at first, strong later.
    run(21, 30000);
    EXPECT_EQ(mgr.evaluateSwitchDecision(0.6f), 0);
    EXPECT_EQ(mgr.state(), FrxHRMSampleRateMgr::kRunningAt256);
    run(9, 30000);
    EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 0);  // 30 s, not more
    run(1, 30000);
    EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 1);
    EXPECT_EQ(mgr.getNewSampleRate(), 64);

    // At 64 Hz a weak signal goes back, once the new rate has been held.
    mgr.setSampleRate(64);
    run(20, 10000);
    EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 0);
    run(11, 10000);
    EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 1);
    EXPECT_EQ(mgr.getNewSampleRate(), 256);
    mgr.setSampleRate(256);
    EXPECT_EQ(mgr.state(), FrxHRMSampleRateMgr::kRunningAt256);
}

TEST_F(SampleRateMgr, InfraredAtSixtyFourHertzAsksForTheFullRateUntilItComes) {
    mgr.init(64, kFerroxScheduleInfrared);
    for (int k = 0; k < 3; ++k) {
        run(1, 300000);
        EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 1);
        EXPECT_EQ(mgr.requestedRate(), 256);
    }
    mgr.setSampleRate(256);
    EXPECT_EQ(mgr.evaluateSwitchDecision(1.0f), 0);
    EXPECT_EQ(mgr.getNewSampleRate(), 256);
}

}  // namespace
}  // namespace heartrate
