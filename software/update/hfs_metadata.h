#pragma once
// Where the file-system metadata of an HFS Plus volume lies on its device,
// extent by extent: the two volume headers, the journal, the five special
// files and their overflow extents, and the extents of symbolic-link data
// and fork-based extended attributes. The size estimate sums them to learn
// how much metadata a file-system conversion must hold. On-disk structures
// are big-endian.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace software::update {

// Device descriptor (-1 for an image in memory), an extent's start and
// length in bytes, the caller's data; non-zero stops the walk.
using HfsExtentCallback = int (*)(int fd, off_t start, off_t length, void *userData);

// 0 when every extent was reported; the callback's non-zero answer when it
// stopped; EINVAL when the two volume headers disagree or the device is no
// disk (or its structures are out of bounds); another error number when
// the device cannot be opened or read.
int iterate_hfs_metadata(const char *device, HfsExtentCallback callback, void *userData);

// The same walk over bytes read through `read` (offset, buffer, length →
// bytes read or -1) of a volume of `size` bytes in blocks of `blockSize`.
using HfsReadFunction = std::function<ssize_t(uint64_t offset, uint8_t *buffer, size_t length)>;
int iterate_hfs_metadata_with(const HfsReadFunction &read, uint64_t size, uint32_t blockSize, int fd,
                              HfsExtentCallback callback, void *userData);

// File identifiers of the special files.
enum : uint32_t {
    kHfsExtentsFileID = 3,
    kHfsCatalogFileID = 4,
    kHfsAllocationFileID = 6,
    kHfsStartupFileID = 7,
    kHfsAttributesFileID = 8,
};

}  // namespace software::update
