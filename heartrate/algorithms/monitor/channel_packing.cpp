/*
 * Repeats samples to reach the analysis rate and mixes channel buffers through a gain matrix. The
 * interpolator's factor, set from the sensor rate, decides both how many input samples a packing
 * call takes and how often each is written. The mixer works separately, on whole frames, and
 * clamps its channel counts so that its loops stay inside the frame's buffer array.
 */
#include "heartrate/algorithms/monitor/channel_packing.h"

#include <algorithm>

namespace heartrate {

namespace {

constexpr float kAnalysisRate = 256.0f;
constexpr int kMaxUpsFactor = 256;

int channelCount(int n) { return std::clamp(n, 0, FerroxInput_t::kNumChannelBuffers); }

}  // namespace

void FrxHRMInterpolator::setUpsFactor(float sampleRate) {
    // A zero, negative or NaN rate falls back to one to one. 25 Hz gives 10.24, cut to 10, so a
    // second of input becomes 250 values.
    const float factor = sampleRate > 0.0f ? kAnalysisRate / sampleRate : 1.0f;
    // The float is capped before the cast because converting a huge or infinite value to int is
    // undefined.
    m_iUpsFactor = std::clamp(static_cast<int>(std::min(factor, float(kMaxUpsFactor))), 1, kMaxUpsFactor);
}

void FrxHRMInterpolator::packVectorsWithUpsamples(const float *const *channels, const float *const *accel,
                                                  std::vector<float> *outChannels, std::vector<float> *outAccel,
                                                  int offset, int count, int needed, float accelScale) const {
    const int factor = m_iUpsFactor;
    // Only whole groups are written: needed 256 at factor 10 takes at most 25 samples and appends
    // 250 values.
    count = std::min(count, needed / factor);
    if (count <= 0) return;
    for (int c = 0; c < 4; ++c) {
        const float *src = channels[c];
        if (src == nullptr) continue;
        std::vector<float> &out = outChannels[c];
        for (int i = 0; i < count; ++i) out.insert(out.end(), static_cast<size_t>(factor), src[i]);
    }
    for (int axis = 0; axis < 3; ++axis) {
        const float *src = accel[axis];
        if (src == nullptr) continue;
        std::vector<float> &out = outAccel[axis];
        for (int i = offset; i < offset + count; ++i) {
            out.insert(out.end(), static_cast<size_t>(factor), src[i] * accelScale);
        }
    }
}

FrxMixer::FrxMixer(int numIn, int numOut, const float *gains)
    : m_pGains(gains), m_iNumIn(channelCount(numIn)), m_iNumOut(channelCount(numOut)) {}

FrxMixer::~FrxMixer() = default;

void FrxMixer::setNumInputChans(int n) { m_iNumIn = channelCount(n); }

void FrxMixer::setNumOutputChans(int n) { m_iNumOut = channelCount(n); }

void FrxMixer::mix(const FerroxInput_t &in, FerroxInput_t &out) const {
    if (m_pGains == nullptr || m_iNumIn == 0) return;
    const uint32_t n = std::min(in.count, out.count);
    for (int o = 0; o < m_iNumOut; ++o) {
        float *dst = out.channels[o];
        if (dst == nullptr) continue;
        // The row stride is the current input count, so changing that count also changes how the
        // same matrix is read.
        const float *gains = m_pGains + static_cast<size_t>(o) * static_cast<size_t>(m_iNumIn);
        const float *first = in.channels[0];
        // The first input assigns instead of adding, which clears old output; without that buffer,
        // zeros are written so the sums below still start clean.
        for (uint32_t k = 0; k < n; ++k) dst[k] = first ? first[k] * gains[0] : 0.0f;
        for (int i = 1; i < m_iNumIn; ++i) {
            const float *src = in.channels[i];
            if (src == nullptr || gains[i] == 0.0f) continue;
            for (uint32_t k = 0; k < n; ++k) dst[k] += src[k] * gains[i];
        }
    }
}

}  // namespace heartrate
