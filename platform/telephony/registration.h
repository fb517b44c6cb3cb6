#pragma once
// The cellular registration status and the telephony daemon's restarts, as
// the process's telephony notification centre tells them.
//
// The status is the state of one cross-process name, set by whoever plays
// the network (corvel-telephonyctl registration …); corvel-telephonyd posts
// kTelephonyRestartedName each time it starts. A process that follows them
// (followCellularNotifications) hears, on its telephony notification
// centre, kCTRegistrationStatusChangedNotification on each status change
// and kCTDaemonRestartedNotification on each restart.

#include <cstdint>
#include <string_view>

namespace platform::telephony {

enum CTRegistrationStatus : int64_t {
    kCTRegistrationStatusUnknown = 0,
    kCTRegistrationStatusNotRegistered = 1,
    kCTRegistrationStatusSearching = 2,
    kCTRegistrationStatusDenied = 3,
    kCTRegistrationStatusRegisteredHome = 4,
    kCTRegistrationStatusRegisteredRoaming = 5,
};

inline constexpr const char *kCTRegistrationStatusChangedNotification = "kCTRegistrationStatusChangedNotification";
inline constexpr const char *kCTDaemonRestartedNotification = "kCTDaemonRestartedNotification";
// The cross-process names behind them.
inline constexpr const char *kRegistrationStatusName = "com.ovrin.telephony.registration-status";
inline constexpr const char *kTelephonyRestartedName = "com.ovrin.telephony.restarted";

// The status now; kCTRegistrationStatusUnknown when never set or the
// broker cannot be reached.
CTRegistrationStatus CTRegistrationGetStatus();
// The network's side: false for a status outside the enumeration or when
// the broker cannot be reached.
bool CTRegistrationSetStatus(int64_t status);
// "home", "roaming", … and back; empty or false for what is not one.
std::string_view registrationStatusName(int64_t status);
bool registrationStatusFromName(std::string_view name, int64_t *status);

// Once per process; later calls answer the first one's result.
bool followCellularNotifications();

}  // namespace platform::telephony
