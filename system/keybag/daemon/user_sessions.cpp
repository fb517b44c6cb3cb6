#include "system/keybag/daemon/user_sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/devicefacts/device_facts.h"
#include "platform/keychain/user_transfer.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/volume/user_volumes.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/lockout_model.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/sync_bags.h"
#include "system/keybag/daemon/sync_bubbles.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_switch.h"
#include "system/keybag/daemon/user_volumes.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

constexpr const char *kUserChanged = kZuderiVadAdiUserChangedNotificationToken;

// Users with volumes of their own: a device of the volume file system.
bool hasUserVolumes() { return gNativeOVFS; }

int64_t configState(const Value &options) {
    const Value *v = options.get(kConfigStateKey);
    auto n = v ? v->asInt() : std::nullopt;
    return n.value_or(-1);
}

void copyIfType(Value &target, const Value &source, const char *key, Value::Type type) {
    if (source.get(key)) _setUserSessionAttributeOfType(target, source, key, type);
}

void mountIfItHasANode(Value &session) {
    if (!UserSessionString(session, kMKBUserSessionVolumeDeviceNodeKey)) return;
    if (mountOVFSUserVolume(session) == 1) KBLog("loadUserSession", "OVFSUser Volume mounted at home directory");
    else KBLog("loadUserSession", "OVFSUser Volume failed to mount");
}

void logAllSessions() {
    KBLog("loadUserSession", "PRINTING ALL USERSESSION");
    int i = 0;
    for (const UserSession &s : gUserSessionTable.sessions)
        if (s) KBLog("loadUserSession", "%d UserSession is %@", i++, *s);
}

void unloadUserSessionUserBag(int32_t uid) {
    KBLog(__func__, "Unloading UserKeyBag for User:%d", uid);
    int32_t handle = 0;
    uint32_t r = oks_bag_session_handle(uid, &handle);
    if (r != 0) {
        KBLog(__func__, "no Userbag found for UID %d with error:0x%x", uid, r);
        return;
    }
    KBLog(__func__, "Found loaded SyncBag and unloading the bag");
    r = oks_bag_unload(handle);
    if (r != 0) KBLog(__func__, "failed to unload SyncBag for UID:%d with error:0x%x", uid, r);
    else KBLog(__func__, "Unloaded of SyncBag for UID:%d , Successful", uid);
}

bool deleteUserViews(int32_t uid) {
    const bool ok = platform::keychain::_SecSyncDeleteUserViews(static_cast<uint32_t>(uid), 0) == 0;
    KBLog(__func__, ok ? "_SecSyncDeleteUserViews succeeded" : "_SecSyncDeleteUserViews failed");
    return ok;
}

void removeSessionFromTable(int32_t uid) {
    auto &sessions = gUserSessionTable.sessions;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (*it && UserSessionInt(**it, kMKBUserSessionIDKey) == uid) {
            KBLog("removeUserSessionInternal", "found the Usersession with uid=%d, removing", uid);
            sessions.erase(it);
            break;
        }
    }
    gUserSessionTable.count = static_cast<int32_t>(sessions.size());
}

// The home could not be removed: it waits below DELETED for the next boot.
void moveHomeAside(const std::string &home, int32_t uid) {
    KBLog("removeUserSessionInternal", "User HomeDirectory could not be completely removed, moving it to delete on reboot");
    const std::string deleted = platform::paths::resolve(kDeletedHomesFolder);
    if (::mkdir(deleted.c_str(), 0700) != 0 && errno != EEXIST) {
        KBLog("removeUserSessionInternal", "Failed Move %s to %s with error:%s", home, kDeletedHomesFolder,
              std::strerror(errno));
        return;
    }
    const std::string target = std::string(kDeletedHomesFolder) + "/euser_" + std::to_string(uid);
    if (::rename(platform::paths::resolve(home).c_str(), platform::paths::resolve(target).c_str()) == 0)
        KBLog("removeUserSessionInternal", "Moved %s to %s", home, target);
    else
        KBLog("removeUserSessionInternal", "Failed Move %s to %s with error:%s", home, target, std::strerror(errno));
}

