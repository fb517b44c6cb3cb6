// Any bytes as an executable: the architecture check, the slice walk with
// its header reader, and the SDK version of every slice.

#include <cstddef>
#include <cstdint>

#include "software/install/bp_macho.h"
#include "software/install/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = software::fuzzing::scratchFile(data, size);
    software::Error error;
    (void)software::BPMachOFileMatchesMyArchitecture(path.c_str(), &error);
    (void)software::iterate_macho_slices_at_path(path.c_str(), [](const software::BPFatArch *, const software::Bytes &slice) {
        (void)software::BPSDKVersionOfSlice(slice);
        return true;
    });
    (void)software::max_linked_sdk_version_of_file(path.c_str());
    return 0;
}
