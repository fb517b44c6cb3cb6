// The newer sensor's operating modes, the daemon's commands that choose
// them, and the firmware's escalation to green light.

#include <cmath>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"
#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/analytics/analytics.h"
#include "platform/runtime/runtime.h"

namespace heartrate {

using namespace platform::runtime::literals;

namespace {

struct AmbrelActivity {
    const char *name;
    uint8_t code;
};

// Maps the daemon's activity number to a log name and the firmware's code. The codes have gaps, so
// they cannot be computed: 4 (cycling) gives code 4, but 11 (hiit) gives 12.
AmbrelActivity ambrelActivity(uint8_t activity) {
    static const AmbrelActivity table[] = {{"walking", 1},        {"running", 2},       {"cycling", 4},
                                           {"rowing", 5},         {"stair-climbing", 6}, {"elliptical", 7},
                                           {"wheelchair-walk", 8}, {"wheelchair-run", 9}, {"swimming", 10},
                                           {"hiit", 12}};
    // The table starts at activity 2, so the test keeps the index within 0 to 9. Everything else,
    // such as 0, 1 or 12, is unknown with code 0.
    if (activity >= 2 && activity <= 11) return table[activity - 2];
    return {"unknown", 0};
}

void add(const char *key, int64_t amount) {
    platform::analytics::addValueForScalarKey(std::string("com.ovrin.PulseSensorPlugin.") + key, amount);
}

// A daemon value in beats per minute as the firmware's byte; none outside
// (0, 255] (NaN included), where the conversion would have no meaning.
std::optional<float> firmwareBpm(float bpm) {
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(bpm > 0 && bpm <= 255)) return std::nullopt;
    // Rounds down, so 72.9 becomes 72.
    return std::floor(bpm);
}

}  // namespace

uint8_t AmbrelFerroxController::ambrelWorkoutActivityForAEWorkoutActivity(uint8_t activity) {
    return ambrelActivity(activity).code;
}

void AmbrelFerroxController::updatePeakPowerSettings() {
    // Power is shared only if green light is desired while it is not allowed; in the other cases
    // it is exclusive. Call this again after a change to greenIsAllowed_ or to any flag that
    // greenIsDesired reads, or the device keeps the old setting.
    const bool sharing = greenIsAllowed_ ? false : greenIsDesired();
    ae_get_log().notice("setting peak power state to %s", sharing ? "shared" : "exclusive");
    ferrox_->setPeakPowerSharingError(sharing);
}

void AmbrelFerroxController::updateActivityParameters() {
    ae_get_log().info("update activity parameters - in-session:%d workout-activity:%d indoors=%d", int{isInSession_},
                      int{inSessionActivity_}, int{isSessionActivityIndoors_});
    // Sends the stored session state as a whole, which lets a switch to mode 3 repeat it without a
    // new command from the daemon. The motion activity is always passed as 0.
    ferrox_->setHRMActivityCoreMotionActivityIsInSessionIsIndoorError(inSessionActivity_, 0, isInSession_,
                                                                     isSessionActivityIndoors_);
}

