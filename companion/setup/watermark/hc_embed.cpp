/*
 * Turns a payload into numbered frames of a signed colour pattern and writes them as half-float
 * RGBA pixels. startEmbed fixes the checked block once; each doGenWMAtScaleH call then derives
 * header, CRC, coded bits, whitening and chips from that block and the frame number, and paints
 * the chips over the tiled grid. The buffers in HCEmbedState are overwritten by each frame, so one
 * state serves one render at a time, until endEmbed frees it.
 */
#include "companion/setup/watermark/hc_embed.h"

#include <algorithm>
#include <cstring>

#include "platform/base/half_float.h"

namespace companion {

const int32_t kHCImageMaxFrames = 32;

namespace {

// The weights sum to zero, with green opposed to red and blue: intensity 19 gives about 0.022,
// -0.037 and 0.015.
constexpr float kRedWeight = 0.0011764706f;     // 0.3 / 255
constexpr float kGreenWeight = -0.0019607844f;  // -0.5 / 255
constexpr float kBlueWeight = 0.0007843137f;    // 0.2 / 255

void unpack(const uint8_t *bytes, size_t count, uint8_t *bits) {
    for (size_t i = 0; i < count; ++i)
        for (int b = 0; b < 8; ++b) bits[i * 8 + b] = (bytes[i] >> (7 - b)) & 1;
}

int parity(unsigned v) { return __builtin_parity(v); }

}  // namespace

uint16_t HCFloatToHalf(float value) { return platform::floatToHalf(value); }

float HCHalfToFloat(uint16_t h) { return platform::halfToFloat(h); }

// Divides the bits by the polynomial in a shift register that starts at zero, so all-zero input
// gives all-zero check bits. poly leaves out its top term. The caller must leave n spare entries
// after length for the result, written highest power first.
void appendCheckBits(uint8_t *bits, int length, unsigned which) {
    uint32_t poly;
    int n;
    if (which == 1) {
        poly = 0x805101;
        n = 24;
    } else if (which == 2) {
        poly = 0x0000B3E1;
        n = 32;
    } else {
        return;
    }
    uint8_t r[32] = {};
    auto feed = [&](uint8_t b) {
        uint8_t f = r[n - 1];
        for (int j = n - 1; j >= 1; --j) r[j] = r[j - 1] ^ (f & ((poly >> j) & 1));
        r[0] = (b & 1) ^ (f & (poly & 1));
    };
    for (int i = 0; i < length; ++i) feed(bits[i]);
    // The zeros carry the last message bits through the register, which then holds the remainder.
    for (int i = 0; i < n; ++i) feed(0);
    for (int i = 0; i < n; ++i) bits[length + i] = r[n - 1 - i];
}

HCEmbedState *startEmbed(uint32_t length, const uint8_t *bytes) {
    auto *state = new HCEmbedState;
    // Extra bytes are dropped and a short payload keeps the block's zero fill, which the CRC below
    // covers too. With length 0, bytes is not read and may be null.
    uint32_t n = std::min(length, kHCImageMaxPayloadLength);
    if (n) std::memcpy(state->block, bytes, n);
    uint8_t bits[kHCImageMaxPayloadLength * 8 + 32];
    unpack(state->block, kHCImageMaxPayloadLength, bits);
    appendCheckBits(bits, kHCImageMaxPayloadLength * 8, 2);
    for (int i = 0; i < 4; ++i) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) byte = uint8_t((byte << 1) | bits[kHCImageMaxPayloadLength * 8 + i * 8 + b]);
        state->block[kHCImageMaxPayloadLength + i] = byte;
    }
    state->buffers = std::make_unique<HCFrameBuffers>();
    state->header = std::make_unique<uint8_t[]>(kHCHeaderBits);
    state->checkBytes = std::make_unique<uint8_t[]>(kHCCheckBytes);
    return state;
}

void endEmbed(HCEmbedState *state) { delete state; }

HCConvCoder *newConvCoder() {
    auto *coder = new HCConvCoder;
    std::copy(kHCConvGenerators.begin(), kHCConvGenerators.end(), coder->generators);
    int F = int(kHCChannelBits) / coder->inputLength;
    int E = F * coder->inputLength;
    // Spreads the 30 spare channel bits over 894 coded bits in 16.16 fixed point: 1998848 / 894
    // gives step 2235, so acc first reaches 65536 at m = 30 (67050) and that bit is sent twice.
    uint32_t step = uint32_t(((int64_t(kHCChannelBits) - E) * 65536 + 32768) / E);
    coder->repetition.assign(size_t(E), 1);
    uint32_t acc = 0, sum = 0;
    for (int m = 0; m < E; ++m) {
        if (acc >= 65536) {
            acc -= 65536;
            coder->repetition[size_t(m)] = 2;
        }
        sum += coder->repetition[size_t(m)];
        acc += step;
    }
    // Makes the counts total kHCChannelBits whatever the rounding; here sum is already 924 and
    // this adds 0.
    coder->repetition[size_t(E - 1)] = uint16_t(coder->repetition[size_t(E - 1)] + (kHCChannelBits - sum));
    return coder;
}

void freeConvCoder(HCConvCoder *coder) { delete coder; }

