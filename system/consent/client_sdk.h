#pragma once
// The SDK version a client's executable was built against, from its Mach-O
// header's version-minimum command (native byte order only). Versions are
// packed major << 16 | minor << 8 | patch; a wrist SDK reads as the phone
// SDK seven major versions higher.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sys {

// The most load-command bytes read from a header: far above any real one.
inline constexpr uint32_t kMaxLoadCommandBytes = 16u << 20;

// Reads the header at offset in the file at path; pid only names the client
// in log lines. False, after a log line, when it cannot be read.
bool client_sdk_version_of_file(const std::string &path, uint64_t offset, pid_t pid, uint32_t &version);

// The same over header bytes already in memory (the file's slice at offset 0).
bool client_sdk_version_of_bytes(const uint8_t *data, size_t size, const std::string &name, uint32_t &version);

}  // namespace sys
