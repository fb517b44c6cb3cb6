/*
 * Collects the beats and statistics of one recording, then cleans the beats up in a single final
 * pass. Statistics records feed the counters and a map of the seconds with motion as they arrive,
 * while beats are merely stored. The final pass derives each beat's values from its successor,
 * removes notches and rebuilds the interval lists that name beats by position. Input and results
 * share one result record, which Reinit empties.
 */
#include "heartrate/algorithms/beats/tachogram_sanitizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "heartrate/algorithms/beats/tacho_numeric.h"

namespace heartrate::Tachogram {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A variance that is not a number (fewer than two samples) counts as 0.
float variance(float sum, float sumSq, float n) {
    // Sample variance from running sums: the values 1, 2, 3 give 14/2 - 36/6 = 1.
    const float v = sumSq / (n - 1) - sum * sum / (n * (n - 1));
    return v > 0 ? v : 0;
}
}  // namespace

TachogramSanitizer::TachogramSanitizer() { Reinit(); }

// The contrast bounds are kept, so an owner's setting holds across recordings.
void TachogramSanitizer::Reinit() {
    SanitizedTachogram &r = result;
    r.pulses.clear();
    r.dicroticNotches.clear();
    r.accelRejected.clear();
    r.lowAmplitude.clear();
    r.highAmplitude.clear();
    r.lowSnr.clear();
    r.outliers.clear();
    r.trustedIntervals.clear();
    r.instHeartRate.clear();
    r.sdnn = kNaN;
    r.sdnnValid = 0;
    r.medianHeartRate = kNaN;
    r.medianHeartRateValid = 0;
    r.hrMedian = 0;
    r.hrSpread = 0;
    r.validIntervals = 0;
    r.longestTrustedRun = 0;
    r.metrics = TachogramMetrics{};
    movement.reset();
    lastMotionCheck = 0;
    for (int axis = 0; axis < 3; ++axis) {
        accelSum[axis] = 0;
        accelSumSq[axis] = 0;
    }
    accelCount = 0;
}

void TachogramSanitizer::ProcessPulse(const Pulse &pulse) {
    // Later beats, beats without a time and beats beyond what 16-bit beat
    // indices can name are dropped.
    if (!(pulse.timestamp <= kMaxRecordingSeconds)) return;
    if (result.pulses.size() >= kMaxPulses) return;
    result.pulses.push_back(pulse);
}

void TachogramSanitizer::ProcessStats(const Stats &stats) {
    if (!(stats.timestamp <= kMaxRecordingSeconds)) return;
    TachogramMetrics &m = result.metrics;
    m.numberOfSaturationCorruptions += stats.rejectedFrames;
    m.numberOfDroppedSamples += stats.droppedSamples;
    accelCount += stats.accelSampleCount;
    for (int axis = 0; axis < 3; ++axis) {
        accelSum[axis] += stats.accelSum[axis];
        accelSumSq[axis] += stats.accelSumSq[axis];
    }
    // The sums grow until a second has passed since the last check, so the variance covers all
    // records since then.
    if (double(stats.timestamp) < double(lastMotionCheck) + 1.0) return;

    const float n = float(accelCount);
    float largest = 0;
    for (int axis = 0; axis < 3; ++axis) largest = std::max(largest, variance(accelSum[axis], accelSumSq[axis], n));
    if (largest > MAV_Threshold) {
        const int second = int(stats.timestamp);
        // Marks the second in which the window ended: 12.7 s sets bit 12. The 310 s limit makes
        // 310 the highest bit.
        if (second >= 0 && size_t(second) < movement.size()) movement.set(size_t(second));
        ++m.numberOfMovementCorruptions;
    }
    lastMotionCheck = stats.timestamp;
    for (int axis = 0; axis < 3; ++axis) {
        accelSum[axis] = 0;
        accelSumSq[axis] = 0;
    }
    accelCount = 0;
}

