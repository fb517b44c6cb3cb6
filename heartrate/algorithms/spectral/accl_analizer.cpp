/*
 * Reduces recent three-axis acceleration to one energy figure per call, smooths it with an FIR
 * filter and grades the step from the previous smoothed value into a signed level. The filter and
 * the history ring carry state between calls, so each call to analize moves the trend on by one
 * step. Until the filter has filled, the level stays 0.
 */
#include "heartrate/algorithms/spectral/accl_analizer.h"

#include <algorithm>
#include <cmath>

#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {

namespace {

constexpr float m_dTimeLookBack = 4;  // seconds
// Five intensity thresholds, then the 21 coefficients of the energy smoother.
constexpr float m_adIntensityThresh[26] = {
    0.2f,        0.4f,        0.6f,        0.8f,        1.5f,        0.03521304f, 0.038643897f,
    0.041861985f, 0.044821493f, 0.04747991f, 0.049798753f, 0.05174426f, 0.05328795f, 0.054407135f,
    0.055085327f, 0.05531251f, 0.055085327f, 0.054407135f, 0.05328795f, 0.05174426f, 0.049798753f,
    0.04747991f, 0.044821493f, 0.041861985f, 0.038643897f, 0.03521304f};
constexpr int kNumThresholds = 5;
// The 21 weights are symmetric and add up to about 1, so a steady energy passes through the
// smoother unchanged.
constexpr int kNumTaps = 21;

}  // namespace

FirFilter::FirFilter(const float *coeffs, int taps)
    : m_pdCoeffs(coeffs), m_uiNumTaps(taps > 0 ? static_cast<uint32_t>(taps) : 0),
      m_uiLog2Len(m_uiNumTaps > 1 ? 32 - static_cast<uint32_t>(__builtin_clz(m_uiNumTaps - 1)) : 0) {
    // The length is rounded up to a power of two so that a mask can wrap the index: 21 taps give
    // 32 slots.
    m_pdHistory.assign(size_t{1} << m_uiLog2Len, 0.0f);
}

void FirFilter::resetBuffer() {
    std::fill(m_pdHistory.begin(), m_pdHistory.end(), 0.0f);
    m_uiCount = 0;
}

float FirFilter::processOneSample(float x) {
    if (m_uiNumTaps == 0) return 0.0f;
    const uint32_t mask = static_cast<uint32_t>(m_pdHistory.size()) - 1;
    float y = m_pdCoeffs[0] * x;
    for (uint32_t k = 1; k < m_uiNumTaps; ++k) y += m_pdCoeffs[k] * m_pdHistory[(m_uiCount - k) & mask];
    // Stored only after the sum, so that history index m_uiCount - k means the sample k calls
    // back.
    m_pdHistory[m_uiCount & mask] = x;
    ++m_uiCount;
    return y;
}

AcclAnalizer::AcclAnalizer(float rate)
    : m_pFilter(std::make_unique<FirFilter>(m_adIntensityThresh + kNumThresholds, kNumTaps)), m_dFs(rate),
      m_pHistory(std::make_unique<CirBuffer>(8, 1)) {}

AcclAnalizer::~AcclAnalizer() = default;

void AcclAnalizer::analize(const CirBuffer *ring) {
    // The newest four seconds, at most what the ring holds.
    const float span = std::round(m_dTimeLookBack * m_dFs);
    const uint32_t n = span > 0 ? static_cast<uint32_t>(std::min(span, float(ring->capacity()))) : 0;
    float energy = 0;
    const float *x = ring->getBuffer(0);
    const float *y = ring->getBuffer(1);
    const float *z = ring->getBuffer(2);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t s = ring->slotOf(int64_t{i} - n);
        energy += (x[s] * x[s] + y[s] * y[s] + z[s] * z[s]) / 3.0f;
    }
    const float e = std::sqrt(energy);
    if (m_pLogger) m_pLogger->stageValData(13, e);
    if (n > 0) {
        AggregationStore::shared().pushToDistribution("com.ovrin.OvrinElementsAlgorithms.AccelEnergy",
                                                      3.0 * e * e / n);
    }
    const float s = m_pFilter->processOneSample(e);
    // Must be read before addOneSample, which makes s the last sample.
    const float prev = m_pHistory->getLastSample();
    m_pHistory->addOneSample(s);
    m_iIntensityLevel = 0;
    // The count is raised at the end of the call, so the first 22 calls report 0.
    if (m_uiCount > m_uiWarmUp) {
        const float d = std::fabs(s - prev);
        int level = 0;
        while (level < kNumThresholds && d > m_adIntensityThresh[level]) ++level;
        // A rise of 0.5 passes 0.2 and 0.4 and gives 2; a fall of 2 passes all five and gives -5.
        m_iIntensityLevel = s < prev ? -level : level;
    }
    ++m_uiCount;
    if (m_pLogger) m_pLogger->stageTriData(24, m_dFs, static_cast<float>(m_uiCount), static_cast<float>(m_iIntensityLevel));
}

}  // namespace heartrate
