/*
 * Assembles binary patches in memory: control numbers are laid out as little-endian words, then
 * control, diff and extra bytes are each compressed on their own and joined behind the header. The
 * simplest patch for two files is built on the same assembler with a single triple.
 */
#include "tests/support/delta_patch_writer.h"

#include <bzlib.h>

#include <algorithm>

namespace corvel::testing {
namespace {

void putLE64(platform::Bytes &out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint64_t bsdiffSeek(int64_t distance) {
    // Not two's complement: -5 becomes 0x8000000000000005, the magnitude with bit 63 set.
    if (distance >= 0) return static_cast<uint64_t>(distance);
    return (uint64_t{1} << 63) | static_cast<uint64_t>(-distance);
}

platform::Bytes bzip2Compress(const platform::Bytes &bytes) {
    // Room for bzip2's worst case, 1% more plus 600 bytes: 1000 bytes get 1610. The call then
    // replaces length with the size really used.
    unsigned int length = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
    platform::Bytes out(length);
    std::vector<char> in(bytes.begin(), bytes.end());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &length, in.data(),
                                 static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
        return {};
    out.resize(length);
    return out;
}

platform::Bytes bsdiffPatch(const std::vector<BsdiffTriple> &triples, const platform::Bytes &diff,
                            const platform::Bytes &extra, uint64_t newSize) {
    platform::Bytes control;
    for (const auto &t : triples) {
        putLE64(control, t.add);
        putLE64(control, t.copy);
        putLE64(control, t.seek);
    }
    const platform::Bytes c = bzip2Compress(control), d = bzip2Compress(diff), e = bzip2Compress(extra);
    platform::Bytes out{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The first two lengths are of the compressed streams, which a reader needs to find where each
    // begins; newSize is uncompressed.
    putLE64(out, c.size());
    putLE64(out, d.size());
    putLE64(out, newSize);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

platform::Bytes bsdiffPatchFor(const platform::Bytes &oldFile, const platform::Bytes &newFile) {
    const size_t common = std::min(oldFile.size(), newFile.size());
    platform::Bytes diff(common);
    // The difference wraps at 256: old 250 and new 4 give 10, and adding 10 to 250 gives 4 again.
    for (size_t i = 0; i < common; ++i) diff[i] = static_cast<uint8_t>(newFile[i] - oldFile[i]);
    const platform::Bytes extra(newFile.begin() + static_cast<std::ptrdiff_t>(common), newFile.end());
    return bsdiffPatch({{common, extra.size(), 0}}, diff, extra, newFile.size());
}

}  // namespace corvel::testing