const SanitizedTachogram &TachogramSanitizer::SanitizeTachogram() {
    SanitizedTachogram &r = result;
    r.publishable = false;
    for (const Pulse &p : r.pulses) {
        // Counts the trust the beats arrived with, before the steps below change it. A second call
        // without Reinit would count them again.
        if (!p.trusted) ++r.metrics.numberOfPulseCorruptions;
    }
    const size_t n = r.pulses.size();
    if (n < kMinPulses) return r;

    for (size_t i = 0; i + 1 < n; ++i) {
        Pulse &p = r.pulses[i];
        const Pulse &next = r.pulses[i + 1];
        p.baseline = p.dc / 1000;
        // A beat's fall is stored with its successor. Rise 4, next fall 2 and next noise 0.25 give
        // amplitude 3 and log2(2 / 0.25) = 3 bits.
        p.amplitude = (p.riseContrast + next.prevFallContrast) / 2;
        p.snr = std::log2(std::min(p.riseContrast, next.prevFallContrast) / next.noise);
    }
    // No later trough exists to measure the last beat's fall, so it gets its rise alone and is
    // marked untrusted.
    Pulse &last = r.pulses[n - 1];
    last.baseline = last.dc / 1000;
    last.amplitude = last.riseContrast;
    last.snr = kNaN;
    last.trusted = false;
    last.confidence = 0;

    // Goes first because it erases beats and then builds lists that depend on the final positions.
    _removeDicroticNotch();
    _cleanupHR_PostHoc();
    _computeAWDStats();
    _computeHRVStats();

    r.metrics.hRMedian = tachoToQ16(r.hrMedian);
    r.metrics.sdnn = tachoToQ16(r.sdnn);
    return r;
}

// Tests b, the second of four neighbours, so the first beat and the last two are not candidates. A
// notch has its smaller flank below half the larger flank of both a and c, follows a within 500
// ms, and leaves a and c less than 2 s apart.
void TachogramSanitizer::_removeDicroticNotch() {
    std::deque<Pulse> &beats = result.pulses;
    const double share = AmplitudeThreshold_pct / 100.0;
    for (size_t i = 3; i < beats.size(); ++i) {
        Pulse &a = beats[i - 3];
        Pulse &b = beats[i - 2];
        Pulse &c = beats[i - 1];
        const Pulse &d = beats[i];
        const float m = std::min(b.riseContrast, c.prevFallContrast);
        const bool notch = m < std::max(a.riseContrast, b.prevFallContrast) * share &&
                           60.0f / (c.timestamp - a.timestamp) > HRFloor_bpm &&
                           m < std::max(c.riseContrast, d.prevFallContrast) * share &&
                           (b.timestamp - a.timestamp) * 1000.0f <= DicroticNotchMaxPPI_ms;
        if (!notch) continue;
        // Everything that uses a, b and c comes before the erase, which invalidates references
        // into the deque. With b's fall 1.5 and rise 1, c's fall of 3 becomes 3.5.
        result.dicroticNotches.push_back(b);
        // C's fall now starts at A's peak.
        c.prevFallContrast += b.prevFallContrast - b.riseContrast;
        a.snr = std::log2(std::min(a.riseContrast, c.prevFallContrast) / c.noise);
        beats.erase(beats.begin() + std::ptrdiff_t(i - 2));
    }

    std::stable_sort(beats.begin(), beats.end(),
                     [](const Pulse &x, const Pulse &y) { return x.timestamp < y.timestamp; });

    // The placeholder for beat 0, which has no interval, keeps element i lined up with beat i.
    // Beats at 10.0 s and 10.8 s give 75 bpm.
    result.instHeartRate.assign(1, 0.0f);
    for (size_t i = 1; i < beats.size(); ++i)
        result.instHeartRate.push_back(60.0f / (beats[i].timestamp - beats[i - 1].timestamp));
    result.trustedIntervals.clear();
    for (size_t i = 1; i < beats.size(); ++i) {
        // The cast cannot wrap because kMaxPulses caps the index at 65535.
        if (beats[i].trusted) result.trustedIntervals.push_back(uint16_t(i));
    }
}

}  // namespace heartrate::Tachogram
