#include "software/install/bp_macho.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "software/install/bp_log.h"

namespace software {
namespace {

using platform::log::kPriorityDebug;
using platform::log::kPriorityError;

std::string errText(int e) { return std::strerror(e); }

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t swapIf(bool swap, uint32_t v) { return swap ? __builtin_bswap32(v) : v; }

// pread of exactly n bytes, or fewer at the end; -1 with errno on failure.
ssize_t readAt(int fd, void *buffer, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, static_cast<uint8_t *>(buffer) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

BPFatArch fatArchAt(const uint8_t *p, bool swap) {
    BPFatArch a;
    a.cputype = static_cast<int32_t>(swapIf(swap, load32(p)));
    a.cpusubtype = static_cast<int32_t>(swapIf(swap, load32(p + 4)));
    a.offset = swapIf(swap, load32(p + 8));
    a.size = swapIf(swap, load32(p + 12));
    a.align = swapIf(swap, load32(p + 16));
    return a;
}

}  // namespace

bool _isCPUTypeSupported(int32_t cpuType, int32_t cpuSubtype) {
    return platform::devicefacts::gradeCPUType(cpuType, cpuSubtype) > 0;
}

bool BPMachOFileMatchesMyArchitecture(const char *path, Error *error) {
    if (!path) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "input path is NULL"));
        return false;
    }
    auto systemFailure = [&](const char *format, int e) {
        const Error posix = BP_POSIX_ERROR(e, "%s", errText(e));
        platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, format, std::string(path), errText(e)));
        return false;
    };
    const Value::Dictionary legacy{{BPLegacyErrorStringKey, Value("IncorrectArchitecture")}};
    auto noMatch = [&](const char *format) {
        platform::setError(error, BP_LOGGED_ERROR(15, nullptr, &legacy, format, std::string(path)));
        return false;
    };
    // A bundle's executable is its maker's: opened without waiting, and only
    // a plain file is read, so a pipe put there is not waited on.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return systemFailure("can't open input file %s: %s", errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return systemFailure("Can't stat input file %s: %s", errno);
    if (!S_ISREG(st.st_mode))
        return systemFailure("can't open input file %s: %s", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint8_t magicBytes[4];
    const ssize_t got = readAt(fd, magicBytes, 4, 0);
    if (got != 4) return systemFailure("Failed to read header for file %s: %s", got < 0 ? errno : EIO);
    const uint32_t magic = load32(magicBytes);

    if (size >= 8 && magic == FAT_CIGAM) {
        uint8_t header[8];
        if (readAt(fd, header, 8, 0) != 8) return systemFailure("Failed to read fat header from input file %s: %s", errno ? errno : EIO);
        const uint32_t count = __builtin_bswap32(load32(header + 4));
        if (count > kBPMaxFatArchs) {
            platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Number of fat archs %u exceeds the maximum %u",
                                                      count, kBPMaxFatArchs));
            return false;
        }
        if (size < 8 + 20ull * count) {
            platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Malformed fat file: %s", std::string(path)));
            return false;
        }
        std::vector<uint8_t> table(20ull * count);
        if (readAt(fd, table.data(), table.size(), 8) != static_cast<ssize_t>(table.size()))
            return systemFailure("Failed to read fat arch(s) from input file %s: %s", errno ? errno : EIO);
        for (uint32_t i = 0; i < count; ++i) {
            const BPFatArch a = fatArchAt(table.data() + 20ull * i, true);
            if (_isCPUTypeSupported(a.cputype, a.cpusubtype)) {
                BP_LOG_DEBUG("FAT matching_arch cpu_type: 0x%x cpu_subtype: 0x%x", static_cast<unsigned>(a.cputype),
                             static_cast<unsigned>(a.cpusubtype));
                return true;
            }
        }
        return noMatch("Failed to find matching arch for FAT input file %s");
    }
    if (size < 28) return noMatch("Unknown binary format for input file %s.");
    const bool is32 = magic == MH_MAGIC || magic == MH_CIGAM;
    const bool is64 = (magic == MH_MAGIC_64 || magic == MH_CIGAM_64) && size >= 32;
    if (!is32 && !is64) return noMatch("Unknown binary format for input file %s.");
    uint8_t header[32];
    const size_t headerSize = is64 ? 32 : 28;
    if (readAt(fd, header, headerSize, 0) != static_cast<ssize_t>(headerSize))
        return systemFailure("Failed to read mach header from input file %s: %s", errno ? errno : EIO);
    const bool swap = magic == MH_CIGAM || magic == MH_CIGAM_64;
    const int32_t type = static_cast<int32_t>(swapIf(swap, load32(header + 4)));
    const int32_t subtype = static_cast<int32_t>(swapIf(swap, load32(header + 8)));
    if (_isCPUTypeSupported(type, subtype)) {
        BP_LOG_DEBUG(is64 ? "64-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x"
                          : "32-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x",
                     static_cast<unsigned>(type), static_cast<unsigned>(subtype));
        return true;
    }
    return noMatch(is64 ? "Failed to find matching arch for 64-bit Mach-O input file %s"
                        : "Failed to find matching arch for 32-bit Mach-O input file %s");
}

