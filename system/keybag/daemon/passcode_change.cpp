#include "system/keybag/daemon/passcode_change.h"

#include "platform/keystore/keystore.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {

int KBGetSEStuff(int32_t handle, uint32_t *slot, std::optional<platform::Bytes> *resetToken) {
    std::optional<platform::Bytes> token;
    std::optional<uint32_t> current;
    const uint32_t r = oks_se_get_reset_token(handle, &token, &current);
    if (r != 0) {
        KBLog(__func__, "oks_se_get_reset_token() -> 0x%x", r);
        return static_cast<int>(r);
    }
    if (slot && current) *slot = *current;
    if (resetToken) {
        if (!token) {
            KBLog(__func__, "no resetToken avaialble");
            return -13;
        }
        *resetToken = std::move(token);
    }
    return 0;
}

namespace {

// The handle of the bag a caller handle speaks for.
bool sessionBag(int32_t callerHandle, int32_t uid, int32_t *handle) {
    const int32_t user = callerHandle == kKBDeviceBagHandle ? 0 : uid;
    const uint32_t r = oks_bag_session_handle(user, handle);
    if (r != 0) KBLog("KBChangeSystemSecret", "oks_bag_session_handle(%d) -> 0x%x", user, r);
    return r == 0;
}

// A failed step of the change on the element: the usage counter hears of
// it (after the element's own detailed report, unless its reporting is off),
// the bag is unbound with the passcode the key store holds now, and when
// that is still the old one the plain change follows.
bool recoverSEChange(int32_t handle, const KBSEChangeFailure &failure, const uint8_t *oldPasscode, size_t oldLength,
                     const uint8_t *newPasscode, size_t newLength) {
    if (KBQuillanDebugMask() == 0) QuillanPostDetailedReport(failure.status);
    KBPostTallyScalar(kQuillanRecoveryRequiredMetric, 1, 0, static_cast<int64_t>(KBSEChangeRecoveryValue(failure)));
    KBLog("KBChangeSystemSecret", "SE failed, trying soft recovery (%d)", failure.useOldPasscode ? 1 : 0);
    const uint32_t r = failure.useOldPasscode ? oks_se_recover(handle, oldPasscode, oldLength)
                                              : oks_se_recover(handle, newPasscode, newLength);
    if (r != 0) {
        KBLog("KBChangeSystemSecret", "soft recovery failed 0x%x", r);
        return false;
    }
    if (!failure.useOldPasscode) return true;
    return oks_secret_change(handle, oldPasscode, oldLength, newPasscode, newLength) == 0;
}

}  // namespace

uint64_t KBSEChangeRecoveryValue(const KBSEChangeFailure &f) {
    return uint64_t{0x0103} | uint64_t{f.error & 0xFFu} << 16 | uint64_t{f.status & 0xFFu} << 24 |
           uint64_t{(f.status >> 8) & 0xFFu} << 32 | uint64_t{static_cast<uint32_t>(f.step) & 0xFFu} << 40;
}

int KBChangeSystemSecret(int32_t callerHandle, int32_t uid, const uint8_t *oldPasscode, size_t oldLength,
                         const uint8_t *newPasscode, size_t newLength, const platform::Value *opaque) {
    int32_t handle = 0;
    if (!sessionBag(callerHandle, uid, &handle)) return -1;
    uint32_t state = 0;
    const bool bound = newPasscode && newLength > 0 && callerHandle == kKBDeviceBagHandle &&
                       get_lock_state(0, &state) == 0 && (state & platform::keystore::kLockStateSEBound);
    bool changed = false;
    if (bound) {
        KBLog(__func__, "changing SE bound passcode");
        KBSEChangeFailure failure;
        changed = KBChangeSecretOnSE(handle, oldPasscode, oldLength, newPasscode, newLength, &failure);
        if (!changed && failure.step != 0) changed = recoverSEChange(handle, failure, oldPasscode, oldLength, newPasscode, newLength);
    } else {
        changed = oks_secret_change(handle, oldPasscode, oldLength, newPasscode, newLength) == 0;
    }
    if (!changed) {
        KBLog(__func__, "Failed to change pw");
        return -1;
    }
    if (callerHandle == kKBDeviceBagHandle) return KBSaveSystemBagHandle(0, "/private/var/", opaque, 1, 0);
    return KBSaveUserBagHandle(callerHandle, uid, opaque, 0);
}

int KBChangeSystemSecretWithEscrow(const platform::Bytes *escrow, const uint8_t *oldPasscode, size_t oldLength,
                                   const uint8_t *newPasscode, size_t newLength, bool keepState,
                                   const platform::Value *opaque) {
    (void)keepState;
    static const uint8_t kNone = 0;
    const uint32_t r = oks_secret_change_escrow(0, escrow ? escrow->data() : &kNone, escrow ? escrow->size() : 0,
                                                oldPasscode, oldLength, newPasscode, newLength);
    if (r != 0) {
        KBLog(__func__, "oks_secret_change_escrow() -> 0x%x", r);
        return -1;
    }
    int32_t handle = 0;
    if (oks_bag_session_handle(0, &handle) != 0) return -1;
    return KBSaveSystemBagHandle(handle, "/private/var/", opaque, 1, 0) == 0 ? 0 : -1;
}

}  // namespace sys
