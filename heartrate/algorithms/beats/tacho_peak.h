#pragma once
// A candidate peak or trough of the pulse detector, and its 12-byte log entry
// (sample index, value, confidence).

#include <cstdint>

namespace heartrate {

struct Peak {
    uint32_t index = 0;     // the detector's sample index
    float value = 0;        // sample value (troughs: of the negated signal)
    float confidence = 0;   // 1 when found; the cross-channel check may clear it
    float dc = 0;           // average peaks: the DC level; troughs: the noise power
    float level = 0;        // channel mean of signal minus reference
    uint32_t position = 0;  // scratch ordinal of the minimum-distance filter
};

using PeakPtr = Peak *;

// Append n entries at offset *used of bytes and advance *used by 12 each.
void Peak_Serialization(uint8_t *bytes, const Peak *peaks, uint32_t n, uint32_t *used);
void PeakPtr_Serialization(uint8_t *bytes, const PeakPtr *peaks, uint32_t n, uint32_t *used);

}  // namespace heartrate
