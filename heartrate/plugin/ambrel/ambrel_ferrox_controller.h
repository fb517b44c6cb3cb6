/*
 * Keeps the sensor's whole session state in plain fields without locks, which is why work that
 * touches them has to run on the primary queue. Commands such as enableStreamingHeartRate store a
 * flag there and then call selectTheAppropriateOperatingMode, which programs the device only if
 * the resulting mode differs from operatingMode_. Report handlers receive raw bytes, and those
 * that read their packet copy it into a struct first. Handlers that need a date get it from
 * wallclockForRtpTimestamp and so depend on rtpTimebase_. The device, queue and engines are held
 * by owning pointers, while the daemon's connection and the testing service are held weakly.
 */
#pragma once
// The newer sensor's controller. Its firmware computes heart rate itself;
// the controller turns the firmware's reports into the health daemon's
// readings (wallclock times from the sensor's RTP clock), keeps the HAL
// packets' log and the algorithm debug log, reports the firmware's kernel
// use as telemetry, and answers the system's state dump, sleep and wake.
//
// The daemon's wishes (streaming, flash, guided breathing, background
// measurement) and the system's sleep choose one software operating mode
// (ambrel_ferrox_controller_modes.cpp); the firmware may escalate to green
// light for a background tachogram or walking heart rate. Its beats feed the
// tachogram sanitizer and the guided-breathing engine (…_tachograms.cpp),
// its confirmations become high and low heart-rate alerts (…_alerts.cpp),
// and a test tool may have it replay a recording (…_playback.cpp).
//
// Everything runs on the plug-in's primary queue; the daemon's commands
// arrive on the link's queue and hop there in order.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/guided/larkspin.h"
#include "heartrate/plugin/link/ferrox_controller.h"
#include "heartrate/plugin/logs/ambrel_algs_logger.h"
#include "heartrate/plugin/logs/packet_loggers.h"
#include "heartrate/plugin/stats/sensor_stats.h"
#include "platform/dispatch/queue.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/value/value.h"

namespace heartrate {

const char *ambrelOperatingModeName(uint32_t mode);

// Pairs a wallclock time with the tick count of the same query, so that another tick value can be
// placed by its distance from the pair. At 1000 ticks per second, a report 5000 ticks after the
// query lies 5 seconds after it.
struct AmbrelRtpTimebase {
    double wallclockOfLastQuery = 0;
    uint64_t ticksAsOfLastQuery = 0;
    // Stays 0 until the rate has been read, so code that divides by it must test for 0 first, as
    // the de-escalation handler does.
    uint32_t ticksPerSecond = 0;
};

// A beat report and a statistics report as the engines take them.
Tachogram::Pulse ambrelPulseFromReport(const platform::sensor::AEAmbrelFerroxTachogramPulsePacket &packet);
Tachogram::Stats ambrelStatsFromReport(const platform::sensor::AEAmbrelFerroxTachogramStatsPacket &packet);

// The shared-from-this base works only while a shared_ptr owns the object, so a controller must
// not live on the stack or in a unique_ptr.
class AmbrelFerroxController : public FerroxController, public std::enable_shared_from_this<AmbrelFerroxController> {
  public:
    static std::shared_ptr<AmbrelFerroxController> initWithFerroxOnPrimaryQueue(
        std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox, std::shared_ptr<platform::dispatch::Queue> queue);
    ~AmbrelFerroxController() override;

    // Reports (primary queue), each at its exact size.
    virtual void processHALPacket(const uint8_t *packet);
    virtual void processHeartRatePacket(const uint8_t *packet);
    virtual void processAlgsShortDebugPacket(const uint8_t *packet);
    virtual void processAlgsLongDebugPacket(const uint8_t *packet);
    // No length comes with the bytes: the handler copies the full size of its packet struct, so
    // the caller must have matched the size before calling.
    virtual void processQuorlitePacket(const uint8_t *packet);
    virtual void processTachogramStatsPacket(const uint8_t *packet);
    virtual void processTachogramPulsePacket(const uint8_t *packet);
    virtual void processGreenEscalationPacket(const uint8_t *packet);
    virtual void processGreenDeescalationPacket(const uint8_t *packet);
    virtual void processBgTachResetPacket(const uint8_t *packet);
    virtual void processBghrWalkingLogPacket(const uint8_t *packet);
    virtual void processAlgsModeSwitchPacket(const uint8_t *packet);
    virtual void processQuorliteLogPacket(const uint8_t *packet);

    void updateRtpTimebase();
    // Being const, it cannot refresh rtpTimebase_; the result rests on the timebase stored last.
    double wallclockForRtpTimestamp(uint64_t ticks) const;
    void queryFALStats();

    // Runs on each mode switch, after operatingMode_ and the device have taken the new mode.
    void configureDebugLogging();
    void setTachogramDebugLogging(bool on);
    void setZezeDebugLogging(bool on);
    std::optional<platform::Bytes> createOsStateData();
    // A nonzero assertion means the system is being held awake. A green escalation takes the hold;
    // the de-escalation or a switch away from mode 1 gives it up.
    bool preventSystemSleep() const { return powerAssertion_ != 0; }
    // Must accept false when nothing is held, because leaving mode 1 releases the hold whether or
    // not an escalation was running.
    void setPreventSystemSleep(bool on);
    bool wheelChairDataSubmissionAllowed() const;

