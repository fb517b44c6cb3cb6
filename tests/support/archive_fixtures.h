#pragma once
// Small archives for tests, written with libarchive: zip, or cpio through
// gzip (the "cpgz" form), with plain files, folders and the entries an
// unpacker must refuse (links, devices, names that climb out).

#include <cstdint>
#include <string>
#include <vector>

namespace corvel::testing {

struct ArchiveEntry {
    enum class Kind { kFile, kDirectory, kSymlink, kHardlink, kDevice };
    std::string name;
    std::string content;  // a file's bytes; a link's target
    Kind kind = Kind::kFile;
    unsigned mode = 0644;
    // When set, the size written in the header (a file that lies about its size).
    int64_t declaredSize = -1;
};

enum class ArchiveKind { kZip, kCpioGzip };

// Writes the archive to path; false when libarchive refused.
bool writeArchive(const std::string &path, ArchiveKind kind, const std::vector<ArchiveEntry> &entries);
// The archive's bytes; empty when libarchive refused.
std::vector<uint8_t> archiveBytes(ArchiveKind kind, const std::vector<ArchiveEntry> &entries);

}  // namespace corvel::testing