void HCFrameHeader(const uint8_t block[kHCBlockLength], int32_t frameNumber, uint8_t header[kHCHeaderBits],
                   uint8_t checkBytes[kHCCheckBytes]) {
    const HCTables &t = HCFixedTables();
    for (int b = 0; b < 5; ++b) header[b] = (uint32_t(frameNumber) >> b) & 1;
    // The whole number seeds the coefficients while the header holds its low five bits: frame 0
    // starts with coefficient 0x6E, frame 32 with 0x9B. s runs on through all 15 rows, so a reader
    // must draw the coefficients in this same order.
    uint32_t s = uint32_t(frameNumber);
    for (uint32_t i = 0; i < kHCCheckBytes; ++i) {
        uint8_t acc = 0;
        for (uint32_t j = 0; j < kHCBlockLength; ++j) {
            s = s * kHCCoefficientMultiplier + kHCCoefficientIncrement;
            acc ^= HCGFMultiply(t, uint8_t(s >> 16), block[j]);
        }
        checkBytes[i] = acc;
        for (int b = 0; b < 8; ++b) header[5 + 8 * i + b] = (acc >> (7 - b)) & 1;
    }
}

int doGenWMAtScaleH(int32_t frameNumber, uint32_t width, uint32_t height, int rowStrideHalves, float pilotGain,
                    float chipGain, float alpha, uint16_t *pixels, HCEmbedState *state, uint8_t scale) {
    if (!state) return kHCEmbedNoState;
    const HCTables &t = HCFixedTables();
    HCFrameBuffers &fb = *state->buffers;

    HCFrameHeader(state->block, frameNumber, state->header.get(), state->checkBytes.get());
    fb.headerBits = int32_t(kHCHeaderBits);
    if (!fb.chips) fb.chips = std::make_unique<int8_t[]>(kHCGridCells);
    if (!fb.frameBits) fb.frameBits = std::make_unique<uint8_t[]>(kHCFrameBits);
    if (!fb.whiteningBits) {
        fb.whiteningBits = std::make_unique<uint8_t[]>(kHCFrameBits);
        unpack(t.whitening.data(), t.whitening.size(), fb.whiteningBits.get());
    }
    fb.codeInput = std::make_unique<uint8_t[]>(kHCCodeInputBits);
    std::memset(fb.frameBits.get(), 0, kHCFrameBits);
    std::copy(t.syncPreamble.begin(), t.syncPreamble.end(), fb.frameBits.get());

    uint8_t *u = fb.codeInput.get();
    std::memcpy(u, state->header.get(), kHCHeaderBits);
    appendCheckBits(u, int(kHCHeaderBits), 1);

    HCConvCoder *coder = newConvCoder();
    const int n = coder->inputLength;
    unsigned reg = 0;
    // Tail-biting: the register starts with the last nine input bits, u[148] in bit 8 down to
    // u[140] in bit 0, and ends in that same state, so no flush bits are needed.
    for (int b = 0; b < coder->constraintLength; ++b) reg |= unsigned(u[n - 1 - b]) << (8 - b);
    size_t out = kHCPreambleBits;
    for (int step = 0; step < n; ++step) {
        reg = (reg >> 1) | (unsigned(u[step]) << 8);
        for (int k = 0; k < coder->rateDivisor; ++k) {
            uint8_t bit = uint8_t(parity(reg & coder->generators[k]));
            for (int r = 0; r < coder->repetition[size_t(step * coder->rateDivisor + k)] && out < kHCFrameBits; ++r)
                fb.frameBits[out++] = bit;
        }
    }
    freeConvCoder(coder);

    for (uint32_t i = 0; i < kHCFrameBits; ++i) fb.frameBits[i] ^= fb.whiteningBits[i];
    for (uint32_t j = 0; j < kHCGridCells; ++j) {
        uint16_t e = t.cellBitMap[j];
        // A flagged cell shows a 1 as +1, an unflagged one as -1, so the 16 chips of a bit sum to
        // zero.
        bool flag = e >= 1024;
        bool bit = fb.frameBits[e & 0x3FF] != 0;
        fb.chips[j] = int8_t(bit == flag ? 1 : -1);
    }

    // Checked only now, so a call without pixels still leaves the frame's bits and chips in state.
    if (!pixels) return kHCEmbedNoPixels;
    if (scale > 4) return kHCEmbedBadScale;
    // Scale 0 must leave here, before the divisions and the scale - 1 index.
    if (scale > height || scale == 0 || scale > width) return kHCEmbedOK;

    const float *k = kHCCellKernels[scale - 1];
    const uint32_t rows = height / scale, cols = width / scale;
    const uint16_t a = HCFloatToHalf(alpha);
    for (uint32_t row = 0; row < rows; ++row) {
        const uint32_t gridRow = (row % kHCGridSide) * kHCGridSide;
        for (uint32_t col = 0; col < cols; ++col) {
            const uint32_t j = gridRow + col % kHCGridSide;
            const float v = pilotGain * t.pilotField[j] + chipGain * float(fb.chips[j]);
            for (uint32_t dy = 0; dy < scale; ++dy) {
                uint16_t *line = pixels + size_t(row * scale + dy) * size_t(rowStrideHalves) + size_t(col) * scale * 4;
                const float vy = v * k[dy];
                for (uint32_t dx = 0; dx < scale; ++dx) {
                    const float I = vy * k[dx];
                    uint16_t *p = line + dx * 4;
                    p[0] = HCFloatToHalf(I * kRedWeight);
                    p[1] = HCFloatToHalf(I * kGreenWeight);
                    p[2] = HCFloatToHalf(I * kBlueWeight);
                    p[3] = a;
                }
            }
        }
    }
    return kHCEmbedOK;
}

}  // namespace companion
