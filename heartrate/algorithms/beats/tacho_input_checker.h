#pragma once
// Accumulates the accelerometer statistics, counts lost and dropped samples,
// forms each channel's signal-minus-reference value and the normalised DC
// level, and rejects frames with saturated or unusable channels.

#include "heartrate/algorithms/beats/tacho_median_filter.h"
#include "heartrate/algorithms/beats/tachogram_alg.h"

namespace heartrate {

struct Tacho_InputChecker {
    Tacho_MedianFilter *accelMedian[3];
    const TachogramAlgConfig *config;
    const TachogramAlgSensorConfig *sensorConfig;
    TachogramAlgState *state;
};

Tacho_InputChecker *Tacho_InputChecker_New(const TachogramAlgConfig *config,
                                           const TachogramAlgSensorConfig *sensorConfig, TachogramAlgState *state);
void Tacho_InputChecker_Reset(Tacho_InputChecker *checker);
void Tacho_InputChecker_Delete(Tacho_InputChecker *checker);
void Tacho_InputChecker_Process(Tacho_InputChecker *checker, const TachogramAlgFrame *frame);

// A sample is usable when it is finite and within the range of the sensor's
// 32-bit converter codes.
bool Tacho_InputChecker_SampleUsable(float sample);

}  // namespace heartrate
