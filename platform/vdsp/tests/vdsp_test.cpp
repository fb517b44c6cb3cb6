/*
 * Checks the real FFT and the vector operations against answers worked out separately. Small
 * transforms are compared with a direct double-precision DFT, and one hand-built signal pins down
 * the packing and the factor of two. The other transform tests cover the size limits of create and
 * set-ups made and run on several threads at once. The last test runs the elementwise operations
 * and reductions on arrays small enough to check by hand.
 */
#include "platform/vdsp/vdsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace {

using platform::vdsp::FftSetup;
using platform::vdsp::SplitComplex;

// The seed fixes the sequence, so a failing case repeats with the same samples on the next run.
std::vector<float> randomSignal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x) v = dist(rng);
    return x;
}

// Twice the DFT in the packed layout the transform promises, computed directly.
void referencePacked(const std::vector<float> &x, std::vector<double> &re, std::vector<double> &im) {
    // n must be even, since bin n / 2 is asked for below. The cost grows with n squared: n = 256
    // computes 129 bins of 256 terms each, which is why only small sizes are checked this way.
    const size_t n = x.size();
    re.assign(n / 2, 0.0);
    im.assign(n / 2, 0.0);
    auto dft = [&](size_t k) {
        std::complex<double> sum;
        for (size_t t = 0; t < n; ++t) sum += double(x[t]) * std::polar(1.0, -2.0 * M_PI * double(k * t) / double(n));
        return 2.0 * sum;
    };
    // For real input the bins 0 and n / 2 have no imaginary part, so the two real values share
    // slot 0. With n = 2 they are the whole result: re[0] = 2(x[0] + x[1]) and im[0] = 2(x[0] -
    // x[1]), and the loop does not run.
    re[0] = dft(0).real();
    im[0] = dft(n / 2).real();
    for (size_t k = 1; k < n / 2; ++k) {
        const auto X = dft(k);
        re[k] = X.real();
        im[k] = X.imag();
    }
}

