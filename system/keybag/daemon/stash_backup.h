#pragma once
// The key material backup and software update need besides the passcode:
// the OTA backup bag registered with the key store, the stash that carries
// the passcode across an update's reboot, and the move of a bag to a new
// class-key generation. Each runs on the queue its comment names; the
// backup keys cache is backup_keys_cache.h's.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/value/value.h"

namespace sys {

// Passcode queue. The caller's key bag file (the foreground user's entry
// when callerHandle is -3, else the device bag) and its "OpaqueStuff" or
// "BackupKeyBagKeys" entry; nothing when the file cannot be loaded.
std::optional<platform::Value> KBCopyPasscodeBlob(int32_t callerHandle);
std::optional<platform::Value> KBCopyBackupBlob(int32_t callerHandle);

// bagOut is filled only when given (the caller owns it); resetCache
// deletes both cache files on the database queue. 0 or -1.
int register_backup_bag(const platform::Bytes *bag, const uint8_t *secret, size_t secretLength, platform::Bytes *bagOut,
                        bool resetCache);
int unregister_backup_bag();
// What the service does (passcode queue): with a bag, register it and keep
// the key store's answer as "BackupKeyBagKeys" of the device bag file;
// without, unregister and drop that entry. 0 or -1.
int KBRegisterBackupBag(const platform::Bytes *bag, const uint8_t *secret, size_t secretLength);

// Stash: create (passcode queue, then the element's step), commit, verify
// (its 8-bit answer, or -1), destroy; the key store's codes.
int KBStashCreate(int32_t callerHandle, const uint8_t *secret, size_t secretLength, int32_t mode);
int KBStashCommit(int32_t callerHandle);
int KBStashVerify(int32_t callerHandle);
int KBStashDestroy();
// The restore bag a stash left, read whole and deleted; nothing when there
// is none or it cannot be read whole (the file then stays).
std::optional<platform::Bytes> KBStashLoad();
// A restore bag larger than the key store's largest structure is refused.
inline constexpr size_t kRestoreBagLimit = 32768;

// Passcode queue: the caller's bag moved to a new class-key generation.
// 0; -3 wrong secret or locked; -13 try later; -1000 any other failure.
int KBChangeClassKeysGeneration(int32_t callerHandle, const uint8_t *secret, size_t secretLength, int32_t option);

// Passcode queue: whether keys are rolling (the firmware variable
// "enable-backstepd-dev1"): 0 no, 1 yes, 2 the store cannot be read.
int KBKeyRollingInProgress();

}  // namespace sys
