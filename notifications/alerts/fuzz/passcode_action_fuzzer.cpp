// A passcode-action request as a peer sends it: any property list must be
// read as a request (any action, type and passcode) or refused, and a read
// one must say whether an entry can be shown, without crashing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/alerts/pu_alert_bundle_controller.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    auto request = notifications::PUPasscodeActionRequest::decode(*value);
    if (!request) return 0;
    const bool entry = request->hasEntry();
    if (entry && (request->action < 0 || request->action > 7)) __builtin_trap();
    if (entry && request->action == 2 && (!request->existingPasscode || request->existingPasscode->empty())) __builtin_trap();
    return 0;
}