// Works out the mode afresh from the stored wishes, so callers just change a flag and call it. On
// a change it first winds down mode 1, then programs the device, and publishes an interrupted
// tachogram last.
void AmbrelFerroxController::selectTheAppropriateOperatingMode() {
    // Background measurement is the one wish that also counts while the system sleeps.
    uint8_t candidate = backgroundHeartRateAllowed_ ? 1 : 0;
    if (systemIsAwake_) {
        // Guided breathing outranks streaming. If both are wanted the mode is 6, and it falls back
        // to 3 once breathing ends, because the streaming flag is still set.
        if (larkspinIsActive_) candidate = 6;
        else if (streamingHeartRateRequested_) candidate = 3;
        // Flash displaces only modes 0 and 1: with background measurement allowed it gives 5, but
        // with streaming also requested the mode stays 3.
        if (flashIsEnabled_ && candidate < 2) candidate = 5;
    }
    // Makes repeated commands harmless: a running mode is not restarted.
    if (candidate == operatingMode_) return;
    ae_get_log().notice("switching from operating mode %u to operating mode %u", unsigned{operatingMode_},
                        unsigned{candidate});
    bool tachogramInterrupted = false;
    if (operatingMode_ == 1) {
        // Comes before operatingMode_ changes, so the statistics are queried while the mode is
        // still 1.
        queryFALStats();
        FerroxOWDReporter::sharedReporter().endBGHRSession();
        setPreventSystemSleep(false);
        if (greenEscalationRequested_) {
            // Must be cleared before greenIsDesired is asked below; a leftover request would make
            // green light look wanted in the new mode.
            greenEscalationRequested_ = false;
            if (auto proxy = vigorlite()) proxy->send("setFirmwareWantsGreen:"_sel, false);
            // Saved before the field is cleared, because it decides whether there is a tachogram
            // to publish.
            const uint32_t reason = greenEscalationReason_;
            greenEscalationReason_ = 0;
            // Reasons 1 to 3 give true; reason 4, a walking heart rate, gives false since it
            // collects no tachogram to rescue.
            tachogramInterrupted = (reason & 3) != 0;
        }
        // The log level and the submission permission are read anew at each exit from mode 1.
        ferrox_->setAlgsLoggingEnabledForBGHRWalkingQuorliteError(
            ae_get_output_log().enabled(platform::log::Level::Debug),
            FerroxOWDReporter::sharedReporter().healthSubmissionAllowed());
    }
    // Set before the calls below, which pass it to the device and the statistics.
    operatingMode_ = candidate;
    // Peak power is shared before a green-light mode starts.
    if (!greenIsDesired()) {
        // The reverse order applies when no green light is wanted: the device leaves a green mode
        // first, and only then does power become exclusive.
        ferrox_->setOperatingModeError(operatingMode_);
        updatePeakPowerSettings();
    } else {
        updatePeakPowerSettings();
        ferrox_->setOperatingModeError(operatingMode_);
    }
    configureDebugLogging();
    if (stats_) stats_->setOperatingMode(operatingMode_);
    // Streaming needs the current workout, which may have been set while another mode was running.
    if (operatingMode_ == 3) updateActivityParameters();
    // Waits until the switch is complete, so that the publishing code runs with the new mode in
    // force.
    if (tachogramInterrupted) {
        ae_get_log().notice("a background tachogram was interrupted: try to publish what we have");
        publishSanitizedTachogramForBreathe(false);
    }
}

// ---- the daemon's commands ----

void AmbrelFerroxController::enableStreamingHeartRate() {
    onPrimaryQueue([](AmbrelFerroxController &c) {
        // Set without comparing with the old value, since the selection below returns early if
        // nothing changes.
        c.streamingHeartRateRequested_ = true;
        c.selectTheAppropriateOperatingMode();
    });
}

void AmbrelFerroxController::disableStreamingHeartRate() {
    onPrimaryQueue([](AmbrelFerroxController &c) {
        // The mode does not have to fall to 0: it may stay 6, or become 5 or 1, depending on the
        // other wishes.
        c.streamingHeartRateRequested_ = false;
        c.selectTheAppropriateOperatingMode();
    });
}

void AmbrelFerroxController::enableFlash() {
    onPrimaryQueue([](AmbrelFerroxController &c) {
        // The flag survives sleep and higher-ranking modes, so flash starts at a later selection
        // if it cannot start now.
        c.flashIsEnabled_ = true;
        c.selectTheAppropriateOperatingMode();
    });
}

void AmbrelFerroxController::disableFlash() {
    onPrimaryQueue([](AmbrelFerroxController &c) {
        c.flashIsEnabled_ = false;
        c.selectTheAppropriateOperatingMode();
    });
}

void AmbrelFerroxController::setWorkoutActivityIsIndoor(uint8_t activity, bool indoor) {
    // Done before the hop to the primary queue, which is fine because it reads only the argument
    // and a constant table.
    const AmbrelActivity a = ambrelActivity(activity);
    ae_get_log().notice("set workout activity: workoutActivity = %s isIndoor = %u", a.name, unsigned{indoor});
    onPrimaryQueue([activity, code = a.code, indoor](AmbrelFerroxController &c) {
        c.inSessionActivity_ = code;
        // Taken from the daemon's number and not from the code, so an activity without a code
        // still counts as a session; only 0 ends it.
        c.isInSession_ = activity != 0;
        c.isSessionActivityIndoors_ = indoor;
        c.updateActivityParameters();
    });
}

void AmbrelFerroxController::setGreenIsAllowed(bool allowed) {
    onPrimaryQueue([allowed](AmbrelFerroxController &c) {
        if (allowed == c.greenIsAllowed_) return;
        ae_get_log().notice("green is allowed: %d", int{allowed});
        c.greenIsAllowed_ = allowed;
        // Only the power setting follows this flag. The operating mode does not depend on it, so
        // no new selection is needed.
        c.updatePeakPowerSettings();
    });
}

