#include "system/keybag/daemon/next_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/crypto/cipher.h"
#include "platform/crypto/random.h"
#include "platform/devreg/power.h"
#include "platform/devreg/usb_device_controller.h"
#include "platform/paths/paths.h"
#include "platform/volume/user_volumes.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/sync_bubbles.h"
#include "system/keybag/daemon/user_sessions.h"
#include "system/keybag/daemon/user_volumes.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

namespace crypto = platform::crypto;
using platform::Bytes;

int32_t gNextSessionUID = kLoginWindowUID;
int32_t gPreviousForegroundUID = -1;

bool wrapKey(const uint8_t *key, size_t length, Bytes *wrapped, uint32_t *result) {
    uint8_t out[kNextSessionWrappedMax + 64];
    size_t outLength = sizeof(out);
    *result = oks_wrap_key(kKBDeviceBagHandle, kNextSessionProtectionClass, key, length, out, &outLength);
    if (*result != 0) return false;
    wrapped->assign(out, out + outLength);
    crypto::wipe(out, sizeof(out));
    return true;
}

bool unwrapKey(const Bytes &wrapped, uint8_t *out, size_t *length) {
    return oks_key_unwrap(kKBDeviceBagHandle, kNextSessionProtectionClass, wrapped.data(), wrapped.size(), out, length) == 0;
}

bool exists(const char *path) {
    struct stat st {};
    return ::lstat(platform::paths::resolve(path).c_str(), &st) == 0;
}

void removeFile(const char *path) { ::unlink(platform::paths::resolve(path).c_str()); }

// Gives a folder and everything below it to uid, by descriptor, without
// following links or leaving its file system.
void chownTreeAt(int fd, uid_t uid, gid_t gid, dev_t device, int depth) {
    if (depth > 64) {
        ::close(fd);
        return;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (struct dirent *e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) continue;
        if (S_ISLNK(st.st_mode)) continue;
        ::fchownat(::dirfd(dir), e->d_name, uid, gid, AT_SYMLINK_NOFOLLOW);
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) chownTreeAt(child, uid, gid, device, depth + 1);
        }
    }
    ::closedir(dir);
}

}  // namespace

int enCryptOpaqueStuff(const Bytes *data, const char *path) {
    if (!data) return 0;
    KBLog(__func__, "OKS wrapping Opaquedata of length %d", static_cast<int>(data->size()));
    uint8_t key[crypto::kAEADKeyLength];
    if (!crypto::randomBytes(key)) return 0;
    Bytes wrapped;
    uint32_t r = 0;
    const bool ok = wrapKey(key, sizeof(key), &wrapped, &r);
    auto sealed = ok ? crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, crypto::ByteView(key, sizeof(key)),
                                                       *data)
                     : std::nullopt;
    crypto::wipe(key, sizeof(key));
    if (!sealed) {
        KBLog(__func__, "failed to write nextsession_opaque.kb (BLOB) ");
        return 0;
    }
    const Value file(Value::Dictionary{{"BLOBLEN", Value(static_cast<int64_t>(data->size()))},
                                       {"BLOB", Value(*sealed)},
                                       {"KEY", Value(wrapped)}});
    if (store_binary_dict(file, path, 0600) != 0) {
        KBLog(__func__, "failed to write nextsession_opaque.kb (BLOB) ");
        return 0;
    }
    KBLog(__func__, "enCryptOpaqueStuff(BLOB) Success");
    return 1;
}

