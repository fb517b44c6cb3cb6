// A batch of backup key records as the key store hands it out, stored the
// way drain_backup_keys stores it; then each identifier the batch names is
// looked up (and so taken out again).

#include <cstdint>
#include <cstdlib>

#include "system/keybag/daemon/fuzz/backup_cache_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (keybag_fuzzing::setUpBackupCache("backup-key-batch-fuzz"), true);
    (void)ready;
    sys::KBBackupCacheRemoveAll();
    sys::KBStoreBackupKeyBatch(data, size);
    for (size_t at = 0; at + 24 <= size && at < 4096; at += 36) {
        uint64_t id = 0;
        for (int i = 0; i < 8; ++i) id = id << 8 | data[at + 16 + i];
        keybag_fuzzing::lookUpWithinBounds(id);
    }
    return 0;
}
