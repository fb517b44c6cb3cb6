#pragma once
// Mach-O files for tests, from the published layout: thin 32- and 64-bit
// slices in either byte order, and fat files of them. A slice holds a
// "__TEXT" segment, an optional "__DATA" segment with named sections, a
// version command carrying the SDK version, a "__LINKEDIT" segment and a
// code-signature command whose data region ends the slice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace corvel::testing {

struct MachOSlice {
    int32_t cpuType = 12;
    int32_t cpuSubtype = 12;
    bool is64 = false;
    bool otherByteOrder = false;
    uint32_t fileType = 2;                     // executable
    std::vector<std::string> textSections{"__text"};
    std::optional<std::vector<std::string>> dataSections;  // none: no "__DATA" segment
    std::string dataSegmentName = "__DATA";
    bool linkedit = true;
    bool codeSignature = true;
    bool signatureBeforeLinkedit = false;      // the code-signature command first
    std::optional<uint32_t> sdkVersion = 0x00040200;  // packed xxxx.yy.zz; none: no version command
    size_t codeBytes = 512;                    // filler between the commands and the signature
    platform::Bytes signature = platform::Bytes(96, 0x5a);
    uint8_t codeFill = 0x11;
};

// Where the parts of a written slice lie, as offsets within it.
struct MachOLayout {
    size_t headerSize = 0;
    size_t sizeOfCommands = 0;
    size_t linkeditVMSizeOffset = 0, linkeditFileSizeOffset = 0, fieldWidth = 0;
    size_t signatureSizeOffset = 0;  // the code-signature command's data-size field
    size_t signatureOffset = 0, signatureSize = 0;
    size_t codeOffset = 0;           // the filler bytes
};

platform::Bytes machOSlice(const MachOSlice &slice, MachOLayout *layout = nullptr);

struct FatSlice {
    FatSlice(MachOSlice s) : slice(std::move(s)) {}  // NOLINT(google-explicit-constructor): a slice as it is
    MachOSlice slice;
    std::optional<int32_t> entryCPUType, entryCPUSubtype;  // what the fat entry says, if not the slice's
};

// Slices aligned at 4096 bytes; the fat header big-endian unless asked.
platform::Bytes fatFile(const std::vector<FatSlice> &slices, bool littleEndianHeader = false,
                        std::vector<size_t> *sliceOffsets = nullptr);
// A fat header and entry table only, of n entries naming the given CPU,
// each pointing at offset and size (nothing else follows).
platform::Bytes fatTable(uint32_t entries, int32_t cpuType, int32_t cpuSubtype, uint32_t offset, uint32_t size,
                         bool littleEndianHeader = false);

bool writeBytes(const std::string &path, const platform::Bytes &bytes);

}  // namespace corvel::testing
