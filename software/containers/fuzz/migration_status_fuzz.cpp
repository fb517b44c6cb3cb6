// The migration status reader over any bytes in the system status file (and
// the old marker files it converts): whatever it reads, its questions are
// answered without crashing.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "software/containers/configuration.h"
#include "software/containers/fuzz/fuzz_root.h"
#include "software/containers/migration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)software::fuzzing::fuzzRoot();
    static const std::string library = software::HSMGlobalConfiguration::sharedInstance().libraryDirectory();
    // The first byte picks the file: the status file or one marker file.
    static const char *names[] = {software::kHSMSystemMigrationFileName, "hsm_bundle_migration_complete.plist",
                                  "hsm_code_signing_migration_complete.plist"};
    const size_t pick = size ? data[0] % 3 : 0;
    for (const char *n : names) std::remove((library + "/" + n).c_str());
    const std::string file = library + "/" + names[pick];
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + (size ? 1 : 0)), std::streamsize(size ? size - 1 : 0));
    auto status = software::HSMMigrationStatus::initWithURLSystem(library + "/" + software::kHSMSystemMigrationFileName, true);
    if (status) {
        (void)status->isBuildUpgrade();
        for (const char *type : {software::kHSMMigrationTypeBundle, software::kHSMMigrationTypeACL,
                                 software::kHSMMigrationTypeCodeSigning})
            (void)status->hasMigrationOccurredForType(type);
    }
    return 0;
}