std::optional<Bytes> deCryptOpaqueStuff(const char *path) {
    auto file = load_binary_dict(path);
    KBLog(__func__, "RETRIEVING BLOB");
    const Value *blob = file ? file->get("BLOB") : nullptr;
    const Value *key = file ? file->get("KEY") : nullptr;
    if (!blob || !blob->isData() || !key || !key->isData()) {
        KBLog(__func__, "failed to RETRIEVE BLOB out of read nextsession_opaque.kb");
        return std::nullopt;
    }
    uint8_t k[crypto::kAEADKeyLength + 16];
    size_t length = sizeof(k);
    if (!unwrapKey(*key->asData(), k, &length) || length != crypto::kAEADKeyLength) {
        crypto::wipe(k, sizeof(k));
        KBLog(__func__, "failed to RETRIEVE BLOB out of read nextsession_opaque.kb");
        return std::nullopt;
    }
    auto opened = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, crypto::ByteView(k, length),
                                                   *blob->asData());
    crypto::wipe(k, sizeof(k));
    if (!opened) {
        KBLog(__func__, "failed to RETRIEVE BLOB out of read nextsession_opaque.kb");
        return std::nullopt;
    }
    const Value *len = file->get("BLOBLEN");
    KBLog(__func__, "OPAQUE BLOB LEN = %d", static_cast<int>(len ? len->intValue(-1) : -1));
    return opened->copy();
}

int USRSwitchNow(const UserSession &session, const Bytes *switchData) {
    if (!session) return 0;
    if (findCurrentForegroundID() != kLoginWindowUID && gNativeOVFS)
        if (UserSession fore = findUsersessionByForeground()) updateNativeUserSessionStats(*fore);
    const int32_t uid = UserSessionInt(*session, kMKBUserSessionIDKey);
    gNextSessionUID = uid;
    if (uid != kLoginWindowUID && UserSessionBool(*session, kUserSessionNeedsMountKey)) {
        KBLog(__func__, "MOUNTING OVFS User Volume for uid:%d", uid);
        if (mountOVFSUserVolume(*session) == 1) KBLog(__func__, "Mounted new User Voume for uid %d", uid);
        else KBLog(__func__, "Failed to Mount new User Voume for uid %d", uid);
    }
    diskSaveUserSessions();
    if (switchData) KBLog(__func__, "USRSwitchNow with BLOB of size %ld", static_cast<long>(switchData->size()));
    else KBLog(__func__, "USRSwitchNow with NO BLOB");

    uint8_t record[kNextSessionRecordSize] = {};
    const int32_t previous = findCurrentForegroundID();
    std::memcpy(record, &uid, sizeof(uid));
    std::memcpy(record + 4, &previous, sizeof(previous));
    Bytes wrapped;
    uint32_t r = 0;
    bool saved = false;
    if (!wrapKey(record, sizeof(record), &wrapped, &r) || wrapped.size() > kNextSessionWrappedMax) {
        KBLog(__func__, "failed to key_class_f wrap by oks_wrap_key: 0x%x", r);
        KBLog(__func__, "Encrypting next session failed");
    } else {
        KBLog(__func__, "before wrap size :%lu, after wrap size :%d", static_cast<unsigned long>(sizeof(record)),
              static_cast<int>(wrapped.size()));
        const Value file(Value::Dictionary{{"BLOBLEN", Value(static_cast<int64_t>(wrapped.size()))},
                                           {"BLOB", Value(wrapped)}});
        if (store_binary_dict(file, kNextSessionFile, 0600) != 0) {
            KBLog(__func__, "failed to write nextsession dict");
            KBLog(__func__, "Encrypting next session failed");
        } else {
            KBLog(__func__, "cfdata blob written to file: len %ld", static_cast<long>(wrapped.size()));
            KBLog(__func__, "enCryptnextsession Success");
            KBLog(__func__, "Encrypted next session successfully");
            saved = true;
        }
    }
    if (switchData) {
        KBLog(__func__, "SaveNextSession, BLOB with length %ld", static_cast<long>(switchData->size()));
        if (enCryptOpaqueStuff(switchData, kNextSessionOpaqueFile)) KBLog(__func__, "Encrypted Opaquestuff for next boot");
    }
    if (!saved) {
        KBLog(__func__, "Save next switch session failed");
        return 0;
    }
    KBLog(__func__, "Saved nextuser session for reboot");
    platform::devreg::IOReturn created = 0;
    auto controller = platform::devreg::USBDeviceController::create(&created);
    const platform::devreg::IOReturn off = controller ? controller->forceOffBus(1) : created;
    if (!controller || off != 0) KBLog(__func__, "USB ForceOffBus failed: %d", static_cast<int>(off));
    KBLog(__func__, "Starting USERSPACE REBOOT");
    const int rebooted = platform::devreg::reboot(kUserspaceRebootFlag);
    KBLog(__func__, "reboot2 returned %d", rebooted);
    return 1;
}

