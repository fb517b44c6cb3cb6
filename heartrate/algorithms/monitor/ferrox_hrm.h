#pragma once
// The heart-rate monitor through which the sensor plug-in drives the spectral
// heart-rate algorithm: created per controller by makeFerroxHRM, initialised
// when an operating mode starts, fed one optical frame and the matching
// accelerometer frame at a time, and polled for heart-rate results. Every
// operation reports problems as status bits; nothing throws.

#include <cstdint>
#include <memory>

#include "heartrate/algorithms/monitor/ferrox_types.h"
#include "heartrate/algorithms/monitor/pre_uvlo_mgr.h"
#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class AELogger;

class FerroxHRM {
  public:
    // Texts of status bits 0 to 4, as logged and counted per frame.
    static const char *const m_pErrorStrings[5];
    static const float m_mixMatrixBank[7][4];
    static const float *const m_pDfltMixVector;
    static constexpr float m_fAccelNormFactor = 1.0f;

    // Kind 2 gives the spectral monitor (minimum 30, maximum 210, nominal 60
    // bpm); any other kind gives none. name and config may be null.
    static std::unique_ptr<FerroxHRM> makeFerroxHRM(HRM kind, AELogger *logger, float sampleRate, const char *name,
                                                    FerroxAlgs::AlgConfig *config);

    virtual ~FerroxHRM();
    virtual const char *getVersion() = 0;
    virtual uint32_t init(FerroxSchedule_t schedule, float sampleRate, unsigned startTime) = 0;
    virtual uint32_t processInput(const FerroxInput_t &in, const AccelInput_t &accel) = 0;
    virtual FerroxHeartRate_t getHeartRate_StreamingMode() = 0;
    virtual FerroxHeartRate_t getHeartRate_PeriodicMode() = 0;
    virtual FerroxHeartRate_t getHeartRate_SpotCheckMode() = 0;
    virtual uint32_t setGainParams(ADCProfile pd0, ADCProfile pd1) = 0;
    virtual uint32_t setActivityParams(Activity activity, bool useActivity, bool flag2);
    virtual int32_t getAGCResetParams() { return 3; }
    virtual uint16_t getSampleRateRequested() { return 256; }
    virtual uint32_t setNomHR(int) { return 0; }
    virtual uint32_t setMaxHR(int) { return 0; }
    virtual uint32_t setMinHR(int) { return 0; }
    virtual uint32_t setCurrHR(int) { return 0; }
    virtual uint32_t setFsNomFrx(float) { return 0; }
    virtual uint32_t setFsNomAcc(float) { return 0; }
    virtual int32_t getAuxValue() { return 0; }
    virtual uint32_t setAccelOnOff(bool) { return 0; }
    virtual void setAuxMode(int mode) { m_iAuxMode = mode; }
    virtual void setPeriodicWindow(double seconds) { m_dPeriodicWindow = seconds; }
    virtual void setRateSwitchingAllowed(bool allowed) { m_bRateSwitchingAllowed = allowed; }

    bool initialised() const { return m_bInitialised; }
    Activity activity() const { return m_eActivity; }
    bool useActivity() const { return m_bUseActivity; }
    bool rateSwitchingAllowed() const { return m_bRateSwitchingAllowed; }
    double periodicWindow() const { return m_dPeriodicWindow; }
    int auxMode() const { return m_iAuxMode; }
    int mixBankRow() const { return m_iMixBankRow; }
    const ADCProfile &pd0Profile() const { return m_PD0Profile; }
    const ADCProfile &pd1Profile() const { return m_PD1Profile; }

  protected:
    explicit FerroxHRM(AELogger *logger);

    int32_t m_iMixBankRow = 0;
    ADCProfile m_PD0Profile;
    ADCProfile m_PD1Profile;
    int m_iAuxMode = 1;
    Activity m_eActivity = kActivityNone;
    bool m_bRateSwitchingAllowed = false;
    bool m_bUseActivity = true;
    bool m_bActivityFlag2 = false;
    bool m_bInitialised = false;
    double m_dPeriodicWindow = 30.0;
    std::unique_ptr<PreUVLOMgr> m_pPreUVLOMgr;
    AELogger *m_pLogger;
};

}  // namespace heartrate
