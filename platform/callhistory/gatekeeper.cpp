/*
 * Tells whether the device has been unlocked since boot, posts the first unlock to the process's
 * default centre, and holds two path helpers. A direct question and the key store's notification
 * both end in announceOnce(), whose flag lets one post through and afterwards answers the question
 * without asking the key store.
 */
#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/callhistory/call_history.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"

namespace platform::callhistory {

namespace {

std::atomic<bool> gAnnounced{false};

void announceOnce() {
    // The exchange returns the old value, so of two threads arriving together just one posts.
    if (!gAnnounced.exchange(true)) notify::Center::defaultCenter().post(kCallHistoryDeviceUnlockedNotification);
}

}  // namespace

bool GateKeeper::hasDeviceBeenUnlockedSinceBoot() {
    if (gAnnounced) return true;
    // No key store (a device without a passcode model) counts as unlocked.
    bool unlocked = keystore::deviceLockState() < 0 || keystore::deviceHasBeenUnlockedSinceBoot();
    if (unlocked) announceOnce();
    return unlocked;
}

void GateKeeper::watchForFirstUnlock() {
    static std::once_flag once;
    std::call_once(once, [] {
        int token = 0;
        notify::registerDispatch(keystore::kFirstUnlockNotification, &token,
                                 dispatch::Queue::createSerial("com.ovrin.callhistory.GateKeeper"),
                                 [](int) { announceOnce(); });
        // Read again after registering, so that an unlock in between is not missed.
        hasDeviceBeenUnlockedSinceBoot();
    });
}

std::string getMobileUserLibraryDirectoryPath() { return paths::resolve("/var/mobile/Library"); }

bool createDirectoryAtPath(const std::string &pathOrFileURL) {
    std::string path = pathOrFileURL;
    if (path.rfind("file://", 0) == 0) path = path.substr(7);
    if (path.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    // The path is looked at again after the making, so true means that a directory stands there.
    return paths::makeDirectories(path, 0755) && std::filesystem::is_directory(path, ec);
}

}  // namespace platform::callhistory
