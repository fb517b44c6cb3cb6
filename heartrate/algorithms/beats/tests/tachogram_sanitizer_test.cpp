/*
 * Feeds hand-made beats and one-second statistics to the sanitizer and checks which beats it
 * keeps, why it drops others, and the metrics it derives. The helpers build beats that pass the
 * default checks, so a test can spoil one field or one interval and expect one effect. Beats go in
 * through ProcessPulse and statistics through ProcessStats, and SanitizeTachogram then does the
 * work over what has been gathered. Its result is read through a reference, so the sanitizer has
 * to outlive the reads. The last test drives the sanitizer from a producer fed with synthetic
 * optical samples instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "heartrate/algorithms/beats/nacrel_tachogram_producer.h"
#include "heartrate/algorithms/beats/tachogram_medians.h"
#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/beats/tests/synthetic_ppg.h"

namespace heartrate::Tachogram {
namespace {

constexpr float kContrast = 2.0f;
constexpr float kNoise = 0.01f;  // 7.6 bits below the contrast
constexpr float kDc = 10000.0f;

// Builds a beat that passes the default checks: the contrast of 2 lies between the bounds 0.25 and
// 8, and the beat arrives trusted. The time is narrowed to float, as in real records.
Pulse beatAt(double t) {
    Pulse p;
    p.timestamp = float(t);
    p.riseContrast = kContrast;
    p.prevFallContrast = kContrast;
    p.dc = kDc;
    p.noise = kNoise;
    p.confidence = 1.0f;
    p.trusted = true;
    return p;
}

// Beats at the running sums of the intervals, the first at `start`.
std::vector<Pulse> beatsFromIntervals(const std::vector<double> &intervals, double start = 1.0) {
    // One more beat than intervals: beat k ends interval k - 1 of the list. That is why
    // steadyIntervals(8) below makes nine beats.
    std::vector<Pulse> beats{beatAt(start)};
    double t = start;
    // The sum runs in double and is rounded only when a beat is made, so rounding errors do not
    // pile up over a long recording.
    for (double rr : intervals) beats.push_back(beatAt(t += rr));
    return beats;
}

std::vector<double> steadyIntervals(size_t n, double rr = 1.0) { return std::vector<double>(n, rr); }

const SanitizedTachogram &sanitize(TachogramSanitizer &s, const std::vector<Pulse> &beats) {
    for (const Pulse &p : beats) s.ProcessPulse(p);
    return s.SanitizeTachogram();
}

// A statistics record whose x axis has the given sample variance.
Stats accelSecond(float t, float variance, uint16_t count = 32) {
    // With a sum of zero the sample variance is sumSq / (count - 1), so the wanted variance is
    // multiplied by count - 1: 0.01 at 32 samples stores 0.31. For a count of 0 or 1 the factor is
    // 1, which keeps the sum of squares above zero, so a test of too few samples does not pass
    // merely because the sums are empty.
    Stats s;
    s.timestamp = t;
    s.accelSampleCount = count;
    s.accelSum[0] = 0;
    s.accelSumSq[0] = variance * float(count > 1 ? count - 1 : 1);
    // The z axis reads a constant 1: sum and sum of squares both equal the count, which gives a
    // variance of zero, so x decides the outcome.
    s.accelSum[2] = count;
    s.accelSumSq[2] = count;
    return s;
}

// Divides by n - 1, so it needs at least two values; with fewer the result is 0 / 0.
double sampleSd(const std::vector<double> &x) {
    double mean = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    double ss = 0;
    for (double v : x) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / double(x.size() - 1));
}

// Takes its argument by value because sorting would otherwise reorder the caller's list. The list
// must not be empty, since the even branch reads the element before the middle.
double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const size_t n = x.size();
    return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
}

bool contains(const std::vector<uint16_t> &list, size_t i) {
    return std::find(list.begin(), list.end(), uint16_t(i)) != list.end();
}

// The index list picks values 3, 1, 2 and 10; sorted, the middle pair is 2 and 3, hence 2.5. The
// list is compared afterwards because a selection that works in place on the indices would leave
// it shuffled.
TEST(TachogramMedians, SelectTheMiddleWithoutReorderingTheList) {
    const std::vector<float> values = {3, 1, 2, 10, 7};
    std::vector<uint16_t> list = {0, 1, 2, 3};
    EXPECT_FLOAT_EQ(MedianHR(values, list), 2.5f);
    EXPECT_EQ(list, (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_FLOAT_EQ(MedianHR(values, {0, 1, 2}), 2.0f);
    EXPECT_FLOAT_EQ(MedianHR(values, {4}), 7.0f);
    EXPECT_FLOAT_EQ(MedianHR(values, {0, 3}), 6.5f);
    // An empty list gives 0 rather than NaN, even when there are no values to index.
    EXPECT_EQ(MedianHR(values, {}), 0.0f);
    EXPECT_EQ(MedianHR({}, {}), 0.0f);
    // The mapping is applied before the middle is taken: the mapped values are 20000, 60000, 30000
    // and 6000, whose middle pair averages 25000. Mapping the plain median of 2.5 would give 24000
    // instead.
    EXPECT_FLOAT_EQ(MedianHR(values, {0, 1, 2, 3}, [](float h) { return 60000.0f / h; }), 25000.0f);

    std::deque<Pulse> beats;
    for (float dc : {5.0f, 1.0f, 4.0f}) {
        beats.push_back(beatAt(0));
        beats.back().dc = dc;
    }
    // The same selection has to work on deques as well as vectors: 5, 1 and 4 give 4, and the pair
    // 5 and 4 gives 4.5.
    EXPECT_FLOAT_EQ(Median(beats, std::deque<uint16_t>{0, 1, 2}, [](const Pulse &p) { return p.dc; }), 4.0f);
    EXPECT_FLOAT_EQ(Median(beats, std::vector<uint16_t>{0, 2}, [](const Pulse &p) { return p.dc; }), 4.5f);

    // Values that are not numbers do not upset the selection.
    const std::vector<float> odd = {NAN, 1, NAN, 2, 3, NAN, 0};
    // NaN has no place in an ordering, so which element ends up in the middle is not defined. The
    // check accepts NaN or a value from the list's own range, 0 to 3; a number from outside it
    // would mean a read beyond the list.
    const float m = MedianHR(odd, {0, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(std::isnan(m) || (m >= 0 && m <= 3));
}

// Eight intervals make nine beats, one short of the limit. Derived values then stay at their empty
// state, NaN or 0, yet the two beats that arrived untrusted are still counted as corruptions.
TEST(TachogramSanitizer, NeedsTenBeatsBeforeItDerivesAnything) {
    TachogramSanitizer s;
    std::vector<Pulse> beats = beatsFromIntervals(steadyIntervals(8));
    beats[2].trusted = beats[5].trusted = false;
    const SanitizedTachogram &r = sanitize(s, beats);
    EXPECT_EQ(r.pulses.size(), 9u);
    EXPECT_FALSE(r.publishable);
    EXPECT_TRUE(std::isnan(r.sdnn));
    EXPECT_TRUE(std::isnan(r.medianHeartRate));
    EXPECT_EQ(r.pulses[0].amplitude, 0.0f);
    EXPECT_TRUE(r.trustedIntervals.empty());
    EXPECT_EQ(r.metrics.numberOfPulseCorruptions, 2u);
}

TEST(TachogramSanitizer, KeepsARecordingOfAtMost310Seconds) {
    TachogramSanitizer s;
    // The limit is inclusive: 10 and 310 are kept, 310.5 is dropped. NaN compares false with
    // everything, so the time check has to be written in a way that turns it away too.
    for (float t : {10.0f, 310.0f, 310.5f, NAN}) {
        Pulse p = beatAt(0);
        p.timestamp = t;
        s.ProcessPulse(p);
    }
    const SanitizedTachogram &r = s.SanitizeTachogram();
    ASSERT_EQ(r.pulses.size(), 2u);
    EXPECT_EQ(r.pulses[1].timestamp, 310.0f);
}

// With 60 beats each expected count can be worked out by hand: the last beat is never trusted, so
// 59 remain, which form 58 neighbouring pairs and 57 triplets. Equal intervals make the deviation
// exactly zero, so it can be compared without a tolerance.
TEST(TachogramSanitizer, SteadyRecordingIsPublishableWithExactMetrics) {
    TachogramSanitizer s;
    const size_t n = 60;
    const SanitizedTachogram &r = sanitize(s, beatsFromIntervals(steadyIntervals(n - 1)));
    ASSERT_TRUE(r.publishable);
    EXPECT_FLOAT_EQ(r.medianHeartRate, 60.0f);
    EXPECT_EQ(r.sdnn, 0.0f);
    EXPECT_EQ(r.sdnnValid, 1.0f);
    EXPECT_EQ(r.medianHeartRateValid, 1.0f);
    // The integer metrics are fixed point with 16 fractional bits, so 60 bpm is stored as 60 *
    // 65536.
    EXPECT_EQ(r.metrics.hRMedian, 60u * 65536u);
    EXPECT_EQ(r.metrics.sdnn, 0u);

    // The last beat is never trusted and has no signal-to-noise ratio.
    EXPECT_FALSE(r.pulses.back().trusted);
    EXPECT_TRUE(std::isnan(r.pulses.back().snr));
    const float snr = std::log2(kContrast / kNoise);
    for (size_t i = 0; i + 1 < n; ++i) {
        EXPECT_FLOAT_EQ(r.pulses[i].snr, snr);
        EXPECT_FLOAT_EQ(r.pulses[i].amplitude, kContrast);
        EXPECT_FLOAT_EQ(r.pulses[i].baseline, kDc / 1000);
    }
    const TachogramMetrics &m = r.metrics;
    EXPECT_EQ(m.numberOfTrustedPulses, n - 1);
    EXPECT_EQ(m.largestNumberOfConsecutiveTrustedPulses, n - 1);
    EXPECT_EQ(r.longestTrustedRun, n - 1);
    EXPECT_EQ(m.numberOfTrustedPulsePairs, n - 2);
    EXPECT_EQ(r.validIntervals, n - 2);
    EXPECT_EQ(m.numberOfTrustedPulseTriplets, n - 3);
    // The conversion to fixed point truncates, and the expected value is truncated in the same
    // way; a rounding conversion could differ by one.
    EXPECT_EQ(m.snrMedian, uint32_t(snr * 65536.0));
    EXPECT_EQ(m.snrMad, 0u);
    EXPECT_EQ(m.dcMedian, uint32_t(kDc * 65536.0));
    EXPECT_EQ(m.contrastRatioMedian, uint32_t(kContrast * 65536.0));
    // The low medians describe rejected beats. There are none here, so they stay at zero.
    EXPECT_EQ(m.lowSnrMedian, 0u);
    EXPECT_EQ(m.lowSnrMad, 0u);
    EXPECT_EQ(m.numberOfPulseCorruptions, 0u);
}

// A notch is a weak extra beat early in an interval. At 0.3 s of the 1 s between its neighbours
// the weak beat is removed; at 0.55 s, past the middle, the same weak beat stays.
TEST(TachogramSanitizer, RemovesDicroticNotches) {
    for (double notchAt : {0.3, 0.55}) {
        TachogramSanitizer s;
        // A, B, C, D at 0, notchAt, 1 and 2 s; regular beats after them.
        std::vector<Pulse> beats = {beatAt(0.0), beatAt(notchAt), beatAt(1.0), beatAt(2.0)};
        for (int k = 3; k < 15; ++k) beats.push_back(beatAt(k));
        // Normal contrast is raised to 4 so that the weak value of 1 is clearly smaller than its
        // neighbours and yet above the default lower bound of 0.25.
        for (Pulse &p : beats) p.riseContrast = p.prevFallContrast = 4;
        beats[1].riseContrast = 1;
        beats[2].prevFallContrast = 1;
        const SanitizedTachogram &r = sanitize(s, beats);
        if (notchAt < 0.5) {
            ASSERT_EQ(r.dicroticNotches.size(), 1u);
            EXPECT_FLOAT_EQ(r.dicroticNotches[0].timestamp, float(notchAt));
            // Removal shifts the later beats down by one, so index 1 now names the beat at 1 s.
            // Its rate must be worked out after the removal: 1 s from the first beat gives 60 bpm,
            // while the notch in that place would give 60 / 0.3 = 200.
            ASSERT_EQ(r.pulses.size(), beats.size() - 1);
            EXPECT_FLOAT_EQ(r.pulses[1].timestamp, 1.0f);
            EXPECT_FLOAT_EQ(r.pulses[1].prevFallContrast, 4.0f);  // 1 + (4 - 1)
            EXPECT_EQ(r.metrics.numberOfDicroticNotches, 1u);
            EXPECT_FLOAT_EQ(r.instHeartRate[1], 60.0f);
        } else {
            EXPECT_TRUE(r.dicroticNotches.empty());
            EXPECT_EQ(r.pulses.size(), beats.size());
        }
    }
}

// Both edges of the look-back are tried. For the beat at 5.2 s, movement in second 3 or 5 rejects
// it, while movement in second 2 is too old and in second 6 too late.
TEST(TachogramSanitizer, MovementRejectsTheBeatsOfTheFollowingSeconds) {
    struct Case {
        int movingSecond;
        bool rejected;
    };
    for (Case c : {Case{3, true}, Case{5, true}, Case{6, false}, Case{2, false}}) {
        TachogramSanitizer s;
        for (int t = 1; t <= 20; ++t) s.ProcessStats(accelSecond(float(t), t == c.movingSecond ? 0.01f : 0.0001f));
        // The beat at 5.2 s looks at seconds 3 to 5.
        std::vector<Pulse> beats = beatsFromIntervals(steadyIntervals(14), 0.2);
        const SanitizedTachogram &r = sanitize(s, beats);
        // The moving second is counted in each case, whether or not it touches beat 5: this metric
        // counts seconds, the accelRejected list names beats.
        EXPECT_EQ(r.metrics.numberOfMovementCorruptions, 1u);
        EXPECT_EQ(contains(r.accelRejected, 5), c.rejected) << c.movingSecond;
        EXPECT_EQ(r.pulses[5].trusted, !c.rejected) << c.movingSecond;
        EXPECT_EQ(r.metrics.numberOfAcclRejectedPulses, r.accelRejected.size());
    }

    // Still seconds and seconds with fewer than two samples mark nothing.
    TachogramSanitizer still;
    // The first record has a variance just below what counts as movement. The other two have large
    // sums of squares but one sample or none, from which no sample variance can be formed.
    still.ProcessStats(accelSecond(1, 0.00039f));
    still.ProcessStats(accelSecond(2, 0.5f, 1));
    still.ProcessStats(accelSecond(3, 0.5f, 0));
    const SanitizedTachogram &r = sanitize(still, beatsFromIntervals(steadyIntervals(12)));
    EXPECT_EQ(r.metrics.numberOfMovementCorruptions, 0u);
    EXPECT_TRUE(r.accelRejected.empty());
}

// Five records of 3 dropped samples and 1 rejected frame add up to 15 and 5. The record at 311 s
// lies beyond the 310 s recording, so its 100 dropped samples must not appear in the total.
TEST(TachogramSanitizer, CountsDroppedAndSaturatedSamplesFromTheStatistics) {
    TachogramSanitizer s;
    for (int t = 1; t <= 5; ++t) {
        Stats st = accelSecond(float(t), 0.0f);
        st.droppedSamples = 3;
        st.rejectedFrames = 1;
        s.ProcessStats(st);
    }
    Stats late = accelSecond(311, 0.0f);
    late.droppedSamples = 100;
    s.ProcessStats(late);
    const SanitizedTachogram &r = sanitize(s, beatsFromIntervals(steadyIntervals(12)));
    EXPECT_EQ(r.metrics.numberOfDroppedSamples, 15u);
    EXPECT_EQ(r.metrics.numberOfSaturationCorruptions, 5u);
}

// With the step at beat 10, at 10.5 s, the window of beat 14 still reaches back to it, while that
// of beat 15 starts at 11.5 s and sees only the new level. So beats 10 to 14 go. A step at beat 2
// also takes beats 0 and 1, which come before it, and ends at 2 + 4 = 6.
TEST(TachogramSanitizer, DcStepsRejectTheBeatsWhoseWindowHoldsThem) {
    struct Case {
        size_t stepAt;
        size_t firstRejected, lastRejected;
    };
    // Beats at 0.5 + k s; a window reaches 4 s back.
    for (Case c : {Case{10, 10, 14}, Case{2, 0, 6}}) {
        TachogramSanitizer s;
        std::vector<Pulse> beats = beatsFromIntervals(steadyIntervals(24), 0.5);
        for (size_t k = c.stepAt; k < beats.size(); ++k) beats[k].dc = kDc * 1.06f;
        const SanitizedTachogram &r = sanitize(s, beats);
        // The last beat is skipped, as it is untrusted whatever the drift.
        for (size_t k = 0; k + 1 < beats.size(); ++k) {
            const bool rejected = k >= c.firstRejected && k <= c.lastRejected;
            EXPECT_EQ(r.pulses[k].trusted, !rejected) << "step " << c.stepAt << " beat " << k;
        }
        // The change is in percent. The tolerance of 0.4 leaves the choice of reference level
        // open: 600 over 10000 is 6.0, and over 10600 it is 5.66.
        EXPECT_NEAR(r.pulses[c.stepAt].dcChange, 6.0f, 0.4f);
        // Drift is no reason any list records.
        EXPECT_TRUE(r.lowAmplitude.empty() && r.highAmplitude.empty() && r.lowSnr.empty() && r.outliers.empty());
    }
}

// Each case spoils what belongs to beat 5 and names the list that should record it. The fall after
// a beat is stored in the next beat as prevFallContrast, and the noise that decides its ratio is
// also the next beat's, so two cases edit b[6] and still expect beat 5 to go.
TEST(TachogramSanitizer, RejectsBeatsByContrastNoiseAndHeartRateFloor) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(std::vector<Pulse> &);
        bool low, high, lowSnr;
    };
    const Case cases[] = {
        {"rise below the lower bound", [](std::vector<Pulse> &b) { b[5].riseContrast = 0.2f; }, true, false, false},
        {"fall below the lower bound", [](std::vector<Pulse> &b) { b[6].prevFallContrast = 0.2f; }, true, false,
         false},
        {"rise above the upper bound", [](std::vector<Pulse> &b) { b[5].riseContrast = 9.0f; }, false, true, false},
        {"signal-to-noise ratio 2.9 bits",
         [](std::vector<Pulse> &b) { b[6].noise = kContrast / std::exp2(2.9f); }, false, false, true},
        {"interval of 2.5 s (24 bpm)",
         [](std::vector<Pulse> &b) {
             // The later beats move together, so only the interval into beat 5 grows, from 1 s to
             // 2.5 s. Beat 5 is rejected for it without an entry in the lists checked here.
             for (size_t k = 5; k < b.size(); ++k) b[k].timestamp += 1.5f;
         },
         false, false, false},
    };
    for (const Case &c : cases) {
        // The bounds start at 0.25 and 8.0 without being set.
        TachogramSanitizer s;
        std::vector<Pulse> beats = beatsFromIntervals(steadyIntervals(20));
        c.spoil(beats);
        const SanitizedTachogram &r = sanitize(s, beats);
        EXPECT_FALSE(r.pulses[5].trusted) << c.name;
        EXPECT_EQ(r.pulses[5].confidence, 0.0f) << c.name;
        EXPECT_EQ(contains(r.lowAmplitude, 5), c.low) << c.name;
        EXPECT_EQ(contains(r.highAmplitude, 5), c.high) << c.name;
        EXPECT_EQ(contains(r.lowSnr, 5), c.lowSnr) << c.name;
        EXPECT_EQ(r.metrics.numberOfAmplitudeRejectedPulses, c.low ? 1u : 0u) << c.name;
        EXPECT_EQ(r.metrics.numberOfLargeAmplitudeRejectedPulses, c.high ? 1u : 0u) << c.name;
        EXPECT_EQ(r.metrics.numberOfSNRRejectedPulses, c.lowSnr ? 1u : 0u) << c.name;
        // Its intervals are gone; the others stay.
        EXPECT_FALSE(contains(r.trustedIntervals, 5)) << c.name;
        EXPECT_FALSE(contains(r.trustedIntervals, 6)) << c.name;
        // Of 20 intervals, the one into the untrusted last beat and the two that touch beat 5 are
        // lost, which leaves 17.
        EXPECT_EQ(r.trustedIntervals.size(), 20u - 1 - 2) << c.name;
    }

    // Bounds set by the owner replace the defaults and survive Reinit.
    TachogramSanitizer s;
    // The new bound of 2.5 lies above the synthetic contrast of 2, so beats that pass under the
    // default are now too low.
    s.SetLowerBound(2.5f);
    s.Reinit();
    const SanitizedTachogram &r = sanitize(s, beatsFromIntervals(steadyIntervals(12)));
    EXPECT_EQ(r.lowAmplitude.size(), 11u);
    EXPECT_FALSE(r.publishable);
}

// The interval into the last beat is not used, so twelve rates remain. Their median is 60 and
// their median absolute deviation 1; scaled by 1.4826 that is the spread. Four spreads are about
// 5.9 bpm, so 59 and 61 stay inside the limits and 90 falls outside.
TEST(TachogramSanitizer, HeartRateOutliersBeyondFourSpreads) {
    TachogramSanitizer s;
    const std::vector<double> hr = {60, 61, 59, 60, 90, 61, 59, 61, 59, 60, 61, 60, 59};
    std::vector<double> intervals;
    for (double h : hr) intervals.push_back(60.0 / h);
    const SanitizedTachogram &r = sanitize(s, beatsFromIntervals(intervals));
    // The 90 bpm interval ends at beat 5.
    EXPECT_EQ(r.outliers, (std::vector<uint16_t>{5}));
    EXPECT_FALSE(r.pulses[5].trusted);
    EXPECT_NEAR(r.hrMedian, 60.0f, 0.01f);
    EXPECT_NEAR(r.hrSpread, 1.4826f, 0.01f);
    EXPECT_EQ(r.metrics.numberOfOutlierPulses, 1u);

    // Equal rates leave no spread: no outlier step, whatever the rates.
    TachogramSanitizer flat;
    const SanitizedTachogram &f = sanitize(flat, beatsFromIntervals(steadyIntervals(15)));
    EXPECT_EQ(f.hrSpread, 0.0f);
    EXPECT_TRUE(f.outliers.empty());
}

// One rejected beat splits 19 usable ones into two runs of nine, each one short of ten. The run
// length decides here, not the total of 18 trusted beats.
TEST(TachogramSanitizer, ARunOfNineTrustedBeatsIsNotPublishable) {
    TachogramSanitizer s;
    std::vector<Pulse> beats = beatsFromIntervals(steadyIntervals(19));
    beats[9].riseContrast = 0.1f;  // runs 0…8 and 10…18; beat 19 is the last
    const SanitizedTachogram &r = sanitize(s, beats);
    EXPECT_EQ(r.longestTrustedRun, 9u);
    EXPECT_FALSE(r.publishable);
    EXPECT_TRUE(std::isnan(r.sdnn));
    EXPECT_EQ(r.sdnnValid, 0.0f);
    EXPECT_TRUE(std::isnan(r.medianHeartRate));
    EXPECT_EQ(r.metrics.sdnn, 0u);
    EXPECT_EQ(r.metrics.numberOfTrustedPulses, 18u);
    EXPECT_EQ(r.metrics.largestNumberOfConsecutiveTrustedPulses, 9u);
    // The median rate in the metrics is filled although the result is not publishable and its own
    // medianHeartRate is NaN.
    EXPECT_EQ(r.metrics.hRMedian, 60u * 65536u);
    // Beat 9 is the one rejected beat, so the median is its own contrast: the mean of its rise of
    // 0.1 and the fall of 2.0 stored in beat 10, which is 1.05.
    EXPECT_EQ(r.metrics.lowContrastRatioMedian, uint32_t(((0.1 + 2.0) / 2) * 65536.0));
}

// Noise of 4 against a contrast of 2 gives log2(2 / 4) = -1. The metric is unsigned, and
// converting a negative float to an unsigned integer is undefined in C++, so the value has to be
// raised to zero first.
TEST(TachogramSanitizer, NegativeMediansAreStoredAsZero) {
    TachogramSanitizer s;
    std::vector<Pulse> beats = beatsFromIntervals(steadyIntervals(12));
    for (Pulse &p : beats) p.noise = 4.0f;  // −1 bit
    const SanitizedTachogram &r = sanitize(s, beats);
    EXPECT_EQ(r.lowSnr.size(), 11u);
    EXPECT_EQ(r.metrics.lowSnrMedian, 0u);
    EXPECT_EQ(r.metrics.snrMedian, 0u);  // no trusted beat left
}

// A recording with heart-rate variability and its artefacts: a missed beat,
// an extra beat and a pause. The expected metrics come from the intervals
// the sanitizer must keep.
TEST(TachogramSanitizer, VariabilityOfTheKeptIntervals) {
    const size_t n = 240;
    std::vector<double> truth;  // ms
    // The intervals swing between about 940 and 1060 ms with a period of nine beats, so the kept
    // ones have a real spread that one wrongly kept or lost interval can disturb.
    for (size_t k = 0; k < n; ++k) truth.push_back(1000.0 + 60.0 * std::sin(2 * M_PI * double(k) / 9.0));
    std::vector<double> times{2.0};
    for (double rr : truth) times.push_back(times.back() + rr / 1000);

    // Intervals named by their end beat in `times`.
    std::vector<bool> kept(times.size(), true);
    // No interval ends at the first beat.
    kept[0] = false;
    std::vector<double> recorded = times;
    // Missed beat 50: the interval into 51 doubles; 51 is rejected, so the
    // intervals into 51 and 52 go.
    kept[50] = kept[51] = kept[52] = false;
    // Extra beat 40 % into the interval into 120: rejected with 120.
    kept[120] = kept[121] = false;
    // A 2.5 s pause before beat 180: later beats move; 180 is rejected.
    kept[180] = kept[181] = false;
    // Only the interval into beat 180 becomes 2.5 s. The same shift, about 1.54 s, moves each
    // later beat, so the intervals between them keep their true length.
    for (size_t k = 180; k < recorded.size(); ++k) recorded[k] += 2.5 - truth[179] / 1000;
    kept.back() = false;  // into the last beat, which is never trusted

    std::vector<double> expectRr;
    for (size_t k = 1; k < times.size(); ++k) {
        // The interval that ends at beat k is truth[k - 1]. Of 240 intervals, 232 remain after the
        // seven lost to artefacts and the one into the last beat.
        if (kept[k]) expectRr.push_back(truth[k - 1]);
    }
    std::vector<double> expectHr;
    for (double rr : expectRr) expectHr.push_back(60000.0 / rr);

    std::vector<Pulse> beats;
    for (size_t k = 0; k < recorded.size(); ++k) {
        if (k == 50) continue;
        // The extra beat has full contrast, so it does not look like a notch. It splits an
        // interval of about 1059 ms into rates near 142 and 94 bpm, far from the rest, and both
        // end beats are expected to go as outliers.
        if (k == 120) beats.push_back(beatAt(recorded[119] + 0.4 * (recorded[120] - recorded[119])));
        beats.push_back(beatAt(recorded[k]));
    }
    TachogramSanitizer s;
    const SanitizedTachogram &r = sanitize(s, beats);
    ASSERT_TRUE(r.publishable);
    EXPECT_EQ(r.validIntervals, expectRr.size());
    // Float timestamps near 250 s carry about 0.02 ms of rounding.
    EXPECT_NEAR(r.sdnn, sampleSd(expectRr), 0.05);
    EXPECT_NEAR(r.medianHeartRate, median(expectHr), 0.005);
    EXPECT_EQ(r.metrics.sdnn, uint32_t(r.sdnn * 65536.0));
    EXPECT_GE(r.metrics.numberOfOutlierPulses, 2u);
}

// The first part has no expectations about values: it passes if the calls return. The input mixes
// times that are infinite or out of order, contrasts and noise that are zero, infinite or NaN, and
// statistics whose times repeat.
TEST(TachogramSanitizer, OddInputNeverUpsetsIt) {
    TachogramSanitizer s;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e38f};
    for (int k = 0; k < 400; ++k) {
        Pulse p = beatAt(k % 2 ? u(rng) : -INFINITY);
        // The two index steps differ, so the first 36 beats pair each special contrast with each
        // special noise, including 0 over 0 and infinity over infinity.
        p.riseContrast = specials[k % 6];
        p.prevFallContrast = u(rng);
        p.noise = specials[(k / 6) % 6];
        p.dc = k % 7 ? u(rng) : NAN;
        p.trusted = k % 3 != 0;
        s.ProcessPulse(p);
        Stats st = accelSecond(k % 5 ? float(k % 320) : NAN, specials[k % 6]);
        s.ProcessStats(st);
    }
    s.SanitizeTachogram();
    // The second call runs on what the first one left behind, without a Reinit in between.
    s.SanitizeTachogram();

    // More beats than 16-bit indices can name are not taken.
    TachogramSanitizer many;
    // The 70000 beats are packed into 280 s, within the 310 s limit, so that the count and not the
    // time is what stops them.
    for (int k = 0; k < 70000; ++k) {
        Pulse p = beatAt(double(k) * 0.004);
        p.trusted = false;  // keeps the clean-up short
        many.ProcessPulse(p);
    }
    const SanitizedTachogram &r = many.SanitizeTachogram();
    EXPECT_EQ(r.pulses.size(), TachogramSanitizer::kMaxPulses);
    many.Reinit();
    EXPECT_TRUE(many.SanitizeTachogram().pulses.empty());
}

// Optical samples to a sanitised tachogram: a five-minute recording with
// variability, a missed beat, an extra beat and half a minute of movement.
TEST(TachogramSanitizer, SanitisesWhatTheProducerDetects) {
    using namespace heartrate::testing;
    const double seconds = 300;
    std::vector<Beat> beats;
    // Spacing runs from 0.84 to 0.96 s, about 62 to 71 bpm.
    for (double t = 0.5; t < seconds;) {
        beats.push_back({t});
        t += 0.9 + 0.06 * std::sin(2 * M_PI * t / 10.0);
    }
    std::vector<double> trueRr;
    // The true intervals are taken before the list is damaged below.
    for (size_t k = 1; k < beats.size(); ++k) trueRr.push_back(beats[k].time - beats[k - 1].time);
    beats.erase(beats.begin() + 100);
    // Index 200 refers to the list after the erasure. The extra beat falls near the middle of its
    // interval.
    beats.insert(beats.begin() + 200, Beat{beats[199].time + 0.45, 0.3});  // a weak extra beat
    PpgSignal ppg(beats);
    AccelOptions accel;
    accel.moving = {{150.0, 180.0}};

    TachogramSanitizer sanitizer;
    // The producer's callbacks hold the sanitizer by reference, so it is declared first and
    // destroyed last.
    NacrelTachogramProducer producer(
        {}, [&](const Pulse &p) { sanitizer.ProcessPulse(p); }, [&](const Stats &s) { sanitizer.ProcessStats(s); },
        makeBounds(), 1.0f, 150.0f);
    std::mt19937 rng(9);
    for (uint64_t n = 0; n < uint64_t(seconds * 256); ++n) producer.ProcessSample(makeSummary(ppg, n, rng, accel));
    const SanitizedTachogram &r = sanitizer.SanitizeTachogram();

    ASSERT_TRUE(r.publishable);
    // The moving stretch lasts 30 s; one second either way allows for statistics seconds that do
    // not line up with its edges.
    EXPECT_GE(r.metrics.numberOfMovementCorruptions, 29u);
    EXPECT_LE(r.metrics.numberOfMovementCorruptions, 31u);
    EXPECT_FALSE(r.accelRejected.empty());
    // No trusted beat lies in the moving half minute or 2.5 s after it.
    for (const Pulse &p : r.pulses) {
        if (p.trusted) {
            EXPECT_FALSE(p.timestamp > 151.0f && p.timestamp < 180.0f) << p.timestamp;
        }
    }
    // Whatever the artefacts left is rejected: every kept interval is a true
    // one, up to the sample grid and the filter's drift with the rate.
    for (uint16_t i : r.trustedIntervals) {
        // An interval is named by its end beat, so i - 1 is its start. The limits of 0.81 and 0.99
        // s exclude both the interval of about 1.8 s left by the missed beat and the halves of
        // about 0.45 s made by the extra one.
        const double d = r.pulses[i].timestamp - r.pulses[i - 1].timestamp;
        EXPECT_LT(d, 0.9 + 0.06 + 0.03) << i;
        EXPECT_GT(d, 0.9 - 0.06 - 0.03) << i;
    }
    std::vector<double> hr;
    for (double rr : trueRr) hr.push_back(60.0 / rr);
    EXPECT_NEAR(r.medianHeartRate, median(hr), 0.5);
    // Beat times on the sample grid add sqrt(2/12) samples of jitter to each
    // interval; the filter's delay follows the rate and adds a few more.
    const double trueSd = sampleSd(trueRr) * 1000;
    const double grid = std::sqrt(2.0 / 12.0) / 256 * 1000;
    // Independent errors add as squares. The grid contributes about 1.6 ms against a true
    // deviation of about 42 ms, so the tolerance of 2 ms mostly covers the filter.
    EXPECT_NEAR(r.sdnn, std::sqrt(trueSd * trueSd + grid * grid), 2.0);
    EXPECT_GT(r.validIntervals, 250u);
}

}  // namespace
}  // namespace heartrate::Tachogram