std::optional<Bytes> copy_mach_header_and_commands(int fd, uint64_t offset, uint64_t fileSize) {
    uint8_t header[32];
    const ssize_t got = readAt(fd, header, 32, offset);
    if (got < 0) {
        platform::log::syslog(kPriorityError, "Failed to read mach header at offset %zd : %s", static_cast<long long>(offset), errText(errno));
        return std::nullopt;
    }
    if (got != 28 && got != 32) {
        platform::log::syslog(kPriorityError, "Expected to read at least sizeof(struct mach_header) but only got %zd bytes",
                              static_cast<long long>(got));
        return std::nullopt;
    }
    const uint32_t magic = load32(header);
    size_t headerSize = 0;
    bool swap = false;
    if (magic == MH_MAGIC || magic == MH_CIGAM) {
        headerSize = 28;
        swap = magic == MH_CIGAM;
    } else if (magic == MH_MAGIC_64 || magic == MH_CIGAM_64) {
        if (got != 32) {
            platform::log::syslog(kPriorityError, "Got 64-bit magic but didn't read size of 64-bit mach header");
            return std::nullopt;
        }
        headerSize = 32;
        swap = magic == MH_CIGAM_64;
    } else {
        platform::log::syslog(kPriorityError, "Unknown magic in macho header at offset %llu: 0x%08x",
                              static_cast<unsigned long long>(offset), magic);
        return std::nullopt;
    }
    const uint32_t ncmds = swapIf(swap, load32(header + 16));
    const uint32_t sizeofcmds = swapIf(swap, load32(header + 20));
    if (static_cast<uint64_t>(ncmds) * 8 > sizeofcmds) {
        platform::log::syslog(kPriorityError,
                              "Space required for total size of load commands (%llu) is greater than indicated size of "
                              "commands (%u).",
                              static_cast<unsigned long long>(ncmds) * 8, sizeofcmds);
        return std::nullopt;
    }
    const uint64_t total = headerSize + static_cast<uint64_t>(sizeofcmds);
    if (total >= static_cast<uint64_t>(SSIZE_MAX) || total >= 2147483647ull) {
        platform::log::syslog(kPriorityError, "Size of mach_header + load commands is greater than SSIZE_MAX");
        return std::nullopt;
    }
    if (offset + total >= fileSize) {
        platform::log::syslog(kPriorityError, "File is not large enough to contain commands with length %u", sizeofcmds);
        return std::nullopt;
    }
    Bytes buffer(total);
    std::memcpy(buffer.data(), header, headerSize);
    const ssize_t n = readAt(fd, buffer.data() + headerSize, sizeofcmds, offset + headerSize);
    if (n < 0) {
        platform::log::syslog(kPriorityError, "Failed to read %u bytes at offset %lld : %s", sizeofcmds,
                              static_cast<long long>(offset + headerSize), errText(errno));
        return std::nullopt;
    }
    if (static_cast<size_t>(n) != sizeofcmds) {
        platform::log::syslog(kPriorityError, "Expected to read %zd bytes of commands but only got %zd bytes",
                              static_cast<long long>(sizeofcmds), static_cast<long long>(n));
        return std::nullopt;
    }
    return buffer;
}

