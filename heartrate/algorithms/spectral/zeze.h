#pragma once
// The spectral heart-rate estimator. Per block of optical and accelerometer
// samples it band-pass filters the optical channels, keeps the samples in
// rings, optionally merges the optical channels into one weighted channel,
// runs the low-fidelity estimator during the first seconds, takes windowed
// magnitude spectra on one frequency grid, removes motion bands, turns the
// cleaned spectrum into an objective function over 207 heart-rate bins,
// follows the most probable heart-rate path, computes a confidence, corrects
// lock-on to the step cadence and appends one result record.
//
// The grid: optical bins of 0.015 Hz from 0.495 Hz (550 bins), accelerometer
// bins from 0.225 Hz (568 bins; accelerometer bin k + 18 is optical bin k);
// heart-rate bin i is 29.7 + 0.9 i bpm, i = 0 ... 206.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class AcclAnalizer;
class AELogger;
class Buffer;
class CirBuffer;
class ClsMitigator;
class DspFltrSOS;
class FFTransform;
class FrxLoFi;
class Optimizer;
class SignalQuality;
class SpectPostProcess;
class Spectrogram;
class WeightedAvg;

// One estimate. A heart rate of 0 is filled from the path when read.
struct ComputedHr {
    float heartRate;   // bpm
    float time;        // block start time minus 8 s
    float confidence;  // 0 ... 1
};

class AvgHrAlg {
  public:
    struct SupportedFs {
        uint32_t ppgFs;
        uint32_t acclFs;
    };
    static constexpr uint32_t m_uiMaxNumSupportedFs = 9;
    static const SupportedFs m_aauiSupportedFsTable[m_uiMaxNumSupportedFs];
    // Low-pass then high-pass, two sections of five floats each.
    static const float m_aapdBandPassCoeffs[m_uiMaxNumSupportedFs][2][10];
    static constexpr float m_dFerrFsAcceptableError = 0.01f;
    static constexpr float m_dAcclFsAcceptableError = 0.05f;

    virtual ~AvgHrAlg() = default;
    virtual void computeAvgHr(std::vector<float> *ppg, std::vector<float> *accel, float blockTime,
                              bool continuous) = 0;
    virtual std::vector<ComputedHr> *readAllComputedHr() = 0;
    virtual ComputedHr readLastComputedHr() = 0;
    virtual void setCurrRestingHr(float bpm) = 0;
    virtual void setCurrActivity(Activity activity) = 0;
    virtual void resetBuffers(bool keepCosts) = 0;

    static const char *getVersion() { return "v0.9.6"; }
    // Index of the supported-rate row for the pair, or -1.
    static int matchSupportedFs(float ppgFs, float acclFs);
};

class ZeZe : public AvgHrAlg {
  public:
    static constexpr float m_dSpectMinFreq = 0.5f;
    static constexpr uint32_t m_uiSpectBinNum = 550;
    static constexpr float m_dSpectBinSize = 0.015f;
    static constexpr float m_dSpectMaxFreq = 8.75f;
    static constexpr float m_dSpectMinFreqAccl = 0.23f;
    static constexpr uint32_t m_uiSpectBinNumAccl = 568;
    static constexpr int m_iMinAcclMappedIdx = 18;
    static constexpr uint32_t kNumHrBins = 207;
    static constexpr uint32_t kNumGaitInfo = 14;
    // The low-fidelity path reads the first 15 s at 256 Hz of its rings.
    static constexpr uint32_t kLoFiSpan = 3840;

    // The configuration is read only here; the logger may be null.
    ZeZe(const FerroxAlgs::AlgConfig *config, AELogger *logger);
    ~ZeZe() override;
    ZeZe(const ZeZe &) = delete;
    ZeZe &operator=(const ZeZe &) = delete;

    void init(float sampleRate);
    void setConfThreshStartup(float threshold) { m_dConfThreshStartup = threshold; }
    void setSpectFileName(const char *path);
    void setHRSpectLogName(const char *name);
    // One block: ppg holds numPpgChannels() vectors of equal length (filtered
    // in place), accel numAcclChannels() vectors of equal length. A block
    // whose vectors disagree in length is ignored.
    void computeAvgHr(std::vector<float> *ppg, std::vector<float> *accel, float blockTime, bool continuous) override;
    std::vector<ComputedHr> *readAllComputedHr() override;
    ComputedHr readLastComputedHr() override;
    void setCurrRestingHr(float bpm) override;
    void setCurrActivity(Activity activity) override;
    void resetBuffers(bool keepCosts) override;
    // Writes [u32 count][count floats] to the dump file when it is open.
    void writeObjFuncToFile(const float *values, uint32_t count);

