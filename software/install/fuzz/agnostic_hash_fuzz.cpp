// Any bytes as an executable to hash without its signature, looking for a
// section.

#include <cstddef>
#include <cstdint>

#include "software/install/bp_signature_agnostic_hasher.h"
#include "software/install/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = software::fuzzing::scratchFile(data, size);
    software::BPSignatureAgnosticHasher hasher(path, std::string("__bandkit"));
    software::Error error;
    (void)hasher.performHashWithError(&error);
    return 0;
}
