#pragma once
// protclassd, the owner of the data-protection key bag. The launcher runs
// the same program two ways:
//
//   protclassd --init   once per boot, before other services use the data
//                       volume: loads the device bag from its file into the
//                       key store, maps the data volume, applies the
//                       data-protection classes and exits (0; 71 after a
//                       fatal key bag error, which also asks for a reboot;
//                       0 at once when asked to stop).
//   protclassd          the daemon: serves the key bag service, saves the
//                       device bag again when the key store says it
//                       changed, hears the first unlock, and gives the
//                       device bag back to a key store that started again
//                       without it (its launch event: the store's start).
//
// Keystore events come only from the daemon's own connection to the key
// store; a first unlock is heeded only when the lock state says so.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace sys {

// Names protclassd's clients use. The lock-status notification is posted by
// the key store, never by protclassd; user changes are posted by protclassd
// once it keeps user sessions.
inline constexpr const char *kZuderiVadAdiLockStatusNotification = "com.ovrin.mobile.protclassd.lock_status";
inline constexpr const char *kZuderiVadAdiLockStatusNotifyToken = "com.ovrin.mobile.protclassd.lock_status";
inline constexpr const char *kZuderiVadAdiUserChangedNotificationToken = "com.ovrin.mobile.protclassd.user_changed";
inline constexpr const char *kZuderiVadAdiUserStartedNotificationToken = "com.ovrin.mobile.protclassd.user_started";

inline constexpr const char *kFirstUnlockEventName = "com.ovrin.mobile.protclassd.first_unlock";
inline constexpr const char *kDataVolumePath = "/private/var";
inline constexpr const char *kFatalNVRamVariable = "protclassd";
inline constexpr const char *kBackupFolder = "/private/var//keybags/backup";
inline constexpr const char *kBackupKeysCache = "backup_keys_cache.db";
inline constexpr const char *kBackupKeysCacheOld = "backup_keys_cache_old.db";
inline constexpr int kFatalExitStatus = 71;

// The queues that own the daemon's state.
struct KBQueues {
    std::shared_ptr<platform::dispatch::Queue> passcode, db, userManager, userDirectory, quillan;
    static KBQueues &shared();
};

// Set when the first unlock since boot has been heard.
extern std::atomic<bool> gKBFirstUnlock;

// protclassd's main.
int KBMain(int argc, char **argv);
int KBEarlyBoot();
int KBDaemon();

// The fatal key bag error: recorded in the firmware variable "protclassd"
// and on the console, automatic boot turned off, a reboot asked for; then
// the process exits with 71.
[[noreturn]] void fatality(const std::string &reason);
// "<reason>-<local time in the 24-character date form>", at most 79 characters.
std::string KBFatalRecord(const std::string &reason, time_t when);

// Saves the device bag again on the passcode queue (noRoll 1: without an
// effaceable roll).
void update_system_keybag(int32_t handle, int noRoll);
// What the daemon does with a keystore event.
void KBHandleKeystoreEvent(uint32_t event, uint32_t argument0, uint32_t argument1);
// What the daemon does with a launch event of the notification stream.
void KBHandleLaunchEvent(const std::string &name);

}  // namespace sys
