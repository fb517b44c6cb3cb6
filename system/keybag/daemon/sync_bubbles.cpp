#include "system/keybag/daemon/sync_bubbles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/launch/persona_domain.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/sync_bags.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_sessions.h"
#include "system/keybag/daemon/user_switch.h"
#include "system/keybag/daemon/user_volumes.h"

namespace sys {

namespace {

constexpr size_t kBootArgsLimit = 1023;

// The boot arguments; none when they cannot be read.
std::optional<std::string> readBootArgs() {
    int present = 0;
    std::optional<std::string> value;
    if (getNVRam("boot-args", &present, &value) != 0) return std::nullopt;
    if (!present || !value) return std::string();
    if (value->size() > kBootArgsLimit) value->resize(kBootArgsLimit);
    return value;
}

bool hasVolumeNode(const Value &session) {
    return gNativeOVFS && UserSessionString(session, kMKBUserSessionVolumeDeviceNodeKey).has_value();
}

void unmountAfterFailure(Value &session, const char *retryText) {
    bool unmounted = unMountOVFSUserVolume(session, 0) != 0;
    if (!unmounted) {
        KBLog("load_syncdomain", "%s", retryText);
        unmounted = unMountOVFSUserVolume(session, kMntForce) != 0;
    }
    if (unmounted)
        KBLog("load_syncdomain", "OVFSUser Volume unmounted after bubble load failure");
    else
        KBLog("load_syncdomain", "OVFSUser Volume failed to unmount with FORCE option after bubble load failure");
}

}  // namespace

bool autoBubbleLaunchStopped(const std::string &bootArgs) {
    return bootArgs.find("stop_auto_bubblelaunch") != std::string::npos;
}

int bubbleLaunchDelay(const std::string &bootArgs) {
    const std::string key = "bubblelaunch_delay=";
    const size_t at = bootArgs.find(key);
    if (at == std::string::npos) return kDefaultBubbleLaunchDelay;
    // A number past an int's range is no delay given (scanning it into one is undefined).
    const char *text = bootArgs.c_str() + at + key.size();
    char *end = nullptr;
    errno = 0;
    const long delay = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || delay < INT_MIN || delay > INT_MAX) return kDefaultBubbleLaunchDelay;
    return static_cast<int>(delay);
}

int load_syncdomain(int32_t uid) {
    UserSession session = findUsersessionByUID(uid);
    if (!session) {
        KBLog(__func__, "No UserSession present for uid %d,bailing on starting the bubble", uid);
        return -1;
    }
    Value &s = *session;
    const std::string home = UserSessionString(s, kMKBUserSessionHomeDirKey).value_or("");
    KBLog(__func__, "Adding Sandbox-kext path upload for bubble with uid %d, path:%s", uid, home);
    if (!Sandbox_set_homedir(uid, home, 0)) {
        KBLog(__func__, "Failed to add homepath to Sandbox for uid:%d, bailling on starting the bubble", uid);
        return -1;
    }
    KBLog(__func__, "Set homepath to Sandbox for uid:%d", uid);
    const auto removeHome = [uid] {
        KBLog("load_syncdomain", "Removing Sandbox kext path upload for bubble with uid %ds", uid);
        Sandbox_remove_homedir(uid);
    };

    bool bagLoaded = false;
    if (hasVolumeNode(s)) {
        if (mountOVFSUserVolume(s) != 1) {
            KBLog(__func__, "OVFSUser Volume failed to mount for sync bubble, bailling on starting the bubble");
            removeHome();
            return -1;
        }
        KBLog(__func__, "OVFSUser Volume mounted at home directory for Sync bubble");
        if (!UserSessionBool(s, kUserSessionHasSyncBagKey)) {
            KBLog(__func__, "SyncBag does not exist for the User:%d, bailling on starting the bubble", uid);
            unmountAfterFailure(s, "Failed to unmount a user mount after failed keybag load, retying with force option");
            removeHome();
            return -1;
        }
        const int r = loadSyncBagForSyncBubble(session, uid);
        if (r != 0) {
            KBLog(__func__, " Failed to load the SyncBag for User:%d with Error:%d, bailling on starting the bubble", uid, r);
            unmountAfterFailure(s, "Failed to unmount a user mount after failed keybag load, retying with force option");
            removeHome();
            return -1;
        }
        KBLog(__func__, "Loaded the SyncBag for User:%d", uid);
        bagLoaded = true;
    }

    const int created = platform::launch::createPersonaDomain(static_cast<uint32_t>(uid));
    if (created == 0) {
        gUserSessionTable.currentSyncBubbleUID = uid;
        KBLog(__func__, "Created persona domain for uid:%d ", uid);
        return 0;
    }
    KBLog(__func__, "Failed to create persona domain for uid:%d with error:%d, bailing on starting the bubble", uid,
          created);
    if (bagLoaded) {
        if (unloadSyncBagForSyncBubble(session, uid) == 0)
            KBLog(__func__, "Succesfully unloaded the SyncBag for user:%d", uid);
        else
            KBLog(__func__, "Failed to unload SyncBag for user:%d", uid);
        unmountAfterFailure(s, "Failed to unmount a user mount after failed keybag load, retying with force option");
    }
    removeHome();
    return created;
}

