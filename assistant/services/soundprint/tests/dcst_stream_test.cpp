/*
 * Feeds hand-made peaks to dcst_stream and checks which ones it keeps, in which band and for how
 * long. Each stream_flow call stands for one batch of frames, however many peaks it brings. Its
 * flag says whether the batch is committed or only tentative, and tentative peaks last until the
 * next flow.
 */
#include "assistant/services/soundprint/dcst_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace assistant::soundprint {
namespace {

fat_spectral_peak_t peak(int32_t frame, uint16_t frequency, uint16_t magnitude) {
    return {frame, frequency, magnitude, 0, 0};
}

TEST(DcstStreamTest, PresetsAndSingleInit) {
    struct Case {
        uint32_t options, batch, peaks;
    };
    // Bits 8 and 9 choose the preset. The last case sets every other bit and still gets preset 0,
    // so those bits have no influence here.
    const Case cases[] = {{0, 256, 24}, {1u << 8, 128, 14}, {2u << 8, 256, 16}, {3u << 8, 128, 8}, {0xFFFFFCFF, 256, 24}};
    for (const Case &c : cases) {
        dcst_stream d;
        ASSERT_TRUE(d.init(c.options));
        EXPECT_EQ(d.batch_frames(), c.batch);
        EXPECT_EQ(d.peaks_per_band(), c.peaks);
        // A second init is refused even with the same options.
        EXPECT_FALSE(d.init(c.options));
    }
}

TEST(DcstStreamTest, BandBounds) {
    struct Case {
        uint16_t frequency;
        int band;  // -1: none
    };
    // Frequencies on both sides of each edge: the bands are 2048-4258, 4259-11877 and 11878-28671,
    // and peaks outside them are dropped.
    const Case cases[] = {{0, -1},     {2047, -1}, {2048, 0},  {4258, 0},  {4259, 1},
                          {11877, 1},  {11878, 2}, {28671, 2}, {28672, -1}, {65535, -1}};
    for (const Case &c : cases) {
        dcst_stream d;
        ASSERT_TRUE(d.init(0));
        d.stream_flow({peak(3, c.frequency, 500)}, true);
        for (int b = 0; b < 3; ++b) EXPECT_EQ(d.band(b).size(), b == c.band ? 1u : 0u) << c.frequency << " band " << b;
    }
}

TEST(DcstStreamTest, KeepsTheNLargestSortedByFrame) {
    dcst_stream d;
    ASSERT_TRUE(d.init(3u << 8));  // 8 per band
    std::vector<fat_spectral_peak_t> in;
    // Frames run down from 100 to 81, so sorted output cannot come from input order. The
    // magnitudes are all different, which makes the eight largest unambiguous.
    for (int i = 0; i < 20; ++i) in.push_back(peak(100 - i, 3000, static_cast<uint16_t>(1000 + 37 * (i % 7) + i)));
    in.push_back(peak(5, 12000, 1));  // another band is not crowded out
    d.stream_flow(in, true);
    const auto &band = d.band(0);
    ASSERT_EQ(band.size(), 8u);
    std::vector<uint16_t> mags;
    for (const auto &p : in)
        if (p.frequency == 3000) mags.push_back(p.magnitude);
    // Sorting through reverse iterators puts the largest first. The eighth is 1152, from i = 4.
    std::sort(mags.rbegin(), mags.rend());
    const uint16_t eighth = mags[7];
    for (size_t i = 0; i < band.size(); ++i) {
        EXPECT_GE(band[i].magnitude, eighth);
        if (i > 0) {
            EXPECT_LE(band[i - 1].frame, band[i].frame);
        }
    }
    EXPECT_EQ(d.band(2).size(), 1u);
}

TEST(DcstStreamTest, TentativePeaksAreReplacedAndCommittedOnesStay) {
    dcst_stream d;
    ASSERT_TRUE(d.init(0));
    d.stream_flow({peak(1, 3000, 10)}, true);
    // Tentative peaks show up in the band, but the committed count stays at one batch of 256.
    d.stream_flow({peak(300, 3000, 20), peak(301, 3000, 30)}, false);  // a flush
    EXPECT_EQ(d.band(0).size(), 3u);
    EXPECT_EQ(d.committed_frames(), 256);
    // Drops the peaks at 300 and 301 before adding its own, leaving frames 1 and 302.
    d.stream_flow({peak(302, 3000, 40)}, true);
    ASSERT_EQ(d.band(0).size(), 2u);
    EXPECT_EQ(d.band(0)[0], (spectral_peak_t{1, 3000, 10}));
    EXPECT_EQ(d.band(0)[1], (spectral_peak_t{302, 3000, 40}));
    EXPECT_EQ(d.committed_frames(), 512);
    // Three batches of 256, the tentative one included; only two of them count as committed.
    EXPECT_EQ(d.frames_seen(), 768);

    d.clear_buffers();
    EXPECT_TRUE(d.band(0).empty());
    // Clearing empties the bands and restarts the committed count, while the stream position
    // stands at the 512 frames committed so far. Only reset takes it back to 0.
    EXPECT_EQ(d.stream_position(), 512);
    EXPECT_EQ(d.committed_frames(), 0);
    d.reset();
    EXPECT_EQ(d.stream_position(), 0);
    EXPECT_EQ(d.frames_seen(), 0);
}

TEST(DcstStreamTest, SignatureChunks) {
    dcst_stream d;
    ASSERT_TRUE(d.init(0));
    d.stream_flow({peak(300, 3000, 10), peak(301, 5000, 20)}, true);
    const sig_chain chain = d.get_dcst_sig();
    ASSERT_EQ(chain.size(), 3u);
    for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(chain[b].tag, kBandTagBase + b);
    // Frame 300 is too far from 0 for a delta, so a marker record comes first: two records of 5
    // bytes.
    EXPECT_EQ(chain[0].payload.size(), 10u);  // marker and peak
    // Each band counts from frame 0 by itself, so 301 needs its own marker although band 0 has
    // just reached 300.
    EXPECT_EQ(chain[1].payload.size(), 10u);
    // A band without peaks still gets its tagged chunk.
    EXPECT_TRUE(chain[2].payload.empty());
    std::vector<spectral_peak_t> back;
    spectral_peak_compact_t::convert_array(chain[1].payload.data(), chain[1].payload.size(), back);
    EXPECT_EQ(back, (std::vector<spectral_peak_t>{{301, 5000, 20}}));
}

}  // namespace
}  // namespace assistant::soundprint