// Runs the transform on x; checks it against the direct DFT.
void expectMatchesDft(FftSetup &setup, const std::vector<float> &x) {
    const size_t half = x.size() / 2;
    std::vector<float> re(half), im(half);
    // The transform overwrites its input, so the samples are copied into re and im, and x stays
    // intact for the reference.
    for (size_t k = 0; k < half; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
    SplitComplex data{re.data(), im.data()};
    setup.forwardReal(data);
    std::vector<double> wantRe, wantIm;
    referencePacked(x, wantRe, wantIm);
    // Both the sums and the rounding error of single precision grow with the length, so the
    // tolerance does too: 0.0002 for n = 2 and 0.0256 for n = 256.
    const double tol = 1e-4 * double(x.size());
    for (size_t k = 0; k < half; ++k) {
        EXPECT_NEAR(re[k], wantRe[k], tol) << "n=" << x.size() << " k=" << k;
        EXPECT_NEAR(im[k], wantIm[k], tol) << "n=" << x.size() << " k=" << k;
    }
}

TEST(FftSetup, ForwardRealMatchesDirectDftOnSmallSizes) {
    // Lengths 2 to 256. The smallest one matters because only the DC and Nyquist slots exist
    // there.
    for (uint32_t log2n = 1; log2n <= 8; ++log2n) {
        auto setup = FftSetup::create(log2n);
        ASSERT_NE(setup, nullptr);
        expectMatchesDft(*setup, randomSignal(size_t{1} << log2n, log2n));
    }
}

TEST(FftSetup, PackingOfDcNyquistAndOneTone) {
    // x[t] = 1 + cos(2 pi 3 t / 16) + (-1)^t: DC 16, bin 3 gives 8, Nyquist 16.
    std::vector<float> x(16);
    // The parity of t gives the alternating term, so x[0] = 1 + 1 + 1 = 3, while in x[1] the
    // constant and the alternating term cancel and only the cosine is left.
    for (size_t t = 0; t < 16; ++t) x[t] = 1.0f + float(std::cos(2.0 * M_PI * 3.0 * double(t) / 16.0)) + ((t & 1) ? -1.0f : 1.0f);
    auto setup = FftSetup::create(4);
    ASSERT_NE(setup, nullptr);
    std::vector<float> re(8), im(8);
    for (size_t k = 0; k < 8; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
    SplitComplex data{re.data(), im.data()};
    setup->forwardReal(data);
    // The packed values are twice the DFT: 2 * 16 for DC, 2 * 16 for Nyquist and 2 * 8 for bin 3.
    // A pure cosine has no imaginary part, so im[3] is zero.
    EXPECT_NEAR(re[0], 32.0f, 1e-4f);
    EXPECT_NEAR(im[0], 32.0f, 1e-4f);
    EXPECT_NEAR(re[3], 16.0f, 1e-4f);
    EXPECT_NEAR(im[3], 0.0f, 1e-4f);
    for (size_t k : {1, 2, 4, 5, 6, 7}) {
        EXPECT_NEAR(re[k], 0.0f, 1e-4f);
        EXPECT_NEAR(im[k], 0.0f, 1e-4f);
    }
}

TEST(FftSetup, RejectsSizesOutOfRange) {
    // The two nearest sizes outside the range: a single sample, which has no half to pack, and one
    // step past the largest transform.
    EXPECT_EQ(FftSetup::create(0), nullptr);
    EXPECT_EQ(FftSetup::create(FftSetup::kMaxLog2n + 1), nullptr);
}

TEST(FftSetup, SetUpsOfOneSizeRunOnSeveralThreadsAtOnce) {
    // Each thread makes its own set-ups while the others plan and transform.
    std::vector<std::thread> threads;
    // One slot per thread: distinct elements of a vector of int may be written at the same time
    // without a lock.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run; failures
        // outlives them, as they are joined below.
        threads.emplace_back([t, &failures] {
            for (uint32_t log2n = 5; log2n <= 10; ++log2n) {
                // When the tests run in their written order, the first one has already planned
                // log2n 5 to 8, so here 9 and 10 are the sizes the threads compete to plan.
                auto setup = FftSetup::create(log2n);
                if (!setup) {
                    ++failures[t];
                    continue;
                }
                const auto x = randomSignal(size_t{1} << log2n, 100 + log2n);
                std::vector<float> re(x.size() / 2), im(x.size() / 2);
                for (size_t k = 0; k < re.size(); ++k) {
                    re[k] = x[2 * k];
                    im[k] = x[2 * k + 1];
                }
                SplitComplex data{re.data(), im.data()};
                setup->forwardReal(data);
                double dc = 0;
                for (float v : x) dc += v;
                // The DC slot must be twice the plain sum of the samples, which needs no slow
                // reference DFT. The allowance runs from 0.032 at 32 samples to 1.024 at 1024.
                if (std::fabs(re[0] - 2.0 * dc) > 1e-3 * double(x.size())) ++failures[t];
            }
        });
    }
    // The joins must come before the counts are read, and destroying a thread that is still
    // joinable would end the process.
    for (auto &th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(VectorOps, ElementwiseAndReductions) {
    const float a[] = {1, -2, 3, 4};
    const float b[] = {0.5f, 2, -1, 8};
    float out[4];
    platform::vdsp::add(a, b, out, 4);
    // Exact comparison works because these inputs and results are small multiples of a half, which
    // float holds without rounding.
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1.5f, 0, 2, 12}));
    platform::vdsp::subtract(a, b, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, -4, 4, -4}));
    platform::vdsp::multiply(a, b, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, -4, -3, 32}));
    platform::vdsp::scalarMultiply(a, 2, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{2, -4, 6, 8}));
    platform::vdsp::scalarMultiplyAdd(a, 2, b, out, 4);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{2.5f, -2, 5, 16}));
    EXPECT_FLOAT_EQ(platform::vdsp::sum(a, 4), 6.0f);
    EXPECT_FLOAT_EQ(platform::vdsp::mean(a, 4), 1.5f);
    // An empty input gives 0 and not the NaN of 0 / 0.
    EXPECT_FLOAT_EQ(platform::vdsp::mean(a, 0), 0.0f);
    const int32_t ints[] = {-3, 0, 7};
    platform::vdsp::intToFloat(ints, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{-3, 0, 7}));
    // sqrt(9 + 16) = 5, and sqrt(0 + 4) = 2 shows that the sign of a part drops out.
    float re[] = {3, 0}, im[] = {4, -2};
    platform::vdsp::magnitude(SplitComplex{re, im}, out, 2);
    EXPECT_FLOAT_EQ(out[0], 5.0f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);
}

}  // namespace
