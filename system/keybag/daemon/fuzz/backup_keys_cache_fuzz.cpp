// Any bytes as a backup keys cache file: opened, looked up, stored into and
// closed as the database queue does, with the device unlocked since boot
// (so a damaged file is removed and made anew).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/keystore/keystore_client.h"

namespace {

void setUp() {
    char folder[] = "/tmp/backup-keys-cache-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    ::setenv("CORVEL_ROOT", folder, 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(platform::paths::root(), ec);
    });
    sys::KBSetLogRoutine([](const char *, const std::string &) {});
    sys::oks_set_connection_wait(std::chrono::milliseconds(0));
    sys::gKBFirstUnlock = true;
    std::filesystem::create_directories(platform::paths::resolve(sys::kBackupFolder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    sys::KBBackupCacheRemoveAll();
    {
        std::ofstream out(sys::KBBackupCachePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    for (uint64_t id : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}}) {
        auto record = sys::KBBackupKeyLookup(id);
        if (record && (record->size() < sys::kBackupKeyHeaderSize || record->size() > sys::kBackupKeyValueSize))
            std::abort();
    }
    uint8_t batch[36 + 8] = {};
    batch[35] = 8;
    sys::KBStoreBackupKeyBatch(batch, sizeof batch);
    if (sys::KBBackupCacheCorrupt()) std::abort();  // every close clears it
    return 0;
}