void startSwitch(const UserSession &session) {
    if (userSessionHooks().switchToUser) userSessionHooks().switchToUser(session);
    else RDServer::sharedServer()->switchToUser(session);
}

}  // namespace

UserSessionHooks &userSessionHooks() {
    static UserSessionHooks hooks;
    return hooks;
}

void postUserChanged() {
    KBLog("postUserChanged", "protclassd %s posting notification: %s\n", "user", kUserChanged);
    platform::notify::post(kUserChanged);
}

int32_t findNewUserSessionUID() {
    for (int32_t uid = kLoginWindowUID;; ++uid) {
        bool used = false;
        for (const UserSession &s : gUserSessionTable.sessions) {
            if (!s) continue;
            const Value *id = s->get(kMKBUserSessionIDKey);
            if (!id || !id->asInt()) {
                KBLog(__func__, "Failed to translate session ID %u in dictionary", static_cast<unsigned>(uid));
                continue;
            }
            if (*id->asInt() == uid) used = true;
        }
        if (!used) return uid;
    }
}

bool makeSlotForNewUser() {
    KBLog(__func__, "Tring to MAKE SPACE FOR NEWUSER");
    if (gUserSessionTable.lru.empty()) {
        KBLog(__func__, "No USERs in LRU TABLE, returning");
        KBLog(__func__, "FAILED to delete an user to create a new one,  cannot add a new user");
        return false;
    }
    for (int32_t uid : gUserSessionTable.lru) {
        UserSession s = findUsersessionByUID(uid);
        if (!s || UserSessionBool(*s, kMKBUserSessionDirtyKey)) continue;
        KBLog(__func__, "found a clean Usersession with uid=%d for deletion", uid);
        KBLog(__func__, "FOUND user:%d to delete, trying deletion", uid);
        if (removeUserSessionInternal(s) != 1) {
            KBLog(__func__, "User:%d Deletion FAILED", uid);
            return false;
        }
        KBLog(__func__, "User:%d Deletion successful", uid);
        if (gUserSessionTable.count < gUserSessionTable.maxUsers + 1) {
            KBLog(__func__, "Created a slot for new user by replacing");
            return true;
        }
        KBLog(__func__, "FAILED to delete an user,  cannot add a new user");
        return false;
    }
    KBLog(__func__, "FAILED to delete an user to create a new one,  cannot add a new user");
    return false;
}

