/*
 * Runs a guided session from two input streams: beats are queued as they arrive, and the
 * statistics records act as the clock. When an update period has passed, the gathered sums become
 * a motion decision and a per-second record in the shared state, and the window search is then
 * given its turn. Gaps and resets in the statistics search the old data first and start over, so
 * no window mixes the two sides. StartGuidedSession has to come before the data, and
 * ComputeFinalHeartRate closes the session and reports from the same state.
 */
#include "heartrate/algorithms/guided/larkspin.h"

#include <algorithm>
#include <cmath>

#include "heartrate/algorithms/beats/tacho_numeric.h"
#include "heartrate/algorithms/guided/larkspin_hrm.h"
#include "heartrate/algorithms/guided/larkspin_state.h"

namespace heartrate::Larkspin {

namespace {
constexpr float kMinBreathingRate = 2.0f;
constexpr float kMaxBreathingRate = 14.0f;
constexpr float kMotionVariance = 0.0025f;
// The level rises by one in a moving update and falls by one in a still one. From zero, 16 moving
// updates in a row pass the excess level; from the cap of 23, eight still ones bring it back down
// to 15.
constexpr uint16_t kMaxMotionLevel = 23;
constexpr uint16_t kExcessMotionLevel = 15;

// Log items of the per-second update.
constexpr uint8_t kLogMotionFlag = 0;
constexpr uint8_t kLogExcessFlag = 1;
constexpr uint8_t kLogCurrentTime = 2;
constexpr uint8_t kLogMotionLevel = 0x10;
constexpr uint8_t kLogLargestVariance = 0x11;

// A rate that is not a number is taken as the slowest.
float clampRate(float rate) {
    // The negated comparison is true for NaN, where a plain less-than would let it through. The
    // window length is 120 divided by this rate, so the lower limit also keeps a window within the
    // 60 s that a search covers.
    if (!(rate >= kMinBreathingRate)) return kMinBreathingRate;
    return rate > kMaxBreathingRate ? kMaxBreathingRate : rate;
}

// Sample variance from running sums. With n below 2 the divisions give NaN, which fails the
// comparison and becomes 0, as does a slightly negative result of rounding.
float variance(float sum, float sumSq, float n) {
    const float v = sumSq / (n - 1) - sum * sum / (n * (n - 1));
    return v > 0 ? v : 0;
}

// The denominator is zero if the session ends before the first update.
float share(float count, float denominator) { return denominator > 0 ? count / denominator : 0.0f; }
}  // namespace

// Owns the configuration, the state and the search, which share one another through shared
// pointers, and the sums gathered since the last update. Those sums are moved into the session
// totals at each update and then cleared.
class Larkspin::Impl {
  public:
    Impl(float targetBreathingRate, uint16_t sessionSeconds, LogCallback log, ErrorCallback error,
         HeartRateCallback heartRate) {
        auto c = std::make_shared<LarkSpinConfig_t>();
        // The rate is clamped before the search object is built, because its constructor derives
        // the window length from it.
        c->targetBreathingRate = clampRate(targetBreathingRate);
        c->sessionDuration = float(sessionSeconds);
        c->errorCallback = std::move(error);
        c->heartRateCallback = std::move(heartRate);
        c->logCallback = std::move(log);
        config = c;
        state = std::make_shared<LarkSpinState>(config);
        hrm = std::make_shared<LarkSpinHRM>(config, state);
        state->Reset();
        clearAccumulators();
        state->SetStateTo(kLSAlgStateIdle);
    }

    void clearAccumulators() {
        droppedSamples = 0;
        rejectedFrames = 0;
        accelCount = 0;
        for (int axis = 0; axis < 3; ++axis) {
            accelSum[axis] = 0;
            accelSumSq[axis] = 0;
        }
    }

    // Reset or missing statistics: search what there is, then start the
    // windows over at `restartAt`.
    void restart(double restartAt) {
        hrm->Compute();
        // The restart time is the lower limit of later searches, which keeps a window from
        // reaching back across the gap.
        if (state->HasStarted()) state->restartTime = tachoSaturatingCast<uint32_t>(restartAt);
        state->Reset();
        clearAccumulators();
    }

