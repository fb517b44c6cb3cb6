/*
 * Reads a watermark back out of a picture and joins several frames into the payload. The pixel
 * readers reduce a picture to one number per cell and hand these to readWatermarkCells, which
 * folds them into one grid, turns that into soft bits and decodes a frame number with its check
 * bytes. recoverWatermarkPayload then solves for the block from the frames together. Tables, check
 * bits and block layout come from the embedder's own code, so both sides must change together. A
 * stage that fails its test returns nullopt.
 */
#include "tests/support/watermark_reader.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "companion/setup/watermark/hc_embed.h"

namespace corvel::testing {
namespace {

using namespace companion;

// Viterbi over the tail-biting code, wrapped: three turns round the circle
// from all states at once; the middle turn's decisions are the message.
std::vector<uint8_t> decodeTailBiting(const std::vector<float> &soft) {  // soft[t*6+k] > 0: bit 1
    constexpr int kStates = 256;
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    const int n = kHCCodeInputBits, turns = 3, steps = n * turns;
    uint8_t out[512][kHCRateDivisor];
    // The coded bits for each 9-bit register value: a bit is the parity of the register positions
    // its generator selects.
    for (unsigned reg = 0; reg < 512; ++reg)
        for (int k = 0; k < int(kHCRateDivisor); ++k) out[reg][k] = uint8_t(__builtin_parity(reg & kHCConvGenerators[k]));
    std::vector<uint8_t> from(size_t(steps) * kStates);
    std::vector<float> metric(kStates, 0.0f), next(kStates);
    for (int t = 0; t < steps; ++t) {
        // Each turn reads the same received values again. The stride of 6 has to equal
        // kHCRateDivisor, and soft must hold n times that many values.
        const float *y = &soft[size_t(t % n) * 6];
        std::fill(next.begin(), next.end(), kNone);
        for (int s = 0; s < kStates; ++s) {
            for (unsigned b = 0; b < 2; ++b) {
                // The new bit enters at the top and the oldest leaves at the bottom: state 1 with
                // bit 1 gives register 257 and next state 128. So bit 7 of a state is the bit that
                // led to it.
                unsigned reg = (b << 8) | unsigned(s);
                float m = metric[s];
                // A coded bit that agrees with the sign of y adds its size and one that disagrees
                // subtracts it: y = 2 gives +2 for a 1 and -2 for a 0.
                for (int k = 0; k < int(kHCRateDivisor); ++k) m += out[reg][k] ? y[k] : -y[k];
                int ns = int(reg >> 1);
                if (m > next[ns]) {
                    next[ns] = m;
                    from[size_t(t) * kStates + ns] = uint8_t(s);
                }
            }
        }
        // Keep the numbers small over the turns.
        float top = *std::max_element(next.begin(), next.end());
        // Taking the same amount off every state leaves their comparisons unchanged.
        for (int s = 0; s < kStates; ++s) metric[s] = next[s] - top;
    }
    int s = int(std::max_element(metric.begin(), metric.end()) - metric.begin());
    std::vector<uint8_t> u(n);
    for (int t = steps - 1; t >= 0; --t) {
        // The bit is read from the state after step t, before s moves back to its predecessor. The
        // first and last turns only let the path settle, as the starting state is unknown.
        if (t >= n && t < 2 * n) u[size_t(t - n)] = uint8_t((s >> 7) & 1);
        s = from[size_t(t) * kStates + s];
    }
    return u;
}

}  // namespace

std::optional<WatermarkFrame> readWatermarkCells(const std::vector<float> &cells, uint32_t cellsWide,
                                                 uint32_t cellsHigh) {
    const HCTables &t = HCFixedTables();
    // A full grid in both directions gives every grid cell at least one sample, so the division by
    // count below never meets zero.
    if (cells.size() < size_t(cellsWide) * cellsHigh || cellsWide < kHCGridSide || cellsHigh < kHCGridSide)
        return std::nullopt;
    std::vector<double> grid(kHCGridCells, 0.0);
    std::vector<int> count(kHCGridCells, 0);
    for (uint32_t r = 0; r < cellsHigh; ++r)
        for (uint32_t c = 0; c < cellsWide; ++c) {
            // Cells one grid side apart are samples of the same grid cell, and averaging them
            // weakens the picture's own content. No offset is searched for, so cell (0, 0) must be
            // a corner of the grid.
            uint32_t j = (r % kHCGridSide) * kHCGridSide + c % kHCGridSide;
            grid[j] += cells[size_t(r) * cellsWide + c];
            ++count[j];
        }
    double mean = 0;
    for (uint32_t j = 0; j < kHCGridCells; ++j) mean += (grid[j] /= count[j]);
    mean /= kHCGridCells;
    // Remove the pilot by least squares (pilot and chips are uncorrelated).
    double xp = 0, pp = 0;
    for (uint32_t j = 0; j < kHCGridCells; ++j) {
        grid[j] -= mean;
        xp += grid[j] * t.pilotField[j];
        pp += double(t.pilotField[j]) * t.pilotField[j];
    }
    // For example, a pilot of (1, -1) and a centred grid of (2, -2) give xp = 4, pp = 2 and alpha
    // = 2, which leaves nothing once the pilot is subtracted.
    const double alpha = xp / pp;
    std::vector<double> soft(kHCFrameBits, 0.0);
    for (uint32_t j = 0; j < kHCGridCells; ++j) {
        double chip = grid[j] - alpha * t.pilotField[j];
        uint16_t e = t.cellBitMap[j];
        // The low ten bits name the frame bit, and values from 1024 up add the chip instead of
        // subtracting it: 1029 adds to bit 5, while 5 subtracts from it.
        soft[e & 0x3FF] += e >= 1024 ? chip : -chip;  // > 0: bit 1
    }
    uint8_t white[kHCFrameBits];
    // The whitening bits are taken from the highest bit of each byte down: bit 10 is byte 1
    // shifted right by 5. Where one is set, the soft value changes sign, which is the XOR of a
    // hard bit. The preamble is whitened too, so this comes before its check.
    for (uint32_t i = 0; i < kHCFrameBits; ++i) white[i] = (t.whitening[i / 8] >> (7 - i % 8)) & 1;
    for (uint32_t i = 0; i < kHCFrameBits; ++i)
        if (white[i]) soft[i] = -soft[i];
    // The preamble must be there (else this is no watermark).
    int agree = 0;
    for (uint32_t i = 0; i < kHCPreambleBits; ++i) agree += (soft[i] > 0) == (t.syncPreamble[i] != 0);
    if (agree < 90) return std::nullopt;

    HCConvCoder *coder = newConvCoder();
    std::vector<float> coded(kHCCodedBits, 0.0f);
    size_t pos = kHCPreambleBits;
    // Each coded bit takes the next repetition[m] soft values in a row and adds them up, so strong
    // copies outweigh weak ones: 0.8 and -0.2 give 0.6, a 1. A bit with no copies stays 0 and
    // favours neither value.
    for (uint32_t m = 0; m < kHCCodedBits; ++m)
        for (int r = 0; r < coder->repetition[m]; ++r) coded[m] += float(soft[pos++]);
    freeConvCoder(coder);

    std::vector<uint8_t> u = decodeTailBiting(coded);
    // The decoder finds some message even in noise. The check bits are therefore computed again
    // from the decoded header, and the whole input must match. The resize makes room for them
    // before they are appended.
    std::vector<uint8_t> check(u.begin(), u.begin() + kHCHeaderBits);
    check.resize(kHCCodeInputBits);
    appendCheckBits(check.data(), int(kHCHeaderBits), 1);
    if (!std::equal(check.begin(), check.end(), u.begin())) return std::nullopt;
    WatermarkFrame frame;
    // The two fields use opposite bit orders: the frame number has its lowest bit first, so 1, 0,
    // 1, 0, 0 is 5, while the check bytes that follow from bit 5 have their highest bit first.
    for (int b = 0; b < 5; ++b) frame.frameNumber |= u[size_t(b)] << b;
    for (uint32_t i = 0; i < kHCCheckBytes; ++i) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) byte = uint8_t((byte << 1) | u[5 + 8 * i + size_t(b)]);
        frame.checkBytes.push_back(byte);
    }
    return frame;
}

