// The login-window session, the language copy it starts with, and the tool
// runner the volume code uses.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/keychain/user_transfer.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_volumes.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool writeWhole(int fd, const char *data, size_t length, off_t offset) {
    size_t at = 0;
    while (at < length) {
        ssize_t n = ::pwrite(fd, data + at, length - at, offset + static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int spawn_it_and_wait(const std::vector<std::string> &argv, bool wait) {
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char *environment[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environment) != 0) {
        KBLog(__func__, "Unable to spawn %s", argv[0]);
        return -1;
    }
    if (!wait) return 0;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        KBLog(__func__, "Cannot wait for pid: %s", std::strerror(errno));
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CopyLanguageFileToLoginUI(const std::string &home, int32_t uid, int32_t gid) {
    const char *source = kLanguagePreferencesSource;
    // The mobile user's own file: opened without waiting, so a pipe put there
    // is refused below rather than holding the login window's setup.
    Fd in(::open(platform::paths::resolve(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        KBLog(__func__, "Failed to open Source Language  Pref file %s with error %s", source,
              std::strerror(in.ok() ? EINVAL : errno));
        return false;
    }
    const std::string destination = home + "/Library/Preferences/.GlobalPreferences.plist";
    Fd homeFd(::open(platform::paths::resolve(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd library(homeFd.ok() ? ::openat(homeFd.get(), "Library", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    Fd preferences(library.ok() ? ::openat(library.get(), "Preferences", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                : -1);
    // Truncated, so a shorter copy leaves nothing of an older one behind.
    Fd out(preferences.ok() ? ::openat(preferences.get(), ".GlobalPreferences.plist",
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                            : -1);
    struct stat ost {};
    if (!out.ok() || ::fstat(out.get(), &ost) != 0 || !S_ISREG(ost.st_mode)) {
        KBLog(__func__, "Failed to create Destination Language Pref file %s with error %s", destination,
              std::strerror(out.ok() ? EINVAL : errno));
        return false;
    }
    ::fchmod(out.get(), 0600);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<char> buffer(static_cast<size_t>(page > 0 ? page : 4096));
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            KBLog(__func__, "failed to read from source file with error %s", std::strerror(errno));
            KBLog(__func__, "Failed to write complete file %s to %s", source, destination);
            return false;
        }
        if (n == 0) break;
        if (!writeWhole(out.get(), buffer.data(), static_cast<size_t>(n), offset)) {
            KBLog(__func__, "failed to write to dest file with error %s", std::strerror(errno));
            KBLog(__func__, "Failed to write complete file %s to %s", source, destination);
            return false;
        }
        offset += n;
    }
    KBLog(__func__, "setting uid:%d, gid:%d", uid, gid);
    if (::fchown(out.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        KBLog(__func__, "failed to change ownership/group on: %s (%s)\n", destination, std::strerror(errno));
    return true;
}

std::shared_ptr<Value> configureLoginwindowSession(int32_t requestedUsers) {
    KBLog(__func__, "IN loadLoginwindowSession");
    if (platform::devicefacts::boolAnswer(kMultiUserCapabilityFact) != true) {
        KBLog(__func__, "MKB: CANNOT CONFIGURE LOGINWINDOW; INCOMPATIBLE MULTIUSER DEVICE");
        return nullptr;
    }
    KBLog(__func__, "COMPATIBLE MULTIUSER DEVICE");
    uint32_t state = 0;
    if (get_lock_state(0, &state) == 0) {
        if (!(state & platform::keystore::kLockStateNoPasscode)) {
            KBLog(__func__, "MKB: CANNOT CONFIGURE LOGINWINDOW;  DEVICE SEEMS TO HAVE PASSCODE SET(lockstate:0x%x)", state);
            return nullptr;
        }
        KBLog(__func__, "MKB: DEVICE HAS NO PASSCODE SET(lockstate:0x%x)", state);
    }
    UserSessionTable &t = gUserSessionTable;
    if (IsOVFSDevice()) {
        gIsOVFS = gNativeOVFS = true;
        t.volumeType = kMKBUserSessionOVFSNativeVolume;
        KBLog(__func__, "DEVICE CONFIGURED FOR NATIVE OVFS DEVICE");
    } else {
        gIsOVFS = gNativeOVFS = false;
        t.volumeType = kMKBUserSessionOLFSPlusVolume;
        KBLog(__func__, "DEVICE CONFIGURED FOR NATIVE OLFSPlus DEVICE, as its not an OVFS configured device");
    }

    auto session = std::make_shared<Value>(Value::dictionary());
    Value &s = *session;
    const Value::Date now = Value::Date::now();
    const std::string homeUUID = Value::Uuid::random().string();
    s.set(kMKBUserSessionIDKey, Value(int64_t{kLoginWindowUID}));
    s.set(kMKBUserSessionGroupIDKey, Value(int64_t{kLoginWindowUID}));
    for (const char *key : {kUserSessionNeedsMountKey, kMKBUserSessionForegroundKey, kMKBUserSessionDirtyKey,
                            kMKBUserSessionDisabledKey})
        s.set(key, Value(false));
    s.set(kMKBUserSessionTypeKey, Value(kMKBUserSessionManagedDevice));
    s.set(kMKBUserSessionLoginUserKey, Value(true));
    s.set(kMKBUserSessionUserVolumeTypeKey, Value(*t.volumeType));
    s.set(kMKBUserSessionShortNameKey, Value("euser1"));
    for (const char *key : {kMKBUserSessionNameKey, kMKBUserSessionFirstNameKey, kMKBUserSessionLastNameKey,
                            kMKBUserSessionDisplayNameKey})
        s.set(key, Value("Loginwindow"));
    s.set(kMKBUserSessionUUIDKey, Value(Value::Uuid::random().string()));
    s.set(kMKBUserSessionAlternateUUIDKey, Value(Value::Uuid::random().string()));
    s.set(kMKBUserSessionCreateTimeStampKey, Value(now));
    s.set(kMKBUserSessionLoginTimeStampKey, Value(now));
    s.set(kMKBUserSessionOPNSIDKey, Value(++t.opnsCounter));
    s.set(kMKBUserSessionLibinfoHomeDirKey, Value("/var/" + homeUUID));
    const std::string home = "/private/var/" + homeUUID;
    s.set(kMKBUserSessionHomeDirKey, Value(home));

    if (CreateFileLayout(home, kLoginWindowUID, kLoginWindowUID, true) == 1) KBLog(__func__, "Created Loginwindow layout");
    else KBLog(__func__, "Failed to create Loginwindow layout");
    if (CopyLanguageFileToLoginUI(home, kLoginWindowUID, kLoginWindowUID))
        KBLog(__func__, "Succesfully Copied Language Preferences to LoginUI");
    else
        KBLog(__func__, "Failed to copy Language Preferences to LoginUI");

    const int bag = createKeybagForUserSession(nullptr, kLoginWindowUID, nullptr, 0, 0);
    if (bag != 0) {
        KBLog(__func__, "failed to create keybag for login window: %d", bag);
        return nullptr;
    }
    s.set(kUserSessionFileSystemSetKey, Value(true));

    int64_t each = 0, data = 0, reserved = 0;
    const int32_t count = configureNumUsers(requestedUsers, &each, &data, &reserved);
    t.maxUsers = count;
    t.userVolumeSize = each;
    KBLog(__func__, "Configured Number of Users:%d each with Size:%lld", count, static_cast<long long>(each));
    for (const char *key : {kMKBUserSessionQuotaLimitKey, kMKBUserSessionQuotaSoftLimitKey, kMKBUserSessionQuotaUsedKey})
        s.set(key, Value(int64_t{0}));
    s.set("MKBUserSessionReqTotalUsers", Value(int64_t{requestedUsers}));
    s.set("MKBUserSessionTotalUsers", Value(int64_t{count}));
    s.set("MKBUserSessionEachUserSize", Value(each));
    s.set("MKBUserSessionTotalDataSize", Value(data));
    s.set("MKBUserSessionSystemLoginSize", Value(reserved));

    addUserSessionToTable(session, 1);
    diskSaveUserSessions();
    if (platform::keychain::_SecSystemKeychainTransfer(0) == 0)
        KBLog("keychain_migration_setup", "_SecSystemKeychainTransfer succeeded");
    else
        KBLog("keychain_migration_setup", "_SecSystemKeychainTransfer failed");
    return session;
}

}  // namespace sys

namespace sys {

bool Sandbox_updatekext(int32_t uid, int32_t primary, const std::string &home, const std::string &tmp, bool remove) {
    namespace sb = platform::sandbox;
    auto buffer = sb::userStateItemBufferCreate();
    if (!buffer) return false;
    const auto user = static_cast<uint32_t>(uid);
    int r = 0;
    if (remove) {
        KBLog(__func__, "removing User:%d home, tmpdir SandBox state update", uid);
        r = sb::userStateItemSet(buffer.get(), user, 16, nullptr, 0);
    } else {
        KBLog(__func__, "Adding User:%d home, tmpdir SandBox state update", uid);
        r = sb::userStateItemSet(buffer.get(), user, 17, &primary, sizeof(primary));
        if (r == 0) r = sb::userStateItemSet(buffer.get(), user, 18, home.c_str(), home.size() + 1);
        if (r == 0) r = sb::userStateItemSet(buffer.get(), user, 19, tmp.c_str(), tmp.size() + 1);
        if (r == 0) r = sb::userStateItemSet(buffer.get(), user, 20, nullptr, 0);
    }
    if (r == 0) r = sb::userStateItemBufferSend(buffer.get());
    if (r != 0) {
        KBLog(__func__, remove ? "sandbox_user_state_item_buffer_send() fails: %d (errno: %d)"
                               : "sandbox_user_state_item_buffer_send() fails: %d (errno: %d)\n",
              r, r);
        return false;
    }
    return true;
}

bool Sandbox_set_homedir(int32_t uid, const std::string &home, int32_t primary) {
    const std::string tmp = home + "/tmp";
    KBLog(__func__, "HomeDir:%s, TMPDir:%s", home, tmp);
    const bool ok = Sandbox_updatekext(uid, primary, home, tmp, false);
    KBLog(__func__, ok ? "Sandbox_set_homedir success" : "Sandbox_set_homedir failed");
    return ok;
}

void Sandbox_remove_homedir(int32_t uid) {
    const bool ok = Sandbox_updatekext(uid, 0, "", "", true);
    KBLog(__func__, ok ? "Sandbox_remove_homedir success" : "Sandbox_set_homedir failed");
}

}  // namespace sys
