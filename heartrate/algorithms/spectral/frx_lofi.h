#pragma once
// A small integer-only beat detector giving a heart rate and a confidence
// (0 ... 100) from 64 Hz samples: remove the starting level, band-pass with a
// second-order integer IIR filter, filter with two derivative-of-Gaussian
// kernels, mark beats at the zero crossings of the first kernel's output, and
// once per second take the median beat interval of the last 15 s.

#include <cstdint>

namespace heartrate {

class FrxLoFi {
  public:
    static constexpr int kKernelLength = 76;
    static constexpr int kBeatHistory = 45;

    FrxLoFi();
    // Clears the filter and beat state (not the outputs) and sets the rate.
    void init(int rate);
    // One sample; start = 1 restarts the run with it. False (and invalid)
    // when the rate is not 64 Hz.
    bool process(int sample, uint8_t start);

    static uint32_t sibd_compute_confidence_metric(const int *intervals, const int *amplitudes, int n);

    uint32_t m_uiHr = 0;
    uint32_t m_uiConf = 0;
    uint32_t m_uiInvalid = 0;

  private:
    void clearRun();
    int32_t sibd_front_end_iir_filter(int32_t x, bool start);
    void sibd_derivative_gaussian_filtering(int32_t y, bool start, int32_t &d1, int32_t &d2);
    void sibd_scrub_and_compute_average_heart_rate(int32_t y, int32_t d1, int32_t d2, bool start);

    int m_iFs = 64;
    int m_iBaseline = 0;
    int m_iDecimCount = 0;
    int64_t m_alIirY[3] = {0, 0, 0};
    int64_t m_alIirX[3] = {0, 0, 0};
    int32_t m_aiRing2[kKernelLength];
    int32_t m_aiRing3[kKernelLength];
    int m_iIdx2 = 0, m_iIdx3 = 0;
    int m_aiBeatTime[kBeatHistory];
    int m_aiBeatAmp[kBeatHistory];
    int m_iBeatIdx = 0;
    bool m_bHaveBeat = false;
    int m_iSampleCount = 0;
    int32_t m_iPrevD1 = 0;
    int m_iLastHr = 60;
    int32_t m_iPrevY = 0;
    int m_iBeatCount = 0;
};

}  // namespace heartrate