bool GetNextSession(int32_t *nextUID, int32_t *previousUID) {
    auto file = load_binary_dict(kNextSessionFile);
    if (!file) {
        KBLog(__func__, "failed to read nextsession dict");
        return false;
    }
    const Value *blob = file->get("BLOB");
    if (!blob || !blob->isData()) {
        KBLog(__func__, "failed to get data blob out of read nextsession.kb");
        return false;
    }
    KBLog("deCryptnextsession", "deCryptnextsession: sessionblob length:%ld", static_cast<long>(blob->asData()->size()));
    uint8_t record[kNextSessionRecordSize + 32] = {};
    size_t length = sizeof(record);
    if (!unwrapKey(*blob->asData(), record, &length) || length < 8) {
        KBLog("deCryptnextsession", "Failed to unwrap dict blob with classF");
        return false;
    }
    KBLog("deCryptnextsession", "deCryptnextsession: session decrypt length:%d(expected:%lu)", static_cast<int>(length),
          static_cast<unsigned long>(kNextSessionRecordSize));
    std::memcpy(nextUID, record, 4);
    std::memcpy(previousUID, record + 4, 4);
    KBLog("deCryptnextsession", "nextuid is %d, Current iD is %d", *nextUID, *previousUID);
    KBLog(__func__, "Obtained foreground session curFG:%d, nextID:%d", *previousUID, *nextUID);
    return true;
}

int setupUserSessionStart() {
    if (!diskLoadUserSessions(1)) return 0;
    if (!gUserSessionTable.sessions.empty())
        KBLog(__func__, "Loaded %zu user sessions", gUserSessionTable.sessions.size());
    KBSetForegroundUserID(findCurrentForegroundID());
    unmountAllOVFSBackgroundUsersession();
    if (userSessionHooks().startAutoLoadSyncBubbleSessions) userSessionHooks().startAutoLoadSyncBubbleSessions();
    else startAutoLoadSyncBubbleSessions();
    return 1;
}

