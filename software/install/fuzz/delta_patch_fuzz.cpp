// Any bytes as an old file and a BSDIFF40 patch (the first byte gives the
// old file's length), applied through patch_file in temporary files.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "software/install/delta_update.h"
#include "software/install/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t oldLength = std::min<size_t>(data[0], size - 1);
    const std::string &patch = software::fuzzing::scratchFile(data + 1 + oldLength, size - 1 - oldLength);
    const std::string old = patch + ".old", result = patch + ".new";
    std::ofstream(old, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(oldLength));
    const int fd = ::open(result.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    (void)software::patch_file(old.c_str(), patch.c_str(), fd);
    ::close(fd);
    return 0;
}
