#include "heartrate/algorithms/spectral/cls_mitigator.h"

#include <gtest/gtest.h>

namespace heartrate {
namespace {

float binOf(float bpm) { return (bpm - 29.7f) / 0.9f; }

class Mitigator : public ::testing::Test {
  protected:
    void SetUp() override { ClsMitigator::initStaticVar(); }

    // Heart rate on the gait harmonic until the mitigator locks; the number of calls it took.
    int lockOn(float bpm, float conf, Activity activity = kActivityNone) {
        for (int call = 1; call <= 200; ++call) {
            m.process(binOf(bpm), conf, binOf(bpm), activity);
            if (m.locked()) return call;
        }
        return -1;
    }

    ClsMitigator m;
};

TEST_F(Mitigator, LocksAfterSixteenQualifyingBlocksInARow) {
    std::vector<uint16_t> counts;
    for (int call = 1; call <= 200 && !m.locked(); ++call) {
        m.process(binOf(120), 0.5f, binOf(120), kActivityNone);
        counts.push_back(m.candidateCount());
    }
    ASSERT_TRUE(m.locked());
    ASSERT_GE(counts.size(), 16u);
    // Sixteen consecutive candidates, the last one locking.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(counts[counts.size() - 16 + k], k + 1);
}

TEST_F(Mitigator, ANonQualifyingBlockRestartsTheCount) {
    int call = 0;
    while (m.candidateCount() < 10 && ++call < 200) m.process(binOf(120), 0.5f, binOf(120), kActivityNone);
    ASSERT_EQ(m.candidateCount(), 10);
    m.process(binOf(150), 0.5f, binOf(120), kActivityNone);  // a jump of 30 bpm
    EXPECT_EQ(m.candidateCount(), 0);
    EXPECT_FALSE(m.locked());
}

TEST_F(Mitigator, NoGaitHarmonicNeverLocks) {
    for (int call = 0; call < 200; ++call) m.process(binOf(30), 0.5f, 0.0f, kActivityNone);
    EXPECT_FALSE(m.locked());
}

TEST_F(Mitigator, ConfidentEstimatesWellBelowTheGaitDoNotLock) {
    // Six or more below the gait with a confident estimate is a real rate, not a lock.
    for (int call = 0; call < 200; ++call) m.process(binOf(112), 0.9f, binOf(120), kActivityNone);
    EXPECT_FALSE(m.locked());
}

TEST_F(Mitigator, WhileLockedAnUnsureJumpAwayReturnsTheCadence) {
    ASSERT_GT(lockOn(120, 0.5f), 0);
    m.process(binOf(150), 0.5f, binOf(120), kActivityNone);  // rel = 30 / 0.5 = 60
    EXPECT_NEAR(m.hrOut(), 120.0f, 0.01f);
    EXPECT_FLOAT_EQ(m.confOut(), 0.5f);
    // A small move stays where the tracker put it.
    m.process(binOf(123), 0.5f, binOf(120), kActivityNone);
    EXPECT_NEAR(m.hrOut(), 123.0f, 0.01f);
}

TEST_F(Mitigator, RowingLockScalesAnUnsureConfidenceWithTheConfidenceAtLocking) {
    ASSERT_GT(lockOn(120, 0.5f, kActivityRowing), 0);
    m.process(binOf(120), 0.4f, binOf(120), kActivityRowing);  // below rowing's 0.5, score 1
    EXPECT_FLOAT_EQ(m.score(), 1.0f);
    EXPECT_NEAR(m.confOut(), 0.8f * 0.5f, 0.01f);
}

TEST_F(Mitigator, AStrongScoreNeverLeavesTheConfidenceBelowTheFloor) {
    ASSERT_GT(lockOn(120, 0.05f, kActivityRowing), 0);  // the confidence at locking is tiny
    m.process(binOf(120), 0.4f, binOf(120), kActivityRowing);
    EXPECT_GT(m.score(), 0.45f);
    EXPECT_FLOAT_EQ(m.confOut(), 0.08f);
}

TEST_F(Mitigator, WithoutConfidenceAGaitHarmonicNearTheLongTermRateStandsIn) {
    for (int k = 0; k < 180; ++k) ClsMitigator::medianFilterHr(120);
    EXPECT_FLOAT_EQ(ClsMitigator::medianFilteredHr(), 120.0f);
    m.process(binOf(60), 0.05f, binOf(118), kActivityNone);
    EXPECT_NEAR(m.hrOut(), 118.0f, 0.01f);
    EXPECT_FLOAT_EQ(m.confOut(), 0.08f);
}

TEST_F(Mitigator, TheSharedMedianWaitsForHalfItsHistory) {
    for (int k = 0; k < 89; ++k) ClsMitigator::medianFilterHr(100);
    EXPECT_EQ(ClsMitigator::medianFilteredHr(), 0.0f);
    ClsMitigator::medianFilterHr(100);
    EXPECT_EQ(ClsMitigator::medianFilteredHr(), 100.0f);
}

}  // namespace
}  // namespace heartrate
