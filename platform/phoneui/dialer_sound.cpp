/*
 * Turns the controller's play and stop calls into DialerTone requests to the telephony service,
 * both through one helper that waits for the reply.
 */
#include "platform/phoneui/dialer_sound.h"

#include "platform/ipc/error_event.h"
#include "platform/phoneui/services.h"
#include "platform/telephony/call_center.h"

namespace platform::phoneui {

namespace {

void send(const char *action, int32_t character) {
    Value request = Value::dictionary();
    request.set("Operation", "DialerTone");
    request.set("Action", action);
    request.set("Character", int64_t{character});
    const Value reply = telephony::requestCallService(request);
    // An error event, a reply that is no dictionary and a dictionary with an Error entry all count
    // as failure, which is logged but not returned.
    if (ipc::isErrorEvent(reply) || !reply.isDictionary() || reply.get("Error"))
        phoneUILog().debug("dialer tone %s %d not played", action, character);
}

}  // namespace

void TPDialerSoundController::playSoundForDialerCharacter(int32_t character) { send("Play", character); }

void TPDialerSoundController::stopSoundForDialerCharacter(int32_t character) { send("Stop", character); }

}  // namespace platform::phoneui
