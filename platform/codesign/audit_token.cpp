/*
 * Builds a process's audit token from two files in /proc, packs it into 32 bytes and back, and
 * tells whether the token still fits. The start time is what separates two processes that had the
 * same pid: ofProcess records it and isCurrent reads it again to compare. data and fromData must
 * keep the same offsets.
 */
#include "platform/codesign/audit_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/format.h"

namespace platform::codesign {
namespace {

// Takes the second number of each line, the effective id: "Uid: 1000 0 0 0" gives 0. Both lines
// must be found, or there is no answer.
std::optional<std::pair<uid_t, gid_t>> idsOf(pid_t pid) {
    std::ifstream in(format("/proc/%d/status", pid));
    std::string line;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key;
        unsigned long real = 0, effective = 0;
        s >> key >> real >> effective;
        if (key == "Uid:") uid = static_cast<uid_t>(effective);
        if (key == "Gid:") gid = static_cast<gid_t>(effective);
    }
    if (!uid || !gid) return std::nullopt;
    return std::make_pair(*uid, *gid);
}

void put32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Goes from the highest byte down, so the bytes 2C 01 give 0x01 << 8 | 0x2C = 300. The caller
// checks that at + bytes lies within d.
uint64_t get(crypto::ByteView d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | d[at + static_cast<size_t>(i)];
    return v;
}

}  // namespace

std::optional<uint64_t> processStartTime(pid_t pid, int *error) {
    auto fail = [error](int e) -> std::optional<uint64_t> {
        if (error) *error = e;
        return std::nullopt;
    };
    if (pid <= 0) return fail(ESRCH);
    int fd = ::open(format("/proc/%d/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return fail(ESRCH);
    buf[n] = '\0';
    // The command name before the fields may hold spaces and parentheses:
    // counting starts after the last ')', at field 3.
    const char *p = std::strrchr(buf, ')');
    if (!p) return fail(ESRCH);
    ++p;
    // Each pass steps over one field, 3 to 21, which leaves p on the space before field 22;
    // strtoull skips that space itself. Text that ends earlier counts as a process that is gone.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
        if (!*p) return fail(ESRCH);
    }
    char *end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return fail(ESRCH);
    return v;
}

std::optional<AuditToken> AuditToken::ofProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto start = processStartTime(pid);
    auto ids = idsOf(pid);
    if (!start || !ids) return std::nullopt;
    return AuditToken{pid, ids->first, ids->second, *start};
}

Bytes AuditToken::data() const {
    Bytes out;
    put32(out, static_cast<uint32_t>(pid));
    put32(out, static_cast<uint32_t>(uid));
    put32(out, static_cast<uint32_t>(gid));
    put32(out, 0);
    put32(out, static_cast<uint32_t>(startTime));
    put32(out, static_cast<uint32_t>(startTime >> 32));
    put32(out, 0);
    put32(out, 0);
    return out;
}

std::optional<AuditToken> AuditToken::fromData(crypto::ByteView d) {
    if (d.size() != 32) return std::nullopt;
    AuditToken t;
    t.pid = static_cast<pid_t>(static_cast<int32_t>(get(d, 0, 4)));
    t.uid = static_cast<uid_t>(get(d, 4, 4));
    t.gid = static_cast<gid_t>(get(d, 8, 4));
    t.startTime = get(d, 16, 8);
    return t;
}

// A start time that cannot be read gives false too, just as a process that has ended does.
bool AuditToken::isCurrent() const {
    auto now = processStartTime(pid);
    return now && *now == startTime;
}

std::string AuditToken::description() const {
    return format("<audit token pid %d uid %u gid %u start %llu>", pid, uid, gid,
                  static_cast<unsigned long long>(startTime));
}

}  // namespace platform::codesign
