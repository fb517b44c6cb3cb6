/*
 * Supplies what the heart-rate estimators share: the factory that picks a concrete one, the sensor
 * error texts, the channel mix weights and the activity settings.
 */
#include "heartrate/algorithms/monitor/ferrox_hrm.h"

#include "heartrate/algorithms/monitor/zeze_al.h"

namespace heartrate {

const char *const FerroxHRM::m_pErrorStrings[5] = {
    "sensorErr_lowSignal           // The overall signal level is unacceptably low.",
    "sensorErr_ambientLight        // Saturation due to ambient light.",
    "sensorErr_sampleRate          // The measured sample-rate is unacceptably off.",
    "sensorErr_AGCConverging       // AGC is in the process of converging.",
    "sensorErr_AGCResetRequested   // Recalibration of the gain path is requested.",
};

// Each row sums to 1, so a mix is an average and keeps the signal's scale: channels at 2, 4, 6 and
// 8 give 5 with row 0, 6 with row 1 and 4 with row 2. Rows 3 to 6 repeat that cycle.
const float FerroxHRM::m_mixMatrixBank[7][4] = {
    {0.25f, 0.25f, 0.25f, 0.25f}, {0.0f, 0.5f, 0.0f, 0.5f}, {0.5f, 0.0f, 0.5f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f},
    {0.0f, 0.5f, 0.0f, 0.5f},     {0.5f, 0.0f, 0.5f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f},
};

const float *const FerroxHRM::m_pDfltMixVector = FerroxHRM::m_mixMatrixBank[0];

std::unique_ptr<FerroxHRM> FerroxHRM::makeFerroxHRM(HRM kind, AELogger *logger, float sampleRate, const char *name,
                                                    FerroxAlgs::AlgConfig *config) {
    // Any other kind yields null, so callers have to check the result before using it.
    if (kind != kHRMSpectral) return nullptr;
    return std::make_unique<ZeZe_AL>(name, logger, 30, 210, 60, sampleRate, config);
}

FerroxHRM::FerroxHRM(AELogger *logger)
    : m_pPreUVLOMgr(std::make_unique<PreUVLOMgr>(logger, 256)), m_pLogger(logger) {}

FerroxHRM::~FerroxHRM() = default;

// Just stores the three values, without checking them, and returns 0 every time.
uint32_t FerroxHRM::setActivityParams(Activity activity, bool useActivity, bool flag2) {
    m_eActivity = activity;
    m_bUseActivity = useActivity;
    m_bActivityFlag2 = flag2;
    return 0;
}

}  // namespace heartrate
