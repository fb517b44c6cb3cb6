#pragma once
// The sensor controllers' statistics: sensor sessions turned into the
// platform's analytics counters, under keys that begin with kStatsPrefix.
// NacrelStats follows the older sensor's heart-rate sessions and their
// sampling rates; AmbrelStats the newer sensor's sessions, whose
// histograms and counters it reads from the sensor.
//
// Times are seconds on the platform's clock (dispatch::currentDate, so a
// test clock moves them). A session that lasted no time reports no rate per
// minute.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sensor/ferrox_device.h"

namespace heartrate {

inline constexpr const char *kStatsPrefix = "com.ovrin.PulseSensorPlugin.";

// The counters every controller adds to: the prefix and the name.
void addToStatsScalar(const std::string &name, int64_t value);
void pushToStatsDistribution(const std::string &name, double value);
// Milliseconds at a sampling rate: interval × 1000, truncated, when above 0.
void updateMsecSpentAtSamplingRateWithInterval(uint16_t rate, double seconds);

class NacrelStats {
  public:
    void setOperatingMode(uint32_t mode);
    uint32_t operatingMode() const { return operatingMode_; }
    void ferroxStarted();
    void ferroxStopped();
    void ferroxSwitchedToSamplingRate(uint16_t rate);

  private:
    bool ferroxStarted_ = false;
    uint16_t samplingRateHz_ = 256;
    uint8_t sampleRateSwitchCount_ = 0;
    double timestampOfStart_ = 0;
    double timestampOfLastFreqSwitch_ = 0;
    uint32_t operatingMode_ = 0;
};

class AmbrelStats {
  public:
    explicit AmbrelStats(std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox) : ferrox_(std::move(ferrox)) {}

    void setOperatingMode(uint8_t mode);
    uint8_t operatingMode() const { return operatingMode_; }
    const std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> &ferrox() const { return ferrox_; }
    void setFerrox(std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> f) { ferrox_ = std::move(f); }

    void ferroxStarted();
    void ferroxStopped();
    void updateOpcStats(const platform::sensor::AEAmbrelFerroxOPCStats &stats);
    void updateILEDStatsForChannelData(const std::string &name, const uint32_t data[8]);
    void updateHRMSessionStats(const platform::sensor::AEAmbrelFerroxHRMSessionStats &stats);
    void updateBGHRWalkingSessionStats();
    void reportBghrWalkingBudgetStats();

  private:
    bool ferroxStarted_ = false;
    double sessionStartTimestamp_ = 0;
    uint8_t operatingMode_ = 0;
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox_;
};

}  // namespace heartrate