UserSession loadUserSession(const Value &options, const uint8_t *secret, size_t secretLength, int *outError) {
    const int64_t state = configState(options);
    UserSession session = _copyUserSessionWithOptions(options);
    bool setUp = false, created = false;
    if (session) {
        KBLog(__func__, "loadUserSession: Found existing Session with uid:%d", UserSessionInt(*session, kMKBUserSessionIDKey));
        if (UserSessionBool(*session, kMKBUserSessionDisabledKey)) {
            KBLog(__func__, "FAILED to Load usersession with uid %u as it is DISABLED USER",
                  static_cast<unsigned>(UserSessionInt(*session, kMKBUserSessionIDKey)));
            if (outError) *outError = kKBErrorNoRoom;
            return nullptr;
        }
        setUp = UserSessionBool(*session, kUserSessionFileSystemSetKey);
    } else {
        const int32_t max = gUserSessionTable.maxUsers;
        if (max != -1 && max != 0 && gUserSessionTable.count != 0 && gUserSessionTable.count == max + 1) {
            KBLog(__func__, "MAX USERS(%d) ALREADY CONFIGURED, CurUsers:%ld, may have to DELETE exisiting user session",
                  max, static_cast<long>(gUserSessionTable.count));
            if (!makeSlotForNewUser()) {
                if (outError) *outError = kKBErrorNoRoom;
                return nullptr;
            }
        }
        const int32_t uid = findNewUserSessionUID();
        KBLog(__func__, "Creating New UserSession with uid %d", uid);
        session = std::make_shared<Value>(Value::dictionary());
        Value &s = *session;
        s.set(kMKBUserSessionIDKey, Value(int64_t{uid}));
        s.set(kMKBUserSessionGroupIDKey, Value(int64_t{uid}));
        s.set(kMKBUserSessionTypeKey, Value(kMKBUserSessionManagedDevice));
        s.set(kMKBUserSessionOPNSIDKey, Value(++gUserSessionTable.opnsCounter));
        const std::string shortName = "euser" + std::to_string(uid - kMobileUID);
        KBLog(__func__, "creating with shortname %s", shortName);
        s.set(kMKBUserSessionShortNameKey, Value(shortName));
        const Value *name = options.get(kMKBUserSessionNameKey);
        s.set(kMKBUserSessionNameKey,
              (state & kConfigStateName) && state != -1 && name && name->isString() ? *name : Value(shortName));
        for (const char *key : {kMKBUserSessionFirstNameKey, kMKBUserSessionLastNameKey, kMKBUserSessionDisplayNameKey})
            copyIfType(s, options, key, Value::Type::String);
        const Value *uuid = options.get(kMKBUserSessionUUIDKey);
        s.set(kMKBUserSessionUUIDKey, (state & kConfigStateUUID) && state != -1 && uuid && uuid->isString()
                                          ? *uuid
                                          : Value(Value::Uuid::random().string()));
        const Value *alternate = options.get(kMKBUserSessionAlternateUUIDKey);
        s.set(kMKBUserSessionAlternateUUIDKey,
              alternate && alternate->isString() ? *alternate : Value(Value::Uuid::random().string()));
        copyIfType(s, options, kMKBUserSessionFileInfoKey, Value::Type::String);
        copyIfType(s, options, kMKBUserSessionOpaqueDataKey, Value::Type::Data);
        const Value::Date now = Value::Date::now();
        s.set(kMKBUserSessionCreateTimeStampKey, Value(now));
        s.set(kMKBUserSessionLoginTimeStampKey, Value(now));
        for (const char *key : {kMKBUserSessionForegroundKey, kMKBUserSessionDirtyKey, kMKBUserSessionDisabledKey})
            s.set(key, Value(false));
        s.set(kMKBUserSessionLoginUserKey, Value(uid == kLoginWindowUID));
        created = true;
    }

    Value &s = *session;
    const int32_t uid = UserSessionInt(s, kMKBUserSessionIDKey);
    const int32_t gid = UserSessionInt(s, kMKBUserSessionGroupIDKey);
    const Value::Date now = Value::Date::now();
    if (s.get(kMKBUserSessionFirstLoginStartTimeKey)) {
        s.set(kMKBUserSessionCachedLoginStartTimeKey, Value(now));
        s.remove(kMKBUserSessionCachedLoginEndTimeKey);
    } else {
        s.set(kMKBUserSessionFirstLoginStartTimeKey, Value(now));
        s.remove(kMKBUserSessionFirstLoginEndTimeKey);
    }
    s.set(kMKBUserSessionForegroundKey, Value(false));

    int32_t grace = kDefaultGracePeriod;
    // A period the field cannot hold is none given: cut to 32 bits, 2^32 s would be 0.
    if (const Value *g = options.get(kMKBUserSessionRequiresPasscodeKey);
        g && g->asInt() && *g->asInt() >= INT32_MIN && *g->asInt() <= INT32_MAX)
        grace = static_cast<int32_t>(*g->asInt());

    if (setUp) {
        int updateGrace = 0;
        if (secret && secretLength) {
            const Value *stored = s.get(kMKBUserSessionRequiresPasscodeKey);
            const std::optional<int64_t> was = stored ? stored->asInt() : std::nullopt;
            if (was && *was == grace) {
            } else if (grace > 0) {
                s.set(kMKBUserSessionRequiresPasscodeKey, Value(int64_t{grace}));
                updateGrace = 1;
            } else if (grace == 0 && was) {
                s.remove(kMKBUserSessionRequiresPasscodeKey);
                updateGrace = 1;
            }
        }
        if (hasUserVolumes()) mountIfItHasANode(s);
        KBLog(__func__, "load existing user keybag and unlock with passcode %s", KBSecretMark(secret, secretLength));
        const int r = loadKeybagForUserSession(&s, uid, secret, secretLength, updateGrace, grace);
        if (r != 0) {
            if (hasUserVolumes() && UserSessionBool(s, kMKBUserSessionVolumeMountedKey)) {
                int unmounted = unMountOVFSUserVolume(s, 0);
                if (!unmounted) {
                    KBLog(__func__, "Failed to unmount a user mount after failed keybag load, retying with force option");
                    unmounted = unMountOVFSUserVolume(s, kMntForce);
                }
                KBLog(__func__, unmounted ? "OVFSUser Volume unmounted after keybag load failure"
                                          : "OVFSUser Volume failed to unmount with FORCE option after keybag load failure");
            }
            KBLog(__func__, "failed to load keybag for user: 0x%x", r);
            KBLog(__func__, "Failed to Load the user keybag:%d", r);
            if (outError) *outError = r;
            return nullptr;
        }
        KBLog(__func__, "Loaded the user keybag successfully");
    } else {
        const std::string homeUUID = Value::Uuid::random().string();
        if (gNativeOVFS && uid != kLoginWindowUID) {
            // Megabytes past what bytes can count are held at the most (the product would overflow).
            constexpr int64_t kMostMB = INT64_MAX >> 20;
            const int64_t mb = gUserSessionTable.userVolumeSize;
            const int64_t bytes = mb > kMostMB ? INT64_MAX : mb < -kMostMB ? INT64_MIN : mb * (int64_t{1} << 20);
            KBLog(__func__, createOVFSUserVolume(s, bytes, homeUUID) ? "Created new OVFS volume" : "FAILED TO CREATE OVFS VOLUME");
            s.set(kMKBUserSessionLibinfoHomeDirKey, Value(std::string(kUsersRoot) + "/" + homeUUID));
            s.set(kMKBUserSessionHomeDirKey, Value("/private" + std::string(kUsersRoot) + "/" + homeUUID));
        } else {
            KBLog(__func__, "Not an ovfs native user or loginUI, user home in var");
            s.set(kUserSessionNeedsMountKey, Value(false));
            s.set(kMKBUserSessionLibinfoHomeDirKey, Value("/var/" + homeUUID));
            s.set(kMKBUserSessionHomeDirKey, Value("/private/var/" + homeUUID));
        }
        if (!s.get(kMKBUserSessionUserVolumeTypeKey) && gUserSessionTable.volumeType)
            s.set(kMKBUserSessionUserVolumeTypeKey, Value(*gUserSessionTable.volumeType));
        if (hasUserVolumes()) mountIfItHasANode(s);
        if (grace > 0) s.set(kMKBUserSessionRequiresPasscodeKey, Value(int64_t{grace}));
        else grace = 0;
        const int r = createKeybagForUserSession(&s, uid, secret, secretLength, grace);
        if (r != 0) {
            KBLog(__func__, "failed to create keybag for user: %d", r);
            return nullptr;
        }
        KBLog(__func__, "CREATED a keybag for the user");
        const std::string home = UserSessionString(s, kMKBUserSessionHomeDirKey).value_or("");
        CreateFileLayout(home, uid, gid, false);
        s.set(kUserSessionFileSystemSetKey, Value(true));
    }

    if (hasUserVolumes()) setupOVFSUserVolumeTMP(s);

    if (gNativeOVFS) {
        auto &hooks = userSessionHooks();
        if (UserSessionBool(s, kUserSessionHasSyncBagKey)) {
            KBLog(__func__, "The user has Syncbag, verifying its existence");
            if (hooks.hasSyncBag ? hooks.hasSyncBag(uid) : userHasSyncBagEntry(uid)) {
                KBLog(__func__, "User %d has valid Syncbag will skip creation of syncbag", uid);
            } else {
                s.set(kUserSessionHasSyncBagKey, Value(false));
                KBLog(__func__, "User %d has no valid Syncbag will need to create a new syncbag entry", uid);
            }
        }
        if (!UserSessionBool(s, kUserSessionHasSyncBagKey)) {
            KBLog(__func__, "Need to create SyncBag for User:%d", uid);
            if (hooks.createSyncBag ? hooks.createSyncBag(session) : createSyncBagForSyncBubble(session, uid) == 0)
                KBLog(__func__, "Created SyncBag successfully for user:%d", uid);
            else
                KBLog(__func__, "Failed to create SyncBag for user:%d", uid);
        } else {
            KBLog(__func__, "ALREADY HAS SYNC BAG or not OVFS NATIVE VOLUME:%d,%d", 1, 1);
        }
    } else {
        KBLog(__func__, "ALREADY HAS SYNC BAG or not OVFS NATIVE VOLUME:%d,%d",
              UserSessionBool(s, kUserSessionHasSyncBagKey) ? 1 : 0, 0);
    }

    if (created) {
        KBLog(__func__, "New Session being added to the table ");
        addUserSessionToTable(session, 1);
        KBLog(__func__, "New Session added to the table-2 ");
        logAllSessions();
        diskSaveUserSessions();
        postUserChanged();
    }
    return session;
}

