// The next-session files as the early boot and the key bag service read
// them: the input is "nextsession.kb" (first byte even) or an opaque file
// (odd), as read from disk. Without a key store nothing unwraps, so the
// readers must refuse what they cannot open, never crash.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/next_session.h"

namespace {

void setUp() {
    keybag_fuzzing::useFuzzRoot("next-session-fuzz");
    std::filesystem::create_directories(platform::paths::resolve("/private/var/keybags"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    if (size == 0) return 0;
    const bool record = (data[0] & 1) == 0;
    const char *path = record ? sys::kNextSessionFile : sys::kNextSessionOpaqueFile;
    {
        std::ofstream out(platform::paths::resolve(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    if (record) {
        int32_t next = 0, previous = 0;
        if (sys::GetNextSession(&next, &previous)) std::abort();  // nothing unwraps here
    } else if (sys::deCryptOpaqueStuff(path)) {
        std::abort();
    }
    return 0;
}
