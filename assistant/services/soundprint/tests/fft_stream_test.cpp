/*
 * Drives the spectrum stage one sample at a time and checks what it holds once a frame completes:
 * the frame count, the bins, and the integer rows of the spectral tap. The expected bins come from
 * a slow double precision transform of the same closed-form signal, which can be recomputed from
 * any sample number. Tests that push samples build their own stream, so rings and counters do not
 * carry over.
 */
#include "assistant/services/soundprint/fft_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace assistant::soundprint {
namespace {

std::unique_ptr<fft_stream> make_stream() {
    auto s = std::make_unique<fft_stream>();
    EXPECT_TRUE(s->init());
    return s;
}

// DC, a tone between bins, a tone on bin 300 and a Nyquist term.
double test_signal(size_t n) {
    const double t = static_cast<double>(n);
    return 300.0 + 9000.0 * std::sin(2 * M_PI * 1234.5 * t / 16000) + 4000.0 * std::cos(2 * M_PI * 300 * t / 2048) +
           500.0 * ((n % 2) ? -1.0 : 1.0);
}

// |X_k|^2 / 131072 of the windowed frame starting at sample `first`, by a
// direct DFT in double precision; bin 0 also holds the Nyquist term.
std::vector<double> direct_bins(size_t first) {
    std::vector<double> x(kFrameLength);
    for (size_t n = 0; n < kFrameLength; ++n)
        x[n] = test_signal(first + n) * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n + 1) / 2049));
    std::vector<double> bins(kSpectrumBins);
    // k * n is reduced modulo the frame length before it becomes an angle. The factor repeats with
    // that period, so the value is unchanged while the angle stays within one turn and keeps its
    // precision.
    auto dft = [&](size_t k) {
        std::complex<double> acc = 0;
        for (size_t n = 0; n < kFrameLength; ++n)
            acc += x[n] * std::polar(1.0, -2 * M_PI * static_cast<double>(k * n % kFrameLength) / kFrameLength);
        return acc;
    };
    bins[0] = (std::norm(dft(0)) + std::norm(dft(1024))) / 131072;
    for (size_t k = 1; k < kSpectrumBins; ++k) bins[k] = std::norm(dft(k)) / 131072;
    return bins;
}

TEST(FftStreamTest, HannWindowOf2049PointsWithoutItsZeroEnd) {
    for (size_t n = 0; n < kFrameLength; ++n) {
        EXPECT_FLOAT_EQ(hanning_window[n],
                        static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n + 1) / 2049)));
        // n and 2047 - n use the points n + 1 and 2048 - n, which add up to 2049, so the mirrored
        // values must be exactly equal.
        EXPECT_EQ(hanning_window[n], hanning_window[kFrameLength - 1 - n]) << n;
        EXPECT_GT(hanning_window[n], 0.0f);
    }
    EXPECT_NEAR(hanning_window[1023], 1.0f, 1e-6f);
}

TEST(FftStreamTest, FramesEvery128SamplesAfterTheFirst2048) {
    auto s = make_stream();
    for (size_t n = 1; n <= 2048 + 3 * 128 + 5; ++n) {
        s->push(1.0f);
        // Sample 2048 completes frame 0 and sample 2176 frame 1. Counts below 2048 are handled
        // apart because the unsigned subtraction would wrap.
        const uint64_t expected = n < 2048 ? 0 : (n - 2048) / 128 + 1;
        ASSERT_EQ(s->frame_count(), expected) << n;
    }
    s->reset();
    EXPECT_EQ(s->frame_count(), 0u);
    EXPECT_EQ(s->sample_count(), 0u);
}

TEST(FftStreamTest, BinsMatchADirectTransform) {
    auto s = make_stream();
    // Frames 0 and 5: the second reads the ring across its wrap.
    for (size_t n = 0; n < 2048 + 5 * 128; ++n) {
        s->push(static_cast<float>(test_signal(n)));
        // Counts 2048 and 2688 are the moments when frames 0 and 5 complete; frame 5 starts at
        // sample 5 * 128 = 640.
        if (s->sample_count() != 2048 && s->sample_count() != 2048 + 5 * 128) continue;
        const uint64_t frame = s->frame_count() - 1;
        const std::vector<double> want = direct_bins(frame * kFrameHop);
        const float *got = s->spectrum(frame);
        double peak = 0;
        for (double v : want) peak = std::max(peak, v);
        for (size_t k = 0; k < kSpectrumBins; ++k) {
            // A ratio means little where a bin is almost empty, so bins at or below 1e-4 of the
            // peak need only stay under 1e-3 of it.
            if (want[k] > 1e-4 * peak)
                EXPECT_NEAR(got[k] / want[k], 1.0, 2e-3) << "frame " << frame << " bin " << k;
            else
                EXPECT_LT(got[k], 1e-3 * peak) << "frame " << frame << " bin " << k;
        }
        EXPECT_GT(got[300], 0.1 * peak);
    }
    EXPECT_EQ(s->frame_count(), 6u);
}

