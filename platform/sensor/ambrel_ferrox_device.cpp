// The newer sensor's device object: its reports to the delegate, its
// settings and its state queries (sensor_hid.h gives the reports).

#include <cmath>
#include <cstring>

#include "platform/devreg/io_types.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/sensor/sensor_hid.h"

namespace platform::sensor {

namespace {

uint8_t bpmByte(float bpm) {
    if (!(bpm > 0)) return 0;
    return bpm >= 255 ? 255 : static_cast<uint8_t>(std::lround(bpm));
}

template <class T>
bool getRecord(uint8_t id, T *out, const std::function<bool(uint8_t, uint8_t *, size_t, Error *)> &get, Error *error) {
    if (!out) return false;
    uint8_t raw[sizeof(T)];
    if (!get(id, raw, sizeof raw, error)) return false;
    std::memcpy(static_cast<void *>(out), raw, sizeof raw);
    return true;
}

}  // namespace

void AEAmbrelFerroxDevice::handleInputReport(const uint8_t *report, size_t length) {
    if (!report || length == 0) return;
    std::shared_ptr<AEAmbrelFerroxDeviceDelegate> pin;
    AEAmbrelFerroxDeviceDelegate *d = delegate_.get(pin);
    if (!d) return;
    // Delivered where the report came (the plug-in checks and copies it).
    switch (report[0]) {
        case kReportHALPacket: return d->aeAmbrelFerroxHALPacketOfLength(report, length);
        case kReportHeartRate: return d->aeAmbrelFerroxHRPacketOfLength(report, length);
        case kReportAlgsLongDebug:
        case kReportAlgsShortDebug:
            return d->aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(report, report[0], length);
        case kReportQuorlite: return d->aeAmbrelFerroxQuorlitePacketOfLength(report, length);
        case kReportTachogramStats: return d->aeAmbrelFerroxTachogramStatsPacketOfLength(report, length);
        case kReportTachogramPulse: return d->aeAmbrelFerroxTachogramPulsePacketOfLength(report, length);
        case kReportGreenEscalation: return d->aeAmbrelFerroxGreenEscalationPacketOfLength(report, length);
        case kReportGreenDeescalation: return d->aeAmbrelFerroxGreenDeescalationPacketOfLength(report, length);
        case kReportBgTachReset: return d->aeAmbrelFerroxBgTachResetPacketOfLength(report, length);
        case kReportBghrWalkingLog: return d->aeAmbrelFerroxBghrWalkingLogPacketOfLength(report, length);
        case kReportAlgsModeSwitch: return d->aeAmbrelFerroxAlgsModeSwitchPacketOfLength(report, length);
        case kReportQuorliteLog: return d->aeAmbrelFerroxQuorliteLogPacketOfLength(report, length);
        default: return countDropped(report[0], length);
    }
}

bool AEAmbrelFerroxDevice::setting(uint8_t id, std::initializer_list<uint8_t> bytes, Error *error) {
    std::vector<uint8_t> report(1 + bytes.size());
    report[0] = id;
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
    if (setFeature(report)) return true;
    setError(error, Error::make("com.ovrin.platform.sensor", devreg::kIOReturnIOError,
                                "the sensor refused setting 0x" + std::to_string(id)));
    return false;
}

bool AEAmbrelFerroxDevice::setOperatingModeError(uint8_t mode, Error *error) {
    return setting(kAmbrelSettingOperatingMode, {mode}, error);
}

bool AEAmbrelFerroxDevice::getOperatingModeError(uint8_t *mode, Error *error) {
    return mode && getFeature(kReportOperatingMode, mode, 1, error);
}

bool AEAmbrelFerroxDevice::setMinHRError(float bpm, Error *error) {
    return setting(kAmbrelSettingMinHR, {bpmByte(bpm)}, error);
}

bool AEAmbrelFerroxDevice::setHRMActivityCoreMotionActivityIsInSessionIsIndoorError(uint8_t activity,
                                                                                    uint8_t motionActivity,
                                                                                    bool inSession, bool indoor,
                                                                                    Error *error) {
    return setting(kAmbrelSettingHRMActivity,
                   {activity, motionActivity, static_cast<uint8_t>(inSession), static_cast<uint8_t>(indoor)}, error);
}

bool AEAmbrelFerroxDevice::setIsWheelchairUserError(bool wheelchair, Error *error) {
    return setting(kAmbrelSettingWheelchairUser, {static_cast<uint8_t>(wheelchair)}, error);
}

bool AEAmbrelFerroxDevice::setPeakPowerSharingError(bool sharing, Error *error) {
    return setting(kAmbrelSettingPeakPowerSharing, {static_cast<uint8_t>(sharing)}, error);
}

bool AEAmbrelFerroxDevice::setQuorliteEnabledError(bool enabled, Error *error) {
    return setting(kAmbrelSettingQuorliteEnabled, {static_cast<uint8_t>(enabled)}, error);
}

bool AEAmbrelFerroxDevice::setQuorliteHeartRateThresholdError(float bpm, Error *error) {
    return setting(kAmbrelSettingQuorliteThreshold, {bpmByte(bpm)}, error);
}

bool AEAmbrelFerroxDevice::setBghrWalkingEnabledError(bool enabled, Error *error) {
    return setting(kAmbrelSettingBghrWalkingEnabled, {static_cast<uint8_t>(enabled)}, error);
}

bool AEAmbrelFerroxDevice::setBghrWalkingDailyBudgetError(uint16_t seconds, Error *error) {
    return setting(kAmbrelSettingBghrWalkingDailyBudget,
                   {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8)}, error);
}

bool AEAmbrelFerroxDevice::setBackgroundTachogramEnabledError(bool enabled, Error *error) {
    return setting(kAmbrelSettingBackgroundTachogram, {static_cast<uint8_t>(enabled)}, error);
}

