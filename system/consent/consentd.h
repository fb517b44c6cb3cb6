#pragma once
// consentd's start-up and shutdown around its service "com.ovrin.consentd".
#include "platform/launch/daemon_frame.h"
#include "platform/value/error.h"

namespace sys {

inline constexpr const char *kLanguageChangedNotification = "com.ovrin.language.changed";
inline constexpr const char *kGCActivityIdentifier = "com.ovrin.consentd.gc";
// Launch events: of the distributed-notification stream, and of the
// lightweight-notification stream.
inline constexpr const char *kApplicationUninstalledEvent = "Application Uninstalled";
inline constexpr const char *kBandkitApplicationsUpdatedEvent = "com.ovrin.glovel.applications.updated";

// Serves the service: each connection's requests on its own serial queue;
// a language change closes the database and exits when clean.
bool consentd_start(platform::launch::DaemonFrame &frame, platform::Error *error);

// Closes the database and lets the process go once no request is open.
void shut_down_when_clean();

}  // namespace sys
