/*
 * Checks, stage by stage and with hand-made spectra, the chain that turns optical and
 * accelerometer spectra into a heart-rate path. The PostProcess tests fill the fixture's two
 * spectrograms, call postProcess and then read the equalizer, the objective, the motion-free
 * spectrum or the optical bins, which are changed in place. The SignalQuality and Optimizer tests
 * bypass that stage and feed 207-bin buffers directly. Those two objects carry state from block to
 * block, so the order of calls within a test matters, and reset marks a fresh start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "heartrate/algorithms/spectral/accl_compensation.h"
#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/optimizer.h"
#include "heartrate/algorithms/spectral/signal_quality.h"
#include "heartrate/algorithms/spectral/spect_post_process.h"

namespace heartrate {
namespace {

// The post-processor gets pointers to the spectrograms and to activity, so a test can change
// activity after construction and have it take effect. Declaration order matters: post comes last
// and is therefore destroyed before the objects it points to.
class PostProcess : public ::testing::Test {
  protected:
    PostProcess() : optical(1, 550, 1), accel(1, 568, 3) {
        optical.setGridInfo(0.5f, 0.015f);
        accel.setGridInfo(0.23f, 0.015f);
        post = std::make_unique<SpectPostProcess>(&optical, &accel, 207, &activity);
    }

    float *opticalBins() { return optical.getBufferAtTime(-1)->getBuffer(0); }
    void clear() {
        optical.reset();
        accel.reset();
    }
    // Accelerometer peaks at every harmonic of 1 Hz, so that the gait list fills.
    void withGait() {
        float *a0 = accel.getBufferAtTime(-1)->getBuffer(0);
        for (int k = 0; k < 568; ++k) {
            float v = 1;
            for (int h = 1; h <= 8; ++h) {
                // Distance from harmonic h in units of 0.03 Hz, which is two bins. Each peak thus
                // spans only a few bins and rises to about 200 above a floor of 1.
                const float d = (0.225f + 0.015f * k - float(h)) / 0.03f;
                v += 200 * std::exp(-d * d);
            }
            a0[k] = v;
        }
    }
    // Solves equalizer[i] = 1 - depth x (i / 207)^2 for the depth at the last bin, 206. A depth of
    // 0.92 leaves about 0.089 there.
    float depth() const { return (1 - post->equalizer()[206]) / ((206.0f / 207) * (206.0f / 207)); }

    Activity activity = kActivityNone;
    Spectrogram optical, accel;
    std::unique_ptr<SpectPostProcess> post;
};

TEST_F(PostProcess, EqualizerDepthFollowsGaitRestingRateAndRatio) {
    activity = kActivityCycling;  // stop values 0.92 ... 0.98
    post->initEqualizerWithActivity(activity, 60, 10.0f);
    EXPECT_NEAR(depth(), 0.92f, 1e-5f);  // no gait: the minimum, whatever the ratio
    clear();
    withGait();
    // The gait list is filled by postProcess, so it has to run before the equalizer calls below.
    // The assertion guards them: without gait each call would give the minimum.
    post->postProcess(&optical, &accel, 60);
    ASSERT_FALSE(post->acclCompensation()->gaitHarmonics().empty());
    // With gait present the resting rate decides first: 90 gives the maximum even at ratio 0, and
    // 40 gives the minimum even at ratio 10. Only at 60, in between, does the ratio choose the
    // depth.
    post->initEqualizerWithActivity(activity, 90, 0.0f);
    EXPECT_NEAR(depth(), 0.98f, 1e-5f);
    post->initEqualizerWithActivity(activity, 40, 10.0f);
    EXPECT_NEAR(depth(), 0.92f, 1e-5f);
    post->initEqualizerWithActivity(activity, 60, 10.0f);
    EXPECT_NEAR(depth(), 0.98f, 1e-5f);
    post->initEqualizerWithActivity(activity, 60, 0.0f);
    EXPECT_NEAR(depth(), 0.92f, 1e-5f);
}

TEST_F(PostProcess, AQuietHighBandGivesNoRatio) {
    activity = kActivityCycling;
    clear();
    withGait();
    float *p = opticalBins();
    std::fill_n(p, 23, 50.0f);
    // As filled, the low bins are ten million times the high ones (50 / 0.000005). At a resting
    // rate of 60 a large ratio would give 0.98, so the minimum of 0.92 shows that no ratio was
    // formed from so weak a band.
    std::fill_n(p + 79, 111, 0.000005f);
    post->postProcess(&optical, &accel, 60);
    EXPECT_NEAR(depth(), 0.92f, 1e-5f);
}

// Objective at bin 40 relative to a lone line at bin 150, for a spectrum
// whose second harmonic of bin 40 is `ratio` times its fundamental.
float harmonicGain(SpectPostProcess &post, Spectrogram &optical, Spectrogram &accel, float ratio) {
    optical.reset();
    accel.reset();
    float *p = optical.getBufferAtTime(-1)->getBuffer(0);
    p[40] = 1;
    // Bin k lies at 0.5 + 0.015 k Hz, so twice its frequency falls at bin 2k + 0.5 / 0.015, about
    // 2k + 33. For bin 40, 1.1 Hz, the harmonic at 2.2 Hz lands in bin 113.
    p[33 + 2 * 40] = ratio;
    p[150] = 1;
    post.postProcess(&optical, &accel, 0);
    const float *o = post.getObjFunc()->getBuffer(0);
    // The objective is scaled to a fixed sum, so adding a harmonic changes every bin. Dividing by
    // the lone line cancels that scale.
    return o[40] / o[150];
}

TEST_F(PostProcess, HarmonicRatioFoldsAtTheFoldPoint) {
    activity = static_cast<Activity>(3);  // fold point 1.2, gain 0.5, no attenuation below the gait
    // Above the fold point a ratio r counts as 2 x 1.2 - r, so 1.5 becomes 0.9. At 2.6 the result
    // would be -0.2, which counts as zero, the same as having no harmonic.
    const float folded = harmonicGain(*post, optical, accel, 1.5f);
    EXPECT_FLOAT_EQ(folded, harmonicGain(*post, optical, accel, 0.9f));
    const float none = harmonicGain(*post, optical, accel, 0.0f);
    EXPECT_FLOAT_EQ(harmonicGain(*post, optical, accel, 2.6f), none);
    // Fundamental coefficient 1: with the harmonic, 1 + 0.5 x 0.9 times as much.
    EXPECT_NEAR(folded / none, 1.45f, 1e-4f);
}

TEST_F(PostProcess, ObjectiveSumsToAHundredOrStaysZero) {
    clear();
    // An empty spectrum has a sum of zero. Dividing by it would give NaN, which fails the
    // comparison with 0 below.
    post->postProcess(&optical, &accel, 60);
    const float *o = post->getObjFunc()->getBuffer(0);
    for (int i = 0; i < 207; ++i) ASSERT_EQ(o[i], 0.0f);
    opticalBins()[50] = 3;
    opticalBins()[120] = 1;
    post->postProcess(&optical, &accel, 60);
    // The pointer o was taken before the second postProcess call, so this relies on the objective
    // keeping its storage between blocks.
    EXPECT_NEAR(std::accumulate(o, o + 207, 0.0f), 100.0f, 1e-3f);
    int peak = 0;
    for (int i = 1; i < 207; ++i) {
        if (o[i] > o[peak]) peak = i;
    }
    EXPECT_EQ(peak, 50);
}

TEST_F(PostProcess, TheRestingRateFadesLowerBins) {
    clear();
    std::fill_n(opticalBins(), 550, 1.0f);
    post->postProcess(&optical, &accel, 63);  // (63 - 3) / 60 = 1 Hz: 33 bins above the grid start
    const float *p = opticalBins();
    // Width of the fade in bins, about 4.97. The fade is a Gaussian centred on bin 32, one below
    // bin 33: bin 20 is 12 bins away, hence 144 and a factor of about 0.054, and bin 0 is 32 away,
    // hence 1024.
    const float s = 0.0745f / 0.015f;
    EXPECT_FLOAT_EQ(p[32], 1.0f);
    EXPECT_NEAR(p[20], std::exp(-144.0f / (2 * s * s)), 1e-6f);
    EXPECT_NEAR(p[0], std::exp(-1024.0f / (2 * s * s)), 1e-9f);
    EXPECT_FLOAT_EQ(p[33], 1.0f);
    // An absurd resting rate fades the whole spectrum without leaving it: the
    // fade ends at the last bin.
    clear();
    std::fill_n(opticalBins(), 550, 1.0f);
    post->postProcess(&optical, &accel, 1.0e9f);
    EXPECT_FLOAT_EQ(p[549], 1.0f);
    EXPECT_NEAR(p[548], std::exp(-1.0f / (2 * s * s)), 1e-6f);
    EXPECT_NEAR(p[529], std::exp(-400.0f / (2 * s * s)), 1e-9f);
    // 549 bins from the centre the exponent is near -6100, far below what a float can hold, so the
    // factor becomes exactly zero.
    EXPECT_EQ(p[0], 0.0f);
}

TEST_F(PostProcess, ActivityThreeKeepsTheBinsBelowTheGait) {
    for (int a : {0, 3}) {
        activity = static_cast<Activity>(a);
        // The activity is set before init, so both init and postProcess see the value of this
        // pass.
        post->init();
        clear();
        withGait();
        float *p = opticalBins();
        for (int k = 0; k < 550; ++k) p[k] = 5.0f + float(k % 7);  // local structure for the band edges
        for (int h = 1; h <= 6; ++h) {
            // Centre bin of harmonic h of the 1 Hz gait: 34 for h = 1 and 367 for h = 6. The
            // triangles reach six bins to each side and are 300 high, so the last one ends at bin
            // 373, well inside the 550.
            const int c = int(std::round((h - 0.495f) / 0.015f));
            for (int d = -6; d <= 6; ++d) p[c + d] += 50.0f * (6 - std::abs(d));
        }
        post->postProcess(&optical, &accel, 0);
        // Bin 0 is 0.5 Hz, below the first gait harmonic at 1 Hz. Activity 0 clears that region,
        // while activity 3 keeps it.
        const float low = post->motionFreeSpectrum()->getBuffer(0)[0];
        if (a == 0) {
            EXPECT_EQ(low, 0.0f);
        } else {
            EXPECT_GT(low, 0.0f);
        }
    }
}

Buffer costWithPeaks(std::initializer_list<std::pair<int, float>> peaks) {
    Buffer cost(207, 1);
    float *c = cost.getBuffer(0);
    std::fill_n(c, 207, 0.0f);
    for (auto [bin, value] : peaks) c[bin] = value;
    return cost;
}

TEST(SignalQuality, FeaturesOfTheCostPeaks) {
    SignalQuality quality(207, 1);
    Buffer objective(207, 1);
    objective.getBuffer(0)[100] = 10;
    Buffer one = costWithPeaks({{100, 10}});
    // Feature 0 is smoothed over blocks, so it is compared only here, on the first call after
    // construction. The later calls check features that depend on the current cost alone.
    quality.computeAverageQuality(nullptr, &objective, &one, nullptr, false, kActivityNone);
    EXPECT_FLOAT_EQ(quality.features()[0], 12.0f);  // smoothed peak x 1.2
    EXPECT_FLOAT_EQ(quality.features()[1], 0.2f);   // 10 x 0.02
    EXPECT_EQ(quality.features()[2], 0.0f);
    // The second peak 13 bins away does not count; the next one 20 bins away does.
    Buffer three = costWithPeaks({{100, 10}, {113, 8}, {120, 5}});
    // If bin 113 counted, feature 2 would be 8 / 10 x 3 = 2.4 instead of 1.5.
    quality.computeAverageQuality(nullptr, &objective, &three, nullptr, false, kActivityNone);
    EXPECT_FLOAT_EQ(quality.features()[2], 1.5f);  // 5 / 10 x 3
    Buffer near = costWithPeaks({{100, 10}, {113, 8}});
    quality.computeAverageQuality(nullptr, &objective, &near, nullptr, false, kActivityNone);
    EXPECT_EQ(quality.features()[2], 0.0f);
    // A flat cost has no strict maximum.
    Buffer flat(207, 1);
    // No bin exceeds its neighbours on a plateau, so no peak is found, and the features based on
    // peaks must be zero instead of taking the level of 4.
    std::fill_n(flat.getBuffer(0), 207, 4.0f);
    quality.computeAverageQuality(nullptr, &objective, &flat, nullptr, false, kActivityNone);
    EXPECT_EQ(quality.features()[1], 0.0f);
    EXPECT_EQ(quality.features()[2], 0.0f);
}

TEST(SignalQuality, StartUpDamping) {
    SignalQuality quality(207, 1);
    Buffer objective(207, 1);
    objective.getBuffer(0)[100] = 3;
    Buffer cost = costWithPeaks({{100, 100}, {150, 60}});
    std::vector<float> q;
    // The same input goes in eleven times, so differences between the results come only from the
    // block count and the smoothing. Index k holds block k + 1.
    for (int block = 1; block <= 11; ++block) {
        q.push_back(quality.computeAverageQuality(nullptr, &objective, &cost, nullptr, false, kActivityNone));
    }
    const float steady = q[10];
    // The steady value must lie above the start-up cap of 0.28, or the cap would not show, and
    // below 1, or clipping could hide the damping factors.
    ASSERT_GT(steady, 0.3f);
    ASSERT_LT(steady, 1.0f);
    for (int k = 0; k < 5; ++k) EXPECT_LE(q[k], 0.28f) << k;
    // After five capped blocks the factor is 1 - 0.025 x (8 - k): 0.925, 0.95 and 0.975 for k = 5,
    // 6 and 7, then 1 from k = 8 on.
    EXPECT_NEAR(q[5], steady * 0.925f, 1e-5f);
    EXPECT_NEAR(q[6], steady * 0.95f, 1e-5f);
    EXPECT_NEAR(q[7], steady * 0.975f, 1e-5f);
    EXPECT_FLOAT_EQ(q[8], steady);
    EXPECT_FLOAT_EQ(q[9], steady);
    // reset restarts the block count, so the next result is capped again although the input has
    // not changed.
    quality.reset();
    EXPECT_LE(quality.computeAverageQuality(nullptr, &objective, &cost, nullptr, false, kActivityNone), 0.28f);
}

class OptimizerTest : public ::testing::Test {
  protected:
    Buffer objective{207, 1};
    Activity activity = kActivityNone;
};

TEST_F(OptimizerTest, StreamingPathTakesTheFirstMaximum) {
    Optimizer opt(false, 207, &activity);
    float *o = objective.getBuffer(0);
    o[10] = 5;
    o[20] = 5;
    // The last argument tells whether the block continues the series. With false the earlier costs
    // are not built upon, and of the two equal peaks the lower bin wins.
    opt.findMaxProbPath(&objective, 0, false);
    ASSERT_EQ(opt.getMaxProbPath().size(), 1u);
    EXPECT_EQ(opt.getMaxProbPath()[0], 10);
    // The path moves at most five bins per block towards a new peak.
    std::fill_n(o, 207, 0.0f);
    o[40] = 50;
    opt.findMaxProbPath(&objective, 0, true);
    EXPECT_EQ(opt.getMaxProbPath().back(), 40);  // a fresh peak outweighs the old cost
    std::fill_n(o, 207, 0.0f);
    o[60] = 1;
    // A peak of 1 at bin 60 is too weak to pull the path the whole 20 bins from 40, so the result
    // has to stay within 40 plus or minus 5.
    opt.findMaxProbPath(&objective, 0, true);
    const uint8_t last = opt.getMaxProbPath().back();
    EXPECT_GE(last, 35);
    EXPECT_LE(last, 45);
}

TEST_F(OptimizerTest, ChangeCostsFollowTheIntensityTrend) {
    Optimizer opt(false, 207, &activity);
    // These values fit a base cost of the squared distance of the second argument from 5. Both 8
    // and 2 give 9, which is charged once here, not at all for the rise and twentyfold, 180, for
    // the fall. The pair (6, 6) gives 1 x 0.1.
    EXPECT_EQ(opt.changeCost(5, 8), -9.0f);
    EXPECT_EQ(opt.changeCost(9, 8), 0.0f);       // rising with rising movement costs nothing
    EXPECT_EQ(opt.changeCost(9, 2), -180.0f);    // falling costs twenty times the base
    EXPECT_FLOAT_EQ(opt.changeCost(6, 6), -0.1f);
    opt.findMaxProbPath(&objective, 4, false);
    EXPECT_FLOAT_EQ(opt.scaledChangeCost()[8], 0.0f);
    EXPECT_FLOAT_EQ(opt.scaledChangeCost()[2], -63.0f);
}

TEST_F(OptimizerTest, GlobalPathBacktracksAndTiesGoToTheLowerBin) {
    Optimizer opt(true, 207, &activity);
    float *o = objective.getBuffer(0);
    o[100] = 10;
    opt.findMaxProbPath(&objective, 0, false);
    ASSERT_EQ(opt.getMaxProbPath(), (std::vector<uint8_t>{100}));
    // Bin 101 is reached equally well from 99 and from 103.
    std::fill_n(o, 207, 0.0f);
    // The global path keeps its history, so without this reset the block with bin 100 would remain
    // in front of the two expected entries.
    opt.reset(false);
    o[99] = 10;
    o[103] = 10;
    opt.findMaxProbPath(&objective, 0, false);
    std::fill_n(o, 207, 0.0f);
    o[101] = 100;
    opt.findMaxProbPath(&objective, 0, true);
    EXPECT_EQ(opt.getMaxProbPath(), (std::vector<uint8_t>{99, 101}));
}

TEST_F(OptimizerTest, GlobalPathAcrossASecondSeriesStart) {
    Optimizer opt(true, 207, &activity);
    float *o = objective.getBuffer(0);
    o[50] = 10;
    opt.findMaxProbPath(&objective, 0, false);
    opt.findMaxProbPath(&objective, 0, false);  // a second start: no back-pointers
    opt.findMaxProbPath(&objective, 0, true);
    // All three blocks stay in the path: a start without reset does not shorten the history, and
    // backtracking has to pass over the block that has no pointers.
    EXPECT_EQ(opt.getMaxProbPath(), (std::vector<uint8_t>{50, 50, 50}));
}

TEST_F(OptimizerTest, SmearAndReset) {
    Optimizer opt(false, 207, &activity);
    float *o = objective.getBuffer(0);
    for (int i = 0; i < 207; ++i) o[i] = float(i);
    opt.findMaxProbPath(&objective, 0, false);
    opt.smearCostFunctions(8.0f);
    float sum = 0;
    // The ramp makes the expected value easy to derive: the costs 0 to 25 add up to 325, and 325 /
    // 25 = 13 at bin 0.
    for (int i = 0; i <= 25; ++i) sum += float(i);
    EXPECT_FLOAT_EQ(opt.getCurrCost()[0], sum / 25.0f);
    // reset(true) keeps the costs: a continuous block builds on them.
    opt.reset(true);
    std::fill_n(o, 207, 0.0f);
    // The objective is zero now, so a positive cost can only come from the block before the reset.
    opt.findMaxProbPath(&objective, 0, true);
    EXPECT_GT(opt.getCurrCost()[100], 0.0f);
    opt.reset(false);
    opt.findMaxProbPath(&objective, 0, true);
    EXPECT_EQ(opt.getCurrCost()[100], 0.0f);
    // With a length of zero there is nothing to search, and the index returned is 0.
    EXPECT_EQ(Optimizer::findMaxIdx(o, 0), 0);
}

}  // namespace
}  // namespace heartrate
