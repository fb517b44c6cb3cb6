#pragma once
// The companion connection's messages between a notification host and an
// app's extension, over IPC: dictionaries whose "m" names the message.
//
// A native extension (one installed on the wrist with an executable) is a
// process the host starts for the connection: the host listens on a service
// of its own and names it to the process in kCompanionServiceEnvironment;
// the host serves only the process it started. An extension of the phone
// app is reached through the paired phone's kPhoneCompanionService (played
// by corvel-phone-sim).
//
// host → extension
//   "hello" {bundleID, imageCache, client}  answered {local, pid, server, debugging}
//   "activated", "willDeactivate"
//   "controller" {c, event: activate|didAppear|willDisappear|deactivate|release}
//   "create" {c, class, properties, info}
//   "action" {c, action, value}
//   "setValue" {c, value, key}
//   "setProperties" {c, properties, name}
//   "scroll" {c, event: top|offsetTop|offsetBottom}
//   "additional" {c, notification}
//   "suggestions" {c, action, notification, remote}
//   "log" {text}
// extension → host
//   "value" {c, value, key, property}
//   "userActivity" {activity}
//   "present" {c, type}
//   "textSuggestions" {c, action, suggestions}

namespace platform::appruntime {

inline constexpr const char *kCompanionServiceEnvironment = "CORVEL_COMPANION_SERVICE";
inline constexpr const char *kCompanionAppEnvironment = "CORVEL_COMPANION_APP";
inline constexpr const char *kPhoneCompanionService = "com.ovrin.corvel-phone-sim.companion";
// The services a host makes for its native extensions: this prefix and a UUID.
inline constexpr const char *kCompanionHostServicePrefix = "com.ovrin.appruntime.companion.";

inline constexpr const char *kCompanionMessageKey = "m";

}  // namespace platform::appruntime
