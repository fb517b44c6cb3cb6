/*
 * Checks how a rate becomes a repeat factor, how samples are repeated and cut to the needed
 * length, and how channels are mixed by a gain matrix. The packing tests share a fixture of ramps,
 * so an expected value tells which sample was copied.
 */
#include "heartrate/algorithms/monitor/channel_packing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace heartrate {
namespace {

TEST(Interpolator, UpsamplingFactorFromTheRate) {
    struct Case {
        float rate;
        int factor;
    };
    // The factor is 256 over the rate with the fraction dropped, so 100 Hz gives 2. It is held
    // between 1 and 256: 0.5 Hz would give 512.
    for (const Case &c :
         {Case{256, 1}, Case{64, 4}, Case{100, 2}, Case{32, 8}, Case{512, 1}, Case{0, 1}, Case{0.5f, 256}}) {
        FrxHRMInterpolator interpolator(c.rate);
        EXPECT_EQ(interpolator.getUpsFactor(), c.factor) << c.rate;
    }
}

class Packing : public ::testing::Test {
  protected:
    Packing() {
        for (int c = 0; c < 4; ++c) {
            source[c].resize(200);
            // Channel c counts up from 1000 * c over 200 samples, so no two channels share a
            // value.
            std::iota(source[c].begin(), source[c].end(), 1000.0f * c);
        }
        for (int a = 0; a < 3; ++a) {
            accel[a].resize(200);
            std::iota(accel[a].begin(), accel[a].end(), -100.0f * (a + 1));
        }
    }
    void pack(const FrxHRMInterpolator &interpolator, int offset, int count, int needed, float scale = 1.0f) {
        const float *channels[4], *axes[3];
        // The channel pointers are already moved on by offset, while the axes start at their first
        // sample. The tests expect both to be read from offset, so packing must apply it to the
        // axes alone.
        for (int c = 0; c < 4; ++c) channels[c] = nullChannel == c ? nullptr : source[c].data() + offset;
        for (int a = 0; a < 3; ++a) axes[a] = accel[a].data();
        interpolator.packVectorsWithUpsamples(channels, axes, out, outAccel, offset, count, needed, scale);
    }

    std::vector<float> source[4], accel[3];
    std::vector<float> out[4], outAccel[3];
    int nullChannel = -1;
};

TEST_F(Packing, AtSixtyFourHertzEverySampleComesFourTimes) {
    const FrxHRMInterpolator interpolator(64);
    pack(interpolator, 5, 10, 256, 0.5f);
    for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(out[c].size(), 40u);
        // Output 7 comes from input 5 + 7 / 4 = 6. The scale of 0.5 reaches the accelerometer
        // values but not the optical ones.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(out[c][i], source[c][5 + i / 4]);
    }
    for (int a = 0; a < 3; ++a) {
        ASSERT_EQ(outAccel[a].size(), 40u);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(outAccel[a][i], accel[a][5 + i / 4] * 0.5f);
    }
}

TEST_F(Packing, NoMoreThanTheEstimatorNeeds) {
    const FrxHRMInterpolator full(256);
    nullChannel = 2;  // a missing channel stays as it is
    pack(full, 0, 150, 100);
    EXPECT_EQ(out[0].size(), 100u);
    EXPECT_EQ(out[3].back(), source[3][99]);
    EXPECT_TRUE(out[2].empty());
    EXPECT_EQ(outAccel[1].size(), 100u);
    // At 64 Hz, 30 analysis samples needed take 7 input samples.
    const FrxHRMInterpolator quarter(64);
    // Emptied so that the size below counts this call alone: 30 / 4 gives 7 inputs, or 28 samples,
    // staying under the need rather than passing it.
    for (auto &v : out) v.clear();
    pack(quarter, 0, 50, 30);
    EXPECT_EQ(out[0].size(), 28u);
}

TEST(Mixer, WeightedSumsOfTheChannelBuffers) {
    std::vector<float> inputs[3] = {{1, 2, 3}, {10, 20, 30}, {100, 200, 300}};
    std::vector<float> outputs[2] = {std::vector<float>(3, -1.0f), std::vector<float>(3, -1.0f)};
    FerroxInput_t in, out;
    for (int i = 0; i < 3; ++i) in.channels[i] = inputs[i].data();
    in.count = 3;
    out.channels[0] = outputs[0].data();
    out.channels[1] = outputs[1].data();
    out.count = 2;                                                // the shorter frame decides
    const float gains[6] = {0.5f, 0.0f, 1.0f, 0.0f, 2.0f, 0.0f};  // row-major by output
    FrxMixer mixer(3, 2, gains);
    mixer.mix(in, out);
    // The first output is 0.5 * 1 + 1 * 100 = 100.5; the third element keeps its -1 because two
    // samples are mixed.
    EXPECT_EQ(outputs[0], (std::vector<float>{100.5f, 201.0f, -1.0f}));
    EXPECT_EQ(outputs[1], (std::vector<float>{20.0f, 40.0f, -1.0f}));

    // A missing input contributes nothing.
    in.channels[2] = nullptr;
    mixer.mix(in, out);
    EXPECT_EQ(outputs[0][0], 0.5f);
    mixer.setNumOutputChans(1000);  // no more outputs than a frame has buffers
    EXPECT_EQ(mixer.numOutputChans(), FerroxInput_t::kNumChannelBuffers);
}

}  // namespace
}  // namespace heartrate
