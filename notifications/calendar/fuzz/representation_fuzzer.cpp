// Calendar representations and notes from a bulletin's context: any
// property list must make a representation (or none) and a relative date
// without crashing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/calendar/tcal_bulletin_client_view.h"
#include "platform/calendar/calendar.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    auto r = platform::calendar::TCUIKEventNotificationRepresentation::representationWithDictionary(*value);
    if (!r) return 0;
    (void)r->dictionary();
    if (r->date) (void)notifications::relativeDateKeyForDate(*r->date, r->allDay, 0);
    return 0;
}