    // Operating modes (primary queue).
    void selectTheAppropriateOperatingMode();
    // Flash is not counted here. The answer comes from the stored requests and not from
    // operatingMode_, so it can be true while the system sleeps and the mode is 0 or 1.
    bool greenIsDesired() const { return streamingHeartRateRequested_ || larkspinIsActive_ || greenEscalationRequested_; }
    void updatePeakPowerSettings();
    void updateActivityParameters();
    static uint8_t ambrelWorkoutActivityForAEWorkoutActivity(uint8_t activity);

    // Tachograms and guided breathing (primary queue).
    void publishSanitizedTachogramForBreathe(bool forBreathe);
    void scheduleBackgroundTachogram();
    void setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(float ratio, float rate, uint16_t duration);
    // Whether the guided-breathing engine's rate at that session time goes
    // to the daemon (from the duration on, the summary's rate stands).
    static bool guidedRateIsReported(float sessionTime, uint16_t duration) {
        // The end itself is excluded: with a duration of 60, a session time of 59.9 is reported
        // and 60.0 is not. NaN compares false and is not reported either.
        return sessionTime < static_cast<float>(duration);
    }

    // Playback (primary queue).
    void ensurePlaybackIsDisabled();
    // 255 stands for no playback, so every smaller value, 0 included, counts as playing.
    bool playingBack() const { return playbackMode_ < 255; }

