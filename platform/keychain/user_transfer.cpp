/*
 * Puts each transfer call through one function that logs it, appends it to a process-wide list and
 * returns 0. A mutex guards the list, which is never cleared and keeps the order in which calls
 * took the lock.
 */
#include "platform/keychain/user_transfer.h"

#include <mutex>

#include "platform/log/log.h"

namespace platform::keychain {
namespace {

std::mutex gMutex;
std::vector<UserTransferCall> gCalls;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.keychain", "users");
    return h;
}

int record(UserTransferCall call) {
    // Logged first, as call is moved from below.
    logger().info("%s uid %u flags %d (%zu services)", call.name, call.uid, call.flags, call.services.size());
    std::lock_guard lock(gMutex);
    gCalls.push_back(std::move(call));
    return 0;
}

}  // namespace

int _SecSystemKeychainTransfer(int flags) { return record({"_SecSystemKeychainTransfer", 0, flags, {}}); }

int _SecSyncDeleteUserViews(uint32_t uid, int flags) { return record({"_SecSyncDeleteUserViews", uid, flags, {}}); }

int _SecSyncBubbleTransfer(const std::vector<std::string> &services, uint32_t uid, int flags) {
    return record({"_SecSyncBubbleTransfer", uid, flags, services});
}

// Returns a copy, so later calls don't change what the reader holds.
std::vector<UserTransferCall> recordedUserTransfers() {
    std::lock_guard lock(gMutex);
    return gCalls;
}

}  // namespace platform::keychain
