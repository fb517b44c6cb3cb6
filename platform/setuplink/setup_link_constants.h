#pragma once
// Names the setup link posts and reads.

namespace platform::setuplink {

inline constexpr const char *KWNotifyClientOfActivityNotification = "KWNotifyClientOfActivityNotification";
// A message to the phone failed; the error is under KWTrestloMessageError.
inline constexpr const char *KWTrestloMessageFailedToSend = "KWTrestloMessageFailedToSend";
inline constexpr const char *KWTrestloMessageError = "KWTrestloMessageError";
inline constexpr const char *KWWelkoFinishedPellowNotification = "KWWelkoFinishedPellowNotification";
inline constexpr const char *KWTrestloQuibReachabilityAlertService = "com.ovrin.private.setuplink.reachability-alert";
// The pairing-log reporter: the LE service a phone looks for, and the file
// (a path under the data root) holding the build string it is sent.
inline constexpr const char *KWRadixReporterServiceUUIDString = "5E1A0F3C-7B2D-4C89-A6E4-2F9D8B31C7A5";
inline constexpr const char *KWRadixReporterQuibBuildStringPath = "/var/mobile/Library/Logs/BuildString.txt";

}  // namespace platform::setuplink
