#pragma once
// The job manager's log: errors always; notices (level 5) at the default
// level when the "logToConsole" setting of "com.ovrin.JobTriggerPlugin" is
// on, else as info; detail (level 7) as debug.

#include <string_view>

#include "platform/log/log.h"

namespace sys {

inline constexpr const char *kBTAPluginIdentifier = "com.ovrin.JobTriggerPlugin";
inline constexpr const char *kBTALogToConsoleKey = "logToConsole";
inline constexpr const char *kBTALogToFileKey = "logToFile";
inline constexpr const char *kBTALoggingSettingsDidChangeNotification = "BTALoggingSettingsDidChangeNotification";
inline constexpr const char *kBTAConsoleLogFacility = "com.ovrin.BackgroundTaskAgent.console";

inline constexpr int kBTALogError = 3;
inline constexpr int kBTALogNotice = 5;
inline constexpr int kBTALogDebug = 7;

const platform::log::Handle &btaLogHandle();
// Reads the settings again (at start and on their change notification).
void initializeLogging();
bool btaConsoleLoggingOn();

template <class... A>
void btaLog(int level, std::string_view fmt, const A &...args) {
    const auto &h = btaLogHandle();
    if (level <= kBTALogError)
        h.error(fmt, args...);
    else if (level <= kBTALogNotice)
        h.log(btaConsoleLoggingOn() ? platform::log::Level::Default : platform::log::Level::Info, fmt, args...);
    else
        h.debug(fmt, args...);
}

}  // namespace sys
