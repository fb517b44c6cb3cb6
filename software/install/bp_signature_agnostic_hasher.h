#pragma once
// BPSignatureAgnosticHasher: a SHA-1 per slice of a Mach-O executable that
// signing again does not change. It leaves out the signature data, the
// code-signature command's data size and "__LINKEDIT"'s two sizes, and can
// tell whether every slice has a named section in a "__DATA" segment.
// Slices must be in the device's (little-endian) order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "software/install/bp_error.h"

namespace software {

class BPSignatureAgnosticHasher {
  public:
    BPSignatureAgnosticHasher(std::string url, std::optional<std::string> sectionName)
        : url_(std::move(url)), sectionName_(std::move(sectionName)) {}
    ~BPSignatureAgnosticHasher();
    BPSignatureAgnosticHasher(const BPSignatureAgnosticHasher &) = delete;
    BPSignatureAgnosticHasher &operator=(const BPSignatureAgnosticHasher &) = delete;

    bool performHashWithError(Error *error);

    static uint64_t packedNumberForCPUTypeSubtype(int32_t cpuType, int32_t cpuSubtype);
    static void unpackPackedCpuTypeAndSubTypeCputypeSubtype(uint64_t packed, int32_t *cpuType, int32_t *cpuSubtype);

    std::optional<Bytes> _hashSliceAtOffsetWithSizeMachHeaderAndCommandsDictionaryKeyError(
        uint64_t offset, uint64_t size, const Bytes &headerAndCommands, uint64_t *key, Error *error);

    bool hasNamedSection() const { return hasNamedSection_; }
    const std::map<uint64_t, Bytes> &hashes() const { return hashes_; }
    const std::string &url() const { return url_; }
    const std::optional<std::string> &sectionName() const { return sectionName_; }
    int fd() const { return fd_; }
    void setFd(int fd) { fd_ = fd; }
    uint32_t countOfSlicesWithNamedSection() const { return countOfSlicesWithNamedSection_; }
    void setCountOfSlicesWithNamedSection(uint32_t count) { countOfSlicesWithNamedSection_ = count; }

  private:
    bool hasNamedSection_ = false;
    std::map<uint64_t, Bytes> hashes_;
    std::string url_;
    std::optional<std::string> sectionName_;
    int fd_ = -1;
    uint32_t countOfSlicesWithNamedSection_ = 0;
};

}  // namespace software