int removeUserSessionInternal(const UserSession &session) {
    if (!session) return 0;
    Value &s = *session;
    KBLog(__func__, "removeUserSession: found an exisiting session %@", s);
    const int32_t uid = UserSessionInt(s, kMKBUserSessionIDKey);
    if (uid == kLoginWindowUID) {
        KBLog(__func__, "CANNOT UNLOAD A LOGINWINDOW USER SESSION, REMOVE USER FAILED");
        return 0;
    }
    if (UserSessionBool(s, kMKBUserSessionForegroundKey)) {
        KBLog(__func__, "CANNOT UNLOAD A FOREGROUND SESSION, REMOVE USER FAILED");
        return 0;
    }
    if (UserSessionBool(s, kMKBUserSessionDirtyKey)) KBLog(__func__, "REMOVING A DIRTY USERSESSOIN with uid %d", uid);
    else KBLog(__func__, "REMOVING A CLEAN USERSESSION with uid %d", uid);
    const bool bubbleRan = gUserSessionTable.currentSyncBubbleUID == uid;
    RemoveSyncBubbleSession(uid);
    RemoveLRUSession(uid);
    auto &hooks = userSessionHooks();
    if (hooks.unloadSyncDomain) hooks.unloadSyncDomain(uid);
    else if (bubbleRan) unload_syncdomain(uid, false);
    // Only a bubble that ran has processes to let go of.
    if (bubbleRan) {
        KBLog(__func__, "Unloaded the syncbubble, wait for a sec");
        ::sleep(1);
    }
    s.set(kMKBUserSessionForegroundKey, Value(false));
    if (gNativeOVFS) {
        unloadUserSessionUserBag(uid);
        if (UserSessionBool(s, kMKBUserSessionVolumeMountedKey) && !unMountOVFSUserVolume(s, 0))
            unMountOVFSUserVolume(s, kMntForce);
        if (deleteOVFSUserVolume(s)) KBLog(__func__, "Removed OVFS User volume for user %d", uid);
        else KBLog(__func__, "Failed to remove OVFS User volume for user %d", uid);
        const int r = hooks.removeSyncBag ? hooks.removeSyncBag(uid) : removeSyncBagForSyncBubble(session, uid, 1);
        if (r == 0) KBLog(__func__, "Removed Syncbag for User successfully");
        else KBLog(__func__, "Failed to remove SyncBag for the user:%d with error:%d", uid, r);
    }
    if (UserSessionBool(s, kUserSessionFileSystemSetKey)) {
        const std::string home = UserSessionString(s, kMKBUserSessionHomeDirKey).value_or("");
        KBLog(__func__, "Removing HomeDirectory:%s for the uid %d", home, uid);
        if (!home.empty() && removeTree(home) == 0) KBLog(__func__, "User HomeDirectory successfully removed");
        else if (!home.empty()) moveHomeAside(home, uid);
        s.set(kUserSessionFileSystemSetKey, Value(false));
    }
    KBLog(__func__, deleteUserViews(uid) ? "_SecSyncDeleteUserViews Success" : "_SecSyncDeleteUserViews FAILED");
    const int removed = KBSaveUserBagHandle(-1, uid, nullptr, 0);
    if (removed != 0) {
        KBLog(__func__, "Failed to remove user bag for session %d: %d", uid, removed);
        return 0;
    }
    MKBDeviceLockModelEducationalMode::sharedLockModelWithUID(static_cast<uint32_t>(uid))->userDeleted();
    KBLog(__func__, "layoutDeleteOnly as its already background");
    removeSessionFromTable(uid);
    if (gIsOVFS && !gNativeOVFS && gUserSessionTable.count == 1) {
        gUserSessionTable.volumeType = kMKBUserSessionOVFSNativeVolume;
        gNativeOVFS = true;
    }
    removepasswd_entry(uid);
    diskSaveUserSessions();
    postUserChanged();
    return 1;
}

