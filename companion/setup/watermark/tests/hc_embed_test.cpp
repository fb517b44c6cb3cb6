/*
 * Checks the watermark encoder from its parts up to whole frames: CRC values, block layout, table
 * shape, painted geometry, and a round trip through the reader in tests/support. Tests make a
 * State from a payload string and paint it into a Frame, whose fill value shows which pixels were
 * left alone. Some tests also look into the state's block, chips and frame bits, so they depend on
 * the internal layout as well as on the pixels.
 */
#include "companion/setup/watermark/hc_embed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/watermark_reader.h"

namespace companion {
namespace {

using corvel::testing::WatermarkFrame;

// Ends the state through endEmbed even when a failed ASSERT leaves the test early.
struct StateDeleter {
    void operator()(HCEmbedState *s) const { endEmbed(s); }
};
using State = std::unique_ptr<HCEmbedState, StateDeleter>;

State embed(const std::string &payload) {
    return State(startEmbed(uint32_t(payload.size()), reinterpret_cast<const uint8_t *>(payload.data())));
}

// Feeds the text most significant bit first and reads the check bits back as one number. width
// must fit which, 24 for 1 and 32 for 2, since appendCheckBits writes that many entries past the
// message.
uint32_t crcOf(const std::string &text, unsigned which, int width) {
    std::vector<uint8_t> bits;
    for (unsigned char c : text)
        for (int b = 7; b >= 0; --b) bits.push_back((c >> b) & 1);
    size_t n = bits.size();
    bits.resize(n + size_t(width));
    appendCheckBits(bits.data(), int(n), which);
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 1) | bits[n + size_t(i)];
    return v;
}

TEST(HCEmbed, CheckValuesOfBothCRCs) {
    EXPECT_EQ(crcOf("123456789", 2, 32), 0xB04F7B37u);
    EXPECT_EQ(crcOf("123456789", 1, 24), 0xAC3570u);
    uint8_t untouched[40] = {7};
    appendCheckBits(untouched, 8, 3);
    EXPECT_EQ(untouched[8], 0);
}

TEST(HCEmbed, RepetitionDoublesThirtyPositions) {
    HCConvCoder *coder = newConvCoder();
    std::vector<int> doubled;
    int sum = 0;
    for (size_t m = 0; m < coder->repetition.size(); ++m) {
        sum += coder->repetition[m];
        if (coder->repetition[m] == 2) doubled.push_back(int(m));
    }
    freeConvCoder(coder);
    // Gaps are 29 or 30 because 894 / 30 is 29.8. An index is step × 6 + k, so 30 is the first
    // output bit of step 5 and 59 the last of step 9.
    const std::vector<int> expected = {30,  59,  88,  118, 147, 176, 206, 235, 264, 294, 323, 352, 382, 411, 440,
                                       470, 499, 528, 558, 587, 616, 646, 675, 704, 734, 763, 792, 822, 851, 880};
    EXPECT_EQ(doubled, expected);
    EXPECT_EQ(sum, 924);
}

TEST(HCEmbed, PayloadBlocks) {
    std::string sample = "1--6--31415ABC--A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90C0DE--2--2&&2.2.2";
    ASSERT_EQ(sample.size(), 97u);
    std::string long200(200, 'x');
    for (size_t i = 0; i < long200.size(); ++i) long200[i] = char('a' + i % 26);
    // carried is how many payload bytes reach the block: the 200-byte payload is cut at 110.
    struct Case {
        std::string payload;
        size_t carried;
    } cases[] = {{"", 0}, {"abc", 3}, {sample, 97}, {long200, 110}};
    for (const auto &c : cases) {
        State s = embed(c.payload);
        EXPECT_EQ(std::memcmp(s->block, c.payload.data(), c.carried), 0) << c.carried;
        for (size_t i = c.carried; i < kHCImageMaxPayloadLength; ++i) ASSERT_EQ(s->block[i], 0) << c.carried;
        // The CRC runs over the full 110 bytes, so the expected value needs the same zero padding.
        std::string carried = c.payload.substr(0, c.carried) + std::string(kHCImageMaxPayloadLength - c.carried, '\0');
        uint32_t crc = crcOf(carried, 2, 32);
        uint32_t stored = uint32_t(s->block[110]) << 24 | uint32_t(s->block[111]) << 16 | uint32_t(s->block[112]) << 8 |
                          s->block[113];
        EXPECT_EQ(stored, crc) << c.carried;
        // With a zero start register and no final inversion, 110 zero bytes give CRC 0.
        if (c.carried == 0) {
            EXPECT_EQ(stored, 0u);
        }
    }
    // Comparing all 114 bytes shows that the dropped bytes do not reach the CRC either.
    State first = embed(long200.substr(0, 110)), whole = embed(long200);
    EXPECT_EQ(std::memcmp(first->block, whole->block, kHCBlockLength), 0);
}

TEST(HCEmbed, TablesHaveTheirShape) {
    const HCTables &t = HCFixedTables();
    std::vector<int> count(1024), flagged(1024);
    for (uint16_t e : t.cellBitMap) {
        ASSERT_LE(e, 2047);
        ++count[e & 0x3FF];
        flagged[e & 0x3FF] += e >= 1024;
    }
    for (int b = 0; b < 1024; ++b) {
        ASSERT_EQ(count[size_t(b)], 16) << b;
        ASSERT_EQ(flagged[size_t(b)], 8) << b;
    }
    std::set<float> distinct(t.pilotField.begin(), t.pilotField.end());
    EXPECT_EQ(distinct.size(), 404u);
    EXPECT_FLOAT_EQ(*distinct.begin(), -2.66f);
    EXPECT_FLOAT_EQ(*distinct.rbegin(), 2.57f);
    double sum = 0;
    for (float v : t.pilotField) sum += v;
    // The levels are hundredths stored as floats, so a sum that is exactly zero in integers is
    // only near zero here.
    EXPECT_NEAR(sum / kHCGridCells, 0.0, 1e-4);
    EXPECT_EQ(HCGFMultiply(t, 0x80, 2), 0x1D);  // x^8 reduces by 0x11D
    // 0x53 uses both nibble tables: gfLo gives 0x03, gfHi gives 0x50, and their XOR is 0x53.
    EXPECT_EQ(HCGFMultiply(t, 0x53, 1), 0x53);
}

TEST(HCEmbed, HeaderUsesTheWholeFrameNumber) {
    State s = embed("payload");
    uint8_t h0[kHCHeaderBits], h32[kHCHeaderBits], c0[kHCCheckBytes], c32[kHCCheckBytes];
    HCFrameHeader(s->block, 0, h0, c0);
    HCFrameHeader(s->block, 32, h32, c32);
    // 32 has the same low five bits as 0, so such a frame would announce itself as 0 with check
    // bytes made from other coefficients; numbers must stay below 32.
    EXPECT_EQ(std::memcmp(h0, h32, 5), 0);
    EXPECT_NE(std::memcmp(c0, c32, kHCCheckBytes), 0);
}

struct Frame {
    uint32_t width, height, stride;
    std::vector<uint16_t> pixels;
    // stride counts 16-bit halves, four to a pixel, not bytes.
    Frame(uint32_t w, uint32_t h, uint16_t fill = 0) : width(w), height(h), stride(w * 4), pixels(size_t(w) * h * 4, fill) {}
    int render(HCEmbedState *s, int number, uint8_t scale = 2) {
        return doGenWMAtScaleH(number, width, height, int(stride), 14.25f, 19.0f, 0.0f, pixels.data(), s, scale);
    }
};

TEST(HCEmbed, StatusesAndGeometryThatDrawsNothing) {
    State s = embed("abc");
    Frame f(16, 16, 0x1234);
    EXPECT_EQ(doGenWMAtScaleH(0, 16, 16, 64, 1, 1, 0, f.pixels.data(), nullptr, 2), kHCEmbedNoState);
    EXPECT_EQ(doGenWMAtScaleH(0, 16, 16, 64, 1, 1, 0, nullptr, s.get(), 2), kHCEmbedNoPixels);
    // A scale of 0 or one larger than a side paints nothing yet returns OK; above 4 there is no
    // kernel row. The fill must survive every case.
    struct Case {
        uint32_t w, h;
        uint8_t scale;
        int status;
    } cases[] = {{16, 16, 0, kHCEmbedOK}, {16, 1, 2, kHCEmbedOK}, {1, 16, 2, kHCEmbedOK}, {16, 16, 5, kHCEmbedBadScale},
                 {16, 16, 200, kHCEmbedBadScale}};
    for (const auto &c : cases) {
        EXPECT_EQ(doGenWMAtScaleH(0, c.w, c.h, 64, 1, 1, 0, f.pixels.data(), s.get(), c.scale), c.status) << int(c.scale);
        for (uint16_t p : f.pixels) ASSERT_EQ(p, 0x1234) << int(c.scale);
    }
    endEmbed(nullptr);
    HCEmbedState *never = startEmbed(0, nullptr);
    endEmbed(never);  // no frame rendered: only what exists is freed
}

TEST(HCEmbed, FramesAreByteIdenticalAndWrapAt128Cells) {
    State a = embed("same"), b = embed("same");
    Frame fa(312, 390), fb(312, 390);
    ASSERT_EQ(fa.render(a.get(), 7), 0);
    ASSERT_EQ(fb.render(b.get(), 7), 0);
    EXPECT_EQ(fa.pixels, fb.pixels);
    // px takes pixel positions, so a cell index is doubled; the 8 bytes compared are one pixel of
    // four halves.
    auto px = [&](uint32_t row, uint32_t col) { return &fa.pixels[size_t(row) * fa.stride + size_t(col) * 4]; };
    // 156 × 195 cells: rows 128–194 repeat grid rows 0–66, columns 128–155 grid columns 0–27.
    for (uint32_t r : {0u, 66u})
        for (uint32_t c : {0u, 27u, 100u})
            ASSERT_EQ(std::memcmp(px((r + 128) * 2, c * 2), px(r * 2, c * 2), 8), 0);
    for (uint32_t c : {0u, 27u}) ASSERT_EQ(std::memcmp(px(10, (c + 128) * 2), px(10, c * 2), 8), 0);
    // Every cell is a flat 2 × 2 square with alpha 0.
    EXPECT_EQ(std::memcmp(px(0, 0), px(1, 1), 8), 0);
    EXPECT_EQ(px(3, 5)[3], 0);
}

TEST(HCEmbed, OddWidthLeavesTheLastColumn) {
    State s = embed("odd");
    // 257 / 2 leaves 128 whole cells, so pixel column 256 belongs to none and keeps its fill.
    Frame f(257, 4, 0xABCD);
    ASSERT_EQ(f.render(s.get(), 0), 0);
    for (uint32_t r = 0; r < 4; ++r)
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(f.pixels[size_t(r) * f.stride + 256 * 4 + size_t(ch)], 0xABCD);
    EXPECT_NE(f.pixels[0], 0xABCD);
}

TEST(HCEmbed, EveryFrameBitInSixteenCellsHalfInverted) {
    State s = embed("spread");
    Frame f(256, 256);
    ASSERT_EQ(f.render(s.get(), 3), 0);
    const HCTables &t = HCFixedTables();
    const int8_t *chips = s->buffers->chips.get();
    const uint8_t *bits = s->buffers->frameBits.get();
    std::vector<int> plus(1024), minus(1024);
    for (uint32_t j = 0; j < kHCGridCells; ++j) {
        uint16_t e = t.cellBitMap[j];
        // The chip says the bit, inverted on the cells without the flag.
        int said = (chips[j] > 0) == (e >= 1024) ? 1 : 0;
        ASSERT_EQ(said, bits[e & 0x3FF]) << j;
        (chips[j] > 0 ? plus : minus)[e & 0x3FF]++;
    }
    for (int b = 0; b < 1024; ++b) ASSERT_EQ(plus[size_t(b)], 8) << b;  // 8 cells one way, 8 the other
}

TEST(HCEmbed, KernelsShapeLargerCells) {
    State s = embed("kernel");
    Frame f(128 * 3, 3);
    ASSERT_EQ(f.render(s.get(), 0, 3), 0);
    // Row 1, column 1 is the middle of the first 3 × 3 cell, with weight 1; the corner has 0.75 ×
    // 0.75 = 0.5625. The tolerance absorbs half-float rounding.
    float centre = HCHalfToFloat(f.pixels[size_t(1) * f.stride + 1 * 4]);
    float corner = HCHalfToFloat(f.pixels[0]);
    EXPECT_NEAR(corner, centre * 0.5625f, std::abs(centre) * 0.01f + 1e-6f);
}

TEST(HCEmbed, HalfFloatsRoundToEven) {
    // Halves just above 1 are 1/1024 apart: 1 + 1/2048 is a tie between 0x3C00 and 0x3C01 and goes
    // to the even one, while 1 + 3/2048 goes up to 0x3C02. 65504 is the largest finite half, so
    // 1e6 becomes infinity.
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {{0.0f, 0x0000}, {1.0f, 0x3C00}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF}, {1e6f, 0x7C00},
                 {1.0f + 1.0f / 2048, 0x3C00}, {1.0f + 3.0f / 2048, 0x3C02}, {5.9604645e-8f, 0x0001},
                 {6.1035156e-5f, 0x0400}};
    for (const auto &c : cases) EXPECT_EQ(HCFloatToHalf(c.in), c.out) << c.in;
}

TEST(HCEmbed, ReaderRecoversThePayloadFromAnyEightFrames) {
    const std::string payload = "1--6--51234A1B--00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011--2--2&&2.2.2";
    State s = embed(payload);
    std::vector<WatermarkFrame> frames;
    for (int n : {3, 9, 12, 17, 20, 26, 30, 31}) {
        Frame f(312, 390);
        ASSERT_EQ(f.render(s.get(), n), 0);
        auto frame = corvel::testing::readWatermarkHalfPixels(f.pixels.data(), f.width, f.height, f.stride);
        ASSERT_TRUE(frame) << n;
        EXPECT_EQ(frame->frameNumber, n);
        frames.push_back(*frame);
    }
    // Seven frames give 7 × 15 = 105 check bytes for 114 unknown block bytes, too few; eight give
    // 120.
    std::vector<WatermarkFrame> seven(frames.begin(), frames.begin() + 7);
    seven.push_back(frames[0]);  // a repeated number adds nothing
    EXPECT_FALSE(corvel::testing::recoverWatermarkPayload(seven));
    auto recovered = corvel::testing::recoverWatermarkPayload(frames);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(corvel::testing::watermarkPayloadText(*recovered), payload);
}

}  // namespace
}  // namespace companion
