/*
 * Checks the filters, windows, interpolation and FFT wrappers against results known in closed
 * form, or against each other where a class and a plain C-style version do the same job. The
 * filters carry state from call to call, so block splitting and restarting are tested as well as
 * values. The class transform reads a ring and writes onto a frequency grid taken from a
 * spectrogram, while the plain one is given a buffer, computes, and is then asked for its results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/dsp_fltr_sos.h"
#include "heartrate/algorithms/spectral/fft_transform.h"
#include "heartrate/algorithms/spectral/plain_dsp.h"
#include "heartrate/algorithms/spectral/zeze.h"

namespace heartrate {
namespace {

// Band-pass set of the estimator at 256 Hz, high-pass part.
const float *highPass256() { return &AvgHrAlg::m_aapdBandPassCoeffs[4][1][0]; }

// The seed is fixed, so a failure can be repeated with the same samples.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, 1);
    std::vector<float> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

TEST(BiquadCascade, SectionsFromOrder) {
    // Ten values make two sections of five. An odd order rounds up, so order 3 also needs two
    // sections.
    const float c[10] = {};
    EXPECT_EQ(DspFltrSOS(3, c, 0).numSections(), 2);
    EXPECT_EQ(DspFltrSOS(4, c, 0).numSections(), 2);
    iirSOS_t *f = iirSOS_new(3, c);
    EXPECT_EQ(f->numSections, 2);
    iirSOS_delete(f);
}

TEST(BiquadCascade, PassThroughSplitBlocksAndRestart) {
    const float identity[10] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const auto x = noise(300, 1);
    std::vector<float> y(300);
    DspFltrSOS pass(4, identity, 0);
    pass.process(x.data(), y.data(), 300);
    // Multiplying by one and adding zeros causes no rounding, so exact equality can be asked for.
    EXPECT_EQ(y, x);

    // Both cascades: one block equals two blocks; init restarts from rest.
    DspFltrSOS whole(4, highPass256(), 512), split(4, highPass256(), 0);
    iirSOS_t *plain = iirSOS_new(4, highPass256());
    std::vector<float> a(300), b(300), p(300);
    whole.process(x.data(), a.data(), 300);
    split.process(x.data(), b.data(), 120);
    split.process(x.data() + 120, b.data() + 120, 180);
    iirSOS_process(plain, x.data(), p.data(), 120);
    iirSOS_process(plain, x.data() + 120, p.data() + 120, 180);
    for (int i = 0; i < 300; ++i) {
        // Equality must be exact: the state left at sample 120 has to continue as if the block had
        // not been cut. The last constructor argument also differs, 512 against 0, and must not
        // change the output.
        ASSERT_EQ(a[i], b[i]) << i;
        // The two forms add in another order.
        ASSERT_NEAR(a[i], p[i], 1e-4f * (1 + std::fabs(a[i]))) << i;
    }
    split.init();
    iirSOS_init(plain);
    std::vector<float> again(300);
    split.process(x.data(), again.data(), 300);
    // Any state left over from the first run would make the opening samples differ.
    EXPECT_EQ(again, a);
    // n = 0 leaves output and state alone; in place works.
    std::vector<float> inPlace = x;
    iirSOS_process(plain, inPlace.data(), inPlace.data(), 0);
    EXPECT_EQ(inPlace, x);
    // The zero-length call left the filter at rest after its restart, so this run must repeat p,
    // even though p was made in two blocks.
    iirSOS_process(plain, inPlace.data(), inPlace.data(), 300);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(inPlace[i], p[i]) << i;
    iirSOS_delete(plain);
}

TEST(HannWindow, ShortWindowsAndSymmetry) {
    float one[1], three[3];
    buildHannWindow(one, 1);
    EXPECT_FLOAT_EQ(one[0], 1.0f);
    buildHannWindow(three, 3);
    // The values fit 0.5 - 0.5 * cos(2 * pi * (k + 1) / (n + 1)): for n = 3 and k = 0 the cosine
    // of a quarter turn is 0, leaving 0.5.
    EXPECT_FLOAT_EQ(three[0], 0.5f);
    EXPECT_FLOAT_EQ(three[1], 1.0f);
    EXPECT_FLOAT_EQ(three[2], 0.5f);
    std::vector<float> w(2048);
    buildHannWindow(w.data(), 2048);
    EXPECT_GT(w[0], 0.0f);  // no zero end points
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(w[k], w[2047 - k]);

    // A second argument of 0 gives the Hann shape, while 1 gives all zeros.
    Window_t *hann = Window_new(3, 0);
    EXPECT_FLOAT_EQ(hann->coeffs->data[1], 1.0f);
    Window_t *zeros = Window_new(4, 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(zeros->coeffs->data[k], 0.0f);
    Window_delete(hann);
    Window_delete(zeros);
    Window_delete(nullptr);
}

TEST(Interpolator, CubicThroughFourPointsAndRangeChecks) {
    Interpolator interp(16);
    // A cubic is reproduced exactly by the four-point cubic.
    std::vector<float> y(17);
    auto f = [](float x) { return 0.5f * x * x * x - 2 * x * x + x + 3; };
    for (int i = 0; i < 17; ++i) y[i] = f(float(i));
    std::vector<float> out(20, -7.0f);
    // The last output lies at 1.1 + 19 * 0.3 = 6.8, well inside the input.
    ASSERT_EQ(interp.cubicSpline(1.0f, y.data(), 16, 0.3f, out.data(), 1.1f, 20), 0);
    for (int j = 0; j < 20; ++j) EXPECT_NEAR(out[j], f(1.1f + 0.3f * j), 1e-3f) << j;
    std::vector<float> untouched(20, -7.0f);
    // The four-point cubic needs a point on the far side of each interval, so a start before the
    // second input point is refused.
    EXPECT_EQ(interp.cubicSpline(1.0f, y.data(), 16, 0.3f, untouched.data(), 0.5f, 20), 1);  // x0 < dxIn
    // The last output would fall at 1 + 14 = 15, on the final input point, with nothing to its
    // right. A refused call writes no output at all.
    EXPECT_EQ(interp.cubicSpline(1.0f, y.data(), 16, 1.0f, untouched.data(), 1.0f, 15), 1);  // beyond the input
    for (float v : untouched) EXPECT_EQ(v, -7.0f);
}

TEST(FFTransform, SizesOnTheEstimatorGrid) {
    Spectrogram grid(1, 550, 1);
    grid.setGridInfo(0.5f, 0.015f);
    FFTransform at256(2048, 256.0, &grid);
    // The transform is twice the window length, which gives bins of 256 / 4096 = 0.0625 Hz.
    EXPECT_EQ(at256.fftLength(), 4096u);
    EXPECT_FLOAT_EQ(at256.fftBinSize(), 0.0625f);
    // The grid ends at 0.495 + 549 * 0.015 = 8.73 Hz, or 139.7 bins, so 142 reaches a little past
    // it.
    EXPECT_EQ(at256.numFftBins(), 142u);
    EXPECT_FLOAT_EQ(at256.scale(), 1.0f);
    FFTransform at64(512, 64.0, &grid);
    EXPECT_EQ(at64.fftLength(), 1024u);
    EXPECT_FLOAT_EQ(at64.fftBinSize(), 0.0625f);
    // A window of the same duration has a quarter of the samples at 64 Hz, and the factor 256 / 64
    // makes up for the smaller sums.
    EXPECT_FLOAT_EQ(at64.scale(), 4.0f);
}

// A tone of amplitude A in the newest window: its grid bin holds the peak,
// A * window / 2 at the 256 Hz level whatever the rate.
TEST(FFTransform, ToneLandsOnItsGridBinAtTheSameLevelForEveryRate) {
    Spectrogram grid(1, 550, 1);
    grid.setGridInfo(0.5f, 0.015f);
    // At 2.295 Hz the tone sits at FFT bin 36.72, between two bins, so the peak depends on the
    // interpolation onto the finer grid.
    const float tone = 0.495f + 0.015f * 120;  // grid bin 120
    for (float rate : {64.0f, 256.0f}) {
        // Eight seconds at either rate: 512 or 2048 samples.
        const uint32_t window = uint32_t(8 * rate);
        FFTransform fft(window, rate, &grid);
        CirBuffer ring(window, 1);
        std::vector<float> in[1] = {std::vector<float>(window)};
        for (uint32_t i = 0; i < window; ++i) in[0][i] = 3.0f * float(std::sin(2 * M_PI * tone * i / rate));
        ring.enqueueData(in, 1);
        Buffer out(550, 1);
        fft.compute(&ring, &out, 1);
        const float *s = out.getBuffer(0);
        int peak = 0;
        for (int k = 1; k < 550; ++k) {
            if (s[k] > s[peak]) peak = k;
        }
        EXPECT_EQ(peak, 120) << rate;
        // Hann gain 1/2, times twice the DFT term, scaled to 256 Hz.
        EXPECT_NEAR(s[peak], 3.0f * 2048.0f / 2.0f, 3.0f * 2048.0f * 0.04f) << rate;
    }
}

TEST(PlainFft, ComputeChecksAndNormResultsStayInsideTheTransform) {
    FFTransform_t *t = FFTransform_new(128, 1, 16.0f, 0.5f);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->log2FftLength, 8u);
    EXPECT_FLOAT_EQ(FFTransform_getBinSize(t), 0.0625f);
    Buffer_t *in = Buffer_new(1, 512, nullptr);
    // The transform length is 256, twice the window of 128, so 257 is the first count that cannot
    // fit.
    Buffer_setNumElements(in, 257, nullptr);  // more than the FFT length
    EXPECT_EQ(FFTransform_compute(t, in), nullptr);
    Buffer_t *twoChannels = Buffer_new(2, 128, nullptr);
    EXPECT_EQ(FFTransform_compute(t, twoChannels), nullptr);

    // A 2 Hz tone over 128 samples at 16 Hz.
    Buffer_setNumElements(in, 128, nullptr);
    for (int i = 0; i < 128; ++i) in->data[i] = float(std::sin(2 * M_PI * 2.0 * i / 16.0));
    EXPECT_EQ(FFTransform_compute(t, in), FFTransform_getInputBuffer(t));
    // The presence check asks for 128 bins of 0.0625 Hz above 0.5 Hz: 138 by
    // the rule, of which the 256-point transform has only 128.
    EXPECT_EQ(FFTransform_getMaxFreqIdx(t, 0.0625f, 128), 138u);
    Buffer_t *out = Buffer_new(1, 200, nullptr);
    FFTransform_getNormResults(t, out, 128, 0.0625f);
    EXPECT_EQ(Buffer_getNumElements(out), 128u);
    int peak = 0;
    for (int k = 1; k < 128; ++k) {
        if (out->data[k] > out->data[peak]) peak = k;
    }
    // Results are counted from 0 Hz, not from the 0.5 Hz given at creation, which would have put
    // the peak at 24.
    EXPECT_EQ(peak, 32);  // 2 Hz / 0.0625 Hz
    EXPECT_NEAR(out->data[32], 128.0f, 1e-2f);  // twice the DFT term of a unit tone: N / 2 * 2
    Buffer_delete(out, nullptr);
    Buffer_delete(twoChannels, nullptr);
    Buffer_delete(in, nullptr);
    FFTransform_delete(t);
}

TEST(PlainWindow, AppliesToTheNewestHeldSamples) {
    CircBuffer *ring = CircBuffer_new(1, 8, nullptr);
    const float data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float *arrays[1] = {data};
    CircBuffer_enqueueData(ring, arrays, 6, 1, nullptr);
    Window_t *w = Window_new(3, 0);
    Buffer_t *out = Buffer_new(1, 4, nullptr);
    // The ring holds 1 to 6 of a possible 8, so the window covers 4, 5 and 6. Weights of 0.5, 1
    // and 0.5 give 2, 5 and 3.
    Window_applyWindowCircBufferCopy(w, ring, out, 0);
    EXPECT_EQ(Buffer_getNumElements(out), 3u);
    EXPECT_FLOAT_EQ(out->data[0], 2.0f);
    EXPECT_FLOAT_EQ(out->data[1], 5.0f);
    EXPECT_FLOAT_EQ(out->data[2], 3.0f);
    Buffer_delete(out, nullptr);
    Window_delete(w);
    CircBuffer_delete(ring, nullptr);
}

}  // namespace
}  // namespace heartrate
