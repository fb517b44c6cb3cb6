#pragma once
// The records the plug-in and the health daemon pass by value. Times are
// wallclock seconds since 2001-01-01 UTC and sensor RTP ticks.

#include <cstdint>

namespace heartrate {

// What produced a heart-rate reading.
enum AEHLHeartRateKind : uint8_t {
    kAEHLHeartRateKindBackground = 0,
    kAEHLHeartRateKindWalking = 1,
    kAEHLHeartRateKindWheeling = 2,
    kAEHLHeartRateKindSedentary = 3,
    kAEHLHeartRateKindStreaming = 4,
    kAEHLHeartRateKindGuidedBreathing = 5,
};

// Whether the presence check finds the device on the wrist.
enum AEHLPpcState : uint8_t {
    kAEHLPpcStateUnknown = 0,
    kAEHLPpcStateOn = 1,
    kAEHLPpcStateOff = 2,
};

struct AEHLHeartRate {
    static constexpr const char *kRuntimeEncoding = "{AEHLHeartRate=dQddBCC}";

    double wallclock = 0;
    uint64_t rtpTimestamp = 0;  // 0: the reading has none
    double heartRate = 0;       // beats per minute
    double confidence = 0;      // 0 to 1
    bool confidenceFlag = false;
    uint8_t kind = 0;      // AEHLHeartRateKind
    uint8_t ppcState = 0;  // AEHLPpcState
};

// Sent as all zero.
struct AEHLDeepBreathingReserved {
    double value = 0;
    bool flag = false;
    uint16_t count = 0;
};

struct AEHLDeepBreathingSummary {
    static constexpr const char *kRuntimeEncoding = "{AEHLDeepBreathingSummary={?=dBS}{AEHLHeartRate=dQddBCC}}";

    AEHLDeepBreathingReserved reserved;
    AEHLHeartRate heartRate;  // kind 5; all zero when no session ran
};

}  // namespace heartrate
