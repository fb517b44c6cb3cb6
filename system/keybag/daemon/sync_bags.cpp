#include "system/keybag/daemon/sync_bags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_sessions.h"
#include "system/keybag/daemon/user_volumes.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {

namespace {

bool fileExists(const char *path) {
    struct stat st {};
    return ::lstat(platform::paths::resolve(path).c_str(), &st) == 0;
}

// The sync bag handle made from a user's session bag, released on every way out.
struct SyncBagHandle {
    int32_t handle = 0;
    ~SyncBagHandle() {
        if (handle) oks_bag_unload(handle);
    }
};

}  // namespace

std::optional<Value> decodeUserSyncBags(const uint8_t *bytes, size_t length) {
    auto value = convertBinaryToObject(bytes, length);
    if (!value || !value->isDictionary()) return std::nullopt;
    return value;
}

const platform::Bytes *userSyncBagEntry(const Value &bags, int32_t uid, bool *present) {
    const Value *entry = bags.get(std::to_string(uid));
    if (present) *present = entry != nullptr;
    return entry ? entry->asData() : nullptr;
}

std::optional<Value> loadUserSyncBags() {
    auto bags = load_binary_dict(kUserSyncBagFile);
    if (!bags || !bags->isDictionary()) return std::nullopt;
    return bags;
}

bool userHasSyncBagEntry(int32_t uid) {
    auto bags = loadUserSyncBags();
    bool present = false;
    if (bags) userSyncBagEntry(*bags, uid, &present);
    return present;
}

int createSyncBagForSyncBubble(const UserSession &session, int32_t uid) {
    if (!session) return -1;
    if (UserSessionBool(*session, kUserSessionHasSyncBagKey)) {
        KBLog(__func__, "SyncBag exists, skipping...");
        return keystoreResultToError(5);
    }
    KBLog(__func__, "Creating a new SyncBag for User %d", uid);
    int32_t sessionHandle = 0;
    uint32_t r = oks_bag_session_handle(uid, &sessionHandle);
    if (r != 0) {
        KBLog(__func__, "Unable to find user session_handle for user %d with error:0x%x", uid, r);
        return keystoreResultToError(r);
    }
    SyncBagHandle sync;
    r = oks_bag_create(platform::keystore::kBagTypeSync, sessionHandle, nullptr, 0, &sync.handle);
    if (r != 0) {
        sync.handle = 0;
        KBLog(__func__, "failed to create SyncBag for uid %d: with error: 0x%x", uid, r);
        return keystoreResultToError(r);
    }
    KBLog(__func__, "Saving content in usersyncbag for User %d", uid);
    platform::Bytes content;
    r = oks_bag_copy_data(sync.handle, &content);
    if (r != 0) {
        KBLog(__func__, "failed to retrive SyncBag content from keybag for uid %d: with error: 0x%x", uid, r);
        return keystoreResultToError(r);
    }
    Value bags = Value::dictionary();
    if (auto existing = loadUserSyncBags()) {
        KBLog(__func__, "Existing SyncBag needs update");
        bags = std::move(*existing);
    }
    bags.set(std::to_string(uid), Value(std::move(content)));
    // The flag says the file holds the entry: a failed write leaves it unset.
    if (store_binary_dict(bags, kUserSyncBagFile, 0600) == 0) {
        KBLog(__func__, "Saved UserSyncBag");
        session->set(kUserSessionHasSyncBagKey, Value(true));
    } else {
        KBLog(__func__, "Failed to save UserSyncBag");
        return -1;
    }
    KBLog(__func__, "SyncBag Creation completed");
    return 0;
}

int loadSyncBagForSyncBubble(const UserSession &session, int32_t uid) {
    if (!session) return -1;
    KBLog(__func__, "Loading UserKeyBag for the User:%d", uid);
    int r = loadKeybagForUserSession(session.get(), uid, nullptr, 0, 0, 0);
    if (r != 0) {
        KBLog(__func__, "Failed to load User keybag for user:%d", uid);
        return r;
    }
    KBLog(__func__, "LOAD SyncBag for uid %d", uid);
    int32_t handle = 0;
    const uint32_t found = oks_bag_session_handle(uid, &handle);
    if (found == 0) KBLog(__func__, "KeyBag for uid %d loaded and ready for syncbag", uid);
    if (found == 0 || found == platform::keystore::kKeyStoreNotFound) {
        KBLog(__func__, "SyncBag not already loaded for the user:%d", uid);
    } else {
        KBLog(__func__, "error with user session_handle for user %d with error:0x%x", uid, found);
        return keystoreResultToError(found);
    }
    auto bags = loadUserSyncBags();
    if (!bags) {
        KBLog(__func__, "Failed to load userSyncBagDict file");
        return -1;
    }
    bool present = false;
    const platform::Bytes *content = userSyncBagEntry(*bags, uid, &present);
    if (!present) {
        KBLog(__func__, "No syncbag uidkey for the user:%d in userSyncBagDict", uid);
        session->set(kUserSessionHasSyncBagKey, Value(false));
        return -1;
    }
    if (!content) {
        KBLog(__func__, "No SyncBagContent in userSyncBagDict for User %d", uid);
        return -1;
    }
    KBLog(__func__, "SyncBagContent is being loaded to keybag %d", handle);
    const uint32_t loaded = oks_sync_bag_load_data(found == 0 ? handle : -uid, content->data(), content->size());
    if (loaded != 0) {
        KBLog(__func__, "Failed to load SyncBag data with error 0x%x, clearing syncBag for user:%d", loaded, uid);
        if (removeSyncBagForSyncBubble(session, uid, 0) == 0) KBLog(__func__, "Cleared SyncBag content for User:%d", uid);
        else KBLog(__func__, "Failed to clear SyncBag content for User:%d", uid);
        return keystoreResultToError(loaded);
    }
    KBLog(__func__, "SyncBag loaded and unlocked");
    return 0;
}

