// The rejection stage of the sanitizer: movement, DC change, contrast,
// signal-to-noise ratio, heart-rate floor and heart-rate outliers.

#include <algorithm>
#include <cmath>
#include <deque>

#include "heartrate/algorithms/beats/tachogram_medians.h"
#include "heartrate/algorithms/beats/tachogram_sanitizer.h"

namespace heartrate::Tachogram {

namespace {

// Sample standard deviation from sums; rounding never makes it not a number.
float sampleDeviation(double sum, double sumSq, double m) {
    // With fewer than two values the divisor m - 1 is zero or negative, so the spread is taken as
    // 0.
    if (m < 2) return 0;
    // The rates 60, 62 and 64 give sum 186 and sumSq 11540, so v = 11540 / 2 - 34596 / 6 = 5770 -
    // 5766 = 4 and the deviation is 2.
    const double v = sumSq / (m - 1) - sum * sum / (m * (m - 1));
    return v > 0 ? float(std::sqrt(v)) : 0.0f;
}

}  // namespace

// Marks the beat only. The intervals that use it stay in trustedIntervals until
// removeUntrustedPairs() runs, which lets callers reject while they iterate over that list.
void TachogramSanitizer::rejectBeat(uint16_t i) {
    result.pulses[i].trusted = false;
    result.pulses[i].confidence = 0;
}

// Interval i spans beats i - 1 and i, so one rejected beat takes out the interval before it and
// the one after it. Entries must be at least 1, because beat i - 1 is read.
void TachogramSanitizer::removeUntrustedPairs() {
    std::vector<uint16_t> &list = result.trustedIntervals;
    const std::deque<Pulse> &beats = result.pulses;
    size_t pos = 0;
    while (pos < list.size()) {
        const uint16_t i = list[pos];
        if (!beats[i].trusted || !beats[i - 1].trusted) {
            // The last entry fills the hole, and pos stays put so that the moved entry is checked
            // too.
            list[pos] = list.back();
            list.pop_back();
        } else {
            ++pos;
        }
    }
}

uint32_t TachogramSanitizer::longestRun() const {
    uint32_t best = 0;
    uint32_t run = 0;
    for (const Pulse &p : result.pulses) {
        if (p.trusted) {
            ++run;
        } else {
            best = std::max(best, run);  // a run counts once an untrusted beat ends it
            run = 0;
        }
    }
    return best;
}

// Rejects beats in stages and drops their intervals twice: once before the heart-rate median is
// taken, so that rejected beats don't shift it, and once after the outliers are marked.
void TachogramSanitizer::_cleanupHR_PostHoc() {
    SanitizedTachogram &r = result;
    std::deque<Pulse> &beats = r.pulses;
    const size_t n = beats.size();

    // Movement in the 2.5 s before a beat.
    for (uint16_t i : r.trustedIntervals) {
        if (!beats[i].trusted) continue;
        const double t = beats[i].timestamp;
        // A beat at 10.3 s gives from = ceil(7.8) = 8 and to = 10, so the movement flags of
        // seconds 8, 9 and 10 are tested.
        const double from = std::max(std::ceil(t - 2.5), 0.0);
        const double to = std::min(std::floor(t), double(kMaxRecordingSeconds));
        for (double s = from; s <= to; s += 1.0) {
            if (movement.test(size_t(s))) {
                rejectBeat(i);
                r.accelRejected.push_back(i);
                // Stopping at the first moving second lists the beat once in accelRejected.
                break;
            }
        }
    }

    if (n == 0 || r.trustedIntervals.empty()) return;

    // DC change over a sliding window of beats.
    {
        auto dcOf = [](const Pulse &p) { return p.dc; };
        std::deque<uint16_t> window;
        std::vector<float> measure(n, 0.0f);
        float firstLargest = 0;
        size_t k = 0;
        // Beats up to DCWindowSize share one window. Their dcChange is an absolute difference for
        // now, since the median that scales it is known only after the loop.
        for (; k < n && beats[k].timestamp <= DCWindowSize; ++k) {
            window.push_back(uint16_t(k));
            beats[k].dcChange = k == 0 ? 0.0f : std::fabs(beats[k].dc - beats[k - 1].dc);
            firstLargest = std::max(firstLargest, beats[k].dcChange);
        }
        float median = Median(beats, window, dcOf);
        // A largest change of 50 over a median DC of 2000 gives 2.5 percent.
        const float d0 = firstLargest / median * 100.0f;
        for (k = 0; k < n; ++k) {
            Pulse &b = beats[k];
            if (b.timestamp <= DCWindowSize) {
                b.dcChange = b.dcChange / median * 100.0f;
                // One large change in the opening window therefore counts against all beats of
                // that window.
                measure[k] = d0;
                continue;
            }
            window.push_back(uint16_t(k));
            // A beat exactly DCWindowSize older than the current one stays in the window.
            while (!window.empty() && beats[window.front()].timestamp < b.timestamp - DCWindowSize)
                window.pop_front();
            median = Median(beats, window, dcOf);
            b.dcChange = k == 0 ? 0.0f : std::fabs(b.dc - beats[k - 1].dc) / median * 100.0f;
            float largest = 0;
            // Earlier beats were already converted to percent in this same ascending pass, so the
            // maximum compares like with like.
            for (uint16_t w : window) largest = std::max(largest, beats[w].dcChange);
            measure[k] = largest;
        }
        for (k = 0; k < n; ++k) {
            // This applies to beats in no trusted interval as well, and is done after all measures
            // are complete.
            if (measure[k] > DCChangeThreshold_pct) rejectBeat(uint16_t(k));
        }
    }

    // Contrast, signal-to-noise ratio and heart-rate floor.
    for (uint16_t i : r.trustedIntervals) {
        // The last beat has no successor to supply prevFallContrast, so it skips these tests.
        if (!beats[i].trusted || size_t(i) + 1 >= n) continue;
        const float a = beats[i].riseContrast;
        const float b = beats[i + 1].prevFallContrast;
        const float snr = beats[i].snr;
        bool reject;
        if (a < lowerBound || b < lowerBound) {
            ++r.metrics.numberOfAmplitudeRejectedPulses;
            r.lowAmplitude.push_back(i);
            reject = true;
        } else {
            // The negated form also rejects a beat whose contrast, ratio or rate is not a number,
            // as each comparison with one is false.
            reject = !(a <= upperBound && snr >= MinPulseSNR_bits && b <= upperBound &&
                       r.instHeartRate[i] >= HRFloor_bpm);
        }
        if (!reject) continue;
        // The lists can overlap: a beat with one contrast too low and the other too high is
        // counted in both. A beat that fails only the heart-rate floor enters none of them.
        if (a > upperBound || b > upperBound) {
            r.highAmplitude.push_back(i);
            ++r.metrics.numberOfLargeAmplitudeRejectedPulses;
        }
        if (snr < MinPulseSNR_bits) {
            r.lowSnr.push_back(i);
            ++r.metrics.numberOfSNRRejectedPulses;
        }
        rejectBeat(i);
    }

    removeUntrustedPairs();

    // Spread of the instantaneous heart rate: the scaled median absolute
    // deviation, or the standard deviation when that is 0.
    const std::vector<float> &hr = r.instHeartRate;
    r.hrMedian = MedianHR(hr, r.trustedIntervals);
    const float centre = r.hrMedian;
    // Rates 60, 62, 64, 70 and 100 have median 64 and deviations 4, 2, 0, 6 and 36, whose median 4
    // scales to a spread of about 5.93. The single 100 hardly matters.
    const double mad =
        double(MedianHR(hr, r.trustedIntervals, [centre](float h) { return std::fabs(h - centre); })) * 1.4826;
    float spread = float(mad);
    // The median deviation is 0 when more than half the rates are equal, as in 60, 60, 60, 60, 90;
    // the standard deviation still registers the 90.
    if (spread == 0) {
        double sum = 0, sumSq = 0;
        for (uint16_t i : r.trustedIntervals) {
            sum += hr[i];
            sumSq += double(hr[i]) * hr[i];
        }
        spread = sampleDeviation(sum, sumSq, double(r.trustedIntervals.size()));
    }
    r.hrSpread = spread;

    // A spread of 0 would put both limits on the median, so the outlier test is skipped.
    if (r.hrSpread > 0) {
        const float high = r.hrMedian + PRinstSDThreshold_bpm * r.hrSpread;
        const float low = r.hrMedian - PRinstSDThreshold_bpm * r.hrSpread;
        for (uint16_t i : r.trustedIntervals) {
            if (hr[i] > high || hr[i] < low) {
                r.outliers.push_back(i);
                rejectBeat(i);
            }
        }
        removeUntrustedPairs();
    }

    // Must follow the last rejection, because _computeHRVStats() decides on publishing from this
    // value.
    r.longestTrustedRun = longestRun();
}

}  // namespace heartrate::Tachogram
