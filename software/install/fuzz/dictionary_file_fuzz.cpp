// Any bytes as a dictionary property-list file.

#include <cstddef>
#include <cstdint>

#include "software/install/bp_error.h"
#include "software/install/fuzz/fuzz_file.h"

// Passes the input through a file because the reader takes a path; what it reads and its error are
// discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = software::fuzzing::scratchFile(data, size);
    software::Error error;
    (void)software::BP_dictionaryWithContentsOfURL(path, &error);
    return 0;
}