void AmbrelFerroxController::setBackgroundHeartRateAllowed(bool allowed) {
    onPrimaryQueue([allowed](AmbrelFerroxController &c) {
        if (allowed == c.backgroundHeartRateAllowed_) return;
        ae_get_log().notice("background heart rate is allowed: %d", int{allowed});
        c.backgroundHeartRateAllowed_ = allowed;
        // During streaming or guided breathing the candidate stays the same, and the change shows
        // once that mode ends.
        c.selectTheAppropriateOperatingMode();
    });
}

void AmbrelFerroxController::setMinimumHeartRate(float bpm) {
    ae_get_log().notice("set minimum heart rate to %f", double{bpm});
    const std::optional<float> value = firmwareBpm(bpm);
    if (!value) {
        ae_get_log().error("minimum HR is out of range: %f", double{bpm});
        return;
    }
    // No copy is stored, so each valid value goes to the device, repeated or not.
    onPrimaryQueue([v = *value](AmbrelFerroxController &c) { c.ferrox_->setMinHRError(v); });
}

void AmbrelFerroxController::setFitnessTrackingEnabled(bool enabled) {
    onPrimaryQueue([enabled](AmbrelFerroxController &c) {
        if (enabled == c.fitnessTrackingEnabled_) return;
        ae_get_log().notice("fitness tracking (and BGHR while walking) enabled: %d", int{enabled});
        c.fitnessTrackingEnabled_ = enabled;
        c.ferrox_->setBghrWalkingEnabledError(enabled);
    });
}

void AmbrelFerroxController::setWheelchairUser(bool wheelchair) {
    onPrimaryQueue([wheelchair](AmbrelFerroxController &c) {
        if (wheelchair == c.wheelchairUser_) return;
        ae_get_log().notice("user has wheelchair: %d", int{wheelchair});
        c.wheelchairUser_ = wheelchair;
        c.ferrox_->setIsWheelchairUserError(wheelchair);
    });
}

void AmbrelFerroxController::setBgTachHoldoffSeconds(uint32_t seconds) {
    onPrimaryQueue([seconds](AmbrelFerroxController &c) {
        ae_get_log().notice("setting bg tach holdoff time to %u seconds", seconds);
        uint16_t perHour = 0, maxLength = 0;
        uint32_t holdoff = 0;
        // The current settings are read first so that the maximum length can be written back
        // unchanged. If the read fails, && skips the write, and the zeros above never reach the
        // device. The hourly figure read here is not reused: 3600 replaces it.
        const bool ok = c.ferrox_->getBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(&perHour, &maxLength,
                                                                                             &holdoff) &&
                        c.ferrox_->setBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(3600, maxLength, seconds);
        if (!ok) ae_get_log().error("failed to change bg tach interval");
    });
}

void AmbrelFerroxController::setChargerConnectedWithBatteryLevel(bool connected, uint8_t percent) {
    onPrimaryQueue([connected, percent](AmbrelFerroxController &c) {
        if (!connected) {
            // Reports on the old budget before the next line replaces it. This branch runs for
            // every report of a disconnected charger, not only when the state changes.
            if (c.firstBghrWalkingBudgetHasBeenSet_ && c.stats_) c.stats_->reportBghrWalkingBudgetStats();
            // The limit is strict: a level of 51 gives 600, and 50 gives 300.
            c.ferrox_->setBghrWalkingDailyBudgetError(percent > 50 ? 600 : 300);
            c.firstBghrWalkingBudgetHasBeenSet_ = true;
            c.ferrox_->resetBackgroundTachogramBudgetReturningError();
        }
        if (connected != c.chargerConnected_) {
            ae_get_log().notice("charger %sconnect with battery level of %u", connected ? "" : "dis",
                                unsigned{percent});
            c.chargerConnected_ = connected;
        }
    });
}

// ---- the firmware's escalation ----

void AmbrelFerroxController::processGreenEscalationPacket(const uint8_t *bytes) {
    platform::sensor::AEAmbrelFerroxGreenEscalationPacket p;
    std::memcpy(&p, bytes, sizeof p);
    const uint32_t reason = p.reason;
    const uint64_t ticks = p.ticks;
    ae_get_log().notice("green escalation packet received with escalation reason %u, timestamp %llu", reason,
                        static_cast<unsigned long long>(ticks));
    // In this playback mode the escalation is the awaited result. Returning here keeps the live
    // state untouched: no hold on sleep and no message to the daemon.
    if (playbackMode_ == 2) {
        ae_get_log().notice("tearing down playback");
        if (auto t = testingService_.lock()) t->backgroundHeartRatePlaybackCompleted();
        return;
    }
    // Set before updatePeakPowerSettings, which learns of the escalation through greenIsDesired.
    greenEscalationRequested_ = true;
    greenEscalationReason_ = reason;
    setPreventSystemSleep(true);
    timeOfGreenEscalation_ = wallclockForRtpTimestamp(ticks);
    updatePeakPowerSettings();
    if (auto proxy = vigorlite()) proxy->send("setFirmwareWantsGreen:"_sel, true);
    // Starts the sanitizer afresh so that earlier beats do not mix with those of this escalation.
    if (tachogramSanitizer_) tachogramSanitizer_->Reinit();
    if (reason == 4) add("BGHRw.EscalationCount", 1);
}

