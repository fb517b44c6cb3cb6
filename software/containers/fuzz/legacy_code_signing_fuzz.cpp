// The stores kept before the container database over any bytes: the legacy
// mapping file read when the mapping is made, and the legacy entitlements
// file the data migration's pass reads; neither crashes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)software::fuzzing::fuzzRoot();
    static const std::string library = software::HSMGlobalConfiguration::sharedInstance().libraryDirectory();
    const bool mappingFile = size && (data[0] & 1);
    const std::string file = library + (mappingFile ? "/hsm_code_signing_info.plist" : "/hsm_entitlements.plist");
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + (size ? 1 : 0)), std::streamsize(size ? size - 1 : 0));
    // The mapping file is read when the mapping is made.
    if (mappingFile) software::HSMCodeSigningMapping::resetSharedInstanceForTesting();
    auto mapping = software::HSMCodeSigningMapping::sharedInstance();
    if (mapping && !mappingFile) mapping->performAllCodeSigningMigrationAndReconciliation();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return 0;
}