bool removeUserSession(const Value &options) {
    UserSession s = _copyUserSessionWithOptions(options);
    return s && removeUserSessionInternal(s) == 1;
}

int switchUserSession(const Value &options, const platform::Bytes *switchData) {
    UserSession session = _copyUserSessionWithOptions(options);
    if (!session) {
        KBLog(__func__, "switchUserSession: Trying to create a newsession(with null passcode) as nothing existing for it");
        int error = 0;
        session = loadUserSession(options, nullptr, 0, &error);
        if (!session) {
            KBLog(__func__, "Could not setup new session, switchsession failed");
            return 0;
        }
    }
    if (UserSessionInt(*session, kMKBUserSessionIDKey) == kLoginWindowUID) noteLogoutStart();
    KBLog(__func__, "switchUserSession: found an exisiting session");
    if (switchData) {
        KBLog(__func__, "switchUserSession setting BLOB with size %ld", static_cast<long>(switchData->size()));
        session->set(kUserSwitchTaskOpaqueDataKey, Value(*switchData));
    } else {
        session->remove(kUserSwitchTaskOpaqueDataKey);
    }
    startSwitch(session);
    return 0;
}

int switchToUserSessionNoUID(const UserSession &session, const platform::Bytes *switchData) {
    if (switchData) KBLog(__func__, "switchToUserSessionNoUID with BLOB of size %ld", static_cast<long>(switchData->size()));
    else KBLog(__func__, "switchToUserSessionNoUID, NO BLOB");
    return switchUserSession(session ? *session : Value::dictionary(), switchData);
}

