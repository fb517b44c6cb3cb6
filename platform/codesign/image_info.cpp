/*
 * Finds an ELF file's class in its identification bytes and, for the UUID, goes on through the
 * program headers to the note segments and takes the first build identifier note there. The class
 * chooses the header structures, since the 32-bit and 64-bit layouts differ. One stream serves all
 * the steps, and those after the first seek to an absolute offset before they read. A process is
 * looked up through its /proc exe link by the same code.
 */
#include "platform/codesign/image_info.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace platform::codesign {

namespace {

// Notes are small; anything larger is not a note segment we read.
constexpr uint64_t kMaxNoteSize = 64 * 1024;
constexpr uint16_t kMaxProgramHeaders = 512;

struct Segment {
    uint64_t offset = 0, size = 0;
};

std::optional<int> elfClass(std::ifstream &in) {
    unsigned char ident[EI_NIDENT] = {};
    if (!in.read(reinterpret_cast<char *>(ident), EI_NIDENT)) return std::nullopt;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
    if (ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;  // the machines we run on
    return ident[EI_CLASS];
}

template <class Ehdr, class Phdr>
std::vector<Segment> noteSegments(std::ifstream &in) {
    Ehdr header{};
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(&header), sizeof header)) return {};
    // The loop below steps by the structure's own size, so a table with entries of another size
    // would be read askew.
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum > kMaxProgramHeaders) return {};
    std::vector<Segment> notes;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Phdr ph{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + uint64_t{i} * sizeof(Phdr)));
        if (!in.read(reinterpret_cast<char *>(&ph), sizeof ph)) return notes;
        if (ph.p_type == PT_NOTE && ph.p_filesz <= kMaxNoteSize) notes.push_back({ph.p_offset, ph.p_filesz});
    }
    return notes;
}

std::optional<Value::Uuid> buildId(std::ifstream &in, const Segment &segment) {
    std::vector<char> bytes(segment.size);
    // A segment that ran past the end of the file left the stream failed, and a failed stream
    // would not read the next one.
    in.clear();
    in.seekg(static_cast<std::streamoff>(segment.offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    auto align4 = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
    uint64_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= bytes.size()) {
        Elf64_Nhdr note{};  // the same layout in both classes
        std::memcpy(&note, bytes.data() + at, sizeof note);
        const uint64_t name = at + sizeof note;
        const uint64_t desc = name + align4(note.n_namesz);
        // Once desc is known to lie within the buffer, the subtraction cannot wrap, and the name
        // compared and the bytes copied below are inside it too.
        if (desc > bytes.size() || note.n_descsz > bytes.size() - desc) return std::nullopt;
        // The four bytes of the name include its terminating zero. With a 12-byte note header at
        // 0, the name is at 12 and the identifier at 16.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(bytes.data() + name, "GNU", 4) == 0) {
            Value::Uuid uuid;
            std::memcpy(uuid.bytes.data(), bytes.data() + desc, std::min<size_t>(note.n_descsz, uuid.bytes.size()));
            return uuid;
        }
        at = desc + align4(note.n_descsz);
    }
    return std::nullopt;
}

std::string exeOf(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

}  // namespace

std::optional<bool> executableIs64Bit(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    auto cls = elfClass(in);
    if (!cls) return std::nullopt;
    return *cls == ELFCLASS64;
}

std::optional<Value::Uuid> imageUuidOfExecutable(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    auto cls = elfClass(in);
    if (!cls) return std::nullopt;
    auto notes = *cls == ELFCLASS64 ? noteSegments<Elf64_Ehdr, Elf64_Phdr>(in) : noteSegments<Elf32_Ehdr, Elf32_Phdr>(in);
    for (const auto &segment : notes)
        if (auto uuid = buildId(in, segment)) return uuid;
    return std::nullopt;
}

std::optional<Value::Uuid> imageUuidOfProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return imageUuidOfExecutable(exeOf(pid));
}

std::optional<bool> processIs64Bit(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return executableIs64Bit(exeOf(pid));
}

}  // namespace platform::codesign
