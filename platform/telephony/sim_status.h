#pragma once
// The SIM's status and new carriers, as the telephony client tells them.
//
// The status is the state of one cross-process name, set by whoever plays
// the SIM (corvel-telephonyctl sim …). A process that follows it
// (followSIMNotifications) hears kCTSIMSupportSIMStatusChangeNotification
// on its telephony notification centre at each change, its user info
// {kCTSIMSupportSIMStatus: the status}. A new carrier is the system-wide
// named notification kCTNewCarrierNotification (corvel-telephonyctl
// new-carrier).

#include <string>
#include <string_view>

namespace platform::telephony {

inline constexpr const char *kCTSIMSupportSIMStatusChangeNotification = "kCTSIMSupportSIMStatusChangeNotification";
inline constexpr const char *kCTSIMSupportSIMStatus = "kCTSIMSupportSIMStatus";
inline constexpr const char *kCTSIMSupportSIMStatusReady = "kCTSIMSupportSIMStatusReady";
inline constexpr const char *kCTSIMSupportSIMStatusNotInserted = "kCTSIMSupportSIMStatusNotInserted";
inline constexpr const char *kCTSIMSupportSIMStatusPINLocked = "kCTSIMSupportSIMStatusPINLocked";
inline constexpr const char *kCTSIMSupportSIMStatusPUKLocked = "kCTSIMSupportSIMStatusPUKLocked";
// The cross-process name behind the status, and the new-carrier name.
inline constexpr const char *kSIMStatusName = "com.ovrin.telephony.sim-status";
inline constexpr const char *kCTNewCarrierNotification = "com.ovrin.telephony.new-carrier";

// The status now; kCTSIMSupportSIMStatusReady until set (a wrist device
// with its SIM in place), also when the broker cannot be reached.
std::string CTSIMSupportGetSIMStatus();
// One of the statuses above; false for another text or when the broker
// cannot be reached.
bool CTSIMSupportSetSIMStatus(std::string_view status);
// "ready", "absent", "pin-locked", "puk-locked" and the statuses they are.
std::string_view simStatusFromName(std::string_view name);
bool CTPostNewCarrier();

// Once per process; later calls answer the first one's result.
bool followSIMNotifications();

}  // namespace platform::telephony
