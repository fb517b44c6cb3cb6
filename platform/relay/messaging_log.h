#pragma once
// The messaging stack's logging: its log handles (subsystem
// "com.ovrin.Messaging", one category each) and the log channels a person
// switches on for more detail ("TimingLogs", a component's message dumps).
//
// A channel is on while the preference domain kIMLoggingDomain holds true
// under its name. The settings are read at first use and again by
// IMReloadLoggingSettings (an agent's signal 31), not at every question.

#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace platform::relay {

inline constexpr const char *kIMLoggingSubsystem = "com.ovrin.Messaging";
inline constexpr const char *kIMLoggingDomain = "com.ovrin.imbedrock.logging";

// The handle of a messaging log category ("RemoteLoading", "URLLoading", …).
log::Handle IMLogHandleForCategory(std::string_view category);

// Whether the named channel is switched on.
bool IMShouldLog(std::string_view channel);
// Reads the settings again from the domain's file under the data root.
void IMReloadLoggingSettings();

}  // namespace platform::relay
