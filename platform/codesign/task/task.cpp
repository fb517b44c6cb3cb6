#include "platform/codesign/task/task.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"

namespace platform::codesign {

namespace {

std::optional<uint64_t> startTimeOf(pid_t pid) {
    std::ifstream in(format("/proc/%d/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: count fields after its closing ')'.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            try {
                return std::stoull(field);
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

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

uint64_t get(crypto::ByteView d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | d[at + static_cast<size_t>(i)];
    return v;
}

std::string executableOf(pid_t pid) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(format("/proc/%d/exe", pid).c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<AuditToken> AuditToken::ofProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto start = startTimeOf(pid);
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

bool AuditToken::isCurrent() const {
    auto now = ofProcess(pid);
    return now && now->startTime == startTime;
}

std::string AuditToken::description() const {
    return format("<audit token pid %d uid %u gid %u start %llu>", pid, uid, gid,
                  static_cast<unsigned long long>(startTime));
}

std::shared_ptr<Task> Task::createWithAuditToken(const AuditToken &token, Error *error) {
    std::shared_ptr<Task> task(new Task);
    task->token_ = token;
    task->executable_ = executableOf(token.pid);
    // Read the executable, then check the pid still names the same process,
    // so the answer cannot belong to a process that took the pid meanwhile.
    if (task->executable_.empty() || !token.isCurrent()) {
        setError(error, Error::make(kTaskErrorDomain, kTaskErrorNoProcess, format("no process for %@", token)));
        return nullptr;
    }
    task->identity_ = codeIdentityOfExecutable(task->executable_);
    return task;
}

std::shared_ptr<Task> Task::createForConnection(const ipc::Connection &connection, Error *error) {
    // The token the connection took when it was made, so a pid reused since
    // is told apart.
    const ipc::AuditToken peer = connection.peer().auditToken;
    if (peer.pid <= 0 || peer.startTime == 0) {
        setError(error, Error::make(kTaskErrorDomain, kTaskErrorNoProcess, "the peer has gone"));
        return nullptr;
    }
    return createWithAuditToken(AuditToken{peer.pid, peer.uid, peer.gid, peer.startTime}, error);
}

std::shared_ptr<Task> Task::createForSelf() {
    auto token = AuditToken::ofProcess(::getpid());
    return token ? createWithAuditToken(*token) : nullptr;
}

std::optional<std::string> Task::signingIdentifier() const {
    if (!identity_.isValidlySigned()) return std::nullopt;
    return identity_.identifier;
}

Value::Dictionary Task::entitlements() const {
    return ipc::EntitlementPolicy::shared().entitlements(executable_);
}

Value Task::valueForEntitlement(std::string_view name) const {
    return ipc::EntitlementPolicy::shared().entitlement(executable_, name);
}

std::shared_ptr<Task> SecTaskCreateWithAuditToken(const AuditToken &token) { return Task::createWithAuditToken(token); }

Value SecTaskCopyValueForEntitlement(const std::shared_ptr<Task> &task, std::string_view entitlement, Error *error) {
    if (!task) {
        setError(error, Error::make(kTaskErrorDomain, kTaskErrorNoProcess, "no task"));
        return {};
    }
    return task->valueForEntitlement(entitlement);
}

}  // namespace platform::codesign
