#pragma once
// BSDIFF40 patches for tests, from the published layout: a 32-byte header
// (magic, control and diff region lengths, new file size, 64-bit
// little-endian) and three bzip2 streams, the control triples (add count,
// copy count, sign-and-magnitude seek), the add bytes and the literal bytes.

#include <cstdint>
#include <vector>

#include "platform/value/value.h"

namespace corvel::testing {

struct BsdiffTriple {
    uint64_t add = 0;
    uint64_t copy = 0;
    uint64_t seek = 0;  // as written: bit 63 is the sign
};

// The seek field for a signed distance.
uint64_t bsdiffSeek(int64_t distance);

// A patch of the triples, the diff bytes (added to the old bytes) and the
// extra bytes, declaring newSize.
platform::Bytes bsdiffPatch(const std::vector<BsdiffTriple> &triples, const platform::Bytes &diff,
                            const platform::Bytes &extra, uint64_t newSize);

// A patch turning oldFile into newFile: one triple adding over the common
// length, the rest of the new file as literal bytes.
platform::Bytes bsdiffPatchFor(const platform::Bytes &oldFile, const platform::Bytes &newFile);

// bzip2 of the bytes (one stream).
platform::Bytes bzip2Compress(const platform::Bytes &bytes);

}  // namespace corvel::testing
