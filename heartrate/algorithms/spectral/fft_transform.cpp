#include "heartrate/algorithms/spectral/fft_transform.h"

#include <algorithm>
#include <cmath>

#include "heartrate/algorithms/spectral/containers.h"

namespace heartrate {

void buildHannWindow(float *w, uint32_t n) {
    const uint32_t half = n / 2;
    for (uint32_t k = 1; k <= half; ++k) {
        w[k - 1] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * k / (double(n) + 1.0)));
    }
    if (n & 1) w[half] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * (half + 1) / (double(n) + 1.0)));
    for (uint32_t k = 0; k < half; ++k) w[n - 1 - k] = w[k];
}

int Interpolator::cubicSpline(float dxIn, const float *y, int nIn, float dxOut, float *out, float x0,
                              int nOut) const {
    if (!(dxIn > 0.0f) || nOut < 1) return 1;
    if (static_cast<int>(x0 / dxIn) <= 0 || static_cast<int>((nOut * dxOut + x0) / dxIn) > nIn - 2) return 1;
    // The last point's neighbours must lie inside the input too.
    if (static_cast<int>(((nOut - 1) * dxOut + x0) / dxIn) + 2 > nIn - 1) return 1;
    for (int j = 0; j < nOut; ++j) {
        const float x = (j * dxOut + x0) / dxIn;
        const int i = static_cast<int>(x);
        const float t = x - i;
        const float a = y[i - 1], b = y[i], c = y[i + 1], d = y[i + 2];
        out[j] = t * t * t * (b / 2 - a / 6 - c / 2 + d / 6) + t * t * (a / 2 - b + c / 2) +
                 t * (c - a / 3 - b / 2 - d / 6) + b;
    }
    return 0;
}

FFTransform::FFTransform(uint32_t windowLen, double sampleRate, const Spectrogram *grid)
    : m_dScale(static_cast<float>(256.0 / sampleRate)), m_dGridMinFreq(grid->minFreq),
      m_dGridBinSize(grid->binSize), m_uiGridNumBins(grid->numBins), m_uiLog2FftLen(ceilLog2(windowLen) + 1),
      m_uiDataLen(windowLen) {
    m_dFftBinSize = static_cast<float>(sampleRate) / static_cast<float>(fftLength());
    m_uiNumFftBins = static_cast<uint32_t>(
                         std::ceil((m_dGridMinFreq + m_dGridBinSize * m_uiGridNumBins) / m_dFftBinSize)) +
                     2;
    m_pdMagnitude.assign(m_uiNumFftBins + 1, 0.0f);
    m_pFftBuffer = std::make_unique<FftBuffer>(m_uiLog2FftLen);
    m_pInterpolator = std::make_unique<Interpolator>(static_cast<int>(m_uiNumFftBins));
    m_pSetup = platform::vdsp::FftSetup::create(m_uiLog2FftLen);
}

FFTransform::~FFTransform() = default;

void FFTransform::initWindow(int n) {
    m_uiWindowLen = n > 0 ? static_cast<uint32_t>(n) : 0;
    m_pdWindow.assign(m_uiWindowLen, 0.0f);
    buildHannWindow(m_pdWindow.data(), m_uiWindowLen);
}

void FFTransform::applyWindow(FftBuffer *buffer) const {
    const uint32_t n = std::min(m_uiWindowLen, buffer->length());
    const uint32_t pairs = n / 2;
    for (uint32_t k = 0; k < pairs; ++k) {
        buffer->real[k] *= m_pdWindow[2 * k];
        buffer->imag[k] *= m_pdWindow[2 * k + 1];
    }
    if (n & 1) buffer->real[pairs] *= m_pdWindow[n - 1];
}

void FFTransform::compute(const CirBuffer *ring, Buffer *out, int channels) {
    if (!m_pSetup) return;
    if (m_uiWindowLen != m_uiDataLen) initWindow(static_cast<int>(m_uiDataLen));
    // The transform gives fftLength / 2 bins; a grid beyond them (a rate too
    // low for the grid) leaves the missing magnitudes at zero.
    const uint32_t bins = std::min(m_uiNumFftBins, fftLength() / 2);
    platform::vdsp::SplitComplex split{m_pFftBuffer->real, m_pFftBuffer->imag};
    for (int c = 0; c < channels; ++c) {
        m_pFftBuffer->copyFromBuffer(*ring, m_uiDataLen, static_cast<uint32_t>(c));
        applyWindow(m_pFftBuffer.get());
        m_pSetup->forwardReal(split);
        platform::vdsp::magnitude(split, m_pdMagnitude.data(), bins);
        platform::vdsp::scalarMultiply(m_pdMagnitude.data(), m_dScale, m_pdMagnitude.data(), bins);
        m_pInterpolator->cubicSpline(m_dFftBinSize, m_pdMagnitude.data(), static_cast<int>(m_uiNumFftBins),
                                     m_dGridBinSize, out->getBuffer(static_cast<uint32_t>(c)), m_dGridMinFreq,
                                     static_cast<int>(m_uiGridNumBins));
    }
}

}  // namespace heartrate