int unloadSyncBagForSyncBubble(const UserSession &session, int32_t uid) {
    if (!session || !UserSessionBool(*session, kUserSessionHasSyncBagKey)) {
        KBLog(__func__, "Session has no SyncBag (kMKBUserSessionHasSyncBagKey=false), nothing to unload");
        return 0;
    }
    KBLog(__func__, "Unloading UserKeyBag for User:%d", uid);
    int32_t handle = 0;
    uint32_t r = oks_bag_session_handle(uid, &handle);
    if (r != 0) {
        KBLog(__func__, "no SyncBag found for UID %d with error:0x%x", uid, r);
        return 0;
    }
    KBLog(__func__, "Found loaded SyncBag and unloading the bag");
    r = oks_bag_unload(handle);
    if (r != 0) {
        KBLog(__func__, "failed to unload SyncBag for UID:%d with error:0x%x", uid, r);
        return keystoreResultToError(r);
    }
    KBLog(__func__, "Unloaded of SyncBag for UID:%d , Successful", uid);
    return 0;
}

int removeSyncBagForSyncBubble(const UserSession &session, int32_t uid, int unload) {
    if (!session) return -1;
    if (!UserSessionBool(*session, kUserSessionHasSyncBagKey)) {
        KBLog(__func__, "Session has no SyncBag (kMKBUserSessionHasSyncBagKey=false), nothing to remove");
    } else {
        const int unloaded = unload == 1 ? unloadSyncBagForSyncBubble(session, uid) : 5;
        if (unloaded == 0) KBLog(__func__, "Unload of SyncBag successful");
        else KBLog(__func__, "Unload of SyncBag failed with error:%d", unloaded);
        auto bags = loadUserSyncBags();
        if (!bags && fileExists(kUserSyncBagFile)) {
            KBLog(__func__, "Failed to load userSyncBagDict file");
            return -1;
        }
        if (bags) {
            bool present = false;
            userSyncBagEntry(*bags, uid, &present);
            if (!present) {
                KBLog(__func__, "No syncbag uidkey for the user:%d in userSyncBagDict, removing hasSyncKey", uid);
                session->set(kUserSessionHasSyncBagKey, Value(false));
                return -1;
            }
            bags->asDictionary()->erase(std::to_string(uid));
            KBLog(__func__, "Removed SyncBag coontent from UserSyncBag for user :%d", uid);
            if (!bags->asDictionary()->empty()) {
                if (store_binary_dict(*bags, kUserSyncBagFile, 0600) != 0) {
                    KBLog(__func__, "Failed to save Updated UserSyncBag");
                    return -1;
                }
                KBLog(__func__, "Saved UserSyncBag and removal of user:%d syncbag completed", uid);
            } else {
                KBLog(__func__, "NO SyncBag for any Users, removing file..");
                ::unlink(platform::paths::resolve(kUserSyncBagFile).c_str());
                KBLog(__func__, "Invalidate all SyncBags");
                const uint32_t r = oks_sync_bags_invalidate();
                if (r == 0) KBLog(__func__, "XXXXXXXXXXXXXXXX INVALIDATED ALL SYNCBAGS XXXXXXXXXXXXXXXX");
                else KBLog(__func__, "Failed to invalidate all syncbags with error:0x%x", r);
            }
        }
    }
    KBLog(__func__, "RESET kMKBUserSessionHasSyncBagKey");
    session->set(kUserSessionHasSyncBagKey, Value(false));
    return 0;
}

void attemptSyncBagRemoval() {
    const int32_t uid = findCurrentForegroundID();
    if (uid == kLoginWindowUID) {
        KBLog(__func__, "NO SYNCBAG TO REMOVE FOR LOGINWINDOW");
        return;
    }
    KBLog(__func__, "Clearing SyncBag if not needed for current FG ID:%d", uid);
    UserSession session = findUsersessionByForeground();
    if (!session) return;
    const Value *services = session->get(kUserSessionSyncMachServicesKey);
    const bool servicesLeft = services && services->asArray() && !services->asArray()->empty();
    if (servicesLeft || !UserSessionBool(*session, kUserSessionHasSyncBagKey)) return;
    const int r = removeSyncBagForSyncBubble(session, uid, 0);
    if (r == 0) KBLog(__func__, "Removed Syncbag for User successfully");
    else KBLog(__func__, "Failed to remove SyncBag for the user:%d with error:%d", uid, r);
}

}  // namespace sys
