// Test playback on the newer sensor: its firmware replays a recording in
// place of measuring, and the controller completes the replay toward the
// test service.

#include <cmath>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/dispatch/queue.h"

namespace heartrate {

// Undoes commencePlayback: playback goes off first, then the sensor gets operatingMode_ back,
// which a replay never overwrites. On a physical sensor neither setting is written.
void AmbrelFerroxController::ensurePlaybackIsDisabled() {
    if (!ferrox_->isVirtual()) return;
    ferrox_->setPlaybackEnableWithModeModeError(false, 0);
    ferrox_->setOperatingModeError(operatingMode_);
}

// Puts the sensor in mode 0 before playback is enabled. operatingMode_ is left alone on purpose:
// it is the value ensurePlaybackIsDisabled() writes back once the replay ends.
void AmbrelFerroxController::commencePlayback(uint8_t mode) {
    playbackMode_ = mode;
    ferrox_->setOperatingModeError(0);
    ferrox_->setPlaybackEnableWithModeModeError(true, mode);
}

// A replay feeds the health record: only a virtual sensor plays back.
#define AMBREL_PLAYBACK_ONLY_ON_VIRTUAL()                                                        \
    if (!ferrox_->isVirtual()) {                                                                 \
        ae_get_log().error("playback on a physical ambrel ferrox plugin: refused");              \
        return;                                                                                  \
    }

void AmbrelFerroxController::commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(
    uint8_t activity, bool indoor, float bpm) {
    ae_get_log().notice("commence streaming heart rate playback");
    AMBREL_PLAYBACK_ONLY_ON_VIRTUAL();
    commencePlayback(0);
    inSessionActivity_ = ambrelWorkoutActivityForAEWorkoutActivity(activity);
    isInSession_ = true;
    isSessionActivityIndoors_ = indoor;
    updateActivityParameters();
    // The value must lie above 0 and at most 255, and its fraction is dropped: 45.5 is sent as 45.
    // NaN fails both comparisons and takes the error branch. A refused minimum does not stop the
    // replay already started.
    if (bpm > 0 && bpm <= 255) ferrox_->setMinHRError(std::floor(bpm));
    else ae_get_log().error("minimum HR is out of range: %f", double{bpm});
}

void AmbrelFerroxController::commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(
    float ratio, float rate, uint16_t seconds) {
    ae_get_log().notice("commence larkspin playback: ieRatio=%f targetRespirationRate=%f duration=%u", double{ratio},
                        double{rate}, unsigned{seconds});
    AMBREL_PLAYBACK_ONLY_ON_VIRTUAL();
    // The engine is built before playback is enabled, so the first replayed beats find it in
    // place. Building can fail and leave larkspin_ null, hence the test before the session is
    // started.
    setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(ratio, rate, seconds);
    commencePlayback(1);
    if (larkspin_) larkspin_->StartGuidedSession();
}

void AmbrelFerroxController::commenceBackgroundHeartRatePlayback() {
    AMBREL_PLAYBACK_ONLY_ON_VIRTUAL();
    commencePlayback(2);
}

void AmbrelFerroxController::commenceBgTachogramDeEscalationPlayback() {
    AMBREL_PLAYBACK_ONLY_ON_VIRTUAL();
    // The replay's tachogram is published with this time as its start, so it must be set before
    // finishPlaybackOnSampleCount() runs.
    timeOfGreenEscalation_ = wallclockNow();
    commencePlayback(3);
}

void AmbrelFerroxController::commenceBghrWalkingDeEscalationPlayback() {
    AMBREL_PLAYBACK_ONLY_ON_VIRTUAL();
    commencePlayback(4);
}

// Reports the end of a replay according to its mode; the count is only logged. playbackMode_ stays
// set, so playback goes on being in force until terminatePlayback().
void AmbrelFerroxController::finishPlaybackOnSampleCount(uint32_t samples) {
    ae_get_log().notice("finish playback on sample count: numSamples=%u", samples);
    auto service = testingService_.lock();
    switch (playbackMode_) {
        case 0:
            if (service) service->streamingHeartRatePlaybackCompleted();
            break;
        // The tachogram is published before the service hears of completion. As playback is still
        // in force, one that cannot be published schedules no retry on the sensor.
        case 3: publishSanitizedTachogramForBreathe(false); [[fallthrough]];
        case 2:
        case 4:
            if (service) service->backgroundHeartRatePlaybackCompleted();
            break;
        case 1: {
            std::weak_ptr<AmbrelFerroxController> weak = weak_from_this();
            std::weak_ptr<AETestingService> weakService = service;
            // After a pause for the replay's last reports; on the primary queue,
            // where the summary is made (a host need not run its main queue).
            primaryQueue_->after(std::chrono::milliseconds(100), [weak, weakService] {
                // The delayed block holds controller and service weakly: either may go away within
                // the 100 ms, and the summary is then dropped.
                auto self = weak.lock();
                if (!self) return;
                self->disableLarkspinAndReceiveSummary([weakService](AEHLDeepBreathingSummary summary) {
                    ae_get_log().notice("sending larkspin summary to OvrinElementsTester");
                    if (auto s = weakService.lock()) s->larkspinPlaybackCompletedWithSummary(summary);
                });
            });
            break;
        }
        default: break;
    }
}

void AmbrelFerroxController::terminatePlayback() {
    ae_get_log().notice("terminate playback");
    // Tested before playbackMode_ becomes 255, the value for no replay; afterwards a streaming
    // replay could not be told apart and its session would stay open.
    if (playbackMode_ == 0) {
        isInSession_ = false;
        updateActivityParameters();
    }
    larkspin_.reset();
    playbackMode_ = 255;
    ensurePlaybackIsDisabled();
}

}  // namespace heartrate