TEST(FftStreamTest, SilenceIsFlooredAtTenToTheMinusTen) {
    auto s = make_stream();
    for (size_t n = 0; n < 2048; ++n) s->push(n == 1000 ? 1e-6f : 0.0f);
    ASSERT_EQ(s->frame_count(), 1u);
    for (size_t k = 0; k < kSpectrumBins; ++k) EXPECT_EQ(s->spectrum(0)[k], kPowerFloor) << k;
}

TEST(FftStreamTest, SpectralTapRows) {
    auto s = make_stream();
    constexpr int32_t kShift = 2;
    constexpr uint32_t kRows = 4;
    std::vector<int32_t> buffer(kRows * (kSpectrumBins >> kShift), -1);
    ASSERT_TRUE(s->setup_spectral_output(kShift, 1, kRows, buffer.data()));
    // Ten frames; the even ones make rows, six rows wrap a ring of four.
    for (size_t n = 0; n < 2048 + 9 * 128; ++n) {
        s->push(static_cast<float>(test_signal(n)));
        // frame_count() stays at 9 for 128 samples; the modulo picks the one that completed frame
        // 8. Frames 0, 2, 4, 6 and 8 have by then made rows 0 to 4.
        if (n + 1 >= 2048 && (n + 1) % 128 == 0 && s->frame_count() == 9) {
            // Frame 8 made row 4, stored in slot 0.
            EXPECT_EQ(s->get_current_spectral_frame_index(), 5u);
            EXPECT_EQ(s->get_spectral_frame_index(4), 0u);
            EXPECT_EQ(s->get_spectral_frame_index(7), 3u * 256u);
            EXPECT_EQ(s->get_spectral_frame(6), buffer.data() + 2 * 256);
            const float *bins = s->spectrum(8);
            for (size_t j : {0u, 75u, 255u}) {
                int64_t sum = 0;
                // Each logarithm is cut to an integer before the sum, and the shift then averages
                // the four bins. A power of 3 counts as 1024 * log2(4) = 2048.
                for (size_t b = 4 * j; b < 4 * j + 4; ++b)
                    sum += static_cast<int64_t>(1024.0f * std::log2(bins[b] + 1.0f));
                EXPECT_EQ(buffer[j], sum >> 2) << j;
            }
        }
    }
    // Frame 9 is odd and adds no row.
    EXPECT_EQ(s->get_current_spectral_frame_index(), 5u);
    s->disable_spectral_output();
    EXPECT_EQ(s->get_current_spectral_frame_index(), 0u);
    EXPECT_EQ(s->get_spectral_frame(0), nullptr);
}

TEST(FftStreamTest, SpectralTapRefusesBadSettings) {
    auto s = make_stream();
    std::vector<int32_t> buffer(4096);
    struct Case {
        int32_t s, e;
        uint32_t rows;
        int32_t *buffer;
    };
    // The first setting is refused at -1 and 11, the second at -1 and 64, the row count at 0 and
    // 3, and the buffer when null. A refused call leaves no row to read.
    const Case bad[] = {{-1, 0, 4, buffer.data()}, {11, 0, 4, buffer.data()}, {0, -1, 4, buffer.data()},
                        {0, 64, 4, buffer.data()}, {0, 0, 0, buffer.data()}, {0, 0, 3, buffer.data()},
                        {0, 0, 4, nullptr}};
    for (const Case &c : bad) {
        EXPECT_FALSE(s->setup_spectral_output(c.s, c.e, c.rows, c.buffer));
        EXPECT_EQ(s->get_spectral_frame(0), nullptr);
    }
    // The upper ends are accepted: a shift of 10 folds 1024 bins into one value per row.
    EXPECT_TRUE(s->setup_spectral_output(10, 63, 1, buffer.data()));
}

}  // namespace
}  // namespace assistant::soundprint