int unload_syncdomain(int32_t uid, bool notify) {
    const int r = platform::launch::destroyPersonaDomain(static_cast<uint32_t>(uid), notify);
    if (r != 0) {
        KBLog(__func__, "Failed to destroy persona domain for uid:%d with error:%d", uid, r);
    } else {
        gUserSessionTable.currentSyncBubbleUID = -1;
        KBLog(__func__, "Destroyed persona domain for uid:%d ", uid);
    }
    KBLog(__func__, "Removing Sandbox kext path upload for bubble with uid %ds", uid);
    Sandbox_remove_homedir(uid);
    UserSession session = findUsersessionByUID(uid);
    if (session && hasVolumeNode(*session)) {
        Value &s = *session;
        updateNativeUserSessionStats(s);
        if (!unMountOVFSUserVolume(s, 0)) {
            KBLog(__func__, "Failed to unmount a sync user volume, retying with force option");
            if (unMountOVFSUserVolume(s, kMntForce)) KBLog(__func__, "OVFSUser Volume unmounted after Sync bubble");
            else KBLog(__func__, "OVFSUser Volume failed to unmount after sync bubble");
        } else {
            KBLog(__func__, "OVFSUser Volume unmounted after Sync bubble");
        }
        if (UserSessionBool(s, kUserSessionHasSyncBagKey)) {
            KBLog(__func__, "checking pending sync services for user:%d", uid);
            const Value *services = s.get(kUserSessionSyncMachServicesKey);
            if (services && services->asArray() && !services->asArray()->empty()) {
                KBLog(__func__, "Pending Sync services, so unload syncbag, but retain for user %d", uid);
                if (unloadSyncBagForSyncBubble(session, uid) == 0)
                    KBLog(__func__, "Succesfully unloaded the SyncBag for user:%d", uid);
                else
                    KBLog(__func__, "Failed to unload SyncBag for user:%d", uid);
            } else {
                KBLog(__func__, "No pending sync services, trying to remove syncbag for user:%d", uid);
                if (removeSyncBagForSyncBubble(session, uid, 1) == 0)
                    KBLog(__func__, "Succesfully removed the SyncBag for user:%d", uid);
                else
                    KBLog(__func__, "Failed to remove SyncBag for user:%d", uid);
            }
        } else {
            KBLog(__func__, "SyncBag does not exist for User:%d", uid);
        }
    }
    if (notify && session && UserSessionBool(*session, kMKBUserSessionDisabledKey) &&
        !UserSessionBool(*session, kMKBUserSessionDirtyKey))
        postUserChanged();
    return r;
}

void startAutoLoadSyncBubbleSessions() {
    KBLog(__func__, "IN startAutoLoadSyncBubbleSessions");
    const std::optional<std::string> bootArgs = readBootArgs();
    if (bootArgs && autoBubbleLaunchStopped(*bootArgs)) {
        KBLog(__func__, " XXXXXXXXXXXXXX BOOTARGS SET TO STOP AUTO BUBBLE LOADS XXXXXXXXXXXXXX");
        return;
    }
    KBLog(__func__, "XXXXXXXXXXXXXX SYNC BUBBLE AUTOLOAD ENABLED BY BOOTARGS XXXXXXXXXXXXXX");
    if (gUserSessionTable.syncBubbles.empty()) {
        KBLog(__func__, "No uids in the bubble to kicksart, returning");
        return;
    }
    const int delay = bootArgs ? bubbleLaunchDelay(*bootArgs) : kDefaultBubbleLaunchDelay;
    KBLog(__func__, "XXXXXXXXXXXXXX Kickstart after %d seconds XXXXXXXXXXXXXX", delay);
    KBQueues::shared().userManager->after(std::chrono::seconds(std::max(delay, 0)), [] { autoLoadSyncBubbleSessions(); });
}

void autoLoadSyncBubbleSessions() {
    KBLog(__func__, "XXXXXXXXXXXXXX Kickstarting the bubble session  XXXXXXXXXXXXXX");
    const std::optional<std::string> bootArgs = readBootArgs();
    if (bootArgs && autoBubbleLaunchStopped(*bootArgs)) {
        KBLog(__func__, " XXXXXXXXXXXXXX BOOTARGS SET TO STOP AUTO BUBBLE LOAD XXXXXXXXXXXXXX");
        return;
    }
    auto &list = gUserSessionTable.syncBubbles;
    if (list.empty()) {
        KBLog(__func__, "Returning, no Users listed for sync bubble");
        return;
    }
    auto server = RDServer::sharedServer();
    if (server->anyBubblePopClients()) {
        KBLog(__func__, "Returning, sync bubble blocked by bubblepop holders");
        return;
    }
    if (server->inLogoutProcess()) {
        KBLog(__func__, "Returning, sync bubble blocked by logout process");
        return;
    }
    const int32_t foreground = findCurrentForegroundID();
    size_t position = 0;
    // Each failed uid moves to the end, so every entry is tried at most once.
    for (size_t tried = 0, total = list.size(); tried < total && position < list.size(); ++tried) {
        const int32_t uid = list[position];
        if (uid == foreground) {
            KBLog(__func__, "Current FGID is the bubble UID, postpone load..");
            ++position;
            continue;
        }
        KBLog(__func__, "Current FGID is not the bubble UID, load");
        if (load_syncdomain(uid) == 0) return;
        KBLog(__func__, "Load Syncbubble failed, Append this bubble session to the end, Try Later");
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
        list.push_back(uid);
        if (list.size() == 1) return;
    }
}

}  // namespace sys
