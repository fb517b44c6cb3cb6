#pragma once
// Turns raw accelerometer samples into an intensity trend (-5 ... +5) that
// steers the path optimizer: positive while movement energy rises, negative
// while it falls.

#include <cstdint>
#include <memory>
#include <vector>

namespace heartrate {

class AELogger;
class CirBuffer;

class FirFilter {
  public:
    // coeffs is borrowed and must outlive the filter.
    FirFilter(const float *coeffs, int taps);
    virtual void resetBuffer();
    virtual ~FirFilter() = default;
    // y = c[0] x + sum over k of c[k] x(n - k); x is then kept.
    virtual float processOneSample(float x);

  private:
    const float *m_pdCoeffs;
    std::vector<float> m_pdHistory;
    uint32_t m_uiNumTaps;
    uint32_t m_uiCount = 0;
    uint32_t m_uiLog2Len;
};

class AcclAnalizer {
  public:
    explicit AcclAnalizer(float rate);
    ~AcclAnalizer();

    void initLogger(AELogger *logger) { m_pLogger = logger; }
    // Channels 0, 1, 2 of the ring are x, y, z.
    void analize(const CirBuffer *accelRing);
    int intensityLevel() const { return m_iIntensityLevel; }

  private:
    std::unique_ptr<FirFilter> m_pFilter;
    float m_dFs;
    int m_iIntensityLevel = 0;
    std::unique_ptr<CirBuffer> m_pHistory;
    uint32_t m_uiCount = 0;
    uint32_t m_uiWarmUp = 21;
    AELogger *m_pLogger = nullptr;
};

}  // namespace heartrate
