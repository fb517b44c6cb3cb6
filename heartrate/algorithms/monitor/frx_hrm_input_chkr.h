#pragma once
// Checks every optical and accelerometer frame before the spectral monitor
// uses it. A frame the monitor cannot read safely (missing buffers, a short
// or missing accelerometer frame, values that are no numbers, more samples
// than a frame may hold) is refused before anything is tracked. Otherwise,
// per colour and channel, the ambient level, the lit level, the signal and
// the share of saturated samples are smoothed exponentially; they raise the
// signal-quality bits and answer the per-photodiode saturation queries. The
// real sample rate is estimated from the accelerometer times.

#include <cstdint>

#include "heartrate/algorithms/monitor/ferrox_types.h"

namespace heartrate {

struct ChkInputInfo_t {
    float rate = -1.0f;          // of the last frame
    float longTermRate = -1.0f;  // since init
    float variance = -1.0f;
};

class SampleRateEst {
  public:
    explicit SampleRateEst(float fsNom = 256.0f) { init(fsNom); }

    void init(float fsNom);
    // n samples spanning tFirst to tLast. A span that is not a positive
    // number of seconds tells nothing and leaves the estimate alone.
    ChkInputInfo_t updateParams(int n, double tFirst, double tLast);

    float getAvgRate() const { return m_fAvgRate; }
    double getLongTermRate() const { return m_dLongTermRate; }
    float getVariance() const { return m_fVariance; }
    float getFsNom() const { return m_fFsNom; }

  private:
    double m_dTotalDuration = 0;
    double m_dLongTermRate = 0;
    float m_fFsNom = 256.0f;
    float m_fAvgRate = 0;
    float m_fVariance = 0;
    int64_t m_iTotalSamples = 0;
    int64_t m_iTotalIntervals = 0;
};

class FrxHRMInputChkr {
  public:
    // A frame holds at most one second at the full rate.
    static constexpr uint32_t kMaxFrameSamples = 256;
    static constexpr float m_ferroxCheckInputT90 = 2.0f;    // seconds to 90 % of a level step
    static constexpr float m_saturationCheckWindow = 5.0f;  // seconds to 90 % of a saturation step
    static constexpr int32_t kDefaultLow = -5376763;
    static constexpr int32_t kDefaultHigh = 5658620;

    struct ChannelState {
        float ambient = 0;    // high rail - dark code
        float lit = 0;        // high rail - lit code
        float signal = 0;     // dark code - lit code
        float saturated = 0;  // share of lit codes at the low rail
        float railed = 0;     // share of the last frame with both codes railed
        uint32_t status = 0;  // bits of the last frame
    };

    explicit FrxHRMInputChkr(float sampleRate);

    void init(float sampleRate);
    // New smoothing factors only.
    void setSampleRate(float sampleRate);
    void setRanges(int pd0Low, int pd0High, int pd1Low, int pd1High);

    uint32_t checkInput(const FerroxInput_t &in, const AccelInput_t &accel, ChkInputInfo_t &info);

    bool getPDSaturationStatus(Color_t colour, int pd) const;
    float getPDSaturationPercent(Color_t colour, int pd) const;
    float getCompositeDC(Color_t colour) const;
    // The bits of the last frame of one channel: colour, side and photodiode.
    uint32_t getErrorState(bool infrared, bool right, bool pd1) const;

    // Channel c is L0, L1, R0, R1 of colour index 0 (green) or 1 (infrared).
    const ChannelState &channel(int colourIndex, int c) const { return m_aChannels[colourIndex][c]; }
    float low(int pd) const { return m_afLow[pd]; }
    float high(int pd) const { return m_afHigh[pd]; }
    const SampleRateEst &rateEstimator() const { return m_RateEst; }

  private:
    uint32_t refusal(const FerroxInput_t &in, const AccelInput_t &accel) const;
    void track(const FerroxInput_t &in, int colourIndex);
    float railedPercent(int colourIndex, int pd) const;

    ChannelState m_aChannels[2][4];
    float m_afLow[2], m_afHigh[2], m_afWidth[2];
    float m_fA = 0;  // level smoothing
    float m_fB = 0;  // saturation smoothing
    SampleRateEst m_RateEst;
};

}  // namespace heartrate
