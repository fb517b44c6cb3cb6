#pragma once
// The backup keys cache's fuzz targets: a data root of their own with the
// backup folder, the device unlocked since boot, and no key store to wait
// for; and the bounds every record looked up must keep.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/keystore/keystore_client.h"

namespace keybag_fuzzing {

// Once a process, in a folder named after the target.
inline void setUpBackupCache(const std::string &name) {
    useFuzzRoot(name);
    // No key store runs here: never wait for one.
    sys::oks_set_connection_wait(std::chrono::milliseconds(0));
    sys::gKBFirstUnlock = true;
    std::filesystem::create_directories(platform::paths::resolve(sys::kBackupFolder));
}

// Looks the identifier up (taking its record out); a record found outside
// a record's sizes aborts.
inline void lookUpWithinBounds(uint64_t id) {
    auto record = sys::KBBackupKeyLookup(id);
    if (record && (record->size() < sys::kBackupKeyHeaderSize || record->size() > sys::kBackupKeyValueSize))
        std::abort();
}

}  // namespace keybag_fuzzing