int switchToLoginWindowSession() {
    UserSession login = findUsersessionByUID(kLoginWindowUID);
    // Without one the switch makes it, as a request for the login window does.
    if (!login) login = configureLoginwindowSession(-1);
    if (!login) return -1;
    return switchUserSession(*login, nullptr);
}

int userSessionSwitchToLoginWindow() {
    int result = -1;
    auto work = [&] {
        UserSession login = findUsersessionByUID(kLoginWindowUID);
        if (login) {
            KBLog(__func__, "LOGINWINDOW USer EXISTS ALREADY, setting up for switch");
        } else {
            KBLog(__func__, "LoginWindow does not exist, creating a static session");
            login = configureLoginwindowSession(-1);
        }
        if (!login) {
            KBLog(__func__, " Faield to create new LOGIN WINDOW User and it does not exist, loginwindow switch failed");
            return;
        }
        KBLog(__func__, "FOund Loginwidnow user session %@", *login);
        startSwitch(login);
        result = 0;
    };
    auto queue = KBQueues::shared().userManager;
    if (queue && !queue->isCurrent()) queue->sync(work);
    else work();
    return result;
}

void updateUserSessionQuota(Value &session) {
    const int32_t uid = UserSessionInt(session, kMKBUserSessionIDKey);
    KBLog(__func__, "Calling OVFSIOC_GET_DIR_STATS for uid:%d", uid);
    const std::string home = UserSessionString(session, kMKBUserSessionHomeDirKey).value_or("");
    platform::volume::DirectoryStatistics stats;
    int64_t used = 0;
    if (!home.empty() && platform::volume::copyDirectoryStatistics(platform::paths::resolve(home), &stats) == 0) {
        KBLog(__func__, "OVFSIOC_GET_DIR_STATS SUCCESS for uid:%d", uid);
        used = static_cast<int64_t>(stats.physicalSize);
    } else {
        KBLog(__func__, "OVFSIOC_GET_DIR_STATS failed or uid:%d", uid);
    }
    session.set(kMKBUserSessionQuotaUsedKey, Value(used));
    session.set(kMKBUserSessionQuotaLimitKey, Value(int64_t{0}));
    session.set(kMKBUserSessionQuotaSoftLimitKey, Value(int64_t{0}));
}

