// Any bytes as a backup keys cache file: opened, looked up, stored into and
// closed as the database queue does, with the device unlocked since boot
// (so a damaged file is removed and made anew).

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "system/keybag/daemon/fuzz/backup_cache_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (keybag_fuzzing::setUpBackupCache("backup-keys-cache-fuzz"), true);
    (void)ready;
    sys::KBBackupCacheRemoveAll();
    {
        std::ofstream out(sys::KBBackupCachePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    for (uint64_t id : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}}) keybag_fuzzing::lookUpWithinBounds(id);
    uint8_t batch[36 + 8] = {};
    batch[35] = 8;
    sys::KBStoreBackupKeyBatch(batch, sizeof batch);
    if (sys::KBBackupCacheCorrupt()) std::abort();  // every close clears it
    return 0;
}
