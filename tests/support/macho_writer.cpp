#include "tests/support/macho_writer.h"

#include <cstring>
#include <fstream>

namespace corvel::testing {
namespace {

class Writer {
  public:
    explicit Writer(bool swap) : swap_(swap) {}
    void u32(uint32_t v) {
        if (swap_) v = __builtin_bswap32(v);
        append(&v, 4);
    }
    void u64(uint64_t v) {
        if (swap_) v = __builtin_bswap64(v);
        append(&v, 8);
    }
    void word(bool is64, uint64_t v) { is64 ? u64(v) : u32(static_cast<uint32_t>(v)); }
    void name(const std::string &n) {
        char buf[16] = {};
        std::memcpy(buf, n.data(), std::min<size_t>(n.size(), 16));
        append(buf, 16);
    }
    void append(const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    platform::Bytes bytes;

  private:
    bool swap_;
};

constexpr uint32_t kSegment32 = 1, kSegment64 = 0x19, kCodeSignature = 0x1d, kVersionMinWatch = 0x30;

void segment(Writer &w, bool is64, const std::string &segName, const std::vector<std::string> &sections,
             uint64_t fileOffset, uint64_t fileSize, MachOLayout *layout, bool recordSizes) {
    const uint32_t sectionSize = is64 ? 80 : 68;
    const uint32_t size = (is64 ? 72 : 56) + sectionSize * static_cast<uint32_t>(sections.size());
    const size_t start = w.bytes.size();
    w.u32(is64 ? kSegment64 : kSegment32);
    w.u32(size);
    w.name(segName);
    w.word(is64, 0x4000);                        // vm address
    if (recordSizes) layout->linkeditVMSizeOffset = w.bytes.size();
    w.word(is64, (fileSize + 4095) / 4096 * 4096);  // vm size
    w.word(is64, fileOffset);
    if (recordSizes) layout->linkeditFileSizeOffset = w.bytes.size();
    w.word(is64, fileSize);
    w.u32(7);
    w.u32(5);
    w.u32(static_cast<uint32_t>(sections.size()));
    w.u32(0);
    for (const std::string &s : sections) {
        w.name(s);
        w.name(segName);
        w.word(is64, 0x4000);
        w.word(is64, 16);
        w.u32(static_cast<uint32_t>(fileOffset));
        w.u32(4);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        if (is64) w.u32(0);
    }
    (void)start;
}

}  // namespace

platform::Bytes machOSlice(const MachOSlice &s, MachOLayout *layoutOut) {
    MachOLayout layout;
    layout.headerSize = s.is64 ? 32 : 28;
    layout.fieldWidth = s.is64 ? 8 : 4;
    const uint32_t sectionSize = s.is64 ? 80 : 68;
    const uint32_t segBase = s.is64 ? 72 : 56;
    uint32_t ncmds = 0, sizeofcmds = 0;
    auto count = [&](uint32_t size) {
        ++ncmds;
        sizeofcmds += size;
    };
    count(segBase + sectionSize * static_cast<uint32_t>(s.textSections.size()));
    if (s.dataSections) count(segBase + sectionSize * static_cast<uint32_t>(s.dataSections->size()));
    if (s.sdkVersion) count(16);
    if (s.linkedit) count(segBase);
    if (s.codeSignature) count(16);
    layout.sizeOfCommands = sizeofcmds;
    layout.codeOffset = layout.headerSize + sizeofcmds;
    layout.signatureOffset = layout.codeOffset + s.codeBytes;
    layout.signatureSize = s.signature.size();
    const uint64_t linkeditOffset = layout.signatureOffset;
    const uint64_t linkeditSize = s.signature.size();

    Writer w(s.otherByteOrder);
    w.u32(s.is64 ? 0xfeedfacf : 0xfeedface);
    w.u32(static_cast<uint32_t>(s.cpuType));
    w.u32(static_cast<uint32_t>(s.cpuSubtype));
    w.u32(s.fileType);
    w.u32(ncmds);
    w.u32(sizeofcmds);
    w.u32(0);
    if (s.is64) w.u32(0);

    auto codeSignatureCommand = [&] {
        w.u32(kCodeSignature);
        w.u32(16);
        w.u32(static_cast<uint32_t>(layout.signatureOffset));
        layout.signatureSizeOffset = w.bytes.size();
        w.u32(static_cast<uint32_t>(layout.signatureSize));
    };
    if (s.codeSignature && s.signatureBeforeLinkedit) codeSignatureCommand();
    segment(w, s.is64, "__TEXT", s.textSections, 0, layout.codeOffset + s.codeBytes, &layout, false);
    if (s.dataSections) segment(w, s.is64, s.dataSegmentName, *s.dataSections, layout.codeOffset, s.codeBytes, &layout, false);
    if (s.sdkVersion) {
        w.u32(kVersionMinWatch);
        w.u32(16);
        w.u32(0x00020000);
        w.u32(*s.sdkVersion);
    }
    if (s.linkedit) segment(w, s.is64, "__LINKEDIT", {}, linkeditOffset, linkeditSize, &layout, true);
    if (s.codeSignature && !s.signatureBeforeLinkedit) codeSignatureCommand();
    w.bytes.resize(layout.codeOffset, 0);
    for (size_t i = 0; i < s.codeBytes; ++i) w.bytes.push_back(static_cast<uint8_t>(s.codeFill + i * 31));
    w.bytes.insert(w.bytes.end(), s.signature.begin(), s.signature.end());
    if (layoutOut) *layoutOut = layout;
    return w.bytes;
}

platform::Bytes fatFile(const std::vector<FatSlice> &slices, bool littleEndianHeader, std::vector<size_t> *offsets) {
    Writer w(!littleEndianHeader);  // the usual fat header is big-endian
    w.u32(0xcafebabe);
    w.u32(static_cast<uint32_t>(slices.size()));
    std::vector<platform::Bytes> bodies;
    size_t at = 4096;
    std::vector<size_t> starts;
    for (const FatSlice &f : slices) {
        bodies.push_back(machOSlice(f.slice));
        starts.push_back(at);
        at += (bodies.back().size() + 4095) / 4096 * 4096;
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        w.u32(static_cast<uint32_t>(slices[i].entryCPUType.value_or(slices[i].slice.cpuType)));
        w.u32(static_cast<uint32_t>(slices[i].entryCPUSubtype.value_or(slices[i].slice.cpuSubtype)));
        w.u32(static_cast<uint32_t>(starts[i]));
        w.u32(static_cast<uint32_t>(bodies[i].size()));
        w.u32(12);
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        w.bytes.resize(starts[i], 0);
        w.bytes.insert(w.bytes.end(), bodies[i].begin(), bodies[i].end());
    }
    if (offsets) *offsets = starts;
    return w.bytes;
}

platform::Bytes fatTable(uint32_t entries, int32_t cpuType, int32_t cpuSubtype, uint32_t offset, uint32_t size,
                         bool littleEndianHeader) {
    Writer w(!littleEndianHeader);
    w.u32(0xcafebabe);
    w.u32(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        w.u32(static_cast<uint32_t>(cpuType));
        w.u32(static_cast<uint32_t>(cpuSubtype));
        w.u32(offset);
        w.u32(size);
        w.u32(12);
    }
    return w.bytes;
}

bool writeBytes(const std::string &path, const platform::Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace corvel::testing
