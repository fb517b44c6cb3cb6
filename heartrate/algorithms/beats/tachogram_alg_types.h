#pragma once
// The records and configurations of the beat-detection library: what the
// caller hands in (configurations, one frame per sample) and what the library
// hands out through its callbacks (beats, statistics, log blobs).

#include <cstdint>

namespace heartrate {

// One beat, as handed to the beat callback.
struct TachoBeat {
    float timestamp;
    float prevFallContrast;
    float riseContrast;
    float dc;
    float noise;
    float confidence;
    uint8_t confirmed;  // confidence > 0
};

// The statistics of one period, as handed to the statistics callback.
struct TachoStats {
    float timestamp;
    uint16_t accelSampleCount;
    float accelSum[3];
    float accelSumSq[3];
    float resetOffset;
    uint16_t droppedSamples;
    uint16_t rejectedFrames;
};

using TachogramAlgLogFn = void (*)(void *context, const uint8_t *bytes, uint32_t length);
using TachogramAlgBeatFn = void (*)(void *context, const TachoBeat &beat);
using TachogramAlgStatsFn = void (*)(void *context, const TachoStats &stats);

// Kept by pointer; the caller owns it and keeps it alive.
struct TachogramAlgConfig {
    float minBeatPeriod;        // seconds: 60 / highest heart rate
    float peakThreshold;        // lowest value a peak may have
    uint32_t peakCapacityUnit;  // rings and lists hold 5 × this many entries
    float statsPeriod;          // seconds between statistics records
    uint8_t accelMedian;        // 1: median-filtered accelerometer statistics
    TachogramAlgLogFn logFn;
    TachogramAlgBeatFn beatFn;
    TachogramAlgStatsFn statsFn;
    const uint8_t *loggingEnabled;
    void *context;
};

struct TachogramAlgFrontEnd {
    float saturationLow;    // a sample below it saturates the channel
    float feedbackOhms[2];  // per LED drive
};

using TachogramAlgToMicroampsFn = float (*)(uint32_t code, uint8_t gain, uint32_t ohms);

// Kept by pointer; the caller owns it and keeps it alive. Channel c uses
// front end c mod 2 and LED drive c div 2.
struct TachogramAlgSensorConfig {
    uint8_t frontEndCount;
    uint32_t channelCount;
    TachogramAlgFrontEnd frontEnd[2];
    uint8_t gainCode[2];
    float ledCurrent[2];
    float sampleRate;  // Hz
    uint64_t ticksPerSecond;
    TachogramAlgToMicroampsFn toMicroamps;
};

// The frame holds four channels of (signal, reference) in its last two groups.
constexpr uint32_t kTachoMaxChannels = 4;
constexpr uint32_t kTachoMaxFrontEnds = 2;

// One sample.
struct TachogramAlgFrame {
    uint8_t accelMissing;
    uint8_t dropped;
    uint8_t saturationMask;  // bit 4 + c: channel c saturated
    uint16_t counter;        // the sensor's wrapping sample counter
    uint64_t timestamp;      // ticks of ticksPerSecond
    float accel[3];
    float samples[16];  // four groups of two drives of (signal, reference)
};

}  // namespace heartrate
