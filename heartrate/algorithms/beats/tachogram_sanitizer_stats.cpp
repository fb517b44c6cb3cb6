// The summaries of a cleaned recording: the tachogram metric record, and
// heart-rate variability with the decision to publish.

#include <cmath>
#include <limits>

#include "heartrate/algorithms/beats/tacho_numeric.h"
#include "heartrate/algorithms/beats/tachogram_medians.h"
#include "heartrate/algorithms/beats/tachogram_sanitizer.h"

namespace heartrate::Tachogram {

// Reads the rejection lists and trust flags that _cleanupHR_PostHoc() leaves behind, so it has to
// run after it.
void TachogramSanitizer::_computeAWDStats() {
    SanitizedTachogram &r = result;
    TachogramMetrics &m = r.metrics;
    const std::vector<uint16_t> &intervals = r.trustedIntervals;

    m.numberOfTrustedPulseTriplets = 0;
    for (size_t k = 1; k < intervals.size(); ++k) {
        if (intervals[k] == intervals[k - 1] + 1) ++m.numberOfTrustedPulseTriplets;
    }
    std::vector<uint16_t> trusted;
    for (size_t i = 0; i < r.pulses.size(); ++i) {
        // Gathered from the beats rather than the intervals, so a trusted beat between two
        // rejected ones still counts here.
        if (r.pulses[i].trusted) trusted.push_back(uint16_t(i));
    }
    m.numberOfTrustedPulses = uint32_t(trusted.size());
    m.largestNumberOfConsecutiveTrustedPulses = longestRun();
    m.numberOfTrustedPulsePairs = uint32_t(intervals.size());
    m.numberOfDicroticNotches = uint32_t(r.dicroticNotches.size());
    m.numberOfOutlierPulses = uint32_t(r.outliers.size());
    m.numberOfAcclRejectedPulses = uint32_t(r.accelRejected.size());

    const auto &beats = r.pulses;
    auto snr = [](const Pulse &p) { return p.snr; };
    auto dc = [](const Pulse &p) { return p.dc; };
    auto amplitude = [](const Pulse &p) { return p.amplitude; };
    // Wraps a selector so that Median() returns the median absolute deviation about centre,
    // without the 1.4826 scaling used for hrSpread.
    auto deviation = [](auto select, float centre) {
        return [select, centre](const Pulse &p) { return std::fabs(select(p) - centre); };
    };

    const float snrMedian = Median(beats, trusted, snr);
    m.snrMedian = tachoToQ16(snrMedian);
    m.snrMad = tachoToQ16(Median(beats, trusted, deviation(snr, snrMedian)));
    m.lowSnrMedian = tachoToQ16(Median(beats, r.lowSnr, snr));
    // The deviation is taken about the median of the trusted beats, not of this group. With a
    // trusted median of 8 and low values 2, 3 and 4 it is 5, where the group's own median would
    // give 1. The amplitude groups below follow the same rule.
    m.lowSnrMad = tachoToQ16(Median(beats, r.lowSnr, deviation(snr, snrMedian)));
    const float dcMedian = Median(beats, trusted, dc);
    m.dcMedian = tachoToQ16(dcMedian);
    m.dCMad = tachoToQ16(Median(beats, trusted, deviation(dc, dcMedian)));
    const float ampMedian = Median(beats, trusted, amplitude);
    m.contrastRatioMedian = tachoToQ16(ampMedian);
    m.contrastRatioMad = tachoToQ16(Median(beats, trusted, deviation(amplitude, ampMedian)));
    m.lowContrastRatioMedian = tachoToQ16(Median(beats, r.lowAmplitude, amplitude));
    m.lowContrastRatioMad = tachoToQ16(Median(beats, r.lowAmplitude, deviation(amplitude, ampMedian)));
    m.highContrastRatioMedian = tachoToQ16(Median(beats, r.highAmplitude, amplitude));
    m.highContrastRatioMad = tachoToQ16(Median(beats, r.highAmplitude, deviation(amplitude, ampMedian)));
}

void TachogramSanitizer::_computeHRVStats() {
    SanitizedTachogram &r = result;
    r.validIntervals = uint32_t(r.trustedIntervals.size());
    // The gate is the longest run of trusted beats, not the number of intervals: many scattered
    // intervals don't make a recording publishable. Both values become not a number with their
    // valid flags at 0.
    if (r.longestTrustedRun < kMinTrustedRun) {
        r.publishable = false;
        r.sdnn = std::numeric_limits<float>::quiet_NaN();
        r.sdnnValid = 0;
        r.medianHeartRate = std::numeric_limits<float>::quiet_NaN();
        r.medianHeartRateValid = 0;
        return;
    }
    r.medianHeartRate = MedianHR(r.instHeartRate, r.trustedIntervals);
    double sum = 0, sumSq = 0;
    for (uint16_t i : r.trustedIntervals) {
        // A rate of 75 gives 800 ms; the rate must not be zero.
        const double x = 60000.0 / r.instHeartRate[i];  // the interval in ms
        sum += x;
        sumSq += x * x;
    }
    const double m = double(r.trustedIntervals.size());
    if (m >= 2) {
        // Intervals of 1000, 800 and 900 ms give 2450000 / 2 - 7290000 / 6 = 10000, so sdnn is 100
        // ms. Two large, nearly equal terms are subtracted, hence the double sums and the guard
        // against a result just below 0.
        const double v = sumSq / (m - 1) - sum * sum / (m * (m - 1));
        r.sdnn = v > 0 ? float(std::sqrt(v)) : 0.0f;
    } else {
        // One interval has no spread, and m - 1 would be a zero divisor.
        r.sdnn = 0;
    }
    r.publishable = true;
    r.sdnnValid = 1.0f;
    r.medianHeartRateValid = 1.0f;
}

}  // namespace heartrate::Tachogram
