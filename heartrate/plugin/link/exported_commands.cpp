/*
 * Stands between the link and the controller: the daemon's selectors are bound to C++ methods, and
 * one check sits in front of them all. An incoming call lands in the method bound to its selector,
 * which asks admit() for the controller and forwards its arguments only if a pointer comes back.
 * The check runs again for every command, against the connection that command came on; no earlier
 * yes is remembered here. What calls share is the pid last refused, which affects logging and
 * nothing else.
 */
#include "heartrate/plugin/link/exported_commands.h"

#include "heartrate/plugin/link/health_daemon_trust.h"
#include "heartrate/plugin/link/log_channels.h"

namespace heartrate {

// Each selector has to agree with kAEHLPluginProtocol in spelling and argument widths. The colons
// count the arguments: setWorkoutActivity:isIndoor: has two, for a uint8_t and a bool. A new
// command also needs a virtual in AEHLPluginCommands and an entry in both tables of the command
// fuzzer, kSelectors and kWidths, which run in the same order.
PLATFORM_RUNTIME_REGISTER(AEHLPluginExportedObject) {
    using E = AEHLPluginExportedObject;
    c.method<&E::enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration>(
        "enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:");
    c.method<&E::guidedBreathingHasStarted>("guidedBreathingHasStarted");
    // The one argument here is the reply itself, received as a std::function.
    c.method<&E::disableLarkspinAndReceiveSummary>("disableLarkspinAndReceiveSummary:");
    c.method<&E::disableLarkspin>("disableLarkspin");
    c.method<&E::enableStreamingHeartRate>("enableStreamingHeartRate");
    c.method<&E::disableStreamingHeartRate>("disableStreamingHeartRate");
    c.method<&E::enableFlash>("enableFlash");
    c.method<&E::disableFlash>("disableFlash");
    c.method<&E::setWorkoutActivityIsIndoor>("setWorkoutActivity:isIndoor:");
    c.method<&E::setGreenIsAllowed>("setGreenIsAllowed:");
    c.method<&E::setBackgroundHeartRateAllowed>("setBackgroundHeartRateAllowed:");
    c.method<&E::setMinimumHeartRate>("setMinimumHeartRate:");
    c.method<&E::setQuorliteEnabled>("setQuorliteEnabled:");
    c.method<&E::setFitnessTrackingEnabled>("setFitnessTrackingEnabled:");
    c.method<&E::setQuorliteThresholdHeartRate>("setQuorliteThresholdHeartRate:");
    c.method<&E::setWheelchairUser>("setWheelchairUser:");
    c.method<&E::setBgTachHoldoffSeconds>("setBgTachHoldoffSeconds:");
    c.method<&E::setChargerConnectedWithBatteryLevel>("setChargerConnected:withBatteryLevel:");
    c.method<&E::requestBackgroundTachogramWithMaxRetries>("requestBackgroundTachogramWithMaxRetries:");
    c.method<&E::overrideVessikLoggingPreferenceWithValue>("overrideVessikLoggingPreferenceWithValue:");
    c.method<&E::removeVessikLoggingPreferenceOverride>("removeVessikLoggingPreferenceOverride");
    c.conformsTo("AEHLPlugin");
}

// An empty trust falls back to peerIsHealthDaemon, so an object built here has a check to run. The
// default constructor leaves trust_ empty, and admit() then refuses every call. The target is held
// weakly: this object does not keep the controller alive.
AEHLPluginExportedObject::AEHLPluginExportedObject(std::weak_ptr<AEHLPluginCommands> target, Trust trust)
    : target_(std::move(target)), trust_(trust ? std::move(trust) : Trust(&peerIsHealthDaemon)) {}

// Gives the controller for the length of one command, or null when the command must go no further.
// The command name is used for the log line alone.
std::shared_ptr<AEHLPluginCommands> AEHLPluginExportedObject::admit(const char *command) {
    auto connection = platform::proxy::Connection::current();
    // The order matters: the connection is tested before it is dereferenced, and trust_ before it
    // is called, since calling an empty std::function throws. A command with no current connection
    // is refused too.
    if (!connection || !trust_ || !trust_(*connection)) {
        const pid_t pid = connection ? connection->peer().pid() : -1;
        std::lock_guard lock(mutex_);
        // Only a change of pid is logged, so a peer that keeps sending fills no log. Refusals from
        // pids 41, 41, 52, 41 give three lines, as just the latest pid is kept. A missing
        // connection counts as -1, which differs from the initial 0, so the first of those is
        // logged as well.
        if (pid != lastRefused_) {
            lastRefused_ = pid;
            ae_get_log().error("%s from %@, which is not the health daemon: ignored (and what else it sends)", command,
                               connection ? connection->peer() : platform::ipc::PeerIdentity{});
        }
        // The link is dropped too: kept, it could be trusted a moment later
        // with the commands it sent already lost. Its owner connects again.
        if (connection) connection->invalidate();
        return nullptr;
    }
    // Null as well when the controller is already gone; the command is then dropped without a log
    // line. Otherwise the shared_ptr keeps the controller alive until the forwarded call returns.
    return target_.lock();
}

void AEHLPluginExportedObject::enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(
    double ratio, double rate, uint16_t duration) {
    // The names given to admit() are sometimes shorter than the selector, as here, so search the
    // log for the short form.
    if (auto t = admit("enableLarkspin"))
        t->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(ratio, rate, duration);
}
void AEHLPluginExportedObject::guidedBreathingHasStarted() {
    if (auto t = admit("guidedBreathingHasStarted")) t->guidedBreathingHasStarted();
}
// The reply is moved on to the controller, which then owns the answer. With the controller gone it
// is dropped just as for a refused caller.
void AEHLPluginExportedObject::disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) {
    // Refused, the reply is dropped, which answers the caller with an error.
    if (auto t = admit("disableLarkspinAndReceiveSummary")) t->disableLarkspinAndReceiveSummary(std::move(reply));
}
void AEHLPluginExportedObject::disableLarkspin() {
    if (auto t = admit("disableLarkspin")) t->disableLarkspin();
}
void AEHLPluginExportedObject::enableStreamingHeartRate() {
    if (auto t = admit("enableStreamingHeartRate")) t->enableStreamingHeartRate();
}
void AEHLPluginExportedObject::disableStreamingHeartRate() {
    if (auto t = admit("disableStreamingHeartRate")) t->disableStreamingHeartRate();
}
void AEHLPluginExportedObject::enableFlash() {
    if (auto t = admit("enableFlash")) t->enableFlash();
}
void AEHLPluginExportedObject::disableFlash() {
    if (auto t = admit("disableFlash")) t->disableFlash();
}
void AEHLPluginExportedObject::setWorkoutActivityIsIndoor(uint8_t activity, bool indoor) {
    if (auto t = admit("setWorkoutActivity")) t->setWorkoutActivityIsIndoor(activity, indoor);
}
void AEHLPluginExportedObject::setGreenIsAllowed(bool allowed) {
    if (auto t = admit("setGreenIsAllowed")) t->setGreenIsAllowed(allowed);
}
void AEHLPluginExportedObject::setBackgroundHeartRateAllowed(bool allowed) {
    if (auto t = admit("setBackgroundHeartRateAllowed")) t->setBackgroundHeartRateAllowed(allowed);
}
// The float goes on as it came, NaN and infinities included; judging the value is left to the
// controller.
void AEHLPluginExportedObject::setMinimumHeartRate(float bpm) {
    if (auto t = admit("setMinimumHeartRate")) t->setMinimumHeartRate(bpm);
}
void AEHLPluginExportedObject::setQuorliteEnabled(bool enabled) {
    if (auto t = admit("setQuorliteEnabled")) t->setQuorliteEnabled(enabled);
}
void AEHLPluginExportedObject::setFitnessTrackingEnabled(bool enabled) {
    if (auto t = admit("setFitnessTrackingEnabled")) t->setFitnessTrackingEnabled(enabled);
}
void AEHLPluginExportedObject::setQuorliteThresholdHeartRate(float bpm) {
    if (auto t = admit("setQuorliteThresholdHeartRate")) t->setQuorliteThresholdHeartRate(bpm);
}
void AEHLPluginExportedObject::setWheelchairUser(bool wheelchair) {
    if (auto t = admit("setWheelchairUser")) t->setWheelchairUser(wheelchair);
}
void AEHLPluginExportedObject::setBgTachHoldoffSeconds(uint32_t seconds) {
    if (auto t = admit("setBgTachHoldoffSeconds")) t->setBgTachHoldoffSeconds(seconds);
}
// The percentage is not clamped on the way: a uint8_t can carry up to 255.
void AEHLPluginExportedObject::setChargerConnectedWithBatteryLevel(bool connected, uint8_t percent) {
    if (auto t = admit("setChargerConnected")) t->setChargerConnectedWithBatteryLevel(connected, percent);
}
void AEHLPluginExportedObject::requestBackgroundTachogramWithMaxRetries(uint32_t retries) {
    if (auto t = admit("requestBackgroundTachogram")) t->requestBackgroundTachogramWithMaxRetries(retries);
}
void AEHLPluginExportedObject::overrideVessikLoggingPreferenceWithValue(uint32_t mask) {
    if (auto t = admit("overrideVessikLoggingPreference")) t->overrideVessikLoggingPreferenceWithValue(mask);
}
// Takes no value and does not check whether an override was set; that state is the controller's.
void AEHLPluginExportedObject::removeVessikLoggingPreferenceOverride() {
    if (auto t = admit("removeVessikLoggingPreferenceOverride")) t->removeVessikLoggingPreferenceOverride();
}

}  // namespace heartrate
