#pragma once
// The spectral monitor: the adaptation layer between the sensor's optical
// frames and the spectral estimator. Per frame it fills accelerometer
// dropouts, feeds the presence check, runs the pre-under-voltage
// substitution and the input checks, picks the usable photodiode channels,
// asks once per session for a gain recalibration when photodiode 1 saturates
// at its high gain, repairs gaps in the frame numbering, upsamples to the
// 256 Hz analysis rate, hands one second of analysis samples at a time to the
// estimator, records a status per estimate and decides when to ask for
// another sample rate. The heart-rate queries read the estimates back.

#include <cstdint>
#include <memory>
#include <vector>

#include "heartrate/algorithms/monitor/channel_packing.h"
#include "heartrate/algorithms/monitor/ferrox_hrm.h"
#include "heartrate/algorithms/monitor/frx_hrm_input_chkr.h"
#include "heartrate/algorithms/monitor/frx_hrm_sample_rate_mgr.h"
#include "heartrate/algorithms/monitor/presence_check.h"
#include "heartrate/algorithms/spectral/zeze.h"

namespace heartrate {

class ZeZe_AL : public FerroxHRM {
  public:
    static constexpr int kStatusRingSize = 120;
    static constexpr int kAnalysisBlock = 256;  // analysis samples per estimate (1 s)
    static constexpr float kAnalysisRate = 256.0f;
    static constexpr int kMaxRepeats = 8;  // repeats inserted for one gap in the frame numbers
    static constexpr float kSpotCheckWindow = 20.0f;

    struct StatusEntry {
        float time;
        uint32_t status;
    };

    ZeZe_AL(const char *name, AELogger *logger, int minHR, int maxHR, int nomHR, float sampleRate,
            FerroxAlgs::AlgConfig *config);
    ~ZeZe_AL() override;

    const char *getVersion() override { return "v0.9.6"; }
    uint32_t init(FerroxSchedule_t schedule, float sampleRate, unsigned startTime) override;
    uint32_t processInput(const FerroxInput_t &in, const AccelInput_t &accel) override;
    FerroxHeartRate_t getHeartRate_StreamingMode() override;
    FerroxHeartRate_t getHeartRate_PeriodicMode() override;
    FerroxHeartRate_t getHeartRate_SpotCheckMode() override;
    uint32_t setGainParams(ADCProfile pd0, ADCProfile pd1) override;
    uint32_t setActivityParams(Activity activity, bool useActivity, bool flag2) override;
    uint16_t getSampleRateRequested() override;
    uint32_t setNomHR(int hr) override;
    uint32_t setMaxHR(int hr) override;
    uint32_t setMinHR(int hr) override;
    uint32_t setCurrHR(int hr) override;
    uint32_t setFsNomFrx(float fs) override;
    uint32_t setFsNomAcc(float fs) override;
    uint32_t setAccelOnOff(bool on) override;

    // Forms the channels L0, L1, R0, R1 (slot 0 minus slot 1, in place in the
    // slot-1 buffers) and, when one photodiode saturates, uses the other's
    // channels in its place.
    uint32_t getBestInput(const FerroxInput_t &in);
    // 1 when photodiode 1 saturates at PGA gain code 2.
    int decideAGCRecal(Color_t colour);
    void migrateMixVector();
    float mapConfidenceToBins(float confidence);

    const ZeZe &estimator() const { return *m_pZeZe; }
    const FrxHRMInputChkr &inputChecker() const { return *m_pInputChkr; }
    const FrxHRMSampleRateMgr &sampleRateMgr() const { return *m_pSampleRateMgr; }
    const FrxHRMInterpolator &interpolator() const { return *m_pInterpolator; }
    const FrxMixer &mixer() const { return *m_pMixer; }
    const PPC_State *presenceCheck() const { return m_pPPC.get(); }
    const ChkInputInfo_t &inputInfo() const { return m_ChkInfo; }
    bool channelEnabled(int c) const { return m_abChannelEnabled[c]; }
    bool agcRecalRequested() const { return m_bAGCRecalRequested; }
    int saturationState() const { return m_iSaturationState; }
    float pd1SaturationPercent() const { return m_fPD1SaturationPercent; }
    float confidenceBin() const { return m_fConfidenceBin; }
    float monitorTime() const { return m_fMonitorTime; }
    int analysisNeeded() const { return m_iNeeded; }
    float framesInError() const { return m_fFramesInError; }
    int upsamplingFactor() const { return m_iUpsFactor; }
    float opticalRate() const { return m_fOpticalRate; }
    float accelRate() const { return m_fAccelRate; }
    int channelsInUse() const { return m_iChannelsInUse; }
    Activity identifiedActivity() const { return m_eIdentifiedActivity; }
    float startupThreshold() const { return m_fStartupThreshold; }
    uint32_t lastStatus() const { return m_uiLastStatus; }
    int minHR() const { return m_iMinHR; }
    int maxHR() const { return m_iMaxHR; }
    int nomHR() const { return m_iNomHR; }
    int currHR() const { return m_iCurrHR; }
    // The status of the entry written `back` pushes before the newest.
    StatusEntry statusAt(int back) const;
    // The channel vectors of the last frame after gap repair (L0, L1, R0, R1, x, y, z, time).
    const std::vector<float> &frameVector(int k) const { return m_avFrame[k]; }

