#pragma once
// What both sensor controllers are to the plug-in: the health daemon's
// commands (AEHLPluginCommands, exported to the daemon through
// AEHLPluginExportedObject), the system's sleep and wake, and the
// controller's own operations. Everything but the commands is called on the
// plug-in's primary queue; the commands arrive on the link's queue and hop
// there.

#include <cstdint>
#include <functional>
#include <memory>

#include "heartrate/plugin/link/hl_records.h"
#include "platform/proxy/connection.h"

namespace heartrate {

class AETestingService;

// The health daemon's commands, one per AEHLPlugin method.
class AEHLPluginCommands {
  public:
    virtual ~AEHLPluginCommands() = default;
    virtual void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double ratio, double rate,
                                                                                        uint16_t duration) = 0;
    virtual void guidedBreathingHasStarted() = 0;
    virtual void disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) = 0;
    virtual void disableLarkspin() = 0;
    virtual void enableStreamingHeartRate() = 0;
    virtual void disableStreamingHeartRate() = 0;
    virtual void enableFlash() = 0;
    virtual void disableFlash() = 0;
    virtual void setWorkoutActivityIsIndoor(uint8_t activity, bool indoor) = 0;
    virtual void setGreenIsAllowed(bool allowed) = 0;
    virtual void setBackgroundHeartRateAllowed(bool allowed) = 0;
    virtual void setMinimumHeartRate(float bpm) = 0;
    virtual void setQuorliteEnabled(bool enabled) = 0;
    virtual void setFitnessTrackingEnabled(bool enabled) = 0;
    virtual void setQuorliteThresholdHeartRate(float bpm) = 0;
    virtual void setWheelchairUser(bool wheelchair) = 0;
    virtual void setBgTachHoldoffSeconds(uint32_t seconds) = 0;
    virtual void setChargerConnectedWithBatteryLevel(bool connected, uint8_t percent) = 0;
    virtual void requestBackgroundTachogramWithMaxRetries(uint32_t retries) = 0;
    virtual void overrideVessikLoggingPreferenceWithValue(uint32_t mask) = 0;
    virtual void removeVessikLoggingPreferenceOverride() = 0;
};

// The protocol SystemPowerNotifier: what the power notifier tells its delegate.
class SystemPowerNotifierDelegate {
  public:
    virtual ~SystemPowerNotifierDelegate() = default;
    virtual void systemHasPoweredOn() = 0;
    virtual void systemWillSleep() = 0;
};

class FerroxController : public AEHLPluginCommands, public SystemPowerNotifierDelegate {
  public:
    virtual void handleVigorliteDeath() = 0;
    virtual void commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t activity,
                                                                                         bool indoor, float bpm) = 0;
    virtual void commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float ratio, float rate,
                                                                                       uint16_t seconds) = 0;
    virtual void commenceBackgroundHeartRatePlayback() = 0;
    virtual void commenceBghrWalkingDeEscalationPlayback() = 0;
    virtual void commenceBgTachogramDeEscalationPlayback() = 0;
    virtual void finishPlaybackOnSampleCount(uint32_t samples) = 0;
    virtual void terminatePlayback() = 0;
    // Both held weakly.
    virtual std::shared_ptr<platform::proxy::Connection> hlConnection() const = 0;
    virtual void setHlConnection(std::weak_ptr<platform::proxy::Connection> connection) = 0;
    // Whether the link's peer is the health daemon, as the plug-in judged it;
    // reports go only to such a peer (peerIsHealthDaemon unless set).
    using LinkTrust = std::function<bool(const platform::proxy::Connection &)>;
    virtual void setLinkTrust(LinkTrust trust) = 0;
    virtual std::shared_ptr<AETestingService> testingService() const = 0;
    virtual void setTestingService(std::weak_ptr<AETestingService> service) = 0;
};

}  // namespace heartrate
