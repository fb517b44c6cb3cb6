// Any bytes as "BundleMetadata.plist".

#include <cstddef>
#include <cstdint>

#include "software/install/bp_bundle_metadata.h"
#include "software/install/fuzz/fuzz_file.h"

// Writes the input to the scratch file and reads it back as bundle metadata by path, discarding
// both result and error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = software::fuzzing::scratchFile(data, size);
    platform::Error error;
    (void)software::BPBundleMetadata::metadataFromURLError(path, &error);
    return 0;
}