void updateNativeUserSessionStats(Value &session) {
    const std::string home = UserSessionString(session, kMKBUserSessionHomeDirKey).value_or("");
    platform::volume::VolumeStatistics st;
    if (home.empty() || platform::volume::statfsPath(home, &st) != 0) {
        KBLog(__func__, "STATFS failed for session %d", UserSessionInt(session, kMKBUserSessionIDKey));
        for (const char *key : {kMKBUserSessionQuotaLimitKey, kMKBUserSessionQuotaSoftLimitKey, kMKBUserSessionQuotaUsedKey})
            session.set(key, Value(int64_t{0}));
        return;
    }
    const uint64_t total = st.blockSize * st.totalBlocks, free = st.blockSize * st.freeBlocks;
    session.set(kMKBUserSessionQuotaLimitKey, Value(static_cast<int64_t>(total)));
    session.set(kMKBUserSessionQuotaSoftLimitKey, Value(static_cast<int64_t>(total)));
    session.set(kMKBUserSessionQuotaUsedKey, Value(static_cast<int64_t>(free < total ? total - free : total)));
}

UserSession getUserSessionAttributes(const Value &options) {
    UserSession s = _copyUserSessionWithOptions(options);
    if (!s) {
        KBLog(__func__, "getUserSessionAttributes: could not find the requested session");
        return nullptr;
    }
    if (!gNativeOVFS) {
        updateUserSessionQuota(*s);
    } else {
        const int32_t uid = UserSessionInt(*s, kMKBUserSessionIDKey);
        if (uid == findCurrentForegroundID() || uid == gUserSessionTable.currentSyncBubbleUID)
            updateNativeUserSessionStats(*s);
    }
    return s;
}

