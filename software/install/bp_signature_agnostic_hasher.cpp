#include "software/install/bp_signature_agnostic_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crypto/digest.h"
#include "software/install/bp_macho.h"

namespace software {
namespace {

constexpr int64_t kHashError = 73;
constexpr size_t kReadBuffer = 16384;
constexpr uint32_t kCodeSignatureCommand = 0x1d;

std::string errText(int e) { return std::strerror(e); }

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Region {
    uint64_t start;
    uint64_t length;
};

}  // namespace

BPSignatureAgnosticHasher::~BPSignatureAgnosticHasher() {
    if (fd_ >= 0) ::close(fd_);
}

uint64_t BPSignatureAgnosticHasher::packedNumberForCPUTypeSubtype(int32_t cpuType, int32_t cpuSubtype) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(cpuType)) << 32) | static_cast<uint32_t>(cpuSubtype);
}

void BPSignatureAgnosticHasher::unpackPackedCpuTypeAndSubTypeCputypeSubtype(uint64_t packed, int32_t *cpuType,
                                                                           int32_t *cpuSubtype) {
    if (cpuType) *cpuType = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
    if (cpuSubtype) *cpuSubtype = static_cast<int32_t>(static_cast<uint32_t>(packed));
}

std::optional<Bytes> BPSignatureAgnosticHasher::_hashSliceAtOffsetWithSizeMachHeaderAndCommandsDictionaryKeyError(
    uint64_t offset, uint64_t size, const Bytes &slice, uint64_t *key, Error *error) {
    auto fail = [&](Error e) {
        platform::setError(error, std::move(e));
        return std::nullopt;
    };
    if (slice.size() < 28) return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Invalid mach_header.magic in %@ : 0x%08x", url_, 0u));
    const uint32_t magic = load32(slice.data());
    if (magic == MH_CIGAM || magic == MH_CIGAM_64)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr,
                                    "Header magic indicates non-native-endian slice; that's not allowed."));
    if (magic != MH_MAGIC && magic != MH_MAGIC_64)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Invalid mach_header.magic in %@ : 0x%08x", url_, magic));
    const bool is64 = magic == MH_MAGIC_64;
    const size_t headerSize = is64 ? 32 : 28;
    if (slice.size() < headerSize)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Invalid mach_header.magic in %@ : 0x%08x", url_, magic));
    if (key)
        *key = packedNumberForCPUTypeSubtype(static_cast<int32_t>(load32(slice.data() + 4)),
                                             static_cast<int32_t>(load32(slice.data() + 8)));
    const uint32_t ncmds = load32(slice.data() + 16);
    const uint32_t sizeofcmds = load32(slice.data() + 20);
    if (sizeofcmds > 4096 || headerSize + sizeofcmds > slice.size())
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Invalid mach_header.sizeofcmds in %@", url_));

    const uint8_t *area = slice.data() + headerSize;
    const size_t width = is64 ? 8 : 4;
    std::optional<size_t> signatureCommand;     // its offset in the command area
    std::optional<size_t> vmSizeField, fileSizeField;
    bool hasSection = false;
    size_t at = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (at + 8 > sizeofcmds)
            return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Load command %d exceeds bounds in %@", static_cast<int>(i), url_));
        const uint32_t cmd = load32(area + at);
        const uint32_t cmdsize = load32(area + at + 4);
        if (cmdsize > sizeofcmds - at || cmdsize < 8)
            return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Load command %d exceeds bounds in %@", static_cast<int>(i), url_));
        const uint32_t segmentCommand = is64 ? 0x19 : 0x1;
        const size_t segmentBase = is64 ? 72 : 56;
        if (cmd == kCodeSignatureCommand) {
            if (cmdsize != 16)
                return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Invalid LC_CODE_SIGNATURE command in %@", url_));
            signatureCommand = at;
        } else if (cmd == segmentCommand && cmdsize >= segmentBase &&
                   std::memcmp(area + at + 8, "__LINKEDIT", 10) == 0) {
            vmSizeField = at + (is64 ? 32 : 28);
            fileSizeField = at + (is64 ? 48 : 36);
        } else if (sectionName_ && cmd == segmentCommand && cmdsize >= segmentBase &&
                   std::memcmp(area + at + 8, "__DATA", 6) == 0) {
            const uint32_t nsects = load32(area + at + (is64 ? 64 : 48));
            if (nsects > 4096)
                return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "__DATA segment has too many sections in %@", url_));
            const size_t sectionSize = is64 ? 80 : 68;
            if (segmentBase + sectionSize * nsects > cmdsize)
                return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "__DATA segment exceeds bounds in %@", url_));
            char wanted[16] = {};
            std::memcpy(wanted, sectionName_->data(), std::min<size_t>(sectionName_->size(), 16));
            for (uint32_t s = 0; s < nsects; ++s)
                if (std::memcmp(area + at + segmentBase + sectionSize * s, wanted, 16) == 0) hasSection = true;
        }
        at += cmdsize;
    }
    if (!vmSizeField) return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Failed to find __LINKEDIT segment in %@", url_));
    if (!signatureCommand)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Failed to find LC_CODE_SIGNATURE load command in %@", url_));
    if (*signatureCommand < *fileSizeField)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr,
                                    "__LINKEDIT segment found after LC_CODE_SIGNATURE load command in %@", url_));
    const uint32_t dataOffset = load32(area + *signatureCommand + 8);
    const uint32_t dataSize = load32(area + *signatureCommand + 12);
    if (dataOffset < sizeofcmds)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr,
                                    "LC_CODE_SIGNATURE command's data offset is less than the size of the mach header in %@",
                                    url_));
    std::vector<Region> regions{{headerSize + *vmSizeField, width},
                                {headerSize + *fileSizeField, width},
                                {headerSize + *signatureCommand + 12, 4},
                                {dataOffset, dataSize}};
    // In file order, none inside another: every byte between them is hashed.
    std::sort(regions.begin(), regions.end(), [](const Region &a, const Region &b) { return a.start < b.start; });
    for (size_t i = 1; i < regions.size(); ++i)
        if (regions[i].start < regions[i - 1].start + regions[i - 1].length)
            return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Regions left out of the hash overlap in %@", url_));

    platform::crypto::Hasher sha1(platform::crypto::DigestAlgorithm::kSHA1);
    std::vector<uint8_t> buffer(kReadBuffer);
    auto digestRange = [&](uint64_t from, uint64_t to, Error *e) {
        while (from < to) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBuffer, to - from));
            const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset + from));
            if (n < 0) {
                const int err = errno;
                const Error posix = BP_POSIX_ERROR(err, "Failed to read %zu bytes : %s", want, errText(err));
                platform::setError(e, BP_LOGGED_ERROR(kHashError, &posix, nullptr, "Failed to read file at %@: %s", url_, errText(err)));
                return false;
            }
            if (static_cast<size_t>(n) != want) {
                platform::setError(e, BP_LOGGED_ERROR(kHashError, nullptr, nullptr,
                                                      "Expected to read %zu bytes but got %ld bytes when reading %@", want,
                                                      static_cast<long>(n), url_));
                return false;
            }
            sha1.update(platform::crypto::ByteView(buffer.data(), want));
            from += want;
        }
        return true;
    };
    uint64_t position = 0;
    for (const Region &r : regions) {
        if (r.start > position && !digestRange(position, r.start, error)) return std::nullopt;
        position = r.start + r.length;
    }
    if (position > size)
        return fail(BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Hashed more (%lld) than slice length %llu in %@",
                                    static_cast<long long>(position), static_cast<unsigned long long>(size), url_));
    if (!digestRange(position, size, error)) return std::nullopt;
    if (hasSection) ++countOfSlicesWithNamedSection_;
    return sha1.finish();
}

