#pragma once
// The pairing code's fixed tables. The phone's reader holds identical
// copies; the free ones are drawn once from a fixed seed, so every build
// (and the test reader) has the same values.

#include <array>
#include <cstdint>

namespace companion {

inline constexpr uint32_t kHCImageMaxPayloadLength = 110;
inline constexpr uint32_t kHCBlockLength = 114;          // payload + CRC-32
inline constexpr uint32_t kHCHeaderBits = 125;           // frame number (5) + 15 check bytes
inline constexpr uint32_t kHCCheckBytes = 15;
inline constexpr uint32_t kHCCodeInputBits = 149;        // header + CRC-24
inline constexpr uint32_t kHCCodedBits = 894;            // 149 × 6
inline constexpr uint32_t kHCChannelBits = 924;
inline constexpr uint32_t kHCPreambleBits = 100;
inline constexpr uint32_t kHCFrameBits = 1024;
inline constexpr uint32_t kHCGridSide = 128;
inline constexpr uint32_t kHCGridCells = kHCGridSide * kHCGridSide;
inline constexpr uint32_t kHCConstraintLength = 9;
inline constexpr uint32_t kHCRateDivisor = 6;

struct HCTables {
    std::array<uint8_t, kHCPreambleBits> syncPreamble;     // kHCSyncPreamble
    std::array<uint8_t, kHCFrameBits / 8> whitening;       // kHCWhiteningSequence, MSB first
    std::array<uint16_t, kHCGridCells> cellBitMap;         // kHCCellBitMap
    std::array<float, kHCGridCells> pilotField;            // kHCPilotField
    uint8_t gfLo[16][256];
    uint8_t gfHi[16][256];
};

// Built on first use (thread-safe), then constant.
const HCTables &HCFixedTables();

// The coefficient generator: s ← s·a + c (mod 2^32), coefficient = bits 16–23.
inline constexpr uint32_t kHCCoefficientMultiplier = 1664525u;
inline constexpr uint32_t kHCCoefficientIncrement = 1013904223u;

inline constexpr std::array<uint16_t, kHCRateDivisor> kHCConvGenerators = {0x13B, 0x14B, 0x1B9, 0x1F5, 0x1AF, 0x1E5};

inline constexpr float kHCCellKernels[4][4] = {
    {1.0f, 0, 0, 0},
    {1.0f, 1.0f, 0, 0},
    {0.75f, 1.0f, 0.75f, 0},
    {0.75f, 1.0f, 1.0f, 0.75f},
};

inline uint8_t HCGFMultiply(const HCTables &t, uint8_t a, uint8_t r) { return t.gfLo[a & 15][r] ^ t.gfHi[a >> 4][r]; }

}  // namespace companion
