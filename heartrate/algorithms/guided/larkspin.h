#pragma once
// The guided-breathing heart-rate engine: it follows the session, detects
// wrist motion from the accelerometer sums of the beat statistics, searches
// the recent beats for the two-breathing-cycle window with the cleanest
// beat-to-beat heart rate, reports the best heart rate once a minute and, at
// the end of the session, the final heart rate and the session metrics.
// Not thread-safe; the callbacks run synchronously inside the calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "heartrate/algorithms/beats/tachogram_records.h"

namespace heartrate::Larkspin {

enum eLSAlgState : uint32_t {
    kLSAlgStateIdle = 0,
    kLSAlgStateGuided = 1,
    kLSAlgStateFinished = 2,
    kLSAlgStateAborted = 3,
};

// The only error the engine reports: sustained excess motion (bit 4).
constexpr uint32_t kLarkSpinErrorExcessMotion = 1u << 4;

struct HeartRate {
    float heartRate = 60.0f;  // bpm; 60 when there is none
    float confidence = 0;
    uint8_t valid = 0;
    float windowEndTime = 0;  // s
    float reportTime = 0;     // s; 0 in the final result
};

struct HeartbeatMetrics {
    float confidence = 0;
    float age = 0;  // s, of the window when it was computed
    uint32_t intervals = 0;
    float motionFraction = 0;
    float droppedFraction = 0;
    uint32_t reserved = 0;
};

static_assert(sizeof(HeartbeatMetrics) == 24);

struct SessionMetrics {
    uint32_t excessMotionSeconds = 0;
    uint32_t rejectedFrames = 0;
    float motionShare = 0;
    float zeroConfidenceShare = 0;
    float droppedShare = 0;
    float peakDropped = 0;
    float duration = 0;  // s
    std::vector<HeartbeatMetrics> heartbeatMetrics;  // one per final computation
};

using LogCallback = std::function<void(const uint8_t *data, uint16_t length)>;
using ErrorCallback = std::function<void(uint32_t errorBits)>;
using HeartRateCallback = std::function<void(const HeartRate &heartRate)>;

struct LarkSpinConfig_t {
    float targetBreathingRate = 6.0f;  // breaths per minute, 2 to 14
    float sessionDuration = 0;         // s
    int32_t pulseHistoryLength = 4;    // s
    float sensorRate = 256.0f;         // samples per second
    float updatePeriod = 1.0f;         // s
    ErrorCallback errorCallback;
    HeartRateCallback heartRateCallback;
    LogCallback logCallback;
    bool loggingOn = true;
};

class Larkspin {
  public:
    // An empty callback skips that output.
    Larkspin(float targetBreathingRate, uint16_t sessionSeconds, LogCallback logCallback,
             ErrorCallback errorCallback, HeartRateCallback heartRateCallback);
    ~Larkspin();
    Larkspin(Larkspin &&) noexcept;
    Larkspin &operator=(Larkspin &&) noexcept;

    void StartGuidedSession();
    void ProcessPulse(const Tachogram::Pulse &pulse);
    void ProcessStats(const Tachogram::Stats &stats);
    void ComputeFinalHeartRate(HeartRate &heartRate, SessionMetrics &metrics);
    // Log items are made only while logging is on (it is at first): a
    // caller whose log would drop them switches it off rather than have
    // each built and handed over. Setting it again as it is costs a compare,
    // so a caller may set it before every report.
    void SetLoggingOn(bool on) {
        if (on != loggingOn_) switchLogging(on);
    }

  private:
    void switchLogging(bool on);

    class Impl;
    std::unique_ptr<Impl> impl_;
    bool loggingOn_ = true;  // as the engine's own setting
};

}  // namespace heartrate::Larkspin
