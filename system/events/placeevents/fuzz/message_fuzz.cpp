// Messages from the location daemon: each input is a property list (XML or
// binary) taken as a message, and also as the archive of a wake message's
// info. Nothing may crash; there is no client to wake.

#include <cstdint>
#include <span>

#include "platform/dispatch/runloop.h"
#include "platform/location/geofix_registration.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/events/placeevents/place_events.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    namespace location = platform::location;
    static auto *events = new std::shared_ptr<sys::PlaceEvents>(sys::createPlaceEvents(platform::dispatch::RunLoop::current()));
    std::span<const uint8_t> bytes(data, size);
    if (auto message = platform::plist::parse(bytes)) sys::geofixdEventsHandleMessage(**events, *message, true);
    Value wake = location::connectionMessage(location::kCLConnectionMessageWakeClient);
    wake[location::kCLConnectionMessageInfoKey] = Value(platform::Bytes(bytes.begin(), bytes.end()));
    sys::geofixdEventsHandleMessage(**events, wake, true);
    return 0;
}