    // FerroxController.
    void handleVigorliteDeath() override;
    void systemHasPoweredOn() override;
    void systemWillSleep() override;
    void commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t activity, bool indoor,
                                                                                 float bpm) override;
    void commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float ratio, float rate,
                                                                               uint16_t seconds) override;
    void commenceBackgroundHeartRatePlayback() override;
    void commenceBghrWalkingDeEscalationPlayback() override;
    void commenceBgTachogramDeEscalationPlayback() override;
    void finishPlaybackOnSampleCount(uint32_t samples) override;
    void terminatePlayback() override;
    // Null once the connection is gone, since only a weak pointer is kept. The caller should hold
    // the returned pointer for as long as it uses the connection.
    std::shared_ptr<platform::proxy::Connection> hlConnection() const override { return hlConnection_.lock(); }
    void setHlConnection(std::weak_ptr<platform::proxy::Connection> c) override { hlConnection_ = std::move(c); }
    void setLinkTrust(LinkTrust trust) override { linkTrust_ = std::move(trust); }
    std::shared_ptr<AETestingService> testingService() const override { return testingService_.lock(); }
    void setTestingService(std::weak_ptr<AETestingService> s) override { testingService_ = std::move(s); }
    // Can be null, so callers test the result before sending; a message for which there is no
    // proxy is dropped, not queued.
    std::shared_ptr<platform::proxy::RemoteProxy> vigorlite() const;

    // The daemon's commands.
    void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double ratio, double rate,
                                                                                uint16_t duration) override;
    void guidedBreathingHasStarted() override;
    void disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) override;
    void disableLarkspin() override;
    void enableStreamingHeartRate() override;
    void disableStreamingHeartRate() override;
    void enableFlash() override;
    void disableFlash() override;
    void setWorkoutActivityIsIndoor(uint8_t activity, bool indoor) override;
    void setGreenIsAllowed(bool allowed) override;
    void setBackgroundHeartRateAllowed(bool allowed) override;
    void setMinimumHeartRate(float bpm) override;
    void setQuorliteEnabled(bool enabled) override;
    void setFitnessTrackingEnabled(bool enabled) override;
    void setQuorliteThresholdHeartRate(float bpm) override;
    void setWheelchairUser(bool wheelchair) override;
    void setBgTachHoldoffSeconds(uint32_t seconds) override;
    void setChargerConnectedWithBatteryLevel(bool connected, uint8_t percent) override;
    void requestBackgroundTachogramWithMaxRetries(uint32_t retries) override;
    void overrideVessikLoggingPreferenceWithValue(uint32_t mask) override;
    void removeVessikLoggingPreferenceOverride() override;

    const std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> &ferrox() const { return ferrox_; }
    const std::shared_ptr<VessikLogger> &vessikLogger() const { return vessikLogger_; }
    AmbrelAlgsLogger &algsLogger() { return algsLogger_; }
    const AmbrelRtpTimebase &rtpTimebase() const { return rtpTimebase_; }
    uint8_t operatingMode() const { return operatingMode_; }
    // Changes the recorded mode alone: the device, the statistics and the logging are not told.
    // The next selection compares its candidate with this value.
    void setOperatingModeForTesting(uint8_t mode) { operatingMode_ = mode; }
    uint16_t lastHrPacketIndex() const { return lastHrPacketIndex_; }
    const std::deque<uint64_t> &quorliteBuffer() const { return quorliteBuffer_; }
    // A borrowed pointer, null while there is no sanitizer. It must not outlive the controller's
    // own pointer to it.
    Tachogram::TachogramSanitizer *tachogramSanitizer() { return tachogramSanitizer_.get(); }
    float tachogramSanitizerLowerBound() const { return tachogramSanitizerLowerBound_; }
    float tachogramSanitizerUpperBound() const { return tachogramSanitizerUpperBound_; }
    uint32_t greenEscalationReason() const { return greenEscalationReason_; }
    void setGreenEscalationReason(uint32_t reason) { greenEscalationReason_ = reason; }
    bool systemIsAwake() const { return systemIsAwake_; }
    bool zezeDebugLogging() const { return zezeDebugLogging_; }
    bool tachogramDebugLogging() const { return tachogramDebugLogging_; }
    uint8_t playbackMode() const { return playbackMode_; }
    bool greenEscalationRequested() const { return greenEscalationRequested_; }
    bool larkspinIsActive() const { return larkspinIsActive_; }
    Larkspin::Larkspin *larkspin() { return larkspin_.get(); }
    uint32_t bgTachoRetriesLeft() const { return bgTachoRetriesLeft_; }
    double timeOfGreenEscalation() const { return timeOfGreenEscalation_; }
    double startOfLarkspinSession() const { return startOfLarkspinSession_; }
    uint8_t inSessionActivity() const { return inSessionActivity_; }
    bool isInSession() const { return isInSession_; }
    // Tests set the timebase's rate (0: not read yet).
    void setTicksPerSecondForTesting(uint32_t rate) { rtpTimebase_.ticksPerSecond = rate; }
    uint64_t osStateHandle() const { return osStateHandle_; }

    // Leaves ferrox_ and primaryQueue_ null, whereas the mode code calls through ferrox_ without a
    // test, so both must be set before any command or report arrives.
    AmbrelFerroxController() = default;

  private:
    bool setUp();
    // The work gets the controller as an argument, so the commands capture just their own values
    // and not this. Comparisons with the current state belong inside the work, where earlier
    // commands have already taken effect.
    void onPrimaryQueue(std::function<void(AmbrelFerroxController &)> work);
    void applyBound(bool upper, const platform::Value &value);
    void report(const AEHLHeartRate &rate);
    void setOperatingModeOnFirmware(uint8_t mode);
    void commencePlayback(uint8_t mode);
    std::unique_ptr<Larkspin::Larkspin> makeLarkspin(float rate, uint16_t duration);

    // The mode last chosen: 0 for none, 1 for background heart rate, 3 for streaming, 5 for flash
    // and 6 for guided breathing.
    uint8_t operatingMode_ = 0;
    uint8_t playbackMode_ = 255;
    bool larkspinIsActive_ = false;
    bool streamingHeartRateRequested_ = false;
    // A bit mask: either of the two lowest bits (mask 3) means a background tachogram, and bit 2
    // (value 4) a walking heart rate. It goes back to 0 when the escalation ends or mode 1 is
    // left.
    uint32_t greenEscalationReason_ = 0;
    bool flashIsEnabled_ = false;
    bool greenIsAllowed_ = true;
    // While false, mode selection ignores streaming, guided breathing and flash, but keeps their
    // flags for the next selection after waking.
    bool systemIsAwake_ = true;
    // Holds the firmware's activity code, already translated from the daemon's number; 0 means an
    // activity without a code.
    uint8_t inSessionActivity_ = 0;
    // Kept apart from the activity code because code 0 does not imply that no session runs: an
    // activity of 1 has code 0 and still counts as a session.
    bool isInSession_ = false;
    bool isSessionActivityIndoors_ = false;
    AmbrelRtpTimebase rtpTimebase_;
    uint32_t powerAssertion_ = 0;
    float quorliteThresholdHeartRate_ = 120.0f;
    // Tells a walking de-escalation whether a reading came in; it is cleared there so that the
    // next escalation starts from false.
    bool walkingHrReceived_ = false;
    bool greenEscalationRequested_ = false;
    double timeOfGreenEscalation_ = 0;
    double startOfLarkspinSession_ = 0;
    uint32_t bgTachoRetriesLeft_ = 1;
    bool backgroundHeartRateAllowed_ = false;
    bool fitnessTrackingEnabled_ = false;
    bool wheelchairUser_ = false;
    bool chargerConnected_ = false;
    // Prevents budget statistics from being reported before a first budget was given to the
    // device.
    bool firstBghrWalkingBudgetHasBeenSet_ = false;
    bool quorliteEnabled_ = false;
    // May be null; mode selection and the charger command test it before use.
    std::unique_ptr<AmbrelStats> stats_;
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
    // RTP timestamps of background readings, oldest at the front. Alert confirmations count
    // backwards from one of them, so the order must be kept.
    std::deque<uint64_t> quorliteBuffer_;
    uint64_t osStateHandle_ = 0;
    uint64_t boundObservations_[2] = {0, 0};
};

}  // namespace heartrate
