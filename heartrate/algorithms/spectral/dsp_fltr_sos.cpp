#include "heartrate/algorithms/spectral/dsp_fltr_sos.h"

#include <algorithm>

namespace heartrate {

DspFltrSOS::DspFltrSOS(int order, const float *coefficients, int workLength)
    : m_iOrder(order), m_iNumSections(order > 0 ? (order + 1) / 2 : 0), m_pCoeffs(coefficients),
      m_State(static_cast<size_t>(2 * m_iNumSections), 0.0f),
      m_Work(workLength > 0 ? static_cast<size_t>(workLength) : 0, 0.0f), m_iWorkLength(workLength), m_iReady(1) {}

void DspFltrSOS::init() {
    std::fill(m_State.begin(), m_State.end(), 0.0f);
    m_iReady = 1;
}

void DspFltrSOS::process(const float *in, float *out, int n) {
    for (int s = 0; s < m_iNumSections; ++s) {
        const float *c = m_pCoeffs + 5 * s;
        const float b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
        float z1 = m_State[2 * s], z2 = m_State[2 * s + 1];
        const float *src = s == 0 ? in : out;
        for (int i = 0; i < n; ++i) {
            const float x = src[i];
            const float y = z1 + b0 * x;
            z1 = z2 + b1 * x - a1 * y;
            z2 = b2 * x - a2 * y;
            out[i] = y;
        }
        m_State[2 * s] = z1;
        m_State[2 * s + 1] = z2;
    }
}

}  // namespace heartrate
