#pragma once
// accycarrierd's logging mask: a line of level n is written only while bit n
// is set. The boolean preference "Logging" of "com.ovrin.accycarrierd" sets
// bit 1; the server reloads the mask when the logging preferences change.

#include <cstdint>
#include <string_view>

#include "platform/log/log.h"

namespace accessory {

inline constexpr const char *kACPTransportPreferencesDomain = "com.ovrin.accycarrierd";
inline constexpr const char *kACPTransportSubsystem = "com.ovrin.accycarrierd";

void ACPTLoadLoggingPreferences();
uint32_t ACPTLoggingMask();
bool ACPTLogLevelEnabled(unsigned level);

// The file name of a source path, for "%s:%s-%d" log prefixes.
constexpr const char *ACPTFileName(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/') name = p + 1;
    }
    return name;
}

// The daemon's structured log, one handle per area.
const platform::log::Handle &ACPTLog(std::string_view category);

// A system-log line at warning level, written only while the level is on.
template <class... A>
void ACPTSyslogAtLevel(unsigned level, std::string_view fmt, const A &...args) {
    if (ACPTLogLevelEnabled(level)) platform::log::syslog(platform::log::kPriorityWarning, fmt, args...);
}

// A system-log line at error level, always written.
template <class... A>
void ACPTSyslogError(std::string_view fmt, const A &...args) {
    platform::log::syslog(platform::log::kPriorityError, fmt, args...);
}

}  // namespace accessory
