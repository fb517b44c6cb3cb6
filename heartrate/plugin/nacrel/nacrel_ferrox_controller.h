#pragma once
// The older sensor's controller. The sensor sends raw optical samples, so
// the heart-rate algorithms run here: each frame's input summary is
// gathered into a second of samples (FerroxAlgorithmsSampleTable) and
// handed to the spectral heart-rate monitor, whose streaming result goes to
// the health daemon as reportHeartRate: (kind 4). The daemon's commands
// choose the operating mode (off, heart rate, guided breathing, the
// flashlight), which starts and stops the sensor and sets its gain and
// sampling rate. In a guided-breathing session the frames go to the beat
// detector instead, whose beats feed the guided-breathing engine and the
// tachogram sanitizer; the session ends with a summary and, when the
// sanitizer judges it publishable, a tachogram. A test tool may replay a
// recorded session on a virtual sensor (playback/ae_testing_service.h).
//
// Everything runs on the plug-in's primary queue; the daemon's commands
// arrive on the link's queue and hop there in order.

#include <cstdint>
#include <memory>
#include <optional>

#include "heartrate/algorithms/beats/nacrel_tachogram_producer.h"
#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/guided/larkspin.h"
#include "heartrate/algorithms/monitor/ferrox_hrm.h"
#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/plugin/link/ferrox_controller.h"
#include "heartrate/plugin/logs/packet_loggers.h"
#include "heartrate/plugin/nacrel/ferrox_algorithms_sample_table.h"
#include "heartrate/plugin/stats/sensor_stats.h"
#include "platform/dispatch/queue.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/value/value.h"

namespace heartrate {

inline constexpr const char *kOvrinElementsDomain = "com.ovrin.OvrinElements";

enum NacrelOperatingMode : uint32_t {
    kNacrelModeOff = 0,
    kNacrelModeHeartRate = 1,
    kNacrelModeLarkspin = 2,
    kNacrelModeFlashlight = 3,
};
const char *nacrelOperatingModeName(uint32_t mode);

class NacrelFerroxController : public FerroxController, public std::enable_shared_from_this<NacrelFerroxController> {
  public:
    // Null when the sample table or the heart-rate monitor cannot be made.
    // A monitor may be given (tests); else the spectral one is made.
    static std::shared_ptr<NacrelFerroxController> initWithFerroxOnPrimaryQueue(
        std::shared_ptr<platform::sensor::AENacrelFerroxDevice> ferrox, std::shared_ptr<platform::dispatch::Queue> queue,
        std::unique_ptr<FerroxHRM> monitor = nullptr);
    ~NacrelFerroxController() override;

    // Input (primary queue).
    void processFerroxInputReport(const uint8_t *packet);
    void processFerroxInputSummary(const platform::sensor::OvrinElementsFerroxInputSummary *summary);
    void processFerroxInputWithAccelInput(const FerroxInput_t *in, const AccelInput_t *accel);
    void handleFerroxReset(const platform::sensor::OvrinElementsFerroxResetPacket *packet);
    bool sampling() const { return samplingForLarkspin_ || samplingForStreamingHeartRate_; }
    // The state-dump record, or none.
    std::optional<platform::Bytes> createOsStateData();

    // Operating modes.
    void setOperatingMode(uint32_t mode);
    void selectTheAppropriateOperatingMode();
    void setSamplingForLarkspin(bool on);
    void setSamplingForStreamingHeartRate(bool on);
    void setFlashIsEnabled(bool on);
    uint8_t scanSchedule() const { return greenIsAllowed_ ? 3 : 4; }
    void setDigipotSource(uint8_t source);
    void setFixedDigipotConfig();
    void requestAGCRestartWithRxPath(uint8_t rxPath);
    void setSampleAt64Hz(bool on);
    void updateActivityParameters();

