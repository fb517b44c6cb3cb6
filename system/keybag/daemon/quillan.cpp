#include "system/keybag/daemon/quillan.h"

#include <atomic>

#include "platform/devicefacts/device_facts.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"

namespace sys {
namespace {

std::atomic<uint64_t> gDebugMask{0};

// The element's result when the framework cannot be loaded.
constexpr uint32_t kSEErrorNoFramework = 6;
constexpr uint16_t kSEStatusNone = 0xFFFF;

}  // namespace

uint64_t KBQuillanDebugMask() { return gDebugMask.load(); }

int QuillanDebugWithDebugMask(int32_t mask) {
    const uint64_t next = static_cast<uint64_t>(static_cast<int64_t>(mask));
    const uint64_t before = gDebugMask.exchange(next);
    KBPostTallyScalar(kQuillanDebugMetric, 1, 0, static_cast<int64_t>(next));
    KBLog(__func__, "Quillan Debug changed from 0x%llx to 0x%llx", static_cast<unsigned long long>(before),
          static_cast<unsigned long long>(next));
    return 0;
}

int KBPostQuillanTally(const std::string &name, int operation, uint32_t divisor, int64_t value) {
    if (gDebugMask.load() != 0) {
        KBLog(__func__, "debug mask set, not reporting %s = %lld", name, static_cast<long long>(value));
        return -1;
    }
    return KBPostTallyScalar(name, operation, divisor, value);
}

bool is_quillan_supported() {
    if (platform::devicefacts::boolAnswer("HasSecureElement") != true) {
        KBLog(__func__, "quillan_support: cond 1 not satisfied");
        return false;
    }
    if (platform::devicefacts::boolAnswer("SecureElementPasscodeCapability") != true) {
        KBLog(__func__, "quillan_support: cond 2 not satisfied");
        return false;
    }
    // The near-field framework is not part of this system yet.
    KBLog(__func__, "the near-field framework could not be loaded");
    return false;
}

bool KBChangeSecretOnSE(int32_t handle, const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                        size_t newLength, KBSEChangeFailure *failure) {
    (void)handle, (void)oldPasscode, (void)oldLength, (void)newPasscode, (void)newLength;
    // Without the framework no session can be had: recover with the old
    // passcode, which the key store still holds.
    KBLog("KBChangeSystemSecret", "CreateSession() failed");
    *failure = KBSEChangeFailure{2, kSEErrorNoFramework, kSEStatusNone, true};
    return false;
}

}  // namespace sys