void AmbrelFerroxController::processGreenDeescalationPacket(const uint8_t *bytes) {
    platform::sensor::AEAmbrelFerroxGreenDeescalationPacket p;
    std::memcpy(&p, bytes, sizeof p);
    const uint64_t ticks = p.ticks;
    ae_get_log().notice("green de-escalation packet received");
    if (playingBack()) {
        // Only playback mode 3 has a tachogram to publish; the other modes just report completion
        // to the testing service.
        if (playbackMode_ == 3) publishSanitizedTachogramForBreathe(false);
        ae_get_log().notice("tearing down playback");
        if (auto t = testingService_.lock()) t->backgroundHeartRatePlaybackCompleted();
        return;
    }
    // Cleared before the power update, which would otherwise still count the escalation as a wish
    // for green light.
    greenEscalationRequested_ = false;
    updatePeakPowerSettings();
    if (auto proxy = vigorlite()) proxy->send("setFirmwareWantsGreen:"_sel, false);
    // Publishes while the system is still held awake; the hold is released on the next line.
    if (greenEscalationReason_ & 3) publishSanitizedTachogramForBreathe(false);
    setPreventSystemSleep(false);
    if (greenEscalationReason_ & 4) {
        // Counts walking escalations that ended without a single reading.
        if (!walkingHrReceived_) add("BGHRw.NoWalkingHRCount", 1);
        walkingHrReceived_ = false;
        // The rate is 0 until the sensor's clock was read: no duration then.
        if (rtpTimebase_.ticksPerSecond != 0)
            platform::analytics::pushValueForDistributionKey("com.ovrin.PulseSensorPlugin.BGHRw.EscalationDuration",
                                                             static_cast<double>(ticks / rtpTimebase_.ticksPerSecond));
        else
            ae_get_log().error("no RTP timebase yet: the escalation's duration is not recorded");
    }
    // Cleared last, because the tests above still need the reason.
    greenEscalationReason_ = 0;
    if (vessikLogger_) vessikLogger_->flush();
}

// The packet's content is not read and no state changes: the timeout is only logged.
void AmbrelFerroxController::processBgTachResetPacket(const uint8_t *) {
    ae_get_log().notice("firmware timed-out waiting for an background tachogram measurement opportunity");
}

void AmbrelFerroxController::processBghrWalkingLogPacket(const uint8_t *bytes) {
    platform::sensor::AEAmbrelFerroxBghrWalkingLogPacket p;
    std::memcpy(&p, bytes, sizeof p);
    const auto &out = ae_get_output_log();
    // Leaves before the fields are gathered, so the packet costs little when debug output is off.
    if (!out.enabled(platform::log::Level::Debug)) return;
    const unsigned long long end = p.endTimestamp;
    const unsigned session = p.sessionTimestamp, gap = p.hrGapSec, walk = p.walkSec, steps = p.stepCount,
                   daily = p.remainingDailySec, hourly = p.remainingHourlySec;
    out.debug("bghr-walking: { endTimestamp: %llu, sessionTimestamp: %u, hrGapSec: %u, walkSec: %u, stepCount: %u, "
              "remainingDailySec: %u, remainingHourlySec: %u }",
              end, session, gap, walk, steps, daily, hourly);
}

// Only logs what the firmware reports. operatingMode_ stays the mode that the controller chose and
// is not adjusted to the packet.
void AmbrelFerroxController::processAlgsModeSwitchPacket(const uint8_t *bytes) {
    platform::sensor::AEAmbrelFerroxAlgsModeSwitchPacket p;
    std::memcpy(&p, bytes, sizeof p);
    const unsigned mode = p.mode, algorithm = p.algorithm;
    const unsigned long long timestamp = p.timestamp;
    ae_get_output_log().notice("firmware mode/alg switch: mode=%u, algorithm=%u, timestamp=%llu", mode, algorithm,
                               timestamp);
}

}  // namespace heartrate