    // Guided breathing and tachograms (primary queue).
    void setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(float ieRatio, float rate, uint16_t duration);
    void computeLarkspinSummaryForPlayback(AEHLDeepBreathingSummary *summary, bool forPlayback);
    void publishSanitizedTachogram();
    // The guided-breathing engine's heart rate (its callback).
    void reportLarkspinHeartRate(const Larkspin::HeartRate &hr);
    // The sanitizer bound preferences as observed (primary queue).
    void applyBound(bool upper, const platform::Value &value);

    // FerroxController.
    void handleVigorliteDeath() override;
    void systemHasPoweredOn() override;
    void systemWillSleep() override;
    void commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t, bool, float) override;
    void commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float, float, uint16_t) override;
    void commenceBackgroundHeartRatePlayback() override;
    void commenceBghrWalkingDeEscalationPlayback() override;
    void commenceBgTachogramDeEscalationPlayback() override;
    void finishPlaybackOnSampleCount(uint32_t samples) override;
    void terminatePlayback() override;
    void finishPlaybackIfReady();
    std::shared_ptr<platform::proxy::Connection> hlConnection() const override { return hlConnection_.lock(); }
    void setHlConnection(std::weak_ptr<platform::proxy::Connection> c) override { hlConnection_ = std::move(c); }
    void setLinkTrust(LinkTrust trust) override { linkTrust_ = std::move(trust); }
    std::shared_ptr<AETestingService> testingService() const override { return testingService_.lock(); }
    void setTestingService(std::weak_ptr<AETestingService> s) override { testingService_ = std::move(s); }
    // The daemon's proxy, when the link's peer is the health daemon.
    std::shared_ptr<platform::proxy::RemoteProxy> vigorlite() const;

    // The health daemon's commands.
    void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double, double, uint16_t) override;
    void guidedBreathingHasStarted() override;
    void disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) override;
    void disableLarkspin() override;
    void enableStreamingHeartRate() override;
    void disableStreamingHeartRate() override;
    void enableFlash() override;
    void disableFlash() override;
    void setWorkoutActivityIsIndoor(uint8_t, bool) override;
    void setGreenIsAllowed(bool) override;
    void setMinimumHeartRate(float) override;
    // Nothing on this sensor.
    void setBackgroundHeartRateAllowed(bool) override {}
    void setQuorliteEnabled(bool) override {}
    void setFitnessTrackingEnabled(bool) override {}
    void setQuorliteThresholdHeartRate(float) override {}
    void setWheelchairUser(bool) override {}
    void setBgTachHoldoffSeconds(uint32_t) override {}
    void setChargerConnectedWithBatteryLevel(bool, uint8_t) override {}
    void requestBackgroundTachogramWithMaxRetries(uint32_t) override {}
    void overrideVessikLoggingPreferenceWithValue(uint32_t) override {}
    void removeVessikLoggingPreferenceOverride() override {}

    // What the controller holds.
    const std::shared_ptr<platform::sensor::AENacrelFerroxDevice> &ferrox() const { return ferrox_; }
    const std::shared_ptr<platform::dispatch::Queue> &primaryQueue() const { return primaryQueue_; }
    FerroxAlgorithmsSampleTable &sampleTable() { return *sampleTable_; }
    FerroxHRM &heartRateMonitor() { return *heartRateMonitor_; }
    NacrelStats &stats() { return stats_; }
    AELogger *aeLogger() { return aeLogger_.get(); }
    Tachogram::TachogramSanitizer *tachogramSanitizer() { return tachogramSanitizer_.get(); }
    uint32_t operatingMode() const { return operatingMode_; }
    bool samplingForStreamingHeartRate() const { return samplingForStreamingHeartRate_; }
    bool samplingForLarkspin() const { return samplingForLarkspin_; }
    bool flashIsEnabled() const { return flashIsEnabled_; }
    uint8_t digipotSource() const { return digipotSource_; }
    bool manualConfig() const { return manualConfig_; }
    bool sampleRateSwitchingDisabled() const { return sampleRateSwitchingDisabled_; }
    bool sampleAt64Hz() const { return sampleAt64Hz_; }
    int32_t prevFrame() const { return prevFrame_; }
    const platform::sensor::AENacrelDigipotBounds &digipotBounds() const { return digipotBounds_; }
    uint64_t osStateHandle() const { return osStateHandle_; }
    Larkspin::Larkspin *larkspin() { return larkspin_.get(); }
    Tachogram::NacrelTachogramProducer *tachogramProducer() { return tachogramProducer_.get(); }
    bool guidanceStarted() const { return larkspinParams_.guidanceStarted; }
    double startOfLarkspinSession() const { return startOfLarkspinSession_; }
    bool greenIsAllowed() const { return greenIsAllowed_; }
    int32_t inSessionActivity() const { return inSessionActivity_; }
    bool isInSession() const { return isInSession_; }
    bool isSessionActivityIndoors() const { return isSessionActivityIndoors_; }
    float tachogramSanitizerLowerBound() const { return tachogramSanitizerLowerBound_; }
    float tachogramSanitizerUpperBound() const { return tachogramSanitizerUpperBound_; }
    uint32_t numSamplesReceivedForPlayback() const { return numSamplesReceivedForPlayback_; }
    const std::shared_ptr<DranholtLogger> &dranholtLogger() const { return dranholtLogger_; }

    NacrelFerroxController() = default;

  private:
    bool setUp(std::unique_ptr<FerroxHRM> monitor);
    void reportStreamingHeartRate();
    void resetPlaybackCounts();
    // Runs the work on the primary queue, holding the controller.
    void onPrimaryQueue(std::function<void(NacrelFerroxController &)> work);

    struct Throttle {
        uint8_t counter = 0;
        bool enabled = false;
    };
    struct LarkspinParams {
        uint16_t duration = 0;
        float ieRatio = 0;
        float targetRespRate = 0;
        bool guidanceStarted = false;
    };

    bool sampleAt64Hz_ = false;
    bool greenIsAllowed_ = true;
    int32_t prevFrame_ = -1;
    Throttle streamingHrThrottle_;
    int32_t inSessionActivity_ = 0;
    bool isInSession_ = false;
    bool isSessionActivityIndoors_ = false;
    LarkspinParams larkspinParams_;
    double startOfLarkspinSession_ = 0;
    uint32_t numSamplesExpectedForPlayback_ = 0xFFFFFFFF;
    uint32_t numSamplesReceivedForPlayback_ = 0;
    platform::sensor::AENacrelDigipotBounds digipotBounds_;
    bool signalConverged_ = false;
    bool manualConfig_ = false;
    bool sampleRateSwitchingDisabled_ = false;
    float tachogramSanitizerLowerBound_ = 0;
    float tachogramSanitizerUpperBound_ = 0;
    uint8_t digipotSource_ = 0;
    bool samplingForStreamingHeartRate_ = false;
    bool samplingForLarkspin_ = false;
    bool flashIsEnabled_ = false;
    std::weak_ptr<platform::proxy::Connection> hlConnection_;
    LinkTrust linkTrust_;
    std::weak_ptr<AETestingService> testingService_;
    uint32_t operatingMode_ = kNacrelModeOff;
    std::shared_ptr<platform::sensor::AENacrelFerroxDevice> ferrox_;
    std::shared_ptr<platform::dispatch::Queue> primaryQueue_;
    std::unique_ptr<Larkspin::Larkspin> larkspin_;
    std::unique_ptr<Tachogram::NacrelTachogramProducer> tachogramProducer_;
    std::unique_ptr<Tachogram::TachogramSanitizer> tachogramSanitizer_;
    std::shared_ptr<FerroxAlgorithmsSampleTable> sampleTable_;
    std::unique_ptr<FerroxHRM> heartRateMonitor_;
    std::unique_ptr<AELogger> aeLogger_;
    PulseSensorPluginEventContext_s eventContext_;
    NacrelStats stats_;
    std::shared_ptr<DranholtLogger> dranholtLogger_;
    uint64_t osStateHandle_ = 0;
    uint64_t badRateFrames_ = 0;
    uint64_t boundObservations_[2] = {0, 0};
};

}  // namespace heartrate
