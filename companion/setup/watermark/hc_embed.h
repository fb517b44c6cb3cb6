#pragma once
// The pairing-code watermark encoder: a payload of at most 110 bytes becomes
// 32 self-contained frames of a faint signed colour pattern, each carrying a
// frame number and 15 GF(2^8) check bytes of the payload block under a
// CRC-24, a tail-biting rate-1/6 convolutional code, a sync preamble and
// whitening, spread over a 128 × 128 grid of cells. Any 8 frames with
// distinct numbers give the block back.

#include <cstdint>
#include <memory>
#include <vector>

#include "companion/setup/watermark/hc_tables.h"

namespace companion {

extern const int32_t kHCImageMaxFrames;  // 32

// doGenWMAtScaleH's statuses.
inline constexpr int kHCEmbedOK = 0;
inline constexpr int kHCEmbedNoState = -1;
inline constexpr int kHCEmbedNoPixels = 3;
// No kernel row for the scale (above 4).
inline constexpr int kHCEmbedBadScale = 4;

struct HCFrameBuffers {
    int32_t headerBits = 0;
    std::unique_ptr<int8_t[]> chips;         // kHCGridCells
    std::unique_ptr<uint8_t[]> frameBits;    // kHCFrameBits
    std::unique_ptr<uint8_t[]> whiteningBits;
    std::unique_ptr<uint8_t[]> codeInput;    // kHCCodeInputBits, renewed per frame
};

struct HCEmbedState {
    std::unique_ptr<HCFrameBuffers> buffers;
    uint8_t block[kHCBlockLength] = {};
    std::unique_ptr<uint8_t[]> header;      // kHCHeaderBits
    std::unique_ptr<uint8_t[]> checkBytes;  // kHCCheckBytes
};

struct HCConvCoder {
    int constraintLength = kHCConstraintLength;
    int rateDivisor = kHCRateDivisor;
    int codedLength = kHCCodedBits;
    int inputLength = kHCCodeInputBits;
    uint16_t generators[kHCRateDivisor] = {};
    std::vector<uint16_t> repetition;  // codedLength counts, each 1 or 2
};

HCEmbedState *startEmbed(uint32_t length, const uint8_t *bytes);
int doGenWMAtScaleH(int32_t frameNumber, uint32_t width, uint32_t height, int rowStrideHalves, float pilotGain,
                    float chipGain, float alpha, uint16_t *pixels, HCEmbedState *state, uint8_t scale);
void endEmbed(HCEmbedState *state);

// which 1: the 24-bit header CRC; 2: the 32-bit block CRC; else nothing.
void appendCheckBits(uint8_t *bits, int length, unsigned which);

HCConvCoder *newConvCoder();
void freeConvCoder(HCConvCoder *coder);

// Frame header bits for a block and frame number (shared with the reader's checks).
void HCFrameHeader(const uint8_t block[kHCBlockLength], int32_t frameNumber, uint8_t header[kHCHeaderBits],
                   uint8_t checkBytes[kHCCheckBytes]);

// IEEE binary16 of a float, ties to even.
uint16_t HCFloatToHalf(float value);
float HCHalfToFloat(uint16_t half);

}  // namespace companion
