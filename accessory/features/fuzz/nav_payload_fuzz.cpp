// Archived guidance and maneuver dictionaries of navigation apps, read as
// the daemon's IPC requests read them (property-list classes only) and
// built into the route guidance messages, which must encode.
//
// Input: a mode byte (bit 0: maneuver update), then the archive.

#include <cstdint>
#include <cstdlib>

#include "accessory/features/navigation.h"
#include "platform/archive/value_objects.h"
#include "platform/log/log.h"

using namespace accessory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        setenv("CORVEL_ROOT", "/nonexistent/corvel-nav-fuzz", 1);
        return true;
    }();
    (void)setUp;
    if (size < 1 || size > 0x10000) return 0;
    std::optional<platform::Value> dict = platform::archive::unarchiveValue(std::span<const uint8_t>(data + 1, size - 1));
    if (!dict || !dict->isDictionary()) return 0;
    const bool maneuver = data[0] & 1;
    Acp2Message m(maneuver ? kAcp2MsgRouteGuidanceManeuverUpdate : kAcp2MsgRouteGuidanceUpdate);
    if (maneuver)
        Acp2BuildRouteGuidanceManeuverUpdate(*dict, m);
    else
        Acp2BuildRouteGuidanceUpdate(*dict, m);
    const uint16_t length = m.getRawMsgLength();
    if (length != 0) {
        platform::Bytes wire(length);
        if (m.generateRawMsgBuffer(wire.data()) != length) abort();
    }
    return 0;
}