bool iterate_macho_slices(int fd, const char *path, const BPMachOSliceVisitor &visitor) {
    const std::string p = path ? path : "";
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        platform::log::syslog(kPriorityError, "Failed to stat %s : %s", p, errText(errno));
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size <= 8) {
        platform::log::syslog(kPriorityError, "File at %s is not a valid mach-o (too small to contain a valid header)", p);
        return false;
    }
    uint8_t magicBytes[4];
    if (readAt(fd, magicBytes, 4, 0) != 4) {
        platform::log::syslog(kPriorityError, "Failed to read magic from %s : %s", p, errText(errno ? errno : EIO));
        return false;
    }
    const uint32_t magic = load32(magicBytes);
    if (magic == FAT_MAGIC || magic == FAT_CIGAM) {
        const bool swap = magic == FAT_CIGAM;
        uint8_t header[8];
        if (readAt(fd, header, 8, 0) != 8) {
            platform::log::syslog(kPriorityError, "Failed to read fat header of %s : %s", p, errText(errno ? errno : EIO));
            return false;
        }
        const uint32_t count = swapIf(swap, load32(header + 4));
        platform::log::syslog(kPriorityDebug, "Got fat header with magic 0x%08x and %u archs", swapIf(swap, magic), count);
        if (count > kBPMaxFatArchs) {
            platform::log::syslog(kPriorityError, "Number of fat archs %u exceeds the maximum %u", count, kBPMaxFatArchs);
            return false;
        }
        if (8 + 20ull * count >= size) {
            platform::log::syslog(kPriorityError,
                                  "File is not large enough to contain %u fat arch headers and their referenced slices.",
                                  count);
            return false;
        }
        std::vector<uint8_t> table(20ull * count);
        if (readAt(fd, table.data(), table.size(), 8) != static_cast<ssize_t>(table.size())) {
            platform::log::syslog(kPriorityError, "Failed to read fat archs from %s : %s", p, errText(errno ? errno : EIO));
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const BPFatArch a = fatArchAt(table.data() + 20ull * i, swap);
            platform::log::syslog(kPriorityDebug, "Evaluating fat slice with cputype %d; subtype %d; offset %u; size %u; align %u",
                                  a.cputype, a.cpusubtype, a.offset, a.size, a.align);
            if (a.offset >= size) {
                platform::log::syslog(kPriorityError, "Fat arch %u in %s specifies offset which is beyond the end of the file", i, p);
                return false;
            }
            auto slice = copy_mach_header_and_commands(fd, a.offset, size);
            if (!slice) {
                platform::log::syslog(kPriorityError, "Failed to read macho header and load commands in %s at %u", p, a.offset);
                return false;
            }
            if (!visitor(&a, *slice)) break;
        }
        return true;
    }
    if (magic == MH_MAGIC || magic == MH_CIGAM || magic == MH_MAGIC_64 || magic == MH_CIGAM_64) {
        auto slice = copy_mach_header_and_commands(fd, 0, size);
        if (!slice) {
            platform::log::syslog(kPriorityError, "Failed to read macho header and load commands in %s at %u", p, 0u);
            return false;
        }
        visitor(nullptr, *slice);
        return true;
    }
    platform::log::syslog(kPriorityError, "Unknown binary with magic 0x%08x at %s", magic, p);
    return false;
}

bool iterate_macho_slices_at_path(const char *path, const BPMachOSliceVisitor &visitor) {
    if (!path) return false;
    // A bundle's executable is its maker's: opened without waiting, and only
    // a plain file is walked, so a pipe put there is not waited on.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat plain {};
    if (fd >= 0 && (::fstat(fd, &plain) != 0 || !S_ISREG(plain.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = S_ISDIR(plain.st_mode) ? EISDIR : EINVAL;
    }
    if (fd < 0) {
        platform::log::syslog(kPriorityError, "Failed to open macho file at %s for reading: %s", std::string(path ? path : ""),
                              errText(errno));
        return false;
    }
    const bool ok = iterate_macho_slices(fd, path, visitor);
    ::close(fd);
    return ok;
}

uint32_t BPSDKVersionOfSlice(const Bytes &slice) {
    if (slice.size() < 28) return 0;
    const uint32_t magic = load32(slice.data());
    const bool swap = magic == MH_CIGAM || magic == MH_CIGAM_64;
    const size_t headerSize = magic == MH_MAGIC_64 || magic == MH_CIGAM_64 ? 32 : 28;
    const uint32_t ncmds = swapIf(swap, load32(slice.data() + 16));
    size_t at = headerSize;
    for (uint32_t i = 0; i < ncmds && at + 8 <= slice.size(); ++i) {
        const uint32_t cmd = swapIf(swap, load32(slice.data() + at));
        const uint32_t cmdsize = swapIf(swap, load32(slice.data() + at + 4));
        if (cmdsize < 8 || cmdsize > slice.size() - at) break;
        // The version-minimum commands carry the SDK at 12; the build-version command at 16.
        if ((cmd == 0x24 || cmd == 0x25 || cmd == 0x2f || cmd == 0x30) && cmdsize >= 16)
            return swapIf(swap, load32(slice.data() + at + 12));
        if (cmd == 0x32 && cmdsize >= 24) return swapIf(swap, load32(slice.data() + at + 16));
        at += cmdsize;
    }
    return 0;
}

uint32_t max_linked_sdk_version_of_file(const char *path) {
    uint32_t largest = 0;
    const std::string p = path ? path : "";
    const bool ok = iterate_macho_slices_at_path(path, [&](const BPFatArch *, const Bytes &slice) {
        const uint32_t version = BPSDKVersionOfSlice(slice);
        if (version == 0) platform::log::syslog(kPriorityError, "Failed to get SDK version from slice in %s", p);
        platform::log::syslog(kPriorityDebug, "Slice had version 0x%08x", version);
        if (version > largest) largest = version;
        return true;
    });
    if (!ok) {
        platform::log::syslog(kPriorityError, "Failed to iterate macho file at %s", p);
        return 0;
    }
    return largest;
}

}  // namespace software
