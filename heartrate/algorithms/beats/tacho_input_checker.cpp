#include "heartrate/algorithms/beats/tacho_input_checker.h"

#include <cmath>
#include <cstdlib>

#include "heartrate/algorithms/beats/tacho_numeric.h"

namespace heartrate {

namespace {
constexpr uint32_t kAccelMedianLength = 16;
constexpr float kCodeLimit = 2147483648.0f;  // 2^31

bool accelUsable(const float *a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

void addAccel(TachoStats &stats, const float *v) {
    for (int axis = 0; axis < 3; ++axis) {
        stats.accelSum[axis] += v[axis];
        stats.accelSumSq[axis] += v[axis] * v[axis];
    }
    stats.accelSampleCount = uint16_t(stats.accelSampleCount + 1);
}
}  // namespace

bool Tacho_InputChecker_SampleUsable(float sample) {
    return std::isfinite(sample) && sample >= -kCodeLimit && sample <= kCodeLimit;
}

Tacho_InputChecker *Tacho_InputChecker_New(const TachogramAlgConfig *config,
                                           const TachogramAlgSensorConfig *sensorConfig, TachogramAlgState *state) {
    auto *c = static_cast<Tacho_InputChecker *>(std::calloc(1, sizeof(Tacho_InputChecker)));
    if (!c) return nullptr;
    c->config = config;
    c->sensorConfig = sensorConfig;
    c->state = state;
    for (auto &m : c->accelMedian) {
        m = Tacho_MedianFilter_New(kAccelMedianLength);
        if (!m) {
            Tacho_InputChecker_Delete(c);
            return nullptr;
        }
    }
    return c;
}

void Tacho_InputChecker_Reset(Tacho_InputChecker *c) {
    for (auto *m : c->accelMedian) Tacho_MedianFilter_Reset(m);
}

void Tacho_InputChecker_Delete(Tacho_InputChecker *c) {
    if (!c) return;
    for (auto *m : c->accelMedian) Tacho_MedianFilter_Delete(m);
    std::free(c);
}

void Tacho_InputChecker_Process(Tacho_InputChecker *c, const TachogramAlgFrame *frame) {
    TachogramAlgState *s = c->state;
    const TachogramAlgSensorConfig *sc = c->sensorConfig;

    // Accelerometer statistics on every eighth sample. A sample that is not a
    // number counts as missing.
    if (!frame->accelMissing && frame->counter % 8 == 0 && accelUsable(frame->accel)) {
        if (c->config->accelMedian == 1) {
            float m[3];
            for (int axis = 0; axis < 3; ++axis)
                m[axis] = Tacho_MedianFilter_ProcessSample(c->accelMedian[axis], frame->accel[axis]);
            bool primed = true;
            for (auto *f : c->accelMedian) primed = primed && Tacho_MedianFilter_IsPrimed(f);
            if (primed) addAccel(s->stats, m);
        } else {
            addAccel(s->stats, frame->accel);
        }
    }

    if (frame->dropped) {
        s->stats.droppedSamples = uint16_t(s->stats.droppedSamples + 1);
        s->gap = uint16_t(s->gap + 1);
        s->prevCounter = uint16_t(s->counter);
        s->counter = frame->counter;
        for (uint32_t ch = 0; ch < sc->channelCount; ++ch) s->lastGood[ch] = s->current[ch];
        return;
    }

    s->rejected = 0;
    const uint16_t lost = uint16_t(frame->counter - s->prevCounter - 1);
    s->gap = uint16_t(s->gap + lost);
    s->stats.droppedSamples = uint16_t(s->stats.droppedSamples + lost);

    bool bad = false;
    float sum = 0;
    for (uint32_t ch = 0; ch < sc->channelCount; ++ch) {
        const uint32_t j = ch % 2;  // front end
        const uint32_t k = ch / 2;  // LED drive
        if (frame->saturationMask & (1u << (4 + ch))) {
            bad = true;
            continue;
        }
        const float signal = frame->samples[8 + 2 * ch];
        const float reference = frame->samples[9 + 2 * ch];
        if (!Tacho_InputChecker_SampleUsable(signal) || !Tacho_InputChecker_SampleUsable(reference)) {
            bad = true;  // nothing of it may reach the filter state
            continue;
        }
        const float v = signal - reference;
        s->current[ch] = v;
        s->signal[ch] = v;
        const uint32_t code = tachoSaturatingCast<uint32_t>(v);
        const uint32_t ohms = tachoSaturatingCast<uint32_t>(sc->frontEnd[j].feedbackOhms[k]);
        sum += sc->toMicroamps(code, sc->gainCode[k], ohms) / sc->ledCurrent[k];
        const float low = sc->frontEnd[j].saturationLow;
        if (signal < low || reference < low) bad = true;
    }
    s->dc = sum / float(sc->channelCount);

    if (bad) {
        s->stats.rejectedFrames = uint16_t(s->stats.rejectedFrames + 1);
        s->stats.droppedSamples = uint16_t(s->stats.droppedSamples + 1);
        s->gap = uint16_t(s->gap + 1);
        s->rejected = 1;
    }
}

}  // namespace heartrate