UserSession setUserSessionAttributes(const Value &options) {
    UserSession s = _copyUserSessionWithOptions(options);
    if (!s) {
        KBLog("getUserSessionAttributes", "getUserSessionAttributes: could not find the requested session");
        return nullptr;
    }
    KBLog(__func__, "setUserSessionAttributes: found session %@", *s);
    using T = Value::Type;
    const std::pair<const char *, T> settable[] = {
        {kMKBUserSessionNameKey, T::String},        {kMKBUserSessionFirstNameKey, T::String},
        {kMKBUserSessionLastNameKey, T::String},    {kMKBUserSessionDisplayNameKey, T::String},
        {kMKBUserSessionOpaqueDataKey, T::Data},    {kMKBUserSessionFileInfoKey, T::String},
        {kMKBUserSessionAuditorKey, T::Bool},       {kMKBUserSessionCloudLoginTimeStampKey, T::Date},
        {kMKBUserSessionDisabledKey, T::Bool}};
    for (const auto &[key, type] : settable) copyIfType(*s, options, key, type);
    postUserChanged();
    return s;
}

void noteLoginComplete() {
    UserSession fore = findUsersessionByForeground();
    if (!fore) return;
    const Value::Date now = Value::Date::now();
    if (UserSessionInt(*fore, kMKBUserSessionIDKey) == kLoginWindowUID) {
        const int32_t previous = UserSessionInt(*fore, kMKBUserSessionPreviousLoggedinIDKey);
        if (previous == -1) return;
        if (UserSession p = findUsersessionByUID(previous)) p->set(kMKBUserSessionLogoutEndTimeKey, Value(now));
        return;
    }
    if (fore->get(kMKBUserSessionFirstLoginEndTimeKey)) fore->set(kMKBUserSessionCachedLoginEndTimeKey, Value(now));
    else fore->set(kMKBUserSessionFirstLoginEndTimeKey, Value(now));
}

void noteLogoutStart() {
    UserSession fore = findUsersessionByForeground();
    if (!fore) return;
    fore->set(kMKBUserSessionLogoutStartTimeKey, Value(Value::Date::now()));
    fore->remove(kMKBUserSessionLogoutEndTimeKey);
}

int setupInternalEduModeTest(bool enable) {
    const Value internal = platform::devicefacts::copyAnswer("InternalBuild");
    if (!internal.isBool() || !internal.boolValue()) return 0;
    UserSessionTable &t = gUserSessionTable;
    if (enable) {
        gIsOVFS = gNativeOVFS = true;
        t.volumeType = kMKBUserSessionOVFSNativeVolume;
        addUserSessionToTable(std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{kLoginWindowUID})}}), 0);
        // Owner-writable only: the users' homes below it are each their own.
        const std::string users = platform::paths::resolve(kUsersRoot);
        if (::mkdir(users.c_str(), 0755) == 0 || errno == EEXIST) KBLog(__func__, "Created path /var/Users");
        else KBLog(__func__, "failed to create:/var/Users (%s)\n", std::strerror(errno));
        return 1;
    }
    gIsOVFS = gNativeOVFS = false;
    t.volumeType.reset();
    t.sessions.clear();
    t.count = 0;
    t.syncBubbles.clear();
    t.lru.clear();
    const std::string userBag = std::string(kKeyBagDirectory) + "/" + kUserBagName + kKeyBagSuffix;
    const std::pair<std::string, const char *> files[] = {
        {kUserSessionFile, "USER_SESSION_BAG_PATH"},
        {"/private/var//keybags/usersyncbag.kb", "USER_SYNC_BAG_PATH"},
        {kLockoutJournalPath, "/private/var/keybags/LockoutState.plist"},
        {userBag, "userBagPath"}};
    for (const auto &[path, name] : files) {
        if (::unlink(platform::paths::resolve(path).c_str()) == 0) KBLog(__func__, "removed %s", name);
        else std::fprintf(stderr, "unlink of %s failed with error %s\n", name, std::strerror(errno));
    }
    if (removeTree(kUsersRoot) == 0) KBLog(__func__, "removed /var/Users path");
    else KBLog(__func__, "Failed to remove /var/Users heirarchy, please remove it");
    return 1;
}

}  // namespace sys
