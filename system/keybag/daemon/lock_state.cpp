#include "system/keybag/daemon/lock_state.h"

#include <atomic>
#include <cstdint>

#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/kb_nbx_protocol.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {

namespace {
std::atomic<int32_t> gForegroundUserID{kKBNoUser};
}  // namespace

int32_t KBForegroundUserID() { return gForegroundUserID.load(); }
void KBSetForegroundUserID(int32_t uid) { gForegroundUserID.store(uid); }

bool KBCallerIsForegroundUser(const platform::ipc::PeerIdentity &caller) {
    // Without user sessions there is no foreground user to run as.
    const int32_t foreground = KBForegroundUserID();
    return foreground != kKBNoUser && static_cast<int64_t>(caller.uid()) == foreground;
}

int32_t KBCallerBagHandle(const platform::ipc::PeerIdentity &caller) {
    return KBCallerIsForegroundUser(caller) ? kKBForegroundSessionHandle : kKBDeviceBagHandle;
}

int KBDeviceLockState(int32_t uid, bool extended, int32_t callerHandle, uint32_t *state) {
    *state = 0;
    // A user's bag is named by -uid: the lowest number has no such name.
    if (uid == INT32_MIN) {
        KBLog(__func__, "No bag for user %d", uid);
        return kKBErrorInvalid;
    }
    const int32_t handle = uid == -1 ? callerHandle : -uid;
    oks_device_state s;
    const uint32_t r = extended ? oks_get_extended_device_state(handle, &s) : oks_get_device_state(handle, &s);
    if (r != 0) {
        KBLog(__func__, "Can't get the lock state of bag %d: 0x%08x", handle, r);
        return kKBErrorInvalid;
    }
    *state = s.sls;
    return 0;
}

}  // namespace sys