bool BPSignatureAgnosticHasher::performHashWithError(Error *error) {
    // The executable lies in a bundle its maker wrote: opened without
    // waiting, and only a plain file is read, so a pipe put there fails the
    // run rather than holding the install until someone writes into it.
    fd_ = ::open(url_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat plain {};
    if (fd_ >= 0 && (::fstat(fd_, &plain) != 0 || !S_ISREG(plain.st_mode))) {
        const int e = S_ISDIR(plain.st_mode) ? EISDIR : EINVAL;
        ::close(fd_);
        fd_ = -1;
        errno = e;
    }
    if (fd_ < 0) {
        const int e = errno;
        const Error posix = BP_POSIX_ERROR(e, "Failed to open %s: %s", url_, errText(e));
        platform::setError(error, BP_LOGGED_ERROR(kHashError, &posix, nullptr, "Failed to open executable for reading at %@ : %s",
                                                  url_, errText(e)));
        return false;
    }
    std::map<uint64_t, Bytes> result;
    uint32_t slices = 0;
    std::optional<Error> recorded;
    const bool walked = iterate_macho_slices(fd_, url_.c_str(), [&](const BPFatArch *entry, const Bytes &slice) {
        const uint32_t magic = slice.size() >= 16 ? load32(slice.data()) : 0;
        const uint32_t fileType = slice.size() >= 16 ? load32(slice.data() + 12) : 0;
        // A slice in the other byte order is refused as such when it is hashed.
        if (magic != MH_CIGAM && magic != MH_CIGAM_64 && fileType != 2) {
            recorded = BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Mach header specified unknown filetype %u", fileType);
            return false;
        }
        uint64_t offset = 0, size = 0;
        if (!entry) {
            struct stat st {};
            if (::fstat(fd_, &st) != 0) {
                const int e = errno;
                const Error posix = BP_POSIX_ERROR(e, "fstat of %@ failed: %s", url_, errText(e));
                recorded = BP_LOGGED_ERROR(kHashError, &posix, nullptr, "Could not determine size of %@ : %s", url_, errText(e));
                return false;
            }
            size = static_cast<uint64_t>(st.st_size);
        } else {
            const int32_t type = static_cast<int32_t>(load32(slice.data() + 4));
            const int32_t subtype = static_cast<int32_t>(load32(slice.data() + 8));
            if (entry->cputype != type) {
                recorded = BP_LOGGED_ERROR(kHashError, nullptr, nullptr,
                                           "Mismatched cputype between fat_arch and mach_header: fa: %d, mh: %d", entry->cputype, type);
                return false;
            }
            if (entry->cpusubtype != subtype) {
                recorded = BP_LOGGED_ERROR(kHashError, nullptr, nullptr,
                                           "Mismatched cpusubtype between fat_arch and mach_header: fa: %d, mh: %d",
                                           entry->cpusubtype, subtype);
                return false;
            }
            offset = entry->offset;
            size = entry->size;
        }
        uint64_t key = 0;
        Error sliceError;
        auto hash = _hashSliceAtOffsetWithSizeMachHeaderAndCommandsDictionaryKeyError(offset, size, slice, &key, &sliceError);
        if (!hash) {
            recorded = sliceError;
            return false;
        }
        if (result.count(key)) {
            recorded = BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Already have an entry in hashes dictionary for key %@",
                                       std::to_string(key));
            return false;
        }
        result[key] = std::move(*hash);
        ++slices;
        return true;
    });
    bool ok = false;
    if (!walked) {
        platform::setError(error, BP_LOGGED_ERROR(kHashError, nullptr, nullptr, "Could not iterate slices in macho %@", url_));
    } else {
        hashes_ = std::move(result);
        hasNamedSection_ = countOfSlicesWithNamedSection_ == slices;
        if (recorded) platform::setError(error, *recorded);
        ok = !recorded;
    }
    ::close(fd_);
    fd_ = -1;
    return ok;
}

}  // namespace software
