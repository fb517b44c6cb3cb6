/*
 * Tests peak picking at three depths: set_peak() on hand-filled rows, audio pushed through
 * fft_stream, and spectra written straight into its ring. A frame is judged once 45 later frames
 * exist, so the tests stop the input at exact frame counts. Judged peaks wait in pending() until a
 * batch goes to dcst_stream; a flush shows that stage the waiting peaks early without removing
 * them.
 */
#include "assistant/services/soundprint/rcst_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace assistant::soundprint {
namespace {

TEST(RcstStreamTest, PeakFields) {
    struct Case {
        float lower, centre, upper, prev, next;
        int32_t offset;
        bool flat;
    };
    // Offsets are in 64ths of a bin and agree with a parabola through the log magnitudes. For 1,
    // 4, 2 these are 6144, 8192 and 7168, so the top lies (7168 - 6144) / (2 * 3072) = 1/6 bin up,
    // about 10.7, within one of the 10 expected.
    const Case cases[] = {
        {1.0f, 4.0f, 1.0f, 1.0f, 1.0f, 0, false},    // symmetric
        {1.0f, 4.0f, 2.0f, 1.0f, 1.0f, 10, false},   // leans up
        {2.0f, 4.0f, 1.0f, 1.0f, 1.0f, -10, false},  // leans down
        {4.0f, 4.0f, 4.0f, 1.0f, 1.0f, 0, true},     // no curvature across bins
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, true},     // all at the floor
        {5.0f, 4.0f, 5.0f, 1.0f, 1.0f, 0, true},     // negative curvature
    };
    for (const Case &c : cases) {
        std::vector<float> prev(kSpectrumBins, c.prev), cur(kSpectrumBins, 0.0f), next(kSpectrumBins, c.next);
        cur[299] = c.lower;
        cur[300] = c.centre;
        cur[301] = c.upper;
        const fat_spectral_peak_t p = set_peak(77, 300, prev.data(), cur.data(), next.data());
        EXPECT_EQ(p.frame, 77);
        EXPECT_EQ(p.magnitude, static_cast<uint16_t>(log_magnitude(c.centre)));
        if (c.flat) {
            // With no downward bend across the bins a parabola has no top, so the frequency stays
            // at the bin centre, 300 * 64 = 19200.
            EXPECT_EQ(p.frequency, 300 * 64);
            EXPECT_EQ(p.frequency_curvature, 0);
        } else {
            EXPECT_NEAR(static_cast<int32_t>(p.frequency) - 300 * 64, c.offset, 1) << c.upper;
            EXPECT_GT(p.frequency_curvature, 0);
        }
    }
    // Louder neighbours in time: curvature counts as 0.
    std::vector<float> loud(kSpectrumBins, 100.0f), cur(kSpectrumBins, 1.0f);
    cur[300] = 4.0f;
    EXPECT_EQ(set_peak(1, 300, loud.data(), cur.data(), loud.data()).time_curvature, 0);
    EXPECT_FLOAT_EQ(log_magnitude(1.0f / 64), 0.0f);
    EXPECT_FLOAT_EQ(log_magnitude(0.0f), 0.0f);
    // The scale is 1024 for each doubling: 1 is six doublings above the floor of 1/64, and 0 is
    // raised to that floor.
    EXPECT_NEAR(log_magnitude(1.0f), 6144.0f, 0.05f);
}

struct Chain {
    std::unique_ptr<fft_stream> fft = std::make_unique<fft_stream>();
    std::unique_ptr<rcst_stream> peaks = std::make_unique<rcst_stream>();