bool setFilesystemRedirect(const Value &session) {
    const std::string mobile = platform::paths::resolveUnredirected(kUserDirectory);
    const std::string old = platform::paths::resolveUnredirected(kOldUserDirectory);
    struct stat st {};
    if (::lstat(mobile.c_str(), &st) != 0) {
        if (errno != ENOENT) KBLog(__func__, "FAILED to stat of varmobile with error %s", std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        if (unmount_by_fsid(kUserDirectory, kMntForce) != 0)
            KBLog(__func__, "Forced unmount of VARMOBILE failed with %s", std::strerror(ENOENT));
        struct stat o {};
        if (::lstat(old.c_str(), &o) != 0 && errno == ENOENT) {
            if (::rename(mobile.c_str(), old.c_str()) != 0)
                KBLog(__func__, "Failed to move prev Mobile to oldMobile with error %s", std::strerror(errno));
        } else if (::rmdir(mobile.c_str()) != 0) {
            KBLog(__func__, "Failed to rmdir VARMOBILE witrh error %s", std::strerror(errno));
        }
    } else if (S_ISLNK(st.st_mode)) {
        if (::unlink(mobile.c_str()) != 0) KBLog(__func__, "Failed to unlink the redirect with error %s", std::strerror(errno));
    } else {
        KBLog(__func__, "varmobile not a dir: 0x%x", static_cast<unsigned>(st.st_mode));
    }
    const int32_t uid = UserSessionInt(session, kMKBUserSessionIDKey);
    const int32_t gid = UserSessionInt(session, kMKBUserSessionGroupIDKey);
    // Root makes it and gives it away: not writable by everyone.
    if (::mkdir(mobile.c_str(), 0755) != 0 && errno != EEXIST)
        KBLog(__func__, "Failed to create new VRAMOBILE dir with error %s", std::strerror(errno));
    const int fd = ::open(mobile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0)
        KBLog(__func__, "Changed ownership on VARMOBILE to %d,%d", uid, gid);
    else
        KBLog(__func__, "failed to change ownership on VARMOBILE to %d,%d with error: %s", uid, gid, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    const std::string home = UserSessionString(session, kMKBUserSessionHomeDirKey).value_or("");
    KBLog(__func__, "XXXXXX: HomeDir is %s XXXXXXXXX ", home);
    const int r = platform::volume::setFilesystemRedirect("/private/var/", home);
    if (r != 0) {
        KBLog(__func__, "Failed to set filesystemRedirect for uid %d:%s with error: %s", uid, home, std::strerror(r));
        return false;
    }
    KBLog(__func__, "Set filesystemRedirect to uid %d:%s", uid, home);
    Sandbox_set_homedir(uid, home, 1);
    return true;
}

void SetupFileSystemForBoot(int32_t uid, int32_t gid) {
    struct BootFolder {
        const char *path;
        mode_t mode;
    };
    static constexpr BootFolder kFolders[] = {{"/private/var/Managed Preferences/mobile", 0755},
                                             {"/private/var/Devlinq/ProvisioningProfiles", 0755}};
    KBLog(__func__, "Creating %d Default paths\n", 2);
    for (const BootFolder &f : kFolders) {
        const std::string path = platform::paths::resolveUnredirected(f.path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            KBLog(__func__, "Creating path: %s", f.path);
            if (!platform::paths::makeDirectories(path, f.mode))
                KBLog(__func__, "failed to create: %s (%s)\n", f.path, std::strerror(errno));
            continue;
        }
        KBLog(__func__, "Path: %s already exits, skipping", f.path);
        if (!S_ISDIR(st.st_mode)) continue;
        if (st.st_uid == static_cast<uid_t>(uid) && st.st_gid == static_cast<gid_t>(gid)) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
            KBLog(__func__, "failed to change ownership on: %s (%s)\n", f.path, std::strerror(errno));
        if (fd >= 0) chownTreeAt(fd, static_cast<uid_t>(uid), static_cast<gid_t>(uid), st.st_dev, 0);
    }
}

int setupUserSessionEarlyBoot() {
    if (!diskLoadUserSessions(0)) {
        KBLog(__func__, "No exisiting Usersessions, continuing boot..");
        return 0;
    }
    KBLog(__func__, "RESET FOREGROUND");
    for (const UserSession &s : gUserSessionTable.sessions)
        if (s) s->set(kMKBUserSessionForegroundKey, Value(false));
    int32_t next = kLoginWindowUID, previous = -1;
    if (GetNextSession(&next, &previous)) {
        KBLog(__func__, "NEXT SESSION obtained, nextuid:%d, curid: %d", next, previous);
    } else {
        KBLog(__func__, "Unable to Obtained foreground, curFG:%d, nextID:%d", previous, next);
        KBLog(__func__, "Failed to get next session, booting with default id to be Loginwindow UID");
        next = kLoginWindowUID;
        previous = -1;
        if (gNativeOVFS) {
            KBLog(__func__, "RESET ALL USER VOLUME MOUNTED");
            for (const UserSession &s : gUserSessionTable.sessions)
                if (s && s->get(kMKBUserSessionVolumeMountedKey)) s->set(kMKBUserSessionVolumeMountedKey, Value(false));
        }
    }
    gNextSessionUID = next;
    gPreviousForegroundUID = previous;
    KBLog(__func__, "NextSESSION ID is %d", next);
    UserSession session = findUsersessionByUID(next);
    if (session) KBLog(__func__, "Found for uid %d a session %@", next, *session);
    else KBLog(__func__, "failed to find session for nextsessionid %d", next);
    if (next == kLoginWindowUID) {
        removeFile(kNextSessionOpaqueFile);
        removeFile(kNextSessionSBDOpaqueFile);
    }
    if (!session) {
        KBLog(__func__, "COULD NOT FIND ANY USERSESSION, so going to set to LOGINWINDOW");
        session = findUsersessionByUID(kLoginWindowUID);
        if (!session) {
            session = configureLoginwindowSession(-1);
            removeFile(kNextSessionOpaqueFile);
            removeFile(kNextSessionSBDOpaqueFile);
        }
        if (!session) {
            KBLog(__func__, "Unable to create a default boot session, returning ");
            return 0;
        }
    }
    Value &s = *session;
    const int32_t uid = UserSessionInt(s, kMKBUserSessionIDKey);
    const int32_t gid = UserSessionInt(s, kMKBUserSessionGroupIDKey);
    if (writeMultiUserConfig(platform::clock::kMultiUserModeBit | static_cast<uint32_t>(uid)))
        KBLog(__func__, "Set Foreground ID + multiuser in commpage successfully");
    else
        KBLog(__func__, "FAILED to Set Foreground ID + multiuser in commpage successfully");
    KBLog(__func__, "SETTING SYSTEM TO BOOT FOR UID %D, FS SETUP START", uid);
    if (previous != -1) Sandbox_remove_homedir(previous);
    setFilesystemRedirect(s);
    if (exists(kDeletedHomesFolder)) {
        if (removeTree(kDeletedHomesFolder) == 0) KBLog(__func__, "REMOVED STALE ENTRIES PATH:%s", kDeletedHomesFolder);
        else KBLog(__func__, "UNABLE TO REMOVE STALE ENTRIES PATH:%s", kDeletedHomesFolder);
    } else {
        KBLog(__func__, "REMOVAL STALE ENTRIES NOT REQUIRED as :%s", kDeletedHomesFolder);
    }
    SetupFileSystemForBoot(uid, gid);
    if (uid == kLoginWindowUID) {
        s.set(kMKBUserSessionPreviousLoggedinIDKey, Value(int64_t{previous}));
        if (gIsOVFS) setupOVFSUserVolumeTMP(s);
    }
    s.set(kMKBUserSessionLoginTimeStampKey, Value(Value::Date::now()));
    KBLog(__func__, "loading keybag for session %d", uid);
    if (loadKeybagForUserSession(&s, uid, nullptr, 0, 0, 0) != 0) {
        KBLog(__func__, "Failed to load keybag for session");
        return 0;
    }
    if (uid != kLoginWindowUID) {
        KBLog(__func__, "Adding uid %d to end of LRU table", uid);
        AppendLRUSession(uid);
    }
    clearSyncBubbleContent(session, uid);
    if (const uint32_t r = oks_session_bags_unload(uid); r != 0)
        KBLog(__func__, "Failed to unload session keybags: 0x%x", r);
    KBLog(__func__, "Settingup Foregroundsession ID to be newUid:%d", uid);
    KBSetForegroundUserID(uid);
    s.set(kMKBUserSessionForegroundKey, Value(true));
    diskSaveUserSessions();
    if (gUserSessionTable.backgroundNetwork > 0) {
        const bool ok = setupBackgroundNetworkInteface(gUserSessionTable.backgroundNetwork);
        KBLog(__func__, "Background network value %d set: %d", gUserSessionTable.backgroundNetwork, ok ? 1 : 0);
    } else {
        KBLog(__func__, "Background network setting is not set");
    }
    return 1;
}

}  // namespace sys
