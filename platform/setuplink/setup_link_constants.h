#pragma once
// Names the setup link posts and reads.

namespace platform::setuplink {

inline constexpr const char *KWNotifyClientOfActivityNotification = "KWNotifyClientOfActivityNotification";
// A message to the phone failed; the error is under KWTrestloMessageError.
inline constexpr const char *KWTrestloMessageFailedToSend = "KWTrestloMessageFailedToSend";
inline constexpr const char *KWTrestloMessageError = "KWTrestloMessageError";
inline constexpr const char *KWWelkoFinishedPellowNotification = "KWWelkoFinishedPellowNotification";
inline constexpr const char *KWTrestloQuibReachabilityAlertService = "com.ovrin.private.setuplink.reachability-alert";

}  // namespace platform::setuplink
