#include "system/keybag/daemon/stash_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/random.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

namespace ks = platform::keystore;
using platform::Bytes;
using platform::Value;

std::optional<Value::Dictionary> callersBag(int32_t callerHandle) {
    const int32_t uid = KBForegroundUserID();
    if (callerHandle == kKBForegroundSessionHandle && uid != kKBNoUser) return KBLoadUserKeybag(static_cast<uint32_t>(uid));
    return KBLoadSystemKeyBag();
}

std::optional<Value> entryOf(int32_t callerHandle, const char *key) {
    auto bag = callersBag(callerHandle);
    if (!bag) {
        KBLog("KBCopyPasscodeBlob", "Huh? can't load the bag. That makes no sense");
        return std::nullopt;
    }
    auto it = bag->find(key);
    if (it == bag->end()) return std::nullopt;
    return it->second;
}

void onDatabaseQueue(const std::function<void()> &fn) {
    if (auto q = KBQueues::shared().db) q->sync(fn);
    else fn();
}

// The user argument of the stash calls: the foreground user id plus one.
uint32_t stashUser() {
    const int32_t uid = KBForegroundUserID();
    return uid == kKBNoUser ? 0 : static_cast<uint32_t>(uid) + 1;
}

}  // namespace

std::optional<Value> KBCopyPasscodeBlob(int32_t callerHandle) { return entryOf(callerHandle, "OpaqueStuff"); }
std::optional<Value> KBCopyBackupBlob(int32_t callerHandle) { return entryOf(callerHandle, "BackupKeyBagKeys"); }

int register_backup_bag(const Bytes *bag, const uint8_t *secret, size_t secretLength, Bytes *bagOut, bool resetCache) {
    if (!bag) return -1;
    int32_t handle = 0;
    uint32_t r = oks_bag_load(bag->data(), bag->size(), &handle);
    if (r != 0) {
        KBLog(__func__, "Can't read OTA Backup bag: %x.", r);
        return -1;
    }
    Bytes registered;
    r = oks_backup_bag_register(handle, secret, secretLength, bagOut ? &registered : nullptr);
    if (r != 0) {
        KBLog(__func__, "Can't register OTA Backup bag with OvrinKeyStore: %x.", r);
        oks_bag_unload(handle);
        return -1;
    }
    if (bagOut) *bagOut = std::move(registered);
    if (resetCache) onDatabaseQueue(KBBackupCacheRemoveAll);
    oks_bag_unload(handle);
    return 0;
}

int unregister_backup_bag() {
    if (const uint32_t r = oks_backup_bag_unregister()) {
        KBLog(__func__, "Can't unregister OTA Backup bag with OvrinKeyStore: %x.", r);
        return -1;
    }
    onDatabaseQueue(KBBackupCacheRemoveAll);
    return 0;
}

int KBRegisterBackupBag(const Bytes *bag, const uint8_t *secret, size_t secretLength) {
    if (!bag) {
        if (unregister_backup_bag() != 0) return -1;
        return KBSaveBackupKeyBagKeys(nullptr) == 0 ? 0 : -1;
    }
    Bytes registered;
    if (register_backup_bag(bag, secret, secretLength, &registered, true) != 0) return -1;
    const int r = KBSaveBackupKeyBagKeys(&registered);
    platform::crypto::wipe(registered);
    return r == 0 ? 0 : -1;
}

int KBStashCreate(int32_t callerHandle, const uint8_t *secret, size_t secretLength, int32_t mode) {
    KBLog(__func__, "passcode=%s", KBSecretMark(secret, secretLength));
    const uint32_t r = oks_stash_create(callerHandle, static_cast<uint32_t>(mode), secret, secretLength);
    if (r != 0) {
        KBLog(__func__, "oks_stash_create failed %x", r);
        return static_cast<int>(r);
    }
    KBLog(__func__, "oks_stash_create success");
    int result = 0;
    if (auto q = KBQueues::shared().quillan)
        q->sync([&] { result = QuillanStashStep(callerHandle, mode, secret, secretLength, result); });
    return result;
}

int KBStashCommit(int32_t callerHandle) {
    const uint32_t r = oks_stash_commit(callerHandle, stashUser());
    if (r != 0) KBLog(__func__, "oks_stash_commit failed %x", r);
    return static_cast<int>(r);
}

int KBStashVerify(int32_t callerHandle) {
    bool answer = false;
    const uint32_t r = oks_stash_verify(callerHandle, &answer);
    if (r != 0) {
        KBLog(__func__, "oks_stash_verify failed %x", r);
        return -1;
    }
    return answer ? 1 : 0;
}

int KBStashDestroy() {
    const uint32_t r = oks_stash_destroy();
    KBLog(__func__, "oks_stash_destroy %x", r);
    return static_cast<int>(r);
}

std::optional<Bytes> KBStashLoad() {
    const std::string path = platform::paths::resolve(kOKSRestoreBagPath);
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        KBLog(__func__, "could not open file: %s (%s)\n", path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat st;
    std::optional<Bytes> bag;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= kRestoreBagLimit) {
        Bytes bytes(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == bytes.size()) bag = std::move(bytes);
    } else {
        KBLog(__func__, "restore bag %s is not a file of at most %zu bytes", path, kRestoreBagLimit);
    }
    ::close(fd);
    if (bag) ::unlink(path.c_str());
    return bag;
}

int KBChangeClassKeysGeneration(int32_t callerHandle, const uint8_t *secret, size_t secretLength, int32_t option) {
    const int32_t uid = KBForegroundUserID();
    const int32_t user = callerHandle == kKBForegroundSessionHandle && uid != kKBNoUser ? uid : 0;
    int32_t current = 0;
    uint32_t r = oks_bag_session_handle(user, &current);
    int32_t next = 0;
    if (r == 0)
        r = oks_bag_change_generation(current, static_cast<uint32_t>(option), secret, secretLength, secret, secretLength,
                                      &next);
    if (r == 0) {
        KBLog(__func__, "Starting transition to new system bag at handle %d", next);
        auto bag = callersBag(callerHandle);
        if (!bag) {
            KBLog(__func__, "Failed to load system keybag");
            r = ks::kKeyStoreBadArgument;
        } else {
            std::optional<Value> opaque;
            if (auto it = bag->find("OpaqueStuff"); it != bag->end()) opaque = it->second;
            KBLog(__func__, "Got opaqueStuff from ondisk keybag");
            const int saved = user == 0 ? KBSaveSystemBagHandle(next, "/private/var/", opaque ? &*opaque : nullptr, 1, 0)
                                        : KBSaveUserBagHandle(next, user, opaque ? &*opaque : nullptr, 0);
            if (saved != 0) r = ks::kKeyStoreBadArgument;
            else if (option != 0) r = oks_bag_set_system(next, user, secret, secretLength);
        }
        oks_bag_unload(next);
    }
    switch (r) {
        case 0: return 0;
        case ks::kKeyStoreLocked:
        case ks::kKeyStoreNotPermitted: return -3;
        case ks::kKeyStoreNotReady: return -13;
        default: return -1000;
    }
}

int KBKeyRollingInProgress() {
    int present = 0;
    if (getNVRam("enable-backstepd-dev1", &present, nullptr) != 0) {
        KBLog(__func__, "nvram keyroll check failed");
        return 2;
    }
    KBLog(__func__, "nvram keyroll check success");
    return present ? 1 : 0;
}

}  // namespace sys
