#pragma once
// The newer sensor's controller. Its firmware computes heart rate itself;
// the controller turns the firmware's reports into the health daemon's
// readings (wallclock times from the sensor's RTP clock), keeps the HAL
// packets' log and the algorithm debug log, reports the firmware's kernel
// use as telemetry, and answers the system's state dump, sleep and wake.
//
// Everything runs on the plug-in's primary queue; the daemon's commands
// arrive on the link's queue and hop there in order. The operating modes
// the daemon's commands choose come later: until then the software's mode
// stays off.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/guided/larkspin.h"
#include "heartrate/plugin/link/ferrox_controller.h"
#include "heartrate/plugin/logs/ambrel_algs_logger.h"
#include "heartrate/plugin/logs/packet_loggers.h"
#include "platform/dispatch/queue.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/value/value.h"

namespace heartrate {

const char *ambrelOperatingModeName(uint32_t mode);

struct AmbrelRtpTimebase {
    double wallclockOfLastQuery = 0;
    uint64_t ticksAsOfLastQuery = 0;
    uint32_t ticksPerSecond = 0;
};

class AmbrelFerroxController : public FerroxController, public std::enable_shared_from_this<AmbrelFerroxController> {
  public:
    static std::shared_ptr<AmbrelFerroxController> initWithFerroxOnPrimaryQueue(
        std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox, std::shared_ptr<platform::dispatch::Queue> queue);
    ~AmbrelFerroxController() override;

    // Reports (primary queue), each at its exact size. Those whose Parts
    // come later are taken and dropped here.
    virtual void processHALPacket(const uint8_t *packet);
    virtual void processHeartRatePacket(const uint8_t *packet);
    virtual void processAlgsShortDebugPacket(const uint8_t *packet);
    virtual void processAlgsLongDebugPacket(const uint8_t *packet);
    virtual void processQuorlitePacket(const uint8_t *) {}
    virtual void processTachogramStatsPacket(const uint8_t *) {}
    virtual void processTachogramPulsePacket(const uint8_t *) {}
    virtual void processGreenEscalationPacket(const uint8_t *) {}
    virtual void processGreenDeescalationPacket(const uint8_t *) {}
    virtual void processBgTachResetPacket(const uint8_t *) {}
    virtual void processBghrWalkingLogPacket(const uint8_t *) {}
    virtual void processAlgsModeSwitchPacket(const uint8_t *) {}
    virtual void processQuorliteLogPacket(const uint8_t *) {}

    void updateRtpTimebase();
    double wallclockForRtpTimestamp(uint64_t ticks) const;
    void queryFALStats();

    void configureDebugLogging();
    void setTachogramDebugLogging(bool on);
    void setZezeDebugLogging(bool on);
    std::optional<platform::Bytes> createOsStateData();
    bool preventSystemSleep() const { return powerAssertion_ != 0; }
    void setPreventSystemSleep(bool on);
    bool wheelChairDataSubmissionAllowed() const;

    // What the modes' Part gives later; for now the mode stays off.
    void selectTheAppropriateOperatingMode();
    void setOperatingMode(uint8_t mode);
    void updatePeakPowerSettings();
    void updateActivityParameters();
    void ensurePlaybackIsDisabled();
    bool playingBack() const { return false; }

