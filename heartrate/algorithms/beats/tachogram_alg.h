#pragma once
// The beat-detection library for the older sensor generation: one optical and
// accelerometer frame per sample goes in; beats, per-period statistics and
// log blobs come out through the configuration's callbacks.
//
// Plain records with _New/_Reset/_Delete functions; one caller drives one
// instance from one thread, and distinct instances share nothing.

#include <cstdint>

#include "heartrate/algorithms/beats/tacho_log.h"
#include "heartrate/algorithms/beats/tachogram_alg_types.h"

namespace heartrate {

struct Tacho_InputChecker;
struct Tacho_HRBFilter;
struct Tacho_PulseDetector;

// Shared by the components, which keep a pointer to it.
struct TachogramAlgState {
    uint64_t t0;            // timestamp of the time base
    uint32_t counter;       // counter of the last frame
    uint16_t prevCounter;   // counter of the frame before it
    uint16_t gap;           // samples lost since the last frame that reached the detector
    float *signal;          // per channel: signal minus reference of this frame
    float dc;               // channel mean of photocurrent per LED current
    float noisePower;       // smoothed power of the band-passed raw signal
    float medianTrough;
    float medianPeak;
    uint32_t lastEmittedIndex;  // sample index of the last beat handed out
    TachoStats stats;           // the running period
    float *current;             // per channel: copy of `signal` the filter reads
    float *filtered;            // per channel: band-passed value
    float *lastGood;            // per channel: `current` of the previous frame
    uint8_t rejected;
    uint8_t needsTimeBase;
    TachoLogBuffer log;
};

struct TachogramAlg {
    const TachogramAlgConfig *config;
    const TachogramAlgSensorConfig *sensorConfig;
    TachogramAlgState *state;
    Tacho_InputChecker *checker;
    Tacho_HRBFilter *filter;
    Tacho_PulseDetector *detector;
};

// Null when a configuration is missing or unusable (no conversion function,
// channel or front-end counts the frame cannot hold, a sample rate below 1 Hz,
// no timestamp rate, a minimum beat period that is not a positive number, or
// rings that would not hold 2 to 255 entries), or when memory runs out.
TachogramAlg *TachogramAlg_New(const TachogramAlgConfig *config, const TachogramAlgSensorConfig *sensorConfig);
void TachogramAlg_Reset(TachogramAlg *alg, float offsetSeconds);
void TachogramAlg_HWReset(TachogramAlg *alg, const TachogramAlgFrame *frame, float offsetSeconds);
void TachogramAlg_ProcessInput(TachogramAlg *alg, const TachogramAlgFrame *frame);
float TachogramAlg_GetiSig(const TachogramAlg *alg);
float TachogramAlg_GetiDC(const TachogramAlg *alg);
void TachogramAlg_Delete(TachogramAlg *alg);

}  // namespace heartrate