    // With no band stage the peaks stay in pending(), where the tests read them. fft is handed a
    // bare pointer, so this struct owns both stages together.
    Chain() {
        EXPECT_TRUE(fft->init());
        peaks->init(nullptr);
        fft->set_peak_stage(peaks.get());
    }
    // A 40 ms beep at hz, centred on 16 kHz sample `at`, in silence.
    void feed_beep(double hz, size_t at, size_t total) {
        for (size_t n = 0; n < total; ++n) {
            const double d = (static_cast<double>(n) - static_cast<double>(at)) / 320.0;
            fft->push(static_cast<float>(8000.0 * std::exp(-d * d) * std::sin(2 * M_PI * hz * n / 16000)));
        }
    }
};

TEST(RcstStreamTest, ABeepIsOnePeakDecided45FramesLate) {
    Chain c;
    // Centre at sample 12288 + 1024: the middle of frame 96.
    c.feed_beep(1000.0, 13312, 2048 + 128 * (96 + 44));
    EXPECT_TRUE(c.peaks->pending().empty());  // frame 96 not yet examined
    c.fft->push(0.0f);
    for (int i = 0; i < 127; ++i) c.fft->push(0.0f);
    ASSERT_EQ(c.peaks->pending().size(), 1u);
    const fat_spectral_peak_t p = c.peaks->pending()[0];
    EXPECT_EQ(p.frame, 96);
    EXPECT_NEAR(p.frequency / 64.0 * 7.8125, 1000.0, 4.0);
    EXPECT_GT(p.time_curvature, 0);
    const sig_chain chain = c.peaks->get_rcst_sig();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].tag, 16000u);
    EXPECT_EQ(chain[0].payload.size(), 12u);
    c.peaks->reset();
    EXPECT_TRUE(c.peaks->pending().empty());
    EXPECT_EQ(c.peaks->frame_count(), 0);
}

TEST(RcstStreamTest, NoPeaksAtTheEdgesOrInSilence) {
    // 0 Hz makes every sample zero, which is the silent case.
    for (double hz : {0.0, 50.0, 7930.0}) {  // bins 0, 6, 1015
        Chain c;
        c.feed_beep(hz, 13312, 2048 + 128 * 200);
        EXPECT_TRUE(c.peaks->pending().empty()) << hz;
    }
}

TEST(RcstStreamTest, BatchesGoToTheBandStage) {
    dcst_stream band;
    ASSERT_TRUE(band.init(1u << 8));  // 128-frame batches
    Chain c;
    c.peaks->init(&band);
    // Frame 171 is the last, so frames up to 126 are judged and the 128-frame batch lacks one.
    c.feed_beep(1000.0, 13312, 2048 + 128 * (128 + 43));
    EXPECT_EQ(band.frames_seen(), 0);
    c.peaks->stream_flush();  // tentative
    EXPECT_EQ(band.band(1).size(), 1u);
    EXPECT_EQ(c.peaks->pending().size(), 1u);
    for (int i = 0; i < 128; ++i) c.fft->push(0.0f);  // frame 128 + 44
    EXPECT_EQ(band.committed_frames(), 128);
    EXPECT_TRUE(c.peaks->pending().empty());
    // Still one peak: the committed copy has taken the place of the tentative one.
    ASSERT_EQ(band.band(1).size(), 1u);
    EXPECT_EQ(band.band(1)[0].frame, 96);
}

// Spectra written by hand: every bin at 0 but the few a case sets, fed one
// frame at a time as the spectrum stage would.
struct HandMadeSpectra {
    struct Bin {
        int64_t frame;
        size_t bin;
        float power;
    };
    std::unique_ptr<fft_stream> fft = std::make_unique<fft_stream>();
    rcst_stream peaks;

    void feed(const std::vector<Bin> &bins, int64_t frames) {
        for (int64_t f = 0; f < frames; ++f) {
            // Rows are written in place of the transform, so the stream needs no init() here.
            // Clearing the whole row removes what an earlier frame left in a reused slot.
            float *row = fft->spectrum(static_cast<uint64_t>(f));
            std::fill(row, row + kSpectrumBins, 0.0f);
            for (const Bin &b : bins)
                if (b.frame == f) row[b.bin] = b.power;
            peaks.stream_flow(*fft);
        }
    }
};

