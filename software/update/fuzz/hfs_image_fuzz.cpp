// HFS Plus images of any bytes: the metadata walk reads only inside the
// image and ends, whatever its headers, nodes and links say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/log/log.h"
#include "software/update/hfs_metadata.h"

using namespace software::update;

namespace {

int count(int, off_t, off_t, void *userData) {
    ++*static_cast<size_t *>(userData);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    // The input starts at the primary header (byte 1024); images are whole
    // 512-byte blocks, at least four of them.
    std::vector<uint8_t> image(std::max<size_t>(2048, (1024 + size + 511) / 512 * 512 + 1024), 0);
    std::memcpy(image.data() + 1024, data, size);
    // The alternate header mirrors the primary, so the walk goes past the comparison.
    std::memcpy(image.data() + image.size() - 1024, image.data() + 1024, 512);
    auto read = [&image](uint64_t offset, uint8_t *buffer, size_t length) -> ssize_t {
        if (offset >= image.size()) return 0;
        const size_t n = std::min<size_t>(length, image.size() - size_t(offset));
        std::memcpy(buffer, image.data() + offset, n);
        return ssize_t(n);
    };
    size_t reported = 0;
    (void)iterate_hfs_metadata_with(read, image.size(), 512, -1, count, &reported);
    return 0;
}
