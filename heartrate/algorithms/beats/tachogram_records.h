#pragma once
// The beat records shared by the beat producers, the tachogram sanitizer and
// the guided-breathing engine.

#include <cstdint>

namespace heartrate::Tachogram {

// One detected beat.
struct Pulse {
    float timestamp = 0;         // seconds
    float prevFallContrast = 0;  // previous peak minus this trough, % of the previous level
    float riseContrast = 0;      // this peak minus its trough, % of this level
    float dc = 0;                // DC level at the beat
    float noise = 0;             // noise at the trough, % of the level
    float amplitude = 0;         // filled by the sanitizer
    float snr = 0;               // filled by the sanitizer, bits
    float baseline = 0;          // filled by the sanitizer
    float confidence = 0;        // 1 confirmed, 0 otherwise
    float dcChange = 0;          // filled by the post-hoc clean-up, % of the window median
    bool trusted = false;
};

// Statistics of one period.
struct Stats {
    float timestamp = 0;  // seconds since the time base at the end of the period
    uint8_t accelMedianFiltered = 0;
    uint16_t accelSampleCount = 0;
    float accelSum[3] = {0, 0, 0};
    float accelSumSq[3] = {0, 0, 0};
    float resetOffset = 0;
    uint16_t droppedSamples = 0;
    uint16_t rejectedFrames = 0;
    uint8_t statsRateHz = 0;
};

}  // namespace heartrate::Tachogram
