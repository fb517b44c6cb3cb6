/*
 * Runs one beat-detection instance: it checks the configurations, builds the checker, filter and
 * detector around one shared state, and steps them through each frame. ProcessInput settles the
 * time base, gap and counters first, then runs the checker, and passes accepted frames on to the
 * filter and the detector. The stages exchange their results through that state rather than return
 * values, so their order matters. A long enough gap resets them all but keeps the time base.
 */
#include "heartrate/algorithms/beats/tachogram_alg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "heartrate/algorithms/beats/tacho_hrb_filter.h"
#include "heartrate/algorithms/beats/tacho_input_checker.h"
#include "heartrate/algorithms/beats/tacho_pulse_detector.h"

namespace heartrate {

namespace {

bool configUsable(const TachogramAlgConfig *c, const TachogramAlgSensorConfig *sc) {
    if (!c || !sc || !sc->toMicroamps) return false;
    if (sc->channelCount < 1 || sc->channelCount > kTachoMaxChannels) return false;
    // Channel c reads front end c mod 2.
    const uint32_t frontEndsUsed = sc->channelCount >= 2 ? 2 : 1;
    if (sc->frontEndCount < frontEndsUsed || sc->frontEndCount > kTachoMaxFrontEnds) return false;
    // The negated comparison also turns away NaN. The lower bound keeps uint64_t(sampleRate), a
    // divisor in ProcessInput, from being zero.
    if (!(sc->sampleRate >= 1.0f) || !std::isfinite(sc->sampleRate) || sc->sampleRate > 65536.0f) return false;
    if (sc->ticksPerSecond == 0) return false;
    if (!(c->minBeatPeriod > 0) || !std::isfinite(c->minBeatPeriod)) return false;
    // Multiplied in 64 bits so that a huge unit cannot wrap into the accepted range; units 1 to 51
    // pass (5 to 255), 0 and 52 (260) fail.
    const uint64_t capacity = 5ull * c->peakCapacityUnit;
    return capacity >= 2 && capacity <= 255;
}

void freeState(TachogramAlgState *s) {
    if (!s) return;
    std::free(s->signal);
    std::free(s->current);
    std::free(s->filtered);
    std::free(s->lastGood);
    TachoLog_Free(&s->log);
    std::free(s);
}

// Leaves stats.timestamp alone: it marks the start of the running period, from which ProcessInput
// measures the next one.
void clearStats(TachoStats &stats) {
    stats.accelSampleCount = 0;
    for (int axis = 0; axis < 3; ++axis) {
        stats.accelSum[axis] = 0;
        stats.accelSumSq[axis] = 0;
    }
    stats.resetOffset = 0;
    stats.droppedSamples = 0;
    stats.rejectedFrames = 0;
}

}  // namespace

TachogramAlg *TachogramAlg_New(const TachogramAlgConfig *config, const TachogramAlgSensorConfig *sensorConfig) {
    if (!configUsable(config, sensorConfig)) return nullptr;
    auto *alg = static_cast<TachogramAlg *>(std::calloc(1, sizeof(TachogramAlg)));
    if (!alg) return nullptr;
    alg->config = config;
    alg->sensorConfig = sensorConfig;
    auto *s = static_cast<TachogramAlgState *>(std::calloc(1, sizeof(TachogramAlgState)));
    alg->state = s;
    if (!s || !TachoLog_Init(&s->log, config)) {
        TachogramAlg_Delete(alg);
        return nullptr;
    }

    const int n = std::snprintf(reinterpret_cast<char *>(s->log.bytes), s->log.capacity,
                                "INITIALIZED Tachogram ALGORITHM \t Serial Ver : %s \t Algorithm Version : %s \n",
                                "v1.0", "v1.01");
    if (n > 0 && TachoLog_Enabled(&s->log)) {
        s->log.used = uint32_t(n);
        TachoLog_Emit(&s->log);
    }

    const uint32_t channels = sensorConfig->channelCount;
    s->signal = static_cast<float *>(std::calloc(channels, sizeof(float)));
    s->current = static_cast<float *>(std::calloc(channels, sizeof(float)));
    s->filtered = static_cast<float *>(std::calloc(channels, sizeof(float)));
    s->lastGood = static_cast<float *>(std::calloc(channels, sizeof(float)));
    // Set here and not in Reset, so a later reset keeps t0 and timestamps continue on the same
    // scale.
    s->needsTimeBase = 1;

    // Highest heart rate below 180 bpm: the narrower band.
    const bool narrow = config->minBeatPeriod > 1.0f / 3.0f;
    if (s->signal && s->current && s->filtered && s->lastGood) {
        alg->checker = Tacho_InputChecker_New(config, sensorConfig, s);
        // Coefficients and gain must switch together: 0.4 s (150 bpm) takes the A pair, 0.3 s (200
        // bpm) the B pair.
        alg->filter = Tacho_HRBFilter_New(config, sensorConfig, s, narrow ? kTachoBandPassA : kTachoBandPassB,
                                          kTachoBandPassOrder, narrow ? kTachoBandPassGainA : kTachoBandPassGainB);
        alg->detector = Tacho_PulseDetector_New(config, sensorConfig, s);
    }
    // The pointers start out null from calloc, so this also catches a failed array allocation
    // above.
    if (!alg->checker || !alg->filter || !alg->detector) {
        TachogramAlg_Delete(alg);
        return nullptr;
    }
    TachogramAlg_Reset(alg, 0);
    return alg;
}

void TachogramAlg_Reset(TachogramAlg *alg, float offsetSeconds) {
    TachogramAlgState *s = alg->state;
    s->dc = 0;
    s->gap = 0;
    s->rejected = 0;
    clearStats(s->stats);
    s->stats.resetOffset = offsetSeconds;
    Tacho_PulseDetector_Reset(alg->detector, offsetSeconds);
    Tacho_HRBFilter_Reset(alg->filter);
    Tacho_InputChecker_Reset(alg->checker);
}

void TachogramAlg_HWReset(TachogramAlg *alg, const TachogramAlgFrame *frame, float offsetSeconds) {
    TachogramAlg_Reset(alg, offsetSeconds);
    // Places the counters just behind this frame, 499 and 498 for counter 500, so that a jump in
    // the sensor's counter does not make ProcessInput reset again.
    alg->state->counter = uint16_t(frame->counter - 1);
    alg->state->prevCounter = uint16_t(frame->counter - 2);
}

void TachogramAlg_ProcessInput(TachogramAlg *alg, const TachogramAlgFrame *frame) {
    TachogramAlgState *s = alg->state;
    const TachogramAlgSensorConfig *sc = alg->sensorConfig;
    const uint32_t channels = sc->channelCount;
    const float ticks = float(sc->ticksPerSecond);

    float sinceStats = 0;
    float gapSeconds = 0;
    if (!s->needsTimeBase) {
        // Ticks are subtracted as integers first, since a large absolute timestamp would lose
        // precision as a float.
        const float elapsed = float(frame->timestamp - s->t0) / ticks;
        sinceStats = elapsed - s->stats.timestamp;
        // prevCounter still belongs to the frame before the last one, so an unbroken run gives 1:
        // frames 10, 11, 12 give 12 + 0 - 1 - 10.
        const int32_t lostSamples = int32_t(frame->counter) + int32_t(s->gap) - 1 - int32_t(s->prevCounter);
        gapSeconds = float(lostSamples) / sc->sampleRate;
    } else if (frame->dropped) {
        return;
    }

    if (!frame->dropped) {
        // Comes before the frame is used, so that filter and detector do not join it to samples
        // from before the gap.
        if (gapSeconds >= 1.0f && !s->needsTimeBase) TachogramAlg_Reset(alg, sinceStats);
        if (s->needsTimeBase) {
            // The time base lies one sample before the first frame: 32768 ticks per second at 128
            // Hz put it 256 ticks earlier.
            s->t0 = frame->timestamp - sc->ticksPerSecond / uint64_t(sc->sampleRate);
            s->stats.timestamp = 0;
            s->needsTimeBase = 0;
            s->counter = frame->counter;
            s->prevCounter = uint16_t(frame->counter - 1);
        } else {
            s->prevCounter = uint16_t(s->counter);
            s->counter = frame->counter;
            for (uint32_t ch = 0; ch < channels; ++ch) s->lastGood[ch] = s->current[ch];
        }
    }

    Tacho_InputChecker_Process(alg->checker, frame);

    if (!frame->dropped && !s->rejected) {
        Tacho_HRBFilter_Process(alg->filter, frame);
        Tacho_PulseDetector_TachoProcess(alg->detector);
        // Cleared here alone outside a reset, so after dropped or rejected frames the gap carries
        // over into the next lostSamples.
        s->gap = 0;
    }

    if (sinceStats >= alg->config->statsPeriod) {
        // Stamped before the callback so the record carries its end time, which is also the start
        // of the next period. Dropped frames get here too, so a period can end during an outage.
        s->stats.timestamp = float(frame->timestamp - s->t0) / ticks;
        if (alg->config->statsFn) alg->config->statsFn(alg->config->context, s->stats);
        clearStats(s->stats);
    }
}

float TachogramAlg_GetiSig(const TachogramAlg *alg) {
    const TachogramAlgState *s = alg->state;
    const float d = s->medianPeak - s->medianTrough;
    return d > 0 ? d : -s->medianPeak - s->medianTrough;
}

float TachogramAlg_GetiDC(const TachogramAlg *alg) {
    const uint32_t channels = alg->sensorConfig->channelCount;
    float sum = 0;
    for (uint32_t ch = 0; ch < channels; ++ch) sum += alg->state->signal[ch];
    return sum / float(channels);
}

void TachogramAlg_Delete(TachogramAlg *alg) {
    if (!alg) return;
    // The components hold pointers to the state, so they go before it. The configurations belong
    // to the caller and are not freed.
    Tacho_PulseDetector_Delete(alg->detector);
    Tacho_HRBFilter_Delete(alg->filter);
    Tacho_InputChecker_Delete(alg->checker);
    freeState(alg->state);
    std::free(alg);
}

}  // namespace heartrate
