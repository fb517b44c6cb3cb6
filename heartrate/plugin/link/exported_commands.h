#pragma once
// The plug-in's exported object on the link to the health daemon: it takes
// the daemon's AEHLPlugin calls, and hands them to the controller only when
// the calling peer is the health daemon (health_daemon_trust.h); others'
// calls are dropped, the first of each peer logged.

#include <functional>
#include <memory>
#include <mutex>

#include "heartrate/plugin/link/ferrox_controller.h"
#include "platform/runtime/runtime.h"

namespace heartrate {

class AEHLPluginExportedObject : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(AEHLPluginExportedObject, platform::runtime::QFObject)

    using Trust = std::function<bool(const platform::proxy::Connection &)>;

    AEHLPluginExportedObject() = default;
    // trust decides who may command; the health daemon by default.
    explicit AEHLPluginExportedObject(std::weak_ptr<AEHLPluginCommands> target, Trust trust = nullptr);

    void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double ratio, double rate,
                                                                                uint16_t duration);
    void guidedBreathingHasStarted();
    void disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply);
    void disableLarkspin();
    void enableStreamingHeartRate();
    void disableStreamingHeartRate();
    void enableFlash();
    void disableFlash();
    void setWorkoutActivityIsIndoor(uint8_t activity, bool indoor);
    void setGreenIsAllowed(bool allowed);
    void setBackgroundHeartRateAllowed(bool allowed);
    void setMinimumHeartRate(float bpm);
    void setQuorliteEnabled(bool enabled);
    void setFitnessTrackingEnabled(bool enabled);
    void setQuorliteThresholdHeartRate(float bpm);
    void setWheelchairUser(bool wheelchair);
    void setBgTachHoldoffSeconds(uint32_t seconds);
    void setChargerConnectedWithBatteryLevel(bool connected, uint8_t percent);
    void requestBackgroundTachogramWithMaxRetries(uint32_t retries);
    void overrideVessikLoggingPreferenceWithValue(uint32_t mask);
    void removeVessikLoggingPreferenceOverride();

  private:
    // The controller, when the caller may command it.
    std::shared_ptr<AEHLPluginCommands> admit(const char *command);

    std::weak_ptr<AEHLPluginCommands> target_;
    Trust trust_;
    std::mutex mutex_;
    pid_t lastRefused_ = 0;
};

}  // namespace heartrate