// A pixel is four half floats, of which the fourth is not read, and the row stride counts halves,
// not bytes.
std::optional<WatermarkFrame> readWatermarkHalfPixels(const uint16_t *pixels, uint32_t width, uint32_t height,
                                                      uint32_t rowStrideHalves, uint32_t scale) {
    if (!pixels || scale == 0) return std::nullopt;
    // Pixels beyond the last whole cell are left out: a width of 1000 at scale 3 gives 333 cells
    // from 999 columns. A scale larger than the picture gives no cells, which readWatermarkCells
    // refuses.
    const uint32_t cw = width / scale, ch = height / scale;
    std::vector<float> cells(size_t(cw) * ch, 0.0f);
    for (uint32_t r = 0; r < ch * scale; ++r)
        for (uint32_t c = 0; c < cw * scale; ++c) {
            const uint16_t *p = pixels + size_t(r) * rowStrideHalves + size_t(c) * 4;
            // The weights add up to zero, so grey cancels out and colour differences remain. Cells
            // hold sums, not means; every cell has the same number of pixels, and a common factor
            // does not change the decoding.
            cells[size_t(r / scale) * cw + c / scale] +=
                0.3f * HCHalfToFloat(p[0]) - 0.5f * HCHalfToFloat(p[1]) + 0.2f * HCHalfToFloat(p[2]);
        }
    return readWatermarkCells(cells, cw, ch);
}

