// The lock-out journal as read from disk: a model loads its record from
// whatever the file holds, charges and settles a failure, and writes the
// file back keeping the other records.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/paths.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/lockout_model.h"

namespace {

std::string setUp() {
    keybag_fuzzing::useFuzzRoot("lockout-journal-fuzz");
    const std::string path = platform::paths::resolve(sys::kLockoutJournalPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string journal = setUp();
    std::ofstream(journal, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    sys::MKBDeviceLockModelEducationalMode model(journal, size ? data[0] % 4 + 500 : 501);
    model.summary();
    model.isTemporarilyBlocked();
    model.notePasscodeEntryBegan();
    if (size > 1 && data[1] & 1)
        model.notePasscodeEntryCancelled();
    else
        model.notePasscodeUnlockFailed();
    model.summary();
    return 0;
}
