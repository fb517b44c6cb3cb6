#pragma once
// Magnitude spectra of the newest window of a sample ring on a spectrogram's
// frequency grid: Hann window, zero padding to at least twice the window, real
// forward FFT, magnitude, scaling to the 256 Hz level, and four-point cubic
// interpolation from the FFT's bin spacing onto the grid.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vdsp/vdsp.h"

namespace heartrate {

class Buffer;
class CirBuffer;
class FftBuffer;
class Spectrogram;

// Hann window of n points without zero end points (both sides mirror).
void buildHannWindow(float *w, uint32_t n);

class Interpolator {
  public:
    explicit Interpolator(int n) : m_iNumPoints(n) {}

    // Resamples y (input spacing dxIn) onto nOut points x0 + j * dxOut with
    // the cubic through the four neighbouring input points. Returns 1 and
    // leaves the output untouched when the input does not cover the output
    // range, else 0.
    int cubicSpline(float dxIn, const float *y, int nIn, float dxOut, float *out, float x0, int nOut) const;

  private:
    int m_iNumPoints;
};

class FFTransform {
  public:
    FFTransform(uint32_t windowLen, double sampleRate, const Spectrogram *grid);
    ~FFTransform();
    FFTransform(const FFTransform &) = delete;
    FFTransform &operator=(const FFTransform &) = delete;

    // For each channel c < channels: the spectrum of the newest window of ring
    // channel c into channel c of out (which has the grid's bin count).
    void compute(const CirBuffer *ring, Buffer *out, int channels);
    void initWindow(int n);
    void applyWindow(FftBuffer *buffer) const;

    uint32_t fftLength() const { return uint32_t{1} << m_uiLog2FftLen; }
    float fftBinSize() const { return m_dFftBinSize; }
    uint32_t numFftBins() const { return m_uiNumFftBins; }
    float scale() const { return m_dScale; }
    uint32_t dataLength() const { return m_uiDataLen; }

  private:
    std::vector<float> m_pdMagnitude;  // numFftBins + 1
    std::vector<float> m_pdWindow;
    uint32_t m_uiWindowLen = 0;
    float m_dScale;
    float m_dGridMinFreq;
    float m_dFftBinSize;
    float m_dGridBinSize;
    uint32_t m_uiGridNumBins;
    uint32_t m_uiNumFftBins;
    uint32_t m_uiLog2FftLen;
    std::unique_ptr<FftBuffer> m_pFftBuffer;
    std::unique_ptr<Interpolator> m_pInterpolator;
    uint32_t m_uiDataLen;
    std::unique_ptr<platform::vdsp::FftSetup> m_pSetup;
};

}  // namespace heartrate
