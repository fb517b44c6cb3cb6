// The sync-bag file as protclassd reads it from disk: the whole input is
// "usersyncbag.kb", looked up for a few uids the way a bubble's start and a
// user's load do.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/sync_bags.h"

namespace {

void setUp() {
    keybag_fuzzing::useFuzzRoot("user-sync-bag-fuzz");
    std::filesystem::create_directories(platform::paths::resolve("/private/var/keybags"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    {
        std::ofstream out(platform::paths::resolve(sys::kUserSyncBagFile), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    auto bags = sys::loadUserSyncBags();
    auto decoded = sys::decodeUserSyncBags(data, size);
    if (bags.has_value() != decoded.has_value()) std::abort();
    for (int32_t uid : {0, 502, 503, -1}) {
        bool present = false;
        const platform::Bytes *entry = bags ? sys::userSyncBagEntry(*bags, uid, &present) : nullptr;
        if (entry && !present) std::abort();
        if (present != sys::userHasSyncBagEntry(uid)) std::abort();
    }
    return 0;
}