std::optional<WatermarkFrame> readWatermarkARGB(const uint8_t *data, uint32_t width, uint32_t height,
                                                uint32_t stride, uint32_t scale) {
    if (!data || scale == 0) return std::nullopt;
    double sum[3] = {0, 0, 0};
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t c = 0; c < width; ++c) {
            uint32_t px;
            // Copied as a native 32-bit word, so the shifts find red, green and blue on either
            // byte order and the data needs no alignment. Here the stride is in bytes.
            std::memcpy(&px, data + size_t(r) * stride + size_t(c) * 4, 4);
            sum[0] += (px >> 16) & 0xFF;
            sum[1] += (px >> 8) & 0xFF;
            sum[2] += px & 0xFF;
        }
    const double n = double(width) * height;
    const uint32_t cw = width / scale, ch = height / scale;
    std::vector<float> cells(size_t(cw) * ch, 0.0f);
    for (uint32_t r = 0; r < ch * scale; ++r)
        for (uint32_t c = 0; c < cw * scale; ++c) {
            uint32_t px;
            std::memcpy(&px, data + size_t(r) * stride + size_t(c) * 4, 4);
            // Taking off each channel's mean shifts all cells equally, which the later mean
            // removal would cancel anyway, and keeps the float sums small.
            double dr = ((px >> 16) & 0xFF) - sum[0] / n, dg = ((px >> 8) & 0xFF) - sum[1] / n,
                   db = (px & 0xFF) - sum[2] / n;
            cells[size_t(r / scale) * cw + c / scale] += float(0.3 * dr - 0.5 * dg + 0.2 * db);
        }
    return readWatermarkCells(cells, cw, ch);
}

std::optional<WatermarkFrame> readWatermarkPNG(const std::string &path, uint32_t scale) {
    cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
    std::optional<WatermarkFrame> frame;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        frame = readWatermarkARGB(cairo_image_surface_get_data(s), uint32_t(cairo_image_surface_get_width(s)),
                                  uint32_t(cairo_image_surface_get_height(s)),
                                  uint32_t(cairo_image_surface_get_stride(s)), scale);
    }
    // Cairo returns an error surface rather than null when loading fails, so this runs in both
    // cases. It must follow the reading, because the pixels belong to the surface.
    cairo_surface_destroy(s);
    return frame;
}

