#pragma once
// Cascade of second-order sections (biquads) over blocks of float samples;
// the state carries over from block to block.

#include <cstdint>
#include <vector>

namespace heartrate {

class DspFltrSOS {
  public:
    // coefficients: five floats per section (b0, b1, b2, a1, a2 with a0 = 1),
    // borrowed; they must outlive the filter.
    DspFltrSOS(int order, const float *coefficients, int workLength);
    virtual ~DspFltrSOS() = default;

    void init();
    // Section 1 reads in and writes out; later sections work in place on out.
    void process(const float *in, float *out, int n);
    // Uses another coefficient set; the state is kept.
    void setCoefficients(const float *coefficients) { m_pCoeffs = coefficients; }
    int numSections() const { return m_iNumSections; }

  private:
    int m_iOrder;
    int m_iNumSections;
    const float *m_pCoeffs;
    std::vector<float> m_State;  // z1, z2 per section
    std::vector<float> m_Work;   // not used by process
    int m_iWorkLength;
    int m_iReady;
};

}  // namespace heartrate