    void processStats(const Tachogram::Stats &s) {
        // Uses the time of the previous record, so this must run before lastStatsTime is
        // overwritten.
        if (s.resetOffset > 0) restart(double(s.resetOffset) + double(lastStatsTime));

        const float previous = lastStatsTime;
        lastStatsTime = s.timestamp;
        const int64_t missed =
            tachoSaturatingCast<int64_t>(std::round(double(s.timestamp - previous) * double(s.statsRateHz)));
        // At one record per second, going from 12 to 13 gives 1 and is normal. Going from 12 to 15
        // gives 3: data is missing, and the windows start over at 14, where the period of this
        // record begins.
        if (missed > 1) restart(double(s.timestamp) - 1.0 / double(s.statsRateHz));

        // Comes after the time bookkeeping so that a session started late does not take the idle
        // stretch before it for a gap.
        if (!state->HasStarted()) return;
        droppedSamples += s.droppedSamples;
        rejectedFrames += s.rejectedFrames;
        accelCount += s.accelSampleCount;
        for (int axis = 0; axis < 3; ++axis) {
            accelSum[axis] += s.accelSum[axis];
            accelSumSq[axis] += s.accelSumSq[axis];
        }
        // Records are summed until a full update period has passed. The negated form also returns
        // on a NaN timestamp.
        if (!(s.timestamp >= state->currentUpdateTime + config->updatePeriod)) return;

        LarkSpinState &st = *state;
        st.UpdateCurTime(s.timestamp);

        const float n = float(accelCount);
        float largest = 0;
        for (int axis = 0; axis < 3; ++axis)
            largest = std::max(largest, variance(accelSum[axis], accelSumSq[axis], n));
        const bool motion = largest > kMotionVariance;
        if (motion) {
            ++st.motionSeconds;
            if (st.motionLevel <= kMaxMotionLevel - 1) ++st.motionLevel;
        } else if (st.motionLevel > 0) {
            --st.motionLevel;
        }
        st.LogFloat(kLogLargestVariance, largest);
        st.LogU32(kLogMotionLevel, st.motionLevel);
        st.LogByte(kLogMotionFlag, motion ? 1 : 0);

        uint32_t raised = 0;
        const bool excess = st.motionLevel > kExcessMotionLevel;
        st.LogByte(kLogExcessFlag, excess ? 1 : 0);
        if (excess) {
            ++st.excessMotionSeconds;
            raised |= kLarkSpinErrorExcessMotion;
        }

        st.droppedSamples += droppedSamples;
        st.peakDroppedSamples = std::max(st.peakDroppedSamples, droppedSamples);
        st.rejectedFrames += rejectedFrames;

        // The counts are capped before narrowing: 70000 is stored as 65535 instead of wrapping
        // round to 4464.
        st.seconds.push(LarkSpinSecondRecord{st.previousUpdateTime, uint8_t(motion ? 1 : 0),
                                             uint16_t(std::min<uint32_t>(droppedSamples, 0xFFFF)),
                                             uint16_t(std::min<uint32_t>(rejectedFrames, 0xFFFF))});
        st.LogFloat(kLogCurrentTime, st.currentUpdateTime);

        // Runs after the push so that the search can see the second just recorded, and before the
        // sums are cleared.
        hrm->Process();
        clearAccumulators();

        if (raised) {
            // The callback fires again at each update that is still in excess, but not once the
            // session is finished or aborted; the error bits are recorded either way.
            if (st.state < kLSAlgStateFinished && config->errorCallback) config->errorCallback(raised);
            st.errorBits |= raised;
        }
    }

    std::shared_ptr<LarkSpinConfig_t> config;
    std::shared_ptr<LarkSpinState> state;
    std::shared_ptr<LarkSpinHRM> hrm;
    uint32_t droppedSamples = 0;
    uint32_t rejectedFrames = 0;
    uint32_t accelCount = 0;
    float accelSum[3] = {0, 0, 0};
    float accelSumSq[3] = {0, 0, 0};
    float lastStatsTime = 0;
};

Larkspin::Larkspin(float targetBreathingRate, uint16_t sessionSeconds, LogCallback logCallback,
                   ErrorCallback errorCallback, HeartRateCallback heartRateCallback)
    : impl_(std::make_unique<Impl>(targetBreathingRate, sessionSeconds, std::move(logCallback),
                                   std::move(errorCallback), std::move(heartRateCallback))) {}

// Defined here, where Impl is complete, as the unique pointer needs for deletion. After a move the
// source holds a null pointer, which is why the public methods test impl_ first.
Larkspin::~Larkspin() = default;
Larkspin::Larkspin(Larkspin &&) noexcept = default;
Larkspin &Larkspin::operator=(Larkspin &&) noexcept = default;

void Larkspin::StartGuidedSession() {
    if (impl_) impl_->state->SetStateTo(kLSAlgStateGuided);
}

void Larkspin::ProcessPulse(const Tachogram::Pulse &pulse) {
    if (!impl_ || !impl_->state->HasStarted()) return;
    LarkSpinState &st = *impl_->state;
    ++st.pulsesSeen;
    // Beats without confidence are still queued: the search counts them among the beats of a
    // window, which lowers its ratio.
    if (pulse.confidence == 0.0f) ++st.zeroConfidencePulses;
    st.pulses.push(LarkSpinPulseEntry{pulse.timestamp, pulse.riseContrast, pulse.confidence});
}

void Larkspin::ProcessStats(const Tachogram::Stats &stats) {
    if (impl_) impl_->processStats(stats);
}

void Larkspin::ComputeFinalHeartRate(HeartRate &heartRate, SessionMetrics &metrics) {
    if (!impl_) {
        heartRate = HeartRate{};
        metrics = SessionMetrics{};
        return;
    }
    LarkSpinState &st = *impl_->state;
    // The state changes before the search: Compute accepts the finished state, so the last beats
    // are searched even if no report was due.
    st.SetStateTo(kLSAlgStateFinished);
    impl_->hrm->Compute();
    const LarkSpinBestHR best = impl_->hrm->GetBestHR();
    heartRate = best.heartRate;
    heartRate.reportTime = 0;
    // Appends to the caller's list, so a metrics object used for several sessions collects one
    // entry from each.
    metrics.heartbeatMetrics.push_back(best.metrics);

    const float now = st.currentUpdateTime;
    // Elapsed time in samples: at 256 per second, 300 s make 76800, and 768 dropped samples are
    // then a share of 0.01.
    const float samples = now * impl_->config->sensorRate;
    metrics.excessMotionSeconds = st.excessMotionSeconds;
    metrics.rejectedFrames = st.rejectedFrames;
    metrics.motionShare = share(float(st.motionSeconds), samples);
    metrics.zeroConfidenceShare = share(float(st.zeroConfidencePulses), samples);
    metrics.droppedShare = share(float(st.droppedSamples), samples);
    metrics.peakDropped = float(st.peakDroppedSamples) / impl_->config->sensorRate;
    metrics.duration = now - st.startTime;
    impl_->hrm->finalComputationTime = now;
}

void Larkspin::switchLogging(bool on) {
    if (!impl_) return;
    // Both copies change together, because SetLoggingOn compares against loggingOn_ alone and
    // would skip a needed switch if they differed.
    impl_->config->loggingOn = on;
    loggingOn_ = on;
}

}  // namespace heartrate::Larkspin