  private:
    struct PPCDeleter {
        void operator()(PPC_State *s) const { PPC_delete(s); }
    };

    void fillAccelDropouts(const AccelInput_t &accel);
    uint32_t repairGaps(const FerroxInput_t &in, const AccelInput_t &accel);
    void pack(int offset, int chunk);
    void estimate(uint32_t flags);
    void logWarnings(uint32_t flags);
    void pushStatus(float time, uint32_t status);
    FerroxHeartRate_t windowQuery(float window, FerroxHeartRate_t &record, const char *tag);
    void logEvent(const FerroxHeartRate_t &record, const char *tag);
    Color_t frameColor() const { return colorOfSchedule(m_iFrameSchedule); }

    std::unique_ptr<ZeZe> m_pZeZe;
    std::unique_ptr<FrxHRMInputChkr> m_pInputChkr;
    std::unique_ptr<FrxHRMInterpolator> m_pInterpolator;
    std::unique_ptr<FrxHRMSampleRateMgr> m_pSampleRateMgr;
    std::unique_ptr<FrxMixer> m_pMixer;
    std::unique_ptr<PPC_State, PPCDeleter> m_pPPC;
    ChkInputInfo_t m_ChkInfo;
    float m_afMixVector[4];
    float m_afSavedMixVector[4];
    StatusEntry m_aStatusRing[kStatusRingSize];
    int m_iStatusIdx = 0;
    std::vector<float> m_avFrame[8];
    std::vector<float> m_avAnalysis[4];
    std::vector<float> m_avAnalysisAccel[3];

    FerroxSchedule_t m_eSchedule = kFerroxScheduleGreen;
    int32_t m_iFrameSchedule = kFerroxScheduleGreen;  // schedule of the frame being processed
    int m_iNeeded = kAnalysisBlock;
    float m_fOpticalRate = 256.0f;
    float m_fAccelRate = 256.0f;
    float m_fMonitorTime = 0;
    unsigned m_uiStartTime = 0;
    bool m_bAccelOn = true;
    int m_iMinHR, m_iMaxHR, m_iNomHR, m_iCurrHR = 0;
    int m_iUpsFactor = 1;
    bool m_bFirstEstimatePending = true;
    bool m_bPD0Saturated = false, m_bPD1Saturated = false, m_bFrameInError = false;
    bool m_bAGCRecalRequested = false;
    int m_iSaturationState = 0;
    int m_iChannelsInUse = 4;
    Activity m_eIdentifiedActivity = kActivityNone;
    float m_fStartupThreshold = 0.36f;
    uint16_t m_usLastFrame = 0;
    bool m_bFirstFramePending = true;
    float m_afLastValues[8] = {};  // L0, L1, R0, R1, x, y, z, time
    float m_afLastAccel[3] = {};   // last valid accelerometer sample
    double m_dLastAccelTime = 0;
    float *m_apChannel[4] = {};
    bool m_abChannelEnabled[4] = {true, true, true, true};
    bool m_bNewEstimate = false;
    FerroxHeartRate_t m_PeriodicResult, m_SpotCheckResult, m_StreamingResult;
    uint32_t m_uiLastStatus = sensorErr_invalidInput;
    float m_fConfidenceBin = 0;
    float m_fFramesInError = 0;
    std::vector<ComputedHr> *m_pLatestResults = nullptr;
    float m_fPD1SaturationPercent = 0;
    int32_t m_aiAdcRange[2][2];  // PD0, PD1: lowest and highest code
    int m_iLowConfidenceRun = 0;
};

}  // namespace heartrate
