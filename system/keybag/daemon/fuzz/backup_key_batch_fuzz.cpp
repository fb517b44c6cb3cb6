// A batch of backup key records as the key store hands it out, stored the
// way drain_backup_keys stores it; then each identifier the batch names is
// looked up (and so taken out again).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/keystore/keystore_client.h"

namespace {

void setUp() {
    char folder[] = "/tmp/backup-key-batch-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    ::setenv("CORVEL_ROOT", folder, 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(platform::paths::root(), ec);
    });
    sys::KBSetLogRoutine([](const char *, const std::string &) {});
    // No key store runs here: never wait for one.
    sys::oks_set_connection_wait(std::chrono::milliseconds(0));
    sys::gKBFirstUnlock = true;
    std::filesystem::create_directories(platform::paths::resolve(sys::kBackupFolder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    sys::KBBackupCacheRemoveAll();
    sys::KBStoreBackupKeyBatch(data, size);
    for (size_t at = 0; at + 24 <= size && at < 4096; at += 36) {
        uint64_t id = 0;
        for (int i = 0; i < 8; ++i) id = id << 8 | data[at + 16 + i];
        auto record = sys::KBBackupKeyLookup(id);
        if (record && (record->size() < sys::kBackupKeyHeaderSize || record->size() > sys::kBackupKeyValueSize))
            std::abort();
    }
    return 0;
}
