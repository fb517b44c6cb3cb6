#pragma once
// The object face of the beat-detection library for the older sensor: it
// fixes the library's configuration for this sensor, turns each per-sample
// summary into a library frame, and hands out beats, statistics and log blobs
// as the shared records. Not thread-safe; the callbacks run synchronously
// inside the constructor and ProcessSample.

#include <cstdint>
#include <functional>
#include <memory>

#include "heartrate/algorithms/beats/nacrel_input_summary.h"
#include "heartrate/algorithms/beats/tachogram_records.h"

namespace heartrate::Tachogram {

class NacrelTachogramProducer {
  public:
    using LogBlobFn = std::function<void(const uint8_t *bytes, uint16_t length)>;
    using PulseFn = std::function<void(const Pulse &pulse)>;
    using StatsFn = std::function<void(const Stats &stats)>;

    // An empty callback skips that output. A maximum heart rate or statistics
    // rate that is not a positive number leaves the producer without a
    // library instance: it then takes samples and produces nothing.
    NacrelTachogramProducer(LogBlobFn logBlob, PulseFn onPulse, StatsFn onStats, AENacrelDigipotBounds bounds,
                            float statsRateHz, float maxHeartRate);
    ~NacrelTachogramProducer();
    NacrelTachogramProducer(const NacrelTachogramProducer &) = delete;
    NacrelTachogramProducer &operator=(const NacrelTachogramProducer &) = delete;

    void ProcessSample(const OvrinElementsFerroxInputSummary &summary);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace heartrate::Tachogram
