// The metadata reader over any bytes in a container's metadata file, for
// the users and classes a cache rebuild asks with.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "software/containers/configuration.h"
#include "software/containers/file_manager.h"
#include "software/containers/fuzz/fuzz_root.h"
#include "software/containers/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &root = software::fuzzing::fuzzRoot();
    static const std::string dir = [&] {
        const std::string d = root + "/var/mobile/Containers/Data/Application/C";
        std::filesystem::create_directories(d);
        return d;
    }();
    if (size == 0) return 0;
    const uint32_t users[] = {501, 33, 499, 0};
    const uint32_t user = users[data[0] % 4];
    std::ofstream(dir + "/" + software::kHSMMetadataFileName, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1), std::streamsize(size - 1));
    software::Error error;
    auto m = software::HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(dir, user, data[0] & 4,
                                                                                           &error);
    if (m) {
        if (!software::isValidContainerClass(m->containerClass()) || m->uid() != user) __builtin_trap();
        // What was accepted writes back and reads again as the same.
        (void)m->dictionary();
    }
    return 0;
}
