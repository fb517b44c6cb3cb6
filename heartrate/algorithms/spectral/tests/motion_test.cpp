#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "heartrate/algorithms/spectral/accl_analizer.h"
#include "heartrate/algorithms/spectral/accl_compensation.h"
#include "heartrate/algorithms/spectral/containers.h"

namespace heartrate {
namespace {

constexpr float kBin = 0.015f, kOptMin = 0.495f, kAccMin = 0.225f;

// Gaussian peaks of the given height at every harmonic of f Hz up to
// maxHz, over a floor, on a grid starting at minHz.
void addHarmonics(float *s, int bins, float minHz, float f, float maxHz, float height, float floor = 1.0f) {
    for (int k = 0; k < bins; ++k) {
        float v = floor;
        for (float h = f; h <= maxHz; h += f) {
            const float d = (minHz + k * kBin - h) / (2 * kBin);
            v += height * std::exp(-d * d);
        }
        s[k] = v;
    }
}

class Compensation : public ::testing::Test {
  protected:
    Compensation() : optical(550, 1), accel(568, 3), comp(kBin, kOptMin, 550, kAccMin, 568, &activity) {}

    // Motion at f Hz in both spectra.
    void motion(float f, float accelHeight, float opticalHeight) {
        addHarmonics(accel.getBuffer(0), 568, kAccMin, f, 8.0f, accelHeight);
        std::fill_n(accel.getBuffer(1), 568, 0.0f);
        std::fill_n(accel.getBuffer(2), 568, 0.0f);
        addHarmonics(optical.getBuffer(0), 550, kOptMin, f, 8.0f, opticalHeight);
    }

