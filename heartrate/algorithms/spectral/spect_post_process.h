#pragma once
// Turns the newest optical and accelerometer spectra into the objective
// function the path optimizer climbs: one value per heart-rate bin (bin i is
// 29.7 + 0.9 i bpm), summing to 100. On the way motion bands are removed,
// frequencies below the resting heart rate damped, bins whose second harmonic
// is present rewarded, and the result tilted by an activity equalizer.

#include <cstdint>
#include <memory>
#include <vector>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class AcclCompensation;
class Buffer;
class Spectrogram;

class SpectPostProcess {
  public:
    SpectPostProcess(const Spectrogram *optical, const Spectrogram *accel, int objLength, const Activity *activity);
    ~SpectPostProcess();

    void init();
    void postProcess(Spectrogram *optical, Spectrogram *accel, float restingHr);
    Buffer *getObjFunc() { return m_pObjFunc.get(); }
    const Buffer *motionFreeSpectrum() const { return m_pMotionFreeSpectrum.get(); }
    AcclCompensation *acclCompensation() { return m_pAcclCompensation.get(); }
    const AcclCompensation *acclCompensation() const { return m_pAcclCompensation.get(); }
    const std::vector<float> &equalizer() const { return m_pdEqualizer; }
    void initEqualizerWithActivity(int activity, float restingHr, float ratio);

  private:
    void buildInternalBuffers();

    const Activity *m_peActivity;
    int m_eEqualizerActivity = 0;
    std::unique_ptr<AcclCompensation> m_pAcclCompensation;
    std::vector<float> m_pdEqualizer;
    std::unique_ptr<Buffer> m_pObjFunc;
    std::unique_ptr<Buffer> m_pMotionFreeSpectrum;
    uint32_t m_uiFftType = 0;
    uint32_t m_uiNumBins;
    uint32_t m_uiNumBinsAccl;
    float m_dBinSize;
    float m_dMinFreq;
    float m_dMinFreqAccl;
    std::vector<float> m_pdTemplate;
    uint32_t m_uiTemplateHalfWidth = 25;
    uint32_t m_uiObjLength;
};

}  // namespace heartrate
