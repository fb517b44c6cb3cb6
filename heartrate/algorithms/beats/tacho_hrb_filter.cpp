#include "heartrate/algorithms/beats/tacho_hrb_filter.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace heartrate {

const float kTachoBandPassA[20] = {
    1, 2,  1, -1.86077452f, 0.866980731f,  //
    1, 2,  1, -1.93169415f, 0.9406569f,    //
    1, -2, 1, -1.9793992f,  0.979537487f,  //
    1, -2, 1, -1.99353349f, 0.993633687f,
};

const float kTachoBandPassB[20] = {
    1, 2,  1, -1.82489502f, 0.834406018f,  //
    1, 2,  1, -1.91323066f, 0.926281273f,  //
    1, -2, 1, -1.97977424f, 0.979903638f,  //
    1, -2, 1, -1.99333572f, 0.993435442f,
};

Tacho_iirSOS *Tacho_iirSOS_New(int32_t order, const float *coefficients, float gain) {
    auto *s = static_cast<Tacho_iirSOS *>(std::calloc(1, sizeof(Tacho_iirSOS)));
    if (!s) return nullptr;
    s->order = order;
    s->sections = order > 0 ? (order + 1) / 2 : 0;
    s->coefficients = coefficients;
    s->gain = gain;
    if (s->sections > 0) {
        s->delay = static_cast<float *>(std::calloc(size_t(s->sections) * 2, sizeof(float)));
        if (!s->delay) {
            std::free(s);
            return nullptr;
        }
    }
    return s;
}

void Tacho_iirSOS_Delete(Tacho_iirSOS *s) {
    if (!s) return;
    std::free(s->delay);
    std::free(s);
}

void Tacho_iirSOS_Reset(Tacho_iirSOS *s) {
    for (int32_t i = 0; i < s->sections * 2; ++i) s->delay[i] = 0;
    s->primed = 0;
    s->offset = 0;
}

void Tacho_iirSOS_prime(Tacho_iirSOS *s, float x) {
    s->offset = x;
    s->primed = 1;
}

float Tacho_iirSOS_process(Tacho_iirSOS *s, float x) {
    if (!s->primed) Tacho_iirSOS_prime(s, x);
    if (s->sections < 1) return std::numeric_limits<float>::quiet_NaN() * s->gain;
    float v = x - s->offset;
    for (int32_t k = 0; k < s->sections; ++k) {
        const float *c = s->coefficients + 5 * k;
        float &d1 = s->delay[2 * k];
        float &d2 = s->delay[2 * k + 1];
        const float y = d1 + c[0] * v;
        d1 = d2 + (c[1] * v - c[3] * y);
        d2 = c[2] * v - c[4] * y;
        v = y;
    }
    return v * s->gain;
}

Tacho_HRBFilter *Tacho_HRBFilter_New(const TachogramAlgConfig *config, const TachogramAlgSensorConfig *sensorConfig,
                                     TachogramAlgState *state, const float *coefficients, int32_t order,
                                     float gain) {
    auto *f = static_cast<Tacho_HRBFilter *>(std::calloc(1, sizeof(Tacho_HRBFilter)));
    if (!f) return nullptr;
    f->config = config;
    f->sensorConfig = sensorConfig;
    f->state = state;
    const uint32_t n = sensorConfig->channelCount;
    f->signalCascades = static_cast<Tacho_iirSOS **>(std::calloc(n, sizeof(Tacho_iirSOS *)));
    f->rawCascades = static_cast<Tacho_iirSOS **>(std::calloc(n, sizeof(Tacho_iirSOS *)));
    if (!f->signalCascades || !f->rawCascades) {
        Tacho_HRBFilter_Delete(f);
        return nullptr;
    }
    for (uint32_t ch = 0; ch < n; ++ch) {
        f->signalCascades[ch] = Tacho_iirSOS_New(order, coefficients, gain);
        f->rawCascades[ch] = Tacho_iirSOS_New(order, coefficients, gain);
        if (!f->signalCascades[ch] || !f->rawCascades[ch]) {
            Tacho_HRBFilter_Delete(f);
            return nullptr;
        }
    }
    f->alpha = std::exp(-0.75f / sensorConfig->sampleRate);
    f->oneMinusAlpha = 1.0f - f->alpha;
    Tacho_HRBFilter_Reset(f);
    return f;
}

void Tacho_HRBFilter_Reset(Tacho_HRBFilter *f) {
    for (uint32_t ch = 0; ch < f->sensorConfig->channelCount; ++ch) {
        Tacho_iirSOS_Reset(f->signalCascades[ch]);
        Tacho_iirSOS_Reset(f->rawCascades[ch]);
    }
}

void Tacho_HRBFilter_Process(Tacho_HRBFilter *f, const TachogramAlgFrame *frame) {
    TachogramAlgState *s = f->state;
    const uint32_t n = f->sensorConfig->channelCount;
    // Lost samples are filled with the last good value so the filter state
    // follows the sensor's time line.
    for (uint32_t g = 0; g < s->gap; ++g) {
        for (uint32_t ch = 0; ch < n; ++ch) Tacho_iirSOS_process(f->signalCascades[ch], s->lastGood[ch]);
    }
    float m = 0;
    for (uint32_t ch = 0; ch < n; ++ch) {
        s->filtered[ch] = Tacho_iirSOS_process(f->signalCascades[ch], s->current[ch]);
        m += Tacho_iirSOS_process(f->rawCascades[ch], frame->samples[8 + 2 * ch]);
    }
    m /= float(n);
    f->mean = f->alpha * f->mean + f->oneMinusAlpha * m;
    f->meanSq = f->oneMinusAlpha * m * m + f->alpha * f->meanSq;
    s->noisePower = f->meanSq;
}

void Tacho_HRBFilter_Delete(Tacho_HRBFilter *f) {
    if (!f) return;
    for (uint32_t ch = 0; ch < f->sensorConfig->channelCount; ++ch) {
        if (f->signalCascades) Tacho_iirSOS_Delete(f->signalCascades[ch]);
        if (f->rawCascades) Tacho_iirSOS_Delete(f->rawCascades[ch]);
    }
    std::free(f->signalCascades);
    std::free(f->rawCascades);
    std::free(f);
}

}  // namespace heartrate