    Activity activity = kActivityNone;
    Buffer optical, accel;
    AcclCompensation comp;
};

TEST_F(Compensation, NoPeakAboveTheThresholdRemovesNothing) {
    motion(1.0f, 20.0f, 50.0f);  // below the 30 of no specific activity
    const std::vector<float> before(optical.data);
    comp.removeMotionBands(&optical, &accel);
    EXPECT_TRUE(comp.gaitHarmonics().empty());
    EXPECT_EQ(comp.numRemovedBands(), 0u);
    EXPECT_EQ(optical.data, before);
    EXPECT_FLOAT_EQ(comp.periodicity(), 0.0f);
}

TEST_F(Compensation, ABlockWithoutPeaksReportsNoRemovalAndBlanksNothing) {
    activity = kActivityWalking;
    motion(1.0f, 200.0f, 80.0f);
    comp.removeMotionBands(&optical, &accel);
    ASSERT_EQ(comp.numRemovedBands(), 8u);
    motion(1.0f, 5.0f, 80.0f);  // below walking's threshold of 10
    comp.removeMotionBands(&optical, &accel);
    EXPECT_EQ(comp.numRemovedBands(), 0u);
    EXPECT_EQ(comp.lowestRemovedBin(), 0xFFFFFFFFu);
    Buffer copy(550, 1);
    std::fill_n(copy.getBuffer(0), 550, 1.0f);
    comp.attenuateBelowGait(&copy);
    EXPECT_EQ(copy.getBuffer(0)[0], 1.0f);
}

TEST_F(Compensation, PeriodicGaitBandsAreCutOutOfTheOpticalSpectrum) {
    activity = kActivityWalking;
    motion(1.0f, 200.0f, 80.0f);
    comp.removeMotionBands(&optical, &accel);
    EXPECT_NEAR(comp.gaitFreq(), 60.0f, 1.0f);
    EXPECT_TRUE(comp.isPeriodic());
    // Eight removals for a periodic walking gait; the harmonics lie on the
    // optical grid at (h - 0.495) / 0.015.
    ASSERT_EQ(comp.gaitHarmonics().size(), 8u);
    for (size_t h = 1; h <= 8; ++h) EXPECT_NEAR(comp.gaitHarmonics()[h - 1].first, (h - 0.495) / 0.015, 1.5) << h;
    EXPECT_EQ(comp.numRemovedBands(), 8u);
    // Each band became a straight line well below the motion peak.
    for (const auto &band : comp.gaitHarmonics()) EXPECT_LT(optical.getBuffer(0)[band.first], 20.0f);
    EXPECT_LT(comp.lowestRemovedBin(), 34u);
}

TEST_F(Compensation, SwimmingStrokeRemovesHarmonicsUpToThreePointSixHertz) {
    activity = kActivitySwimming;
    motion(16.0f / 60.0f, 200.0f, 80.0f);
    comp.removeMotionBands(&optical, &accel);
    EXPECT_NEAR(comp.gaitFreq(), 16.0f, 0.3f);
    ASSERT_TRUE(comp.isPeriodic());
    // ceil(216 / 16) = 14 harmonics are looked for. The first lies below the
    // grid, and harmonics closer than the minimum gap (26 bins here) to one
    // already listed are skipped: 2, 4, ..., 14.
    ASSERT_EQ(comp.gaitHarmonics().size(), 7u);
    for (size_t k = 0; k < 7; ++k) {
        const double h = 2.0 * (k + 1);
        EXPECT_NEAR(comp.gaitHarmonics()[k].first, (h * 16.0 / 60.0 - 0.495) / 0.015, 1.5) << h;
    }
}

TEST_F(Compensation, NarrowBandsStayAndAreNotCounted) {
    motion(1.0f, 200.0f, 80.0f);
    // A flat optical spectrum has a local minimum everywhere: no band is wider than 3 bins.
    std::fill_n(optical.getBuffer(0), 550, 5.0f);
    comp.removeMotionBands(&optical, &accel);
    EXPECT_FALSE(comp.gaitHarmonics().empty());
    EXPECT_EQ(comp.numRemovedBands(), 0u);
    EXPECT_EQ(comp.lowestRemovedBin(), 0xFFFFFFFFu);
}

TEST_F(Compensation, BlanksBelowTheLowestBandOnlyWhenItIsLow) {
    activity = kActivityWalking;
    Buffer copy(550, 1);
    motion(1.0f, 200.0f, 80.0f);  // lowest band near bin 25
    comp.removeMotionBands(&optical, &accel);
    std::fill_n(copy.getBuffer(0), 550, 1.0f);
    comp.attenuateBelowGait(&copy);
    EXPECT_EQ(copy.getBuffer(0)[0], 0.0f);  // the fast edge is 0.15 of the way up after one block
    EXPECT_EQ(copy.getBuffer(0)[30], 1.0f);

    // A gait whose lowest band sits at bin 100 or above blanks nothing.
    motion(2.2f, 200.0f, 80.0f);
    comp.removeMotionBands(&optical, &accel);
    ASSERT_GE(comp.lowestRemovedBin(), 100u);
    std::fill_n(copy.getBuffer(0), 550, 1.0f);
    comp.attenuateBelowGait(&copy);
    for (int k = 0; k < 550; ++k) ASSERT_EQ(copy.getBuffer(0)[k], 1.0f) << k;
}

TEST_F(Compensation, SustainedPeriodicMotionSelectsTheLongWindowExceptInAWheelchair) {
    activity = kActivityWalking;
    std::vector<uint32_t> counts;
    for (int block = 0; block < 16; ++block) {
        motion(1.0f, 200.0f, 80.0f);
        comp.removeMotionBands(&optical, &accel);
        counts.push_back(comp.periodicCount());
        if (block == 4) {
            EXPECT_EQ(comp.getActivityType(), 0);
        }
    }
    EXPECT_EQ(comp.getActivityType(), 1);
    // The count climbs to 13 and then alternates between 12 and 13.
    EXPECT_EQ(counts[12], 13u);
    EXPECT_EQ(counts[13], 12u);
    EXPECT_EQ(counts[14], 13u);
    activity = kActivityWheelchairWalking;
    EXPECT_EQ(comp.getActivityType(), 0);
}

TEST(FirFilter, ImpulseResponseIsTheCoefficients) {
    const float c[5] = {0.1f, 0.2f, 0.3f, 0.2f, 0.1f};
    FirFilter fir(c, 5);
    std::vector<float> y;
    y.push_back(fir.processOneSample(1.0f));
    for (int i = 0; i < 6; ++i) y.push_back(fir.processOneSample(0.0f));
    EXPECT_EQ(y, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 0, 0}));
    fir.processOneSample(5.0f);
    fir.resetBuffer();
    EXPECT_EQ(fir.processOneSample(0.0f), 0.0f);
}

TEST(AcclAnalizer, TrendStaysZeroForTwentyTwoCallsThenFollowsTheEnergy) {
    AcclAnalizer analyser(256.0f);
    CirBuffer ring(4096, 3);
    std::vector<float> block[3];
    auto feed = [&](float amplitude) {
        for (auto &axis : block) axis.assign(256, 0.0f);
        for (int i = 0; i < 256; ++i) block[0][i] = amplitude * float(std::sin(i * 0.3));
        ring.enqueueData(block, 1);
        analyser.analize(&ring);
        return analyser.intensityLevel();
    };
    for (int call = 0; call < 22; ++call) EXPECT_EQ(feed(0.5f + 0.5f * call), 0) << call;
    // Still rising energy: a positive trend; falling: a negative one.
    EXPECT_GT(feed(12.0f), 0);
    int level = 0;
    for (int call = 0; call < 30; ++call) level = std::min(level, feed(0.0f));
    EXPECT_LT(level, 0);
    EXPECT_GE(level, -5);
}

}  // namespace
}  // namespace heartrate
