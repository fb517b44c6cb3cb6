// The crash reporter's support library: its preference functions, which
// analytics code loads at run time (never links) from the path the build
// fixed. Integers are read and numbers written in the ordinary preference
// store.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/prefs/prefs.h"

extern "C" {

// The integer under key in domain; 0 when absent or not an integer, and one
// past 32 bits is held at the end it passes. found, when given, says
// whether it was there.
__attribute__((visibility("default"))) int32_t OSAPreferencesGetIntegerValue(const char *key, const char *domain,
                                                                           bool *found) {
    if (found) *found = false;
    if (!key || !domain) return 0;
    const auto value = platform::prefs::copyValue(domain, key).asInt();
    if (!value) return 0;
    if (found) *found = true;
    // A count written back as one more may have passed 32 bits: it must not
    // come back as a small or negative one.
    return static_cast<int32_t>(std::clamp<int64_t>(*value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

__attribute__((visibility("default"))) void OSAPreferencesSetValue(const char *key, int64_t number,
                                                                  const char *domain) {
    if (!key || !domain) return;
    platform::prefs::setValue(domain, key, platform::Value(number));
}
}
