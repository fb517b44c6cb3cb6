#pragma once
// Audit tokens: who a process is, so that a pid the kernel has reused is
// told apart. One layout for the whole tree: code signing's tasks are made
// from one, and an IPC connection takes its peer's when it is made
// (ipc/peer_identity.h).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/value/value.h"

namespace platform::codesign {

// The process, its user and group, and when it started (clock ticks since
// boot, as /proc/<pid>/stat gives it; 0 when unknown).
struct AuditToken {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    uint64_t startTime = 0;

    // The token of a running process; empty when there is none.
    static std::optional<AuditToken> ofProcess(pid_t pid);
    // 32 bytes: pid, uid, gid (32-bit little-endian each), 4 zero bytes,
    // the start time (64-bit little-endian), 8 zero bytes.
    Bytes data() const;
    static std::optional<AuditToken> fromData(crypto::ByteView data);
    // The process still runs and is the one the token names.
    bool isCurrent() const;
    bool operator==(const AuditToken &) const = default;
    std::string description() const;
};

// When the process started (field 22 of /proc/<pid>/stat); empty when it
// is gone or cannot be read, with the reason's errno in error when asked
// (EMFILE or ENFILE: no descriptor was free to read it).
std::optional<uint64_t> processStartTime(pid_t pid, int *error = nullptr);

}  // namespace platform::codesign
