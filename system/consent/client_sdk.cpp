#include "system/consent/client_sdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "system/consent/consent_log.h"

namespace sys {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE, kMagic64 = 0xFEEDFACF;
constexpr size_t kHeader32 = 28, kHeader64 = 32;
constexpr uint32_t kVersionMinDesktop = 0x24, kVersionMinPhone = 0x25, kVersionMinTV = 0x2F,
                   kVersionMinWrist = 0x30;

uint32_t word(const uint8_t *p) {
    uint32_t out;
    std::memcpy(&out, p, sizeof out);
    return out;
}

// Walks the load commands: the first version-minimum command gives the
// version (0 when there is none); false on a broken command.
bool walk_commands(const uint8_t *commands, size_t size, uint32_t count, const std::string &name,
                   uint32_t &version) {
    version = 0;
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 8) {
            cns_access_log().error("load command truncated for %s", name);
            return false;
        }
        const uint32_t cmd = word(commands + at), cmdsize = word(commands + at + 4);
        if (cmdsize < 8 || cmdsize > size - at) {
            cns_access_log().error("load command broken for %s", name);
            return false;
        }
        if (cmd == kVersionMinDesktop || cmd == kVersionMinPhone || cmd == kVersionMinTV || cmd == kVersionMinWrist) {
            if (cmdsize < 16) {
                cns_access_log().error("version command truncated for %s", name);
                return false;
            }
            uint32_t sdk = word(commands + at + 12);
            if (cmd == kVersionMinWrist) sdk += 0x70000;
            version = sdk;
            return true;
        }
        at += cmdsize;
    }
    return true;
}

bool header_shape(const uint8_t *header, const std::string &name, size_t &headerSize, uint32_t &count,
                  uint32_t &commandBytes) {
    const uint32_t magic = word(header);
    if (magic == kMagic64)
        headerSize = kHeader64;
    else if (magic == kMagic32)
        headerSize = kHeader32;
    else {
        cns_access_log().error("spooky magic for %s (%X)", name, magic);
        return false;
    }
    count = word(header + 16);
    commandBytes = word(header + 20);
    return true;
}

}  // namespace

bool client_sdk_version_of_file(const std::string &path, uint64_t offset, pid_t pid, uint32_t &version) {
    if (path.empty()) {
        cns_access_log().error("rejecting client with unknown executable path");
        return false;
    }
    // The client may have put something else where its executable was:
    // opened without waiting, so a pipe there is refused rather than holding
    // the access check until someone writes into it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat plain {};
    if (fd >= 0 && (::fstat(fd, &plain) != 0 || !S_ISREG(plain.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        const int e = errno;
        cns_access_log().error("failed to open \"%s\": (#%d): %s", path, e, std::strerror(e));
        return false;
    }
    bool ok = false;
    uint8_t header[kHeader32];
    const ssize_t got = ::pread(fd, header, sizeof header, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(sizeof header)) {
        cns_access_log().error(
            "failed to read header from %s: %s;  (client.pid: %d, textoff: %llu, expected size: %lu, got: %zd)", path,
            got < 0 ? std::strerror(errno) : "truncated", pid, offset, sizeof header, got);
    } else {
        size_t headerSize = 0;
        uint32_t count = 0, commandBytes = 0;
        struct stat st {};
        if (header_shape(header, path, headerSize, count, commandBytes)) {
            // The size comes from the file: bound it by what the file holds.
            const bool fits = ::fstat(fd, &st) == 0 && commandBytes <= kMaxLoadCommandBytes &&
                              offset + headerSize + commandBytes <= static_cast<uint64_t>(st.st_size);
            if (!fits) {
                cns_access_log().error("failed to read commands from %s: %s", path, "truncated");
            } else {
                std::vector<uint8_t> commands(commandBytes);
                const ssize_t read = commandBytes == 0 ? 0
                                                       : ::pread(fd, commands.data(), commandBytes,
                                                                 static_cast<off_t>(offset + headerSize));
                if (read != static_cast<ssize_t>(commandBytes)) {
                    cns_access_log().error("failed to read commands from %s: %s", path,
                                           read < 0 ? std::strerror(errno) : "truncated");
                } else {
                    ok = walk_commands(commands.data(), commands.size(), count, path, version);
                }
            }
        }
    }
    ::close(fd);
    return ok;
}

bool client_sdk_version_of_bytes(const uint8_t *data, size_t size, const std::string &name, uint32_t &version) {
    if (size < kHeader32) {
        cns_access_log().error("failed to read header from %s: %s", name, "truncated");
        return false;
    }
    size_t headerSize = 0;
    uint32_t count = 0, commandBytes = 0;
    if (!header_shape(data, name, headerSize, count, commandBytes)) return false;
    if (headerSize > size || commandBytes > size - headerSize || commandBytes > kMaxLoadCommandBytes) {
        cns_access_log().error("failed to read commands from %s: %s", name, "truncated");
        return false;
    }
    return walk_commands(data + headerSize, commandBytes, count, name, version);
}

}  // namespace sys