    uint32_t numPpgChannels() const { return m_uiNumPpgChannels; }
    uint32_t numAcclChannels() const { return m_uiNumAcclChannels; }
    float ppgFsUsed() const { return m_dPpgFsUsed; }
    float acclFsUsed() const { return m_dAcclFsUsed; }
    uint32_t decimation() const { return m_uiDecimation; }
    uint32_t ppgWinLen(int i) const { return m_auiPpgWinLen[i]; }
    uint32_t acclWinLen(int i) const { return m_auiAcclWinLen[i]; }
    int supportedFsIndex() const { return m_iFsIndex; }
    uint8_t fftType() const { return m_ucFftType; }
    bool loFiSuppressed() const { return m_bLoFiSuppress; }
    uint8_t loFiCount() const { return m_ucLoFiCount; }
    Activity activity() const { return m_eActivity; }
    float restingHr() const { return m_dRestingHr; }
    const Optimizer &optimizer() const { return *m_pOptimizer; }
    const FrxLoFi &loFi() const { return *m_pLoFi; }
    const SpectPostProcess &postProcessor() const { return *m_pSpectPostProcess; }
    const ClsMitigator &clsMitigator(int k) const { return *m_apClsMitigator[k]; }
    const Buffer &gaitInfo() const { return *m_pGaitInfo; }
    // The records as kept, before rates are filled from the path.
    const std::vector<ComputedHr> &records() const { return *m_pComputedHr; }

  private:
    void chooseRates(int index);
    void buildTransforms();
    void bandPass(std::vector<float> *ppg, float blockTime, bool continuous);
    void runLoFi(uint32_t n);
    bool FrxLoFiCalcThresh();
    float mitigateCadenceLock(float conf, float &hrEstimate);
    void dumpBuffer(const float *values, uint32_t count);
    void dumpGait();

    std::unique_ptr<std::vector<ComputedHr>> m_pComputedHr;
    uint32_t m_uiNumPpgChannels;
    uint32_t m_uiNumAcclChannels;
    uint32_t m_uiNumSpectChannels;
    float m_dPpgFs, m_dAcclFs;
    float m_dPpgFsUsed, m_dAcclFsUsed;
    Activity m_eActivity = kActivityNone;
    uint32_t m_uiDecimation = 1;
    bool m_bClsMitigation;
    bool m_bWeightedAvg;
    std::vector<std::unique_ptr<DspFltrSOS>> m_apLowPass, m_apHighPass;
    std::unique_ptr<SignalQuality> m_pSignalQuality;
    FILE *m_pSpectFile = nullptr;
    const char *m_pcLogStageName = nullptr;
    std::unique_ptr<CirBuffer> m_pAvgCirBuffer;
    bool m_bTwoFftLengths;
    bool m_bGlobalOptimization;
    float m_dRestingHr = 0;
    uint32_t m_auiPpgWinLen[2] = {0, 0};
    uint32_t m_auiAcclWinLen[2] = {0, 0};
    std::unique_ptr<WeightedAvg> m_pWeightedAvg;
    std::unique_ptr<FFTransform> m_apPpgFft[2];
    std::unique_ptr<FFTransform> m_apAcclFft[2];
    uint32_t m_uiNumFftLengths;
    std::unique_ptr<Spectrogram> m_pPpgSpectrogram, m_pAcclSpectrogram;
    uint32_t m_uiSampleCount = 0;
    float m_dLastBlockTime = 0;
    std::unique_ptr<CirBuffer> m_pPpgCirBuffer, m_pAcclCirBuffer;
    std::unique_ptr<SpectPostProcess> m_pSpectPostProcess;
    std::unique_ptr<AcclAnalizer> m_pAcclAnalizer;
    std::unique_ptr<Optimizer> m_pOptimizer;
    std::array<std::unique_ptr<ClsMitigator>, 6> m_apClsMitigator;
    std::unique_ptr<Buffer> m_pCurrCost, m_pGaitInfo;
    std::unique_ptr<FrxLoFi> m_pLoFi;
    std::array<std::vector<float>, 3> m_apLoFiScratch;
    uint8_t m_ucLoFiCount = 1;
    uint8_t m_ucFftType = 0;
    bool m_bLoFiSuppress = false;
    float m_dConfThreshStartup = 0.36f;
    AELogger *m_pLogger;

    int m_iFsIndex = -1;                // matched supported-rate row, -1: none
    const float *m_pdBandPass = nullptr;  // coefficient set in use
    uint32_t m_uiAcclSessionStart = 0;  // accelerometer write count at the last reset
    std::vector<float> m_vScratch;      // settling copy of one channel
    float m_dVersion = 0;
};

}  // namespace heartrate
