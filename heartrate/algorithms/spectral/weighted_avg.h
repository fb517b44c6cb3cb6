#pragma once
// Merges the optical channels into one: every quarter second of new samples
// it takes a window of the recent past from every channel, removes the window
// mean, weights each channel inversely to its standard deviation (quiet
// channels count more), sums the channels and overlap-adds the result into a
// one-channel ring with a tapered (Tukey) window.

#include <cstdint>
#include <memory>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class CirBuffer;

// The tapered window over n samples with 25 % cosine flanks.
float GetKernel(int i, int n);

class WeightedAvg {
  public:
    static constexpr int kMaxChannels = 4;

    explicit WeightedAvg(int channels);
    ~WeightedAvg();

    void WeightedAvg_init(float rate);
    // Called once per block of four segments (one second) after the block was
    // enqueued into input; appends four segments to channel 0 of output.
    void WeightedAvg_process(const CirBuffer *input, CirBuffer *output, Activity activity, float rate);

    int hop() const { return m_iHop; }
    int winLen() const { return m_iWinLen; }
    float weight(int c) const { return m_adWeight[c]; }

  private:
    int m_iNumChannels;
    int m_iNumSegments = 4;
    int m_iHop = 0;
    int m_iWinLen = 8;
    float m_adWeight[kMaxChannels];
    float m_adMean[kMaxChannels];
    float m_adStd[kMaxChannels];
    std::unique_ptr<CirBuffer> m_pKernelSum;
};

}  // namespace heartrate
