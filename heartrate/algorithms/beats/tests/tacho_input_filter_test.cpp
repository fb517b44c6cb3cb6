/*
 * Checks the two band-pass filters on their own and then the input stage of the beat detector. The
 * filter tests drive sines and constants through a filter and measure its output. The input tests
 * feed constant frames through a TachoHarness, alter single fields, and read the counters and
 * signal values directly from the instance's state, so they depend on its internal layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "heartrate/algorithms/beats/tacho_hrb_filter.h"
#include "heartrate/algorithms/beats/tacho_input_checker.h"
#include "heartrate/algorithms/beats/tests/tacho_harness.h"

namespace heartrate {
namespace {

using testing::flatFrame;
using testing::TachoHarness;

// Lets a unique_ptr release the filter through the library's own delete function, even when an
// assertion leaves the test early.
struct SosDeleter {
    void operator()(Tacho_iirSOS *s) const { Tacho_iirSOS_Delete(s); }
};
using SosPtr = std::unique_ptr<Tacho_iirSOS, SosDeleter>;

// Steady-state peak output for a unit sine at f Hz (sampled at 256 Hz), and
// the sign of its in-phase part.
double sineGain(const float *coefficients, float gain, double f, double *inPhase = nullptr) {
    SosPtr s(Tacho_iirSOS_New(8, coefficients, gain));
    // The first 40 s let the start-up transient die away. The 20 s measured cover one full cycle
    // of the slowest sine used, 0.05 Hz, so its peak is seen.
    const int settle = 256 * 40, measure = 256 * 20;
    double peak = 0, correlation = 0;
    for (int n = 0; n < settle + measure; ++n) {
        const double x = std::sin(2 * M_PI * f * n / 256.0);
        const double y = Tacho_iirSOS_process(s.get(), float(x));
        if (n >= settle) {
            peak = std::max(peak, std::fabs(y));
            // Summing input times output gives a positive total when they move together and a
            // negative one when the output is inverted; only the sign is used.
            correlation += x * y;
        }
    }
    if (inPhase) *inPhase = correlation;
    return peak;
}

TEST(TachoBandPass, PassesTheHeartBandWithUnitPeakGainAndInvertedSign) {
    struct BandPass {
        const float *c;
        float gain;
        double lowEdge, highEdge;
    };
    for (const BandPass &d : {BandPass{kTachoBandPassA, kTachoBandPassGainA, 0.41, 4.0},
                            BandPass{kTachoBandPassB, kTachoBandPassGainB, 0.41, 4.8}}) {
        double inPhase = 0;
        // 0.94 Hz is about 56 beats per minute.
        EXPECT_NEAR(sineGain(d.c, d.gain, 0.94, &inPhase), 1.0, 0.03);
        EXPECT_LT(inPhase, 0);  // the output is inverted near the peak
        const double halfPower = std::sqrt(0.5);
        // Half power is an amplitude of about 0.707, which marks the edges of the band; the two
        // filters differ only in the upper edge.
        EXPECT_NEAR(sineGain(d.c, d.gain, d.lowEdge), halfPower, 0.08);
        EXPECT_NEAR(sineGain(d.c, d.gain, d.highEdge), halfPower, 0.08);
        // Slow drift at 0.05 Hz and fast ripple at 20 Hz must both shrink to less than a
        // twentieth.
        EXPECT_LT(sineGain(d.c, d.gain, 0.05), 0.05);
        EXPECT_LT(sineGain(d.c, d.gain, 20.0), 0.05);
    }
}

TEST(TachoBandPass, ConstantInputGivesZeroFromTheFirstSample) {
    SosPtr s(Tacho_iirSOS_New(8, kTachoBandPassA, kTachoBandPassGainA));
    // The comparison is exact, so the filter has to start as if the first value had been present
    // all along; starting from an empty state would produce a transient.
    for (int n = 0; n < 300; ++n) ASSERT_EQ(Tacho_iirSOS_process(s.get(), 1234567.0f), 0.0f);
    SosPtr none(Tacho_iirSOS_New(0, kTachoBandPassA, 1.0f));
    // A filter with no sections yields not a number.
    EXPECT_TRUE(std::isnan(Tacho_iirSOS_process(none.get(), 1.0f)));
}

TEST(TachoInputChecker, CountsLostSamplesFromTheCounter) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    // 65534, 65535, 0 (a wrap loses nothing), then 2 (one lost).
    const uint16_t counters[] = {65534, 65535, 0, 2};
    uint64_t ts = 1000;
    for (uint16_t c : counters) {
        TachogramAlgFrame f = flatFrame(0);
        f.counter = c;
        // Timestamps advance by one even where the counter skips, so the loss can only be found
        // from the counter.
        f.timestamp = ts++;
        h.process(f);
    }
    // The first frame's counter, 65534, must not count as a loss either.
    EXPECT_EQ(h.alg->state->stats.droppedSamples, 1u);
    EXPECT_EQ(h.alg->state->stats.rejectedFrames, 0u);
}

TEST(TachoInputChecker, DcIsTheChannelMeanOfPhotocurrentPerLedCurrent) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    TachogramAlgFrame f = flatFrame(0, 2.0e6f);
    // Channel 3 (front end 1, drive 1) reads a negative difference: it adds 0.
    f.samples[9 + 2 * 3] = f.samples[8 + 2 * 3] + 5000.0f;
    h.process(f);
    double expected = 0;
    // Channel c uses front end c % 2 and drive c / 2, so channels 0, 1 and 2 are (0, 0), (1, 0)
    // and (0, 1).
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t j = c % 2, k = c / 2;
        expected += testing::harnessMicroamps(2000000, h.sensor.gainCode[k], uint32_t(h.sensor.frontEnd[j].feedbackOhms[k])) /
                    h.sensor.ledCurrent[k];
    }
    // The divisor stays 4: the negative channel adds nothing but still counts in the mean.
    EXPECT_NEAR(h.alg->state->dc, expected / 4, 1e-3 * expected / 4);
    // The signed difference is kept in signal even though it counts as 0 in the DC.
    EXPECT_FLOAT_EQ(h.alg->state->signal[3], -5000.0f);
}

TEST(TachoInputChecker, RejectsSaturatedMaskedAndUnusableChannels) {
    struct Case {
        const char *name;
        void (*spoil)(TachogramAlgFrame &);
    };
    // Signals are at even indices from 8 and references at odd ones, so index 15 is the reference
    // of channel 3. The first case lies just one code below the configured limit of -5376763.
    const Case cases[] = {
        {"signal below the saturation level", [](TachogramAlgFrame &f) { f.samples[8] = -5376764.0f; }},
        {"reference below the saturation level", [](TachogramAlgFrame &f) { f.samples[15] = -6.0e6f; }},
        {"mask bit of channel 2", [](TachogramAlgFrame &f) { f.saturationMask = 1u << 6; }},
        {"not a number", [](TachogramAlgFrame &f) { f.samples[10] = std::numeric_limits<float>::quiet_NaN(); }},
        {"infinite", [](TachogramAlgFrame &f) { f.samples[13] = std::numeric_limits<float>::infinity(); }},
        {"beyond any converter code", [](TachogramAlgFrame &f) { f.samples[12] = 3.0e38f; }},
    };
    for (const Case &c : cases) {
        TachoHarness h;
        ASSERT_NE(h.create(), nullptr);
        for (uint64_t n = 0; n < 10; ++n) h.process(flatFrame(n));
        // Kept to show that a rejected frame leaves the filter output as it was.
        const float filteredBefore = h.alg->state->filtered[0];
        TachogramAlgFrame bad = flatFrame(10);
        c.spoil(bad);
        h.process(bad);
        EXPECT_EQ(h.alg->state->stats.rejectedFrames, 1u) << c.name;
        // A rejected frame counts as a lost sample too.
        EXPECT_EQ(h.alg->state->stats.droppedSamples, 1u) << c.name;
        EXPECT_EQ(h.alg->state->rejected, 1u) << c.name;
        EXPECT_EQ(h.alg->state->filtered[0], filteredBefore) << c.name;
        // The next good frame fills the lost sample and the filter stays finite.
        for (uint64_t n = 11; n < 600; ++n) h.process(flatFrame(n));
        // One infinite or not-a-number value let into a recursive filter would stay in its state,
        // so hundreds of good frames later the output must still be finite.
        EXPECT_TRUE(std::isfinite(h.alg->state->filtered[0])) << c.name;
        EXPECT_TRUE(std::isfinite(h.alg->state->noisePower)) << c.name;
    }
}

TEST(TachoInputChecker, AccelerometerStatisticsEveryEighthSample) {
    for (uint8_t median : {uint8_t(1), uint8_t(0)}) {
        TachoHarness h(0.4f, median);
        ASSERT_NE(h.create(), nullptr);
        // 8 × 16 samples: 16 accelerometer updates with x = 0.5, one NaN sample
        // on an update that counts as missing.
        for (uint64_t n = 0; n < 8 * 16; ++n) {
            TachogramAlgFrame f = flatFrame(n);
            f.accel[0] = 0.5f;
            h.process(f);
            if (n == 8 * 14 - 1) {
                // After 112 samples there have been 14 updates: all count without the median, none
                // with it, as its window is not yet full.
                EXPECT_EQ(h.alg->state->stats.accelSampleCount, median ? 0u : 14u);
            }
        }
        TachogramAlgFrame nan = flatFrame(8 * 16);
        nan.accel[1] = std::numeric_limits<float>::quiet_NaN();
        h.process(nan);
        const TachoStats &s = h.alg->state->stats;
        // The frame with the NaN is the 17th update and adds nothing, leaving 16 without the
        // median and 1 with it.
        EXPECT_EQ(s.accelSampleCount, median ? 1u : 16u);
        // With constant input the median changes nothing, so both modes must give 0.5 per counted
        // update.
        EXPECT_FLOAT_EQ(s.accelSum[0], 0.5f * s.accelSampleCount);
        EXPECT_FLOAT_EQ(s.accelSumSq[2], 1.0f * s.accelSampleCount);
    }
}

TEST(TachoInputChecker, DroppedFramesCountAndMoveTheCounter) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    h.process(flatFrame(0));
    TachogramAlgFrame dropped = flatFrame(1);
    // The frame is flagged as dropped but still carries counter 1. If that counter were ignored,
    // the step from 0 to 2 would be counted as a second loss.
    dropped.dropped = 1;
    h.process(dropped);
    EXPECT_EQ(h.alg->state->stats.droppedSamples, 1u);
    EXPECT_EQ(h.alg->state->gap, 1u);
    h.process(flatFrame(2));  // follows the dropped frame: nothing more lost
    EXPECT_EQ(h.alg->state->stats.droppedSamples, 1u);
    // The next good frame closes the gap, while the running total of dropped samples stays.
    EXPECT_EQ(h.alg->state->gap, 0u);
}

}  // namespace
}  // namespace heartrate
