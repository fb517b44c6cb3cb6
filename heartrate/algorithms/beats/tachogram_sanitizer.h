#pragma once
// Turns the beats of one tachogram recording into a clean beat-to-beat series:
// derives each beat's amplitude, signal-to-noise ratio and baseline, removes
// dicrotic notches, rejects moved, drifting, out-of-range and outlier beats,
// computes heart-rate variability and the recording's quality metrics, and
// says whether the tachogram may be published. Not thread-safe.
//
// Per recording: Reinit, ProcessPulse / ProcessStats in time order, then one
// SanitizeTachogram; the result stays readable until the next Reinit.

#include <bitset>
#include <cstdint>
#include <deque>
#include <vector>

#include "heartrate/algorithms/beats/tachogram_records.h"

namespace heartrate::Tachogram {

// The tachogram metric: counts are plain, medians and deviations unsigned
// Q16.16 (NaN and negative values give 0).
struct TachogramMetrics {
    uint32_t largestNumberOfConsecutiveTrustedPulses = 0;
    uint32_t numberOfMovementCorruptions = 0;
    uint32_t numberOfPulseCorruptions = 0;
    uint32_t numberOfSaturationCorruptions = 0;
    uint32_t numberOfDroppedSamples = 0;
    uint32_t numberOfTrustedPulses = 0;
    uint32_t numberOfTrustedPulsePairs = 0;
    uint32_t numberOfTrustedPulseTriplets = 0;
    uint32_t numberOfDicroticNotches = 0;
    uint32_t numberOfAmplitudeRejectedPulses = 0;
    uint32_t numberOfLargeAmplitudeRejectedPulses = 0;
    uint32_t numberOfSNRRejectedPulses = 0;
    uint32_t numberOfOutlierPulses = 0;
    uint32_t numberOfAcclRejectedPulses = 0;
    uint32_t snrMedian = 0;
    uint32_t snrMad = 0;
    uint32_t lowSnrMedian = 0;
    uint32_t lowSnrMad = 0;
    uint32_t dcMedian = 0;
    uint32_t dCMad = 0;
    uint32_t contrastRatioMedian = 0;
    uint32_t contrastRatioMad = 0;
    uint32_t lowContrastRatioMedian = 0;
    uint32_t lowContrastRatioMad = 0;
    uint32_t highContrastRatioMedian = 0;
    uint32_t highContrastRatioMad = 0;
    uint32_t hRMedian = 0;
    uint32_t sdnn = 0;
};

static_assert(sizeof(TachogramMetrics) == 28 * sizeof(uint32_t));

// What SanitizeTachogram returns.
struct SanitizedTachogram {
    float sdnn = 0;  // ms
    float sdnnValid = 0;
    float medianHeartRate = 0;  // bpm
    float medianHeartRateValid = 0;
    std::deque<Pulse> pulses;  // arrival order, then time order
    float hrMedian = 0;        // of the trusted intervals' instantaneous heart rate
    float hrSpread = 0;
    std::vector<Pulse> dicroticNotches;
    std::vector<uint16_t> accelRejected;
    std::vector<uint16_t> lowAmplitude;
    std::vector<uint16_t> highAmplitude;
    std::vector<uint16_t> lowSnr;
    std::vector<uint16_t> outliers;
    uint32_t validIntervals = 0;
    uint32_t longestTrustedRun = 0;
    bool publishable = false;
    TachogramMetrics metrics;
    std::vector<uint16_t> trustedIntervals;  // i: the interval from beat i - 1 is accepted
    std::vector<float> instHeartRate;        // element i = 60 / (t(i) - t(i - 1)), element 0 = 0
};

class TachogramSanitizer {
  public:
    static constexpr float MAV_Threshold = 0.0004f;
    static constexpr float AmplitudeThreshold_pct = 50;
    static constexpr float DicroticNotchMaxPPI_ms = 500;
    static constexpr float HRFloor_bpm = 30;
    static constexpr float MinPulseSNR_bits = 3;
    static constexpr float PRinstSDThreshold_bpm = 4;
    static constexpr float DCWindowSize = 4;
    static constexpr float DCChangeThreshold_pct = 5;

    static constexpr float kMaxRecordingSeconds = 310.0f;
    static constexpr uint32_t kMinPulses = 10;
    static constexpr uint32_t kMinTrustedRun = 10;
    // Beat indices are 16-bit: a recording holds at most this many beats.
    static constexpr size_t kMaxPulses = 65536;
    // The contrast bounds until the owner sets its own.
    static constexpr float kDefaultLowerBound = 0.25f;
    static constexpr float kDefaultUpperBound = 8.0f;

    TachogramSanitizer();

    void Reinit();
    void ProcessPulse(const Pulse &pulse);
    void ProcessStats(const Stats &stats);
    const SanitizedTachogram &SanitizeTachogram();
    void SetLowerBound(float bound) { lowerBound = bound; }
    void SetUpperBound(float bound) { upperBound = bound; }

  private:
    void _removeDicroticNotch();
    void _cleanupHR_PostHoc();
    void _computeAWDStats();
    void _computeHRVStats();

    // Clean-up steps.
    void rejectBeat(uint16_t i);
    void removeUntrustedPairs();
    uint32_t longestRun() const;

    float upperBound = kDefaultUpperBound;
    float lowerBound = kDefaultLowerBound;
    SanitizedTachogram result;
    std::bitset<311> movement;
    float lastMotionCheck = 0;
    float accelSum[3] = {0, 0, 0};
    float accelSumSq[3] = {0, 0, 0};
    uint32_t accelCount = 0;
};

}  // namespace heartrate::Tachogram
