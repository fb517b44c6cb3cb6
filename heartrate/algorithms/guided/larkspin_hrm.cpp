/*
 * Finds the stretch of recent beats that gives the most reliable heart rate. Compute slides a
 * window of two breathing cycles over the last minute, scores each position by its share of usable
 * intervals and its age, and stores the outcome in the shared state. GetBestHR then weighs the
 * stored outcomes again by their age at the time of asking, so Compute has to run first for fresh
 * data to count. Process ties both together once a minute.
 */
#include "heartrate/algorithms/guided/larkspin_hrm.h"

#include <algorithm>
#include <cmath>

#include "heartrate/algorithms/beats/tacho_numeric.h"

namespace heartrate::Larkspin {

namespace {
constexpr float kReportPeriod = 60.0f;
constexpr float kSearchSpan = 60.0f;
constexpr float kMaxAge = 42.0f;
constexpr float kAgeWeight = 0.00028344672f;
constexpr float kDroppedPerWindowSecond = 25.6f;
constexpr uint32_t kMinIntervals = 3;

// Falls slowly at first, then cuts off: 1 at age 0, 0.875 at 21 s, close to 0.5 just before 42 s
// and 0 from there on.
float ageWeight(float age) { return age < kMaxAge ? 1.0f - age * age * kAgeWeight : 0.0f; }

// Log items of a window search.
constexpr uint8_t kLogHeartRate = 9;
constexpr uint8_t kLogRatio = 8;
constexpr uint8_t kLogCurrentTime = 7;
constexpr uint8_t kLogEndTime = 6;
constexpr uint8_t kLogTargetRate = 5;
}  // namespace

// At 6 breaths per minute the window is 120 / 6 = 20 s. Members are initialised in declaration
// order, so windowLength has to be declared ahead of config_: the move empties the parameter that
// it reads.
LarkSpinHRM::LarkSpinHRM(std::shared_ptr<const LarkSpinConfig_t> config, std::shared_ptr<LarkSpinState> state)
    : windowLength(std::round(120.0f / config->targetBreathingRate)),
      config_(std::move(config)),
      state_(std::move(state)) {}

// The first call only sets the schedule. Later due times advance by a fixed 60 s from the previous
// due time, not from the current time, so a report made at 60.4 s is still followed by one due at
// 120 s.
void LarkSpinHRM::Process() {
    if (firstCallPending) {
        firstCallPending = false;
        nextReportTime = kReportPeriod;
        return;
    }
    const float now = state_->currentUpdateTime;
    if (!(now >= nextReportTime)) return;
    nextReportTime += kReportPeriod;
    Compute();
    LarkSpinBestHR best = GetBestHR();
    best.heartRate.reportTime = now;
    if (config_->heartRateCallback) config_->heartRateCallback(best.heartRate);
}

void LarkSpinHRM::Compute() {
    LarkSpinState &s = *state_;
    if (s.state != kLSAlgStateGuided && s.state != kLSAlgStateFinished) return;
    const float w = windowLength;
    const uint32_t limit = tachoSaturatingCast<uint32_t>(std::round(w * kDroppedPerWindowSecond));
    const float now = s.currentUpdateTime;
    // No window fits before one full window length has passed.
    if (!(now >= w)) return;
    const float start = std::max(float(s.restartTime), now - kSearchSpan);
    const float step = config_->updatePeriod;

    struct Window {
        float heartRate = 0, ratio = 0, end = 0;
        uint32_t intervals = 0, motion = 0, dropped = 0;
    };
    Window best;
    bool found = false;
    float bestScore = 0;
    // Counted steps: a float end time advanced by the period may stop moving.
    const uint32_t steps = tachoSaturatingCast<uint32_t>(std::ceil((now - start) / step));
    // With now at 100 s, a 20 s window and no restart, ends run from 40 s in steps of one period.
    // The first that fits is 59, covering beats after 40 s, and the last is 99.
    for (uint32_t k = 0; k < steps && k <= 2 * uint32_t(kSearchSpan); ++k) {
        const float e = start + float(k) * step;
        if (!(e < now)) break;
        const float from = e - w + 1;  // the window is (from, e]
        if (from < start) continue;

        Window win;
        win.end = e;
        for (const LarkSpinSecondRecord &r : s.seconds) {
            if (r.time > from && r.time <= e) {
                win.motion += r.motion;
                win.dropped += r.droppedSamples;
            }
        }
        uint32_t pulses = 0;
        double rateSum = 0;
        const LarkSpinPulseEntry *prev = nullptr;
        for (const LarkSpinPulseEntry &p : s.pulses) {
            if (!(p.timestamp > from && p.timestamp <= e)) continue;
            ++pulses;
            // A repeated beat, or one that comes after a later one, spans no
            // time: its rate would be infinite or negative.
            if (prev && !(p.timestamp > prev->timestamp)) continue;
            // An interval counts if both of its beats have confidence. A beat without it still
            // becomes prev, so the gap around it is not bridged: beats at 1, 2 and 3 s with the
            // middle one at zero give no interval.
            if (prev && p.confidence != 0 && prev->confidence > 0) {
                ++win.intervals;
                rateSum += 60.0 / double(p.timestamp - prev->timestamp);
            }
            prev = &p;
        }
        // This is the mean of the rates, not the rate of the mean interval: intervals of 1 s and
        // 0.5 s give 90 bpm, not 80.
        win.heartRate = win.intervals ? float(rateSum / win.intervals) : 0.0f;
        // The ratio stays below 1, since n beats span at most n - 1 intervals: 20 good beats give
        // 0.95.
        win.ratio = pulses ? float(win.intervals) / float(pulses) : 0.0f;
        const float score = win.ratio * ageWeight(now - e);

        // On equal scores the later window wins. Once one is found, a window with more motion
        // cannot replace it, however high its score. A score of zero, as for a window 42 s old or
        // more, never qualifies.
        if (score >= bestScore && (!found || win.motion <= best.motion) && win.dropped < limit &&
            win.intervals >= kMinIntervals && score > 0) {
            best = win;
            bestScore = score;
            found = true;
        }
    }

    LarkSpinWindowResult result;
    if (found) {
        const float perWindow = w * config_->sensorRate;
        result.heartRate = best.heartRate;
        result.ratio = best.ratio;
        result.valid = best.ratio > 0 ? 1 : 0;
        result.endTime = std::floor(best.end);
        result.ratioAgain = best.ratio;
        // The age is measured from the rounded-down end, so it can be up to a second more than the
        // true one.
        result.age = now - result.endTime;
        result.intervals = best.intervals;
        result.motionFraction = float(best.motion) / perWindow;
        result.droppedFraction = float(best.dropped) / perWindow;
    }
    // A result is stored and logged even if no window qualified.
    s.results.push(result);
    s.LogFloat(kLogHeartRate, result.heartRate);
    s.LogFloat(kLogRatio, result.ratio * 100.0f);
    s.LogFloat(kLogCurrentTime, now);
    s.LogFloat(kLogEndTime, result.endTime);
    s.LogFloat(kLogTargetRate, config_->targetBreathingRate);
}

// The age weight is applied at the current time, so a result made by a restart 20 s ago can still
// beat a fresh one, while one from the report a minute before weighs nothing. On a tie the one
// later in the list wins.
LarkSpinBestHR LarkSpinHRM::GetBestHR() const {
    const LarkSpinState &s = *state_;
    const float now = s.currentUpdateTime;
    const LarkSpinWindowResult *winner = nullptr;
    float best = 0;
    for (const LarkSpinWindowResult &r : s.results) {
        const float weighted = r.ratio * ageWeight(now - r.endTime);
        if (weighted > 0 && weighted >= best) {
            best = weighted;
            winner = &r;
        }
    }
    LarkSpinBestHR out;
    // Without a winner the defaults go out: 60 bpm, with valid and confidence at 0.
    if (!winner) return out;
    out.heartRate.heartRate = winner->heartRate;
    out.heartRate.confidence = best;
    out.heartRate.valid = winner->valid;
    out.heartRate.windowEndTime = winner->endTime;
    out.heartRate.reportTime = now;
    out.metrics.confidence = best;
    out.metrics.age = winner->age;
    out.metrics.intervals = winner->intervals;
    out.metrics.motionFraction = winner->motionFraction;
    out.metrics.droppedFraction = winner->droppedFraction;
    return out;
}

}  // namespace heartrate::Larkspin
