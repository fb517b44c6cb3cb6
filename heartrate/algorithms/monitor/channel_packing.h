#pragma once
// The estimator always works at 256 analysis samples per second. The
// interpolator brings lower sensor rates up to that rate by repeating every
// sample and packs the four optical channels and the three accelerometer
// axes into the estimator's input vectors. The mixer combines the channel
// buffers of a frame with a gain matrix.

#include <cstdint>
#include <vector>

#include "heartrate/algorithms/monitor/ferrox_types.h"

namespace heartrate {

class FrxHRMInterpolator {
  public:
    explicit FrxHRMInterpolator(float sampleRate) { init(sampleRate); }

    void init(float sampleRate) { setUpsFactor(sampleRate); }
    // 256 / rate, truncated. Rates above 256 Hz are taken one to one (the
    // estimator has no decimation here), and no rate repeats a sample more
    // than 256 times.
    void setUpsFactor(float sampleRate);
    int getUpsFactor() const { return m_iUpsFactor; }

    // Appends min(count, needed / factor) samples of each channel whose
    // pointer is not null (already advanced to the offset) and of the
    // accelerometer axes from offset on (scaled), each repeated factor times.
    void packVectorsWithUpsamples(const float *const *channels, const float *const *accel,
                                  std::vector<float> *outChannels, std::vector<float> *outAccel, int offset, int count,
                                  int needed, float accelScale) const;

  private:
    int m_iUpsFactor = 1;
};

class FrxMixer {
  public:
    // gains (borrowed) holds numIn x numOut weights, row-major by output.
    FrxMixer(int numIn, int numOut, const float *gains);
    virtual ~FrxMixer();

    void setGainMatrix(const float *gains) { m_pGains = gains; }
    void setNumInputChans(int n);
    void setNumOutputChans(int n);

    // Output buffer o of out = sum over inputs i of channel buffer i of in x
    // gain[o * numIn + i], over the samples both frames hold. Missing buffers
    // contribute nothing and receive nothing.
    void mix(const FerroxInput_t &in, FerroxInput_t &out) const;

    int numInputChans() const { return m_iNumIn; }
    int numOutputChans() const { return m_iNumOut; }
    const float *gainMatrix() const { return m_pGains; }

  private:
    const float *m_pGains;
    int m_iNumIn = 0;
    int m_iNumOut = 0;
};

}  // namespace heartrate