TEST(RcstStreamTest, HandMadeNeighbourhoods) {
    using Bin = HandMadeSpectra::Bin;
    struct Case {
        const char *name;
        std::vector<Bin> bins;
        std::vector<std::pair<int32_t, size_t>> peaks;  // frame, bin
    };
    // Ties lose on both sides: in these cases equal power within 10 bins and 3 frames, or 45
    // frames away in the same bin, removes both peaks. Bins 10 and 1013 can hold a peak while 9
    // and 1014 cannot. The two edge pairs sit 46 frames apart, beyond each other's reach.
    const Case cases[] = {
        {"a lone bin equals its own block and passes", {{50, 300, 100.0f}}, {{50, 300}}},
        {"equal power 5 bins and 1 frame away", {{50, 300, 100.0f}, {51, 305, 100.0f}}, {}},
        {"equal power 10 bins and 3 frames away", {{50, 300, 100.0f}, {53, 290, 100.0f}}, {}},
        {"a weaker neighbour", {{50, 300, 100.0f}, {51, 305, 99.0f}}, {{50, 300}}},
        {"equal power 11 bins away", {{50, 300, 100.0f}, {50, 311, 100.0f}}, {{50, 300}, {50, 311}}},
        {"equal power 4 frames away, 2 bins off", {{50, 300, 100.0f}, {54, 302, 100.0f}}, {{50, 300}, {54, 302}}},
        {"equal power 45 frames later in the bin", {{50, 300, 100.0f}, {95, 300, 100.0f}}, {}},
        {"equal power 46 frames later in the bin", {{50, 300, 100.0f}, {96, 300, 100.0f}}, {{50, 300}, {96, 300}}},
        {"just below the floor", {{50, 300, 0.0156f}}, {}},
        {"at the floor", {{50, 300, 1.0f / 64}}, {{50, 300}}},
        {"at the edges", {{50, 9, 100.0f}, {50, 1014, 100.0f}, {96, 10, 100.0f}, {96, 1013, 100.0f}},
         {{96, 10}, {96, 1013}}},
    };
    for (const Case &c : cases) {
        HandMadeSpectra h;
        h.peaks.init(nullptr);
        // 142 frames are needed to judge frame 96, the latest that a case uses.
        h.feed(c.bins, 96 + 45 + 1);
        std::vector<std::pair<int32_t, size_t>> found;
        // Adding 32 rounds to the nearest bin, so a small interpolated offset does not matter.
        for (const fat_spectral_peak_t &p : h.peaks.pending()) found.push_back({p.frame, (p.frequency + 32u) / 64u});
        EXPECT_EQ(found, c.peaks) << c.name;
    }
}

TEST(RcstStreamTest, AFlushBeforeTheFirstBatchCarriesTheTentativePeaks) {
    dcst_stream band;
    ASSERT_TRUE(band.init(0));  // 256-frame batches
    HandMadeSpectra h;
    h.peaks.init(&band);
    // 120 frames are enough to judge both peaks but fall short of a 256-frame batch, so they reach
    // the bands through the flush alone.
    h.feed({{50, 300, 100.0f}, {60, 40, 50.0f}}, 120);
    h.peaks.stream_flush();
    EXPECT_EQ(band.committed_frames(), 0);
    ASSERT_EQ(band.band(0).size(), 1u);
    EXPECT_EQ(band.band(0)[0].frame, 60);
    ASSERT_EQ(band.band(2).size(), 1u);
    EXPECT_EQ(band.band(2)[0].frame, 50);
    const sig_chain chain = band.get_dcst_sig();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].payload.size(), 5u);
    // A band without peaks still gets its chunk.
    EXPECT_TRUE(chain[1].payload.empty());
    EXPECT_EQ(chain[2].payload.size(), 5u);
}

}  // namespace
}  // namespace assistant::soundprint
