#pragma once
// The hand-over of a user switch across the user-space reboot: the switch
// saves which user comes next (a record wrapped by the key store in class
// 13) and reboots user space; the early boot reads it back, makes that user
// the foreground user, redirects "/private/var/mobile" to the user's home,
// prepares the boot folders and loads the user's bag.
//
// The switch data and the secure-backup data a client stores are sealed
// (AES-256-GCM) under a fresh key that the key store wraps in class 13; the
// files are owner-only:
//   {"BLOBLEN": Int (the data's length), "BLOB": Data (sealed), "KEY": Data (wrapped key)}

#include <cstdint>
#include <optional>

#include "platform/value/value.h"
#include "system/keybag/daemon/user_session_table.h"

namespace sys {

inline constexpr const char *kNextSessionFile = "/private/var//keybags/nextsession.kb";
inline constexpr const char *kNextSessionOpaqueFile = "/private/var//keybags/nextsession_opaque.kb";
inline constexpr const char *kNextSessionSBDOpaqueFile = "/private/var//keybags/nextsession_SBD_opaque.kb";
inline constexpr const char *kUserDirectory = "/private/var/mobile";
inline constexpr const char *kOldUserDirectory = "/private/var/OLDmobile";
inline constexpr uint32_t kNextSessionProtectionClass = 13;
inline constexpr size_t kNextSessionRecordSize = 32;
inline constexpr size_t kNextSessionWrappedMax = 72;
inline constexpr int kUserspaceRebootFlag = 0x20000000;

// 0 when the next session could not be saved; otherwise user space is
// rebooted (1 when the reboot call comes back, as it does here, where the
// reboot is recorded).
int USRSwitchNow(const UserSession &session, const platform::Bytes *switchData);

// 1 when written, 0 otherwise (also for no data).
int enCryptOpaqueStuff(const platform::Bytes *data, const char *path);
std::optional<platform::Bytes> deCryptOpaqueStuff(const char *path);

// The next session's uid and the foreground uid at the switch; false when
// the record cannot be read.
bool GetNextSession(int32_t *nextUID, int32_t *previousUID);

// The daemon's start: the table with its database entries, background
// volumes unmounted. 1 when sessions were loaded.
int setupUserSessionStart();
// The early boot's user set-up. 1 when a user was set up.
int setupUserSessionEarlyBoot();
// "/private/var/mobile" made afresh (0755, the user's) and redirected to the home.
bool setFilesystemRedirect(const Value &session);
void SetupFileSystemForBoot(int32_t uid, int32_t gid);

}  // namespace sys
