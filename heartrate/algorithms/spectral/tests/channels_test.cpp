/*
 * Works on synthetic signals with results that can be checked by hand: two channels merged into
 * one by weights, a beat counter, and its confidence figure. The averaging test fills an input
 * ring one second at a time, runs the averager into a one-channel ring and reads both back at
 * offsets from the newest sample. The beat counter takes one sample per call, with the second
 * argument 1 on a test's first call and 0 afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/frx_lofi.h"
#include "heartrate/algorithms/spectral/weighted_avg.h"

namespace heartrate {
namespace {

// The checked points fit a taper over each outer quarter: index 64 is halfway up the first 128,
// and 448, 64 before the end, mirrors it.
TEST(WeightedAvg, KernelIsATaperedWindow) {
    EXPECT_FLOAT_EQ(GetKernel(0, 512), 0.0f);
    EXPECT_FLOAT_EQ(GetKernel(256, 512), 1.0f);
    EXPECT_FLOAT_EQ(GetKernel(128, 512), 1.0f);
    EXPECT_NEAR(GetKernel(64, 512), 0.5f, 1e-6f);
    EXPECT_NEAR(GetKernel(448, 512), 0.5f, 1e-6f);
}

// Channel c is its level plus a square wave of the given amplitude.
class WeightedAverage : public ::testing::Test {
  protected:
    void feedSecond(const float amplitude[2]) {
        std::vector<float> block[2];
        for (int c = 0; c < 2; ++c) {
            block[c].resize(256);
            // Over an even number of samples the alternating sign averages out, so the mean is the
            // level and the deviation is exactly the amplitude.
            for (int i = 0; i < 256; ++i) block[c][i] = 1000.0f * (c + 1) + amplitude[c] * ((i & 1) ? -1.0f : 1.0f);
        }
        input.enqueueData(block, 1);
    }

    CirBuffer input{4096, 2};
    CirBuffer output{4096, 1};
    WeightedAvg avg{2};
};

TEST_F(WeightedAverage, OneSecondOfFourSegmentsWeightedByDeviation) {
    avg.WeightedAvg_init(256.0f);
    EXPECT_EQ(avg.hop(), 64);
    const float amplitude[2] = {50.0f, 400.0f};
    for (int s = 0; s < 4; ++s) feedSecond(amplitude);
    const uint32_t before = output.writeCount;
    avg.WeightedAvg_process(&input, &output, kActivityNone, 256.0f);
    EXPECT_EQ(output.writeCount - before, 256u);
    EXPECT_EQ(avg.winLen(), 8);  // 2 s for no specific activity
    EXPECT_FLOAT_EQ(avg.weight(0), 1000.0f);  // deviation 50: at most 100
    EXPECT_FLOAT_EQ(avg.weight(1), 250.0f);   // 100000 / 400
    // The oldest part of the first window found no kernel sums yet: raw weighted sums.
    for (int o = -704; o < -640; ++o) {
        // Both channels alternate in step, so channel 0 gives the sign of the sum: 50000 + 100000
        // = 150000.
        const float sign = (input.getSampleAt(0, o) > 1000.0f) ? 1.0f : -1.0f;
        ASSERT_NEAR(output.getSampleAt(0, o), sign * (1000.0f * 50.0f + 250.0f * 400.0f), 1.0f) << o;
    }
    avg.WeightedAvg_process(&input, &output, kActivitySwimming, 256.0f);
    EXPECT_EQ(avg.winLen(), 3);
}

// A pulse at 1 Hz sampled at 64 Hz.
std::vector<int> pulse(int seconds, double hz) {
    std::vector<int> s(size_t(seconds) * 64);
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 64.0;
        s[i] = int(20000.0 * std::sin(2 * M_PI * hz * t)) + 500000;
    }
    return s;
}

TEST(FrxLoFi, OneHertzPulseIsSixtyOneBeatsPerMinute) {
    FrxLoFi lofi;
    const auto s = pulse(40, 1.0);
    // This sample goes in again as the loop's first one.
    ASSERT_TRUE(lofi.process(s[0], 1));
    for (size_t i = 0; i < 15 * 64; ++i) lofi.process(s[i], 0);
    EXPECT_EQ(lofi.m_uiHr, 61u);  // 3840 / 64 + 1
    EXPECT_EQ(lofi.m_uiInvalid, 0u);
    // Once the start-up beats have left the 15 s span the rhythm is perfectly regular.
    for (size_t i = 15 * 64; i < s.size(); ++i) lofi.process(s[i], 0);
    EXPECT_EQ(lofi.m_uiHr, 61u);
    EXPECT_GE(lofi.m_uiConf, 95u);
}

TEST(FrxLoFi, AFlatSignalHasNoBeatsAndReportsTheLastValidRateAsInvalid) {
    FrxLoFi lofi;
    lofi.process(0, 1);
    for (int i = 0; i < 640; ++i) lofi.process(0, 0);
    EXPECT_EQ(lofi.m_uiHr, 60u);
    EXPECT_EQ(lofi.m_uiInvalid, 1u);
    EXPECT_EQ(lofi.m_uiConf, 0u);
}

TEST(FrxLoFi, OnlySixtyFourHertzIsAccepted) {
    FrxLoFi lofi;
    lofi.init(32);
    // A planted value shows that the refused call leaves the rate alone.
    lofi.m_uiHr = 77;
    EXPECT_FALSE(lofi.process(1000, 1));
    EXPECT_EQ(lofi.m_uiInvalid, 1u);
    EXPECT_EQ(lofi.m_uiHr, 77u);
}

TEST(FrxLoFi, ConfidenceMetric) {
    const int steady[5] = {64, 64, 64, 64, 64};
    const int amps[5] = {1000, 1000, 1000, 1000, 1000};
    EXPECT_EQ(FrxLoFi::sibd_compute_confidence_metric(steady, amps, 5), 100u);
    // The intervals are perfectly regular, but two are too few to earn any confidence.
    EXPECT_EQ(FrxLoFi::sibd_compute_confidence_metric(steady, amps, 2), 0u);
    const int jittery[5] = {50, 64, 80, 58, 70};
    const uint32_t c = FrxLoFi::sibd_compute_confidence_metric(jittery, amps, 5);
    EXPECT_LT(c, 100u);
    // Amplitudes stay equal, so the uneven intervals alone bring the result to zero.
    const int wild[5] = {20, 64, 150, 30, 190};
    EXPECT_EQ(FrxLoFi::sibd_compute_confidence_metric(wild, amps, 5), 0u);
}

}  // namespace
}  // namespace heartrate
