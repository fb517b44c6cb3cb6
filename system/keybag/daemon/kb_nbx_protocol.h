#pragma once
// The key bag service "com.ovrin.mobile.protclassd.nbx" on the wire.
//
// A call is a dictionary
//   {"selector": String, "arguments": Array}
// sent with a reply when the method has a reply closure, one-way when it has
// none (the work still runs when the caller is entitled, and nothing is
// answered). "selector" is the method's selector as KBNBXProtocol names it
// ("getDeviceLockState:needsExtended:withReply:"); "arguments" are the
// method's arguments in order, the reply closure left out: a secret is a
// readable descriptor (Fd) followed by its byte count (UInt), with null in
// place of the descriptor for a count of 0; absent objects are null;
// numbers are Int or UInt; flags are Bool.
//
// The reply is
//   {"results": Array, "error": {"domain": kPOSIXErrorDomain, "code": Int}}
// where "results" are the reply closure's arguments but the error (null for
// an absent object) and "error" is left out on success. Codes: 1 not
// entitled, 2 bad path, 5 read failure or no data, 12 no memory, 22 invalid
// or failed, 45 not supported, -1 operation failed; key store codes pass
// through.

#include <cstddef>

namespace sys {

inline constexpr const char *kKBNBXServiceName = "com.ovrin.mobile.protclassd.nbx";
inline constexpr const char *kKBSelectorKey = "selector";
inline constexpr const char *kKBArgumentsKey = "arguments";
inline constexpr const char *kKBResultsKey = "results";
inline constexpr const char *kKBErrorKey = "error";

// Entitlements (booleans).
inline constexpr const char *kKBDeviceEntitlement = "com.ovrin.keystore.device";
inline constexpr const char *kKBDeviceBackupEntitlement = "com.ovrin.keystore.devicebackup";
inline constexpr const char *kKBStashEntitlement = "com.ovrin.keystore.stash.access";
inline constexpr const char *kKBLockoutEntitlement = "com.ovrin.keystore.lockout";

// Error codes.
enum : int {
    kKBErrorNotEntitled = 1,
    kKBErrorBadPath = 2,
    kKBErrorReadFailed = 5,
    kKBErrorNoMemory = 12,
    kKBErrorBusy = 16,
    kKBErrorInvalid = 22,
    kKBErrorNotSupported = 45,
    kKBErrorFailed = -1,
};

// A secret's place in the call's page: the first at 0, the new passcode of
// a change at kKBSecondSecretOffset.
inline constexpr size_t kKBSecretPageSize = 4096;
inline constexpr size_t kKBSecondSecretOffset = 1024;

// The lock-out summary's keys.
inline constexpr const char *kKBTimeUntilUnblockedKey = "TimeUntilUnblockedSinceReferenceDate";
inline constexpr const char *kKBFailedPasscodeAttemptsKey = "FailedPasscodeAttempts";
inline constexpr const char *kKBIsPermanentlyBlockedKey = "IsPermanentlyBlocked";
inline constexpr const char *kKBIsWipePendingKey = "IsWipePending";

}  // namespace sys