std::optional<std::vector<uint8_t>> recoverWatermarkPayload(const std::vector<WatermarkFrame> &frames) {
    const HCTables &t = HCFixedTables();
    std::vector<std::array<uint8_t, kHCBlockLength + 1>> rows;
    std::set<int> seen;
    for (const auto &f : frames) {
        // A repeated frame number would produce the same coefficients and add no equation, so the
        // first one is kept. A frame of the wrong size is skipped before its number is marked as
        // seen.
        if (f.checkBytes.size() != kHCCheckBytes || !seen.insert(f.frameNumber).second) continue;
        // Each check byte is one equation over the block bytes, with coefficients generated from
        // the frame number. s runs on from one check byte to the next, so it must not be reset
        // inside the loop; its overflow wraps as unsigned arithmetic does.
        uint32_t s = uint32_t(f.frameNumber);
        for (uint32_t i = 0; i < kHCCheckBytes; ++i) {
            std::array<uint8_t, kHCBlockLength + 1> row{};
            for (uint32_t j = 0; j < kHCBlockLength; ++j) {
                s = s * kHCCoefficientMultiplier + kHCCoefficientIncrement;
                row[j] = uint8_t(s >> 16);
            }
            row[kHCBlockLength] = f.checkBytes[i];
            rows.push_back(row);
        }
    }
    // Found by trying every value. Zero has no inverse, but the pivot passed in is never zero.
    auto inverse = [&](uint8_t a) {
        for (unsigned x = 1; x < 256; ++x)
            if (HCGFMultiply(t, a, uint8_t(x)) == 1) return uint8_t(x);
        return uint8_t(0);
    };
    size_t rank = 0;
    for (uint32_t col = 0; col < kHCBlockLength; ++col) {
        size_t pivot = rank;
        while (pivot < rows.size() && rows[pivot][col] == 0) ++pivot;
        // No usable row for this column means the frames hold too few independent equations; an
        // empty list ends here too.
        if (pivot == rows.size()) return std::nullopt;
        std::swap(rows[rank], rows[pivot]);
        uint8_t inv = inverse(rows[rank][col]);
        for (auto &v : rows[rank]) v = HCGFMultiply(t, inv, v);
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r == rank || rows[r][col] == 0) continue;
            // Copied first, because the loop below clears rows[r][col] on its way. XOR serves as
            // subtraction in this field.
            uint8_t f = rows[r][col];
            for (uint32_t c = 0; c <= kHCBlockLength; ++c) rows[r][c] ^= HCGFMultiply(t, f, rows[rank][c]);
        }
        ++rank;
    }
    std::vector<uint8_t> block(kHCBlockLength);
    // Every column now has its single 1 in the row of the same number, so the last column is the
    // block itself.
    for (uint32_t j = 0; j < kHCBlockLength; ++j) block[j] = rows[j][kHCBlockLength];
    // Embedding the recovered payload again rebuilds the block with its checksum; any difference
    // means that some frame was misread. The comparison has to come before endEmbed.
    HCEmbedState *state = startEmbed(kHCImageMaxPayloadLength, block.data());
    bool crcOK = std::memcmp(state->block, block.data(), kHCBlockLength) == 0;
    endEmbed(state);
    if (!crcOK) return std::nullopt;
    block.resize(kHCImageMaxPayloadLength);
    return block;
}

// Only zeros at the end are taken as padding: 'a', 0, 'b', 0, 0 becomes three bytes with the inner
// zero kept, and a payload of zeros becomes an empty string.
std::string watermarkPayloadText(const std::vector<uint8_t> &payload) {
    size_t n = payload.size();
    while (n > 0 && payload[n - 1] == 0) --n;
    return std::string(payload.begin(), payload.begin() + long(n));
}

}  // namespace corvel::testing
