// Airplane-mode mirroring: a switch-on at the wrist asks the phone to follow
// and takes effect when the relay reports the send, when it fails or times
// out, or at once without the phone nearby; the phone's request switches the
// wrist on a second later. Switching off is local only.

#include "companion/settings/tss_server.h"
#include "platform/prefs/prefs.h"

namespace companion {

namespace {

constexpr const char *kSettingsDomain = "com.ovrin.tikosystemsettings";
constexpr const char *kMirrorTimeoutKey = "mirror-airplane-timout";
constexpr const char *kEducationKey = "AirplaneModeEducation";
constexpr const char *kAirplaneQueueOneIdentifier = "airplaneMode";
constexpr const char *kAirplaneUtilityName = "airplane";
// Seconds. Stands in when the preference holds no integer or a negative one.
constexpr double kDefaultMirrorTimeout = 10;

}  // namespace

// Runs in two stages: the caller is answered at once, then the switch is worked out on
// airplaneModeQueue_. A switch-on there ends in one of three ways: applied directly, left to the
// send result or timer, or applied after a send that failed immediately.
void TSSServer::enableAirplaneModeCompletionHandler(bool enable, TSSCompletionHandler completion) {
    log().notice("Enabling Airplane Mode: (%d), completionHandler: (%p)", int(enable),
                 static_cast<const void *>(&completion));
    // The client learns nothing of the mirroring's outcome.
    if (completion) completion(std::nullopt);
    // Taken before the block is queued, so the process is held for the whole wait. Each way out of
    // the block has to end it exactly once, early returns included.
    platform::ipc::beginTransaction();
    auto self = shared_from_this();
    airplaneModeQueue_->async([self, enable] {
        if (!enable) {
            // Every pending mirror message is given up: none may later switch
            // airplane mode on against this switch-off.
            self->rlyQueue_->sync([&] {
                // Cancelling reaches only mirrors still in the timer map. An outcome already taken
                // from there may be queued behind this block, and the count stops it: captured at
                // 4, it finds 5 when it runs and does nothing.
                ++self->airplaneModeSwitchOffs_;
                // The loop ends only because cancelling takes the entry out of the map.
                while (!self->airplaneModeDeliveryTimers_.empty())
                    self->cancelTimerForIdentifierTimersUtilityName(self->airplaneModeDeliveryTimers_.begin()->first,
                                                                    &self->airplaneModeDeliveryTimers_,
                                                                    kAirplaneUtilityName);
            });
            self->tellRadiosPrefsToEnableAirplaneMode(false);
            platform::ipc::endTransaction();
            return;
        }
        // Comes before the nearby check, so the explanation also appears when no phone is in
        // reach.
        self->displayAirplaneModeMirroringUserEducationAlertIfNeeded();
        if (!self->isDefaultPairedDeviceNearby()) {
            self->tellRadiosPrefsToEnableAirplaneMode(true);
            platform::ipc::endTransaction();
            return;
        }
        const double timeout = mirrorAirplaneSendTimeout();
        TSSAirplaneModeMsg message;
        message.setEnabled(true);
        std::string identifier;
        // The send result and the timer both live on rlyQueue; arming there
        // with the send keeps a quick result from finding no timer.
        std::optional<platform::Error> error;
        // This blocks airplaneModeQueue_ until rlyQueue_ is free. Work on rlyQueue_ must therefore
        // hand over to airplaneModeQueue_ with async; a sync in that direction could deadlock.
        self->rlyQueue_->sync([&] {
            // The send fills in the identifier that keys the timer below, so it has to come first.
            // The same timeout serves both the message and the local timer.
            error = self->sendMessageIdentifierSendTimeoutWantsAcknowledgementQueueOneIdentifierOverBluetoothOnly(
                message, &identifier, timeout, false, kAirplaneQueueOneIdentifier, true);
            if (error) return;
            // The server owns the timer map, so a strong reference in the handler would form a
            // cycle for as long as the timer is pending.
            std::weak_ptr<TSSServer> weak = self;
            self->scheduleTimerForIdentifierRequestsTimeoutTimeoutHandlerTimersUtilityName(
                identifier, nullptr, timeout,
                [weak](const TSSReplyBlock &) {
                    auto server = weak.lock();
                    if (!server) return;
                    platform::ipc::beginTransaction();
                    // Read on rlyQueue_, where the count is also raised, so a switch-off falls
                    // clearly before or after this timeout.
                    const uint64_t switchOffs = server->airplaneModeSwitchOffs_.load();
                    server->airplaneModeQueue_->async([server, switchOffs] {
                        if (server->airplaneModeSwitchOffs_.load() == switchOffs) server->failedToMirrorAirplaneMode();
                        else log().notice("Airplane Mode was switched off since the mirror timed out");
                        platform::ipc::endTransaction();
                    });
                },
                &self->airplaneModeDeliveryTimers_, kAirplaneUtilityName);
        });
        if (error) {
            log().error("Could not send the Airplane Mode Mirroring message: (%s)", error->localizedDescription());
            // No count check is needed here: switch-offs are raised from blocks of this same
            // serial queue, so none can slip in while this one runs.
            self->failedToMirrorAirplaneMode();
        }
        platform::ipc::endTransaction();
    });
}

// Call on rlyQueue_, which guards the timer map. False means the identifier is not a pending
// mirror, either because it belongs to other traffic or because a switch-off has cancelled it.
bool TSSServer::messageIdentifierDidSendWithSuccessErrorForAirplaneMode(const std::string &identifier, bool success,
                                                                        const std::optional<platform::Error> &error) {
    if (airplaneModeDeliveryTimers_.find(identifier) == airplaneModeDeliveryTimers_.end()) return false;
    // Cancelled before the outcome is queued, so the timeout cannot report a failure for a message
    // that already has its result.
    cancelTimerForIdentifierTimersUtilityName(identifier, &airplaneModeDeliveryTimers_, kAirplaneUtilityName);
    platform::ipc::beginTransaction();
    auto self = shared_from_this();
    const uint64_t switchOffs = airplaneModeSwitchOffs_.load();
    airplaneModeQueue_->async([self, identifier, success, error, switchOffs] {
        if (self->airplaneModeSwitchOffs_.load() != switchOffs) {
            log().notice("Airplane Mode was switched off since message (%s) was sent", identifier);
        } else if (success) {
            log().notice("Remote device successfully received Airplane Mode Mirroring message");
            self->tellRadiosPrefsToEnableAirplaneMode(true);
        } else {
            log().error("Airplane Mode Mirroring message (%s) failed to send with error: (%s)", identifier,
                        error ? error->localizedDescription() : std::string("(null)"));
            self->failedToMirrorAirplaneMode();
        }
        platform::ipc::endTransaction();
    });
    return true;
}

// Reads the preference afresh for each mirror. A stored 25 gives 25.0 and 0 is accepted as it is,
// while -3, a string or a missing value gives 10.
double TSSServer::mirrorAirplaneSendTimeout() {
    platform::prefs::synchronize(kSettingsDomain);
    const platform::Value value = platform::prefs::copyValue(kSettingsDomain, kMirrorTimeoutKey);
    const std::optional<int64_t> seconds = value.isInt() || value.isUInt() ? value.asInt() : std::nullopt;
    if (seconds && *seconds >= 0) return double(*seconds);
    return kDefaultMirrorTimeout;
}

// A failed mirror does not hold the wrist back: the user is alerted and airplane mode still goes
// on here.
void TSSServer::failedToMirrorAirplaneMode() {
    if (device_.displayAlertFailedRemoteAirplaneMode) device_.displayAlertFailedRemoteAirplaneMode();
    tellRadiosPrefsToEnableAirplaneMode(true);
}

// Each switch in this file, on or off, ends here. Without the device hook the request is only
// logged.
void TSSServer::tellRadiosPrefsToEnableAirplaneMode(bool enable) {
    log().notice("Effectively enable/disable (%d) Airplane Mode", int(enable));
    if (device_.setAirplaneModeWithoutMirroring) device_.setAirplaneModeWithoutMirroring(enable);
}

// A stored true ends this at once, so the explanation is shown one time and not at each switch-on.
void TSSServer::displayAirplaneModeMirroringUserEducationAlertIfNeeded() {
    platform::prefs::synchronize(kSettingsDomain);
    if (platform::prefs::copyValue(kSettingsDomain, kEducationKey).boolValue()) return;
    if (device_.displayAirplaneModeMirroringUserEducationAlert) device_.displayAirplaneModeMirroringUserEducationAlert();
    platform::prefs::setValue(kSettingsDomain, kEducationKey, platform::Value(true));
    platform::prefs::synchronize(kSettingsDomain);
    // The phone learns that the explanation was shown.
    if (device_.synchronizeUserDefaultsDomainKeys) device_.synchronizeUserDefaultsDomainKeys(kSettingsDomain, {kEducationKey});
}

void TSSServer::handleAirplaneModeMsg(const TSSProtobuf &protobuf) {
    TSSAirplaneModeMsg message;
    if (!message.readFromData(protobuf->data())) {
        log().error("Could not parse incoming protobuf");
        return;
    }
    log().notice("Received Airplane Mode request (%d)", int(message.enabled()));
    // The phone can only switch the wrist on; a request to switch off is dropped whoever sent it.
    if (!message.enabled()) return;
    // The radios go off only at the word of the active paired device.
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping an Airplane Mode request from (%s): not the active paired device",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    // Held across the delay as well, so the process is kept until the switch is made.
    platform::ipc::beginTransaction();
    auto self = shared_from_this();
    airplaneModeQueue_->after(phoneAirplaneModeDelay_, [self] {
        // Goes straight to the radios, not through enableAirplaneModeCompletionHandler, so the
        // phone's own request is not mirrored back to it.
        self->tellRadiosPrefsToEnableAirplaneMode(true);
        platform::ipc::endTransaction();
    });
}

}  // namespace companion