bool AEAmbrelFerroxDevice::getBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(uint16_t *secondsPerHour,
                                                                                     uint16_t *maxLength,
                                                                                     uint32_t *holdoff, Error *error) {
    uint8_t raw[8];
    if (!secondsPerHour || !maxLength || !holdoff || !getFeature(kReportBgTachBudget, raw, sizeof raw, error))
        return false;
    std::memcpy(secondsPerHour, raw, 2);
    std::memcpy(maxLength, raw + 2, 2);
    std::memcpy(holdoff, raw + 4, 4);
    return true;
}

bool AEAmbrelFerroxDevice::setBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(uint16_t secondsPerHour,
                                                                                     uint16_t maxLength,
                                                                                     uint32_t holdoff, Error *error) {
    return setting(kAmbrelSettingBgTachBudget,
                   {static_cast<uint8_t>(secondsPerHour), static_cast<uint8_t>(secondsPerHour >> 8),
                    static_cast<uint8_t>(maxLength), static_cast<uint8_t>(maxLength >> 8),
                    static_cast<uint8_t>(holdoff), static_cast<uint8_t>(holdoff >> 8),
                    static_cast<uint8_t>(holdoff >> 16), static_cast<uint8_t>(holdoff >> 24)},
                   error);
}

bool AEAmbrelFerroxDevice::resetBackgroundTachogramBudgetReturningError(Error *error) {
    return setting(kReportResetCounters, {kResetBgTachBudget}, error);
}

bool AEAmbrelFerroxDevice::scheduleBgTachogramWithMinIntervalError(uint32_t seconds, Error *error) {
    return setting(kAmbrelSettingScheduleBgTachogram,
                   {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8),
                    static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 24)},
                   error);
}

bool AEAmbrelFerroxDevice::setPlaybackEnableWithModeModeError(bool enable, uint8_t mode, Error *error) {
    return setting(kAmbrelSettingPlayback, {static_cast<uint8_t>(enable), mode}, error);
}

bool AEAmbrelFerroxDevice::setDebugOutputEnabledForOpcSpectraValsCheckerBghrError(bool opc, bool spectra, bool vals,
                                                                                 bool checker, bool bghr,
                                                                                 Error *error) {
    return setting(kAmbrelSettingDebugOutput,
                   {static_cast<uint8_t>(opc), static_cast<uint8_t>(spectra), static_cast<uint8_t>(vals),
                    static_cast<uint8_t>(checker), static_cast<uint8_t>(bghr)},
                   error);
}

bool AEAmbrelFerroxDevice::setTachogramDebugOutputEnabledForAlgsOpcError(bool algs, bool opc, Error *error) {
    return setting(kAmbrelSettingTachogramDebugOutput, {static_cast<uint8_t>(algs), static_cast<uint8_t>(opc)}, error);
}

bool AEAmbrelFerroxDevice::setAlgsModeSwitchOutputEnabledError(bool enabled, Error *error) {
    return setting(kAmbrelSettingModeSwitchOutput, {static_cast<uint8_t>(enabled)}, error);
}

bool AEAmbrelFerroxDevice::setAlgsLoggingEnabledForBGHRWalkingQuorliteError(bool walking, bool quorlite,
                                                                           Error *error) {
    return setting(kAmbrelSettingAlgsLogging, {static_cast<uint8_t>(walking), static_cast<uint8_t>(quorlite)}, error);
}

bool AEAmbrelFerroxDevice::setDatalogOptionsError(uint8_t options, Error *error) {
    return setting(kAmbrelSettingDatalogOptions, {static_cast<uint8_t>(options & 0xF)}, error);
}

bool AEAmbrelFerroxDevice::getHwStatsError(AEAmbrelFerroxHwStats *stats, Error *error) {
    return getRecord(kReportHwStats, stats,
                     [this](uint8_t id, uint8_t *out, size_t n, Error *e) { return getFeature(id, out, n, e); }, error);
}

bool AEAmbrelFerroxDevice::getOPCStatusError(AEAmbrelFerroxOPCStatus *status, Error *error) {
    return getRecord(kReportOPCStatus, status,
                     [this](uint8_t id, uint8_t *out, size_t n, Error *e) { return getFeature(id, out, n, e); }, error);
}

bool AEAmbrelFerroxDevice::getSamplingPeriodForHiResError(uint16_t *period, bool hiRes, Error *error) {
    uint8_t raw[4];
    if (!period || !getFeature(kReportSamplingPeriods, raw, sizeof raw, error)) return false;
    std::memcpy(period, raw + (hiRes ? 2 : 0), 2);
    return true;
}

bool AEAmbrelFerroxDevice::getAlgsMemoryStatsError(AEAmbrelFerroxAlgsMemoryStats *stats, Error *error) {
    return getRecord(kReportAlgsMemoryStats, stats,
                     [this](uint8_t id, uint8_t *out, size_t n, Error *e) { return getFeature(id, out, n, e); }, error);
}

bool AEAmbrelFerroxDevice::getAlgsEscalationStateError(AEAmbrelFerroxAlgsEscalationState *state, Error *error) {
    return getRecord(kReportAlgsEscalationState, state,
                     [this](uint8_t id, uint8_t *out, size_t n, Error *e) { return getFeature(id, out, n, e); }, error);
}

bool AEAmbrelFerroxDevice::getFALStatsError(AEAmbrelFerroxFALStats *stats, Error *error) {
    return getRecord(kReportFALStats, stats,
                     [this](uint8_t id, uint8_t *out, size_t n, Error *e) { return getFeature(id, out, n, e); }, error);
}

}  // namespace platform::sensor