    // FerroxController.
    void handleVigorliteDeath() override;
    void systemHasPoweredOn() override;
    void systemWillSleep() override;
    void commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t, bool, float) override {}
    void commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float, float, uint16_t) override {}
    void commenceBackgroundHeartRatePlayback() override {}
    void commenceBghrWalkingDeEscalationPlayback() override {}
    void commenceBgTachogramDeEscalationPlayback() override {}
    void finishPlaybackOnSampleCount(uint32_t) override {}
    void terminatePlayback() override {}
    std::shared_ptr<platform::proxy::Connection> hlConnection() const override { return hlConnection_.lock(); }
    void setHlConnection(std::weak_ptr<platform::proxy::Connection> c) override { hlConnection_ = std::move(c); }
    void setLinkTrust(LinkTrust trust) override { linkTrust_ = std::move(trust); }
    std::shared_ptr<AETestingService> testingService() const override { return testingService_.lock(); }
    void setTestingService(std::weak_ptr<AETestingService> s) override { testingService_ = std::move(s); }
    std::shared_ptr<platform::proxy::RemoteProxy> vigorlite() const;

    // The daemon's commands: logged; the modes that act on them come later.
    void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double, double, uint16_t) override;
    void guidedBreathingHasStarted() override {}
    void disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) override;
    void disableLarkspin() override {}
    void enableStreamingHeartRate() override;
    void disableStreamingHeartRate() override;
    void enableFlash() override {}
    void disableFlash() override {}
    void setWorkoutActivityIsIndoor(uint8_t, bool) override {}
    void setGreenIsAllowed(bool) override {}
    void setBackgroundHeartRateAllowed(bool) override {}
    void setMinimumHeartRate(float) override {}
    void setQuorliteEnabled(bool) override {}
    void setFitnessTrackingEnabled(bool) override {}
    void setQuorliteThresholdHeartRate(float) override {}
    void setWheelchairUser(bool) override {}
    void setBgTachHoldoffSeconds(uint32_t) override {}
    void setChargerConnectedWithBatteryLevel(bool, uint8_t) override {}
    void requestBackgroundTachogramWithMaxRetries(uint32_t) override {}
    void overrideVessikLoggingPreferenceWithValue(uint32_t mask) override;
    void removeVessikLoggingPreferenceOverride() override;

    const std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> &ferrox() const { return ferrox_; }
    const std::shared_ptr<VessikLogger> &vessikLogger() const { return vessikLogger_; }
    AmbrelAlgsLogger &algsLogger() { return algsLogger_; }
    const AmbrelRtpTimebase &rtpTimebase() const { return rtpTimebase_; }
    uint8_t operatingMode() const { return operatingMode_; }
    void setOperatingModeForTesting(uint8_t mode) { operatingMode_ = mode; }
    uint16_t lastHrPacketIndex() const { return lastHrPacketIndex_; }
    const std::deque<uint64_t> &quorliteBuffer() const { return quorliteBuffer_; }
    Tachogram::TachogramSanitizer *tachogramSanitizer() { return tachogramSanitizer_.get(); }
    float tachogramSanitizerLowerBound() const { return tachogramSanitizerLowerBound_; }
    float tachogramSanitizerUpperBound() const { return tachogramSanitizerUpperBound_; }
    uint32_t greenEscalationReason() const { return greenEscalationReason_; }
    void setGreenEscalationReason(uint32_t reason) { greenEscalationReason_ = reason; }
    bool systemIsAwake() const { return systemIsAwake_; }
    bool zezeDebugLogging() const { return zezeDebugLogging_; }
    bool tachogramDebugLogging() const { return tachogramDebugLogging_; }
    uint64_t osStateHandle() const { return osStateHandle_; }

    AmbrelFerroxController() = default;

  private:
    bool setUp();
    void onPrimaryQueue(std::function<void(AmbrelFerroxController &)> work);
    void applyBound(bool upper, const platform::Value &value);
    void report(const AEHLHeartRate &rate);

    uint8_t operatingMode_ = 0;
    uint8_t playbackMode_ = 255;
    bool larkspinIsActive_ = false;
    bool streamingHeartRateRequested_ = false;
    uint32_t greenEscalationReason_ = 0;
    bool flashIsEnabled_ = false;
    bool greenIsAllowed_ = true;
    bool systemIsAwake_ = true;
    uint8_t inSessionActivity_ = 0;
    bool isInSession_ = false;
    bool isSessionActivityIndoors_ = false;
    AmbrelRtpTimebase rtpTimebase_;
    uint32_t powerAssertion_ = 0;
    float quorliteThresholdHeartRate_ = 120.0f;
    bool walkingHrReceived_ = false;
    float tachogramSanitizerLowerBound_ = 0;
    float tachogramSanitizerUpperBound_ = 0;
    uint16_t lastHrPacketIndex_ = 0;
    bool zezeDebugLogging_ = false;
    bool tachogramDebugLogging_ = false;
    std::weak_ptr<platform::proxy::Connection> hlConnection_;
    LinkTrust linkTrust_;
    std::weak_ptr<AETestingService> testingService_;
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox_;
    std::shared_ptr<platform::dispatch::Queue> primaryQueue_;
    std::unique_ptr<Larkspin::Larkspin> larkspin_;
    std::unique_ptr<Tachogram::TachogramSanitizer> tachogramSanitizer_;
    AmbrelAlgsLogger algsLogger_;
    std::shared_ptr<VessikLogger> vessikLogger_;
    std::deque<uint64_t> quorliteBuffer_;
    uint64_t osStateHandle_ = 0;
    uint64_t boundObservations_[2] = {0, 0};
};

}  // namespace heartrate
