#pragma once
// The band-pass filter of the beat library: an 8th-order cascade of biquads
// per channel for the signal, a second per channel for the raw signal sample,
// whose smoothed power is the detector's noise estimate.

#include <cstdint>

#include "heartrate/algorithms/beats/tachogram_alg.h"

namespace heartrate {

// A cascade of second-order sections, direct form II transposed. Each section
// is b0, b1, b2, a1, a2 of (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Tacho_iirSOS {
    int32_t order;
    int32_t sections;            // ceil(order / 2)
    const float *coefficients;   // shared, 5 per section
    float *delay;                // 2 per section
    float gain;                  // applied to the output
    uint8_t primed;
    float offset;                // the first input, subtracted from every input
};

// The two fixed coefficient sets for 256 Hz, low-pass pair then high-pass pair.
extern const float kTachoBandPassA[20];  // about 0.41 to 4.0 Hz
extern const float kTachoBandPassB[20];  // about 0.41 to 4.8 Hz
constexpr float kTachoBandPassGainA = -3.4027055e-6f;
constexpr float kTachoBandPassGainB = -7.629534e-6f;
constexpr int32_t kTachoBandPassOrder = 8;

Tacho_iirSOS *Tacho_iirSOS_New(int32_t order, const float *coefficients, float gain);
void Tacho_iirSOS_Delete(Tacho_iirSOS *s);
void Tacho_iirSOS_Reset(Tacho_iirSOS *s);
void Tacho_iirSOS_prime(Tacho_iirSOS *s, float x);
float Tacho_iirSOS_process(Tacho_iirSOS *s, float x);

struct Tacho_HRBFilter {
    Tacho_iirSOS **signalCascades;
    Tacho_iirSOS **rawCascades;
    float alpha;          // expf(-0.75 / fs)
    float oneMinusAlpha;
    float mean;
    float meanSq;
    const TachogramAlgConfig *config;
    const TachogramAlgSensorConfig *sensorConfig;
    TachogramAlgState *state;
};

Tacho_HRBFilter *Tacho_HRBFilter_New(const TachogramAlgConfig *config, const TachogramAlgSensorConfig *sensorConfig,
                                     TachogramAlgState *state, const float *coefficients, int32_t order,
                                     float gain);
void Tacho_HRBFilter_Reset(Tacho_HRBFilter *filter);
void Tacho_HRBFilter_Process(Tacho_HRBFilter *filter, const TachogramAlgFrame *frame);
void Tacho_HRBFilter_Delete(Tacho_HRBFilter *filter);

}  // namespace heartrate
