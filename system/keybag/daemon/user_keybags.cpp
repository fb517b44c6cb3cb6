// The key bags of the users of a multi-user device: made and unlocked in
// the key store, kept in the user bag file.

#include <cstring>

#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/lockout_model.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_volumes.h"
#include "system/keybag/keystore/keystore_client.h"
#include "platform/keystore/keystore.h"

namespace sys {
namespace {

constexpr uint32_t kKeyStoreNotFound = 0xE00002F0;

void setGracePeriod(int32_t handle, const uint8_t *secret, size_t secretLength, int32_t gracePeriod, uint32_t *result) {
    *result = oks_bag_configure(handle, secret, secretLength, {{"GracePeriod", Value(int64_t{gracePeriod})}});
}

}  // namespace

void setOVFSVolumeIDForKeyBag(int32_t bagHandle, int32_t uid, const Value &session, bool storeCookie) {
    std::string device;
    if (auto node = UserSessionString(session, kMKBUserSessionVolumeDeviceNodeKey); node && node->rfind("disk", 0) == 0)
        device = "/dev/" + *node;
    if (storeCookie) KBSetCookie(bagHandle, device, nullptr);
    if (auto uuid = UserSessionString(session, kMKBUserSessionVolumeUUIDKey)) {
        KBLog(__func__, "Updating VolumeUUID %@", *uuid);
        auto parsed = Value::Uuid::fromString(*uuid);
        if (!parsed) {
            KBLog(__func__, "uuid_parse failed");
            return;
        }
        KBLog(__func__, "uuid_parse SUCCESS");
        KBMapVolume(bagHandle, uid, device, *parsed);
    }
}

int createKeybagForUserSession(const Value *session, int32_t uid, const uint8_t *secret, size_t secretLength,
                               int32_t gracePeriod) {
    if (uid < 0) return -1;
    if (KBLoadUserKeybag(static_cast<uint32_t>(uid))) return 0;
    int32_t handle = 0;
    uint32_t r = oks_bag_create(platform::keystore::kBagTypeDevice, -1, secret, secretLength, &handle);
    if (r != 0) {
        KBLog(__func__, "Failed to create bag with oks error:0x%x", r);
        return keystoreResultToError(r);
    }
    KBLog(__func__, "Created keybag for uid:%d", uid);
    int result = 0;
    if (gracePeriod > 0) {
        KBLog(__func__, "TRYING TO SET GRACE PERIOD FOR USER with %d secs", gracePeriod);
        uint32_t g = 0;
        setGracePeriod(handle, secret, secretLength, gracePeriod, &g);
        if (g == 0) KBLog(__func__, "SUCCESSFUL Setting of Graceperiod of %d secs", gracePeriod);
        else KBLog(__func__, "FAILED TO SET  Graceperiod of %d secs with error:%d", gracePeriod, static_cast<int>(g));
    }
    KBLog(__func__, "Saving keybag for uid:%d", uid);
    result = KBSaveUserBagHandle(handle, uid, nullptr, 0);
    if (result == 0) {
        KBLog(__func__, "Setting it to  System for user:%d", uid);
        r = oks_bag_set_system(handle, uid, secret, secretLength);
        if (r != 0) {
            KBLog(__func__, "Failed to setsystem for the bag with oks error:0x%x", r);
            const int removed = KBSaveUserBagHandle(-1, uid, nullptr, 0);
            if (removed != 0) KBLog(__func__, "Failed to remove user bag for session %d: %d", uid, removed);
            result = keystoreResultToError(r);
        } else if (gNativeOVFS && uid != kLoginWindowUID && session) {
            KBLog(__func__, "seting OVFSVolumeID For KeyBag ");
            setOVFSVolumeIDForKeyBag(handle, uid, *session, true);
        }
    }
    oks_bag_unload(handle);
    return result;
}

int loadKeybagForUserSession(const Value *session, int32_t uid, const uint8_t *secret, size_t secretLength,
                             int updateGrace, int32_t gracePeriod) {
    if (uid < 0) return -1;
    int32_t sessionHandle = 0, loaded = 0;
    int result = 0;
    uint32_t r = oks_bag_session_handle(uid, &sessionHandle);
    if (r == kKeyStoreNotFound) {
        auto bag = KBLoadUserKeybag(static_cast<uint32_t>(uid));
        if (!bag) {
            KBLog(__func__, "no user bag found for UID %d", uid);
            return kKBErrorNoUserBag;
        }
        auto keys = bag->find("KeyBagKeys");
        if (keys == bag->end() || !keys->second.isData()) {
            KBLog(__func__, "no keybag in user bag plist");
            return kKBErrorNoUserBagKeys;
        }
        const platform::Bytes &data = *keys->second.asData();
        r = oks_bag_load(data.data(), data.size(), &loaded);
        if (r != 0) {
            KBLog(__func__, "failed to load bag for user %d: 0x%x", uid, r);
            return keystoreResultToError(r);
        }
        r = oks_bag_set_system(loaded, uid, nullptr, 0);
        if (r != 0) {
            KBLog(__func__, "failed to set bag handle %d as session bag for UID %d: 0x%x", loaded, uid, r);
            oks_bag_unload(loaded);
            return keystoreResultToError(r);
        }
        if (gNativeOVFS && uid != kLoginWindowUID && session) {
            KBLog(__func__, "seting OVFSVolumeID For KeyBag");
            setOVFSVolumeIDForKeyBag(loaded, uid, *session, false);
        }
        r = oks_bag_session_handle(uid, &sessionHandle);
        if (r != 0) {
            KBLog(__func__, "loaded bag handle %ld as session bag for %d, but got no session handle back: 0x%x",
                  static_cast<long>(loaded), uid, r);
            oks_bag_unload(loaded);
            return keystoreResultToError(r);
        }
    } else if (r != 0) {
        return keystoreResultToError(r);
    }

    if (secret && secretLength) {
        auto model = MKBDeviceLockModelEducationalMode::sharedLockModelWithUID(static_cast<uint32_t>(uid));
        model->notePasscodeEntryBegan();
        r = oks_unlock_device(sessionHandle, secret, secretLength);
        if (r != 0) {
            KBLog(__func__, "failed to unlock session bag handle %ld: 0x%x", static_cast<long>(sessionHandle), r);
            model->notePasscodeUnlockFailed();
            if (model->isWipePending()) result = kKBErrorWipePending;
            else if (model->isTemporarilyBlocked() || model->isPermanentlyBlocked()) result = kKBErrorBlocked;
            else result = keystoreResultToError(r);
        } else {
            model->notePasscodeUnlockSucceeded();
            if (updateGrace == 1) {
                KBLog(__func__, "TRYING TO UPDATE GRACE PERIOD FOR USER:%d with %d secs", uid, gracePeriod);
                uint32_t g = 0;
                setGracePeriod(sessionHandle, secret, secretLength, gracePeriod, &g);
                if (g != 0) {
                    KBLog(__func__, "FAILED TO OKS update Graceperiod of %d secs FOR USER:%d with error:%d", gracePeriod,
                          uid, static_cast<int>(g));
                    result = static_cast<int>(g);
                } else {
                    KBLog(__func__, "SUCCESSFUL OKS update of Graceperiod FOR USER:%d with %d secs", uid, gracePeriod);
                    result = KBSaveUserBagHandle(sessionHandle, uid, nullptr, 0);
                    if (result == 0)
                        KBLog(__func__, "SUCCESSFUL  saving of Keybag FOR USER:%d with Graceperiod of %d secs", uid,
                              gracePeriod);
                    else
                        KBLog(__func__, "FAILED to save Keybag FOR USER:%d with Graceperiod of %d secs", uid,
                              gracePeriod);
                }
            }
        }
    }
    if (loaded) oks_bag_unload(loaded);
    return result;
}

}  // namespace sys
