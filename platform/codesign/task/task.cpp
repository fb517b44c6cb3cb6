#include "platform/codesign/task/task.h"

#include <unistd.h>

#include <climits>

#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"

namespace platform::codesign {

namespace {

std::string executableOf(pid_t pid) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(format("/proc/%d/exe", pid).c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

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
    // The identity the connection took when it was made: its pid may have
    // been reused since, or its process have exec'd another program, and a
    // look at the pid now would see that one.
    ipc::PeerIdentity peer = connection.peer();
    if (peer.executable.empty() || !peer.stillRunsItsExecutable()) {
        setError(error, Error::make(kTaskErrorDomain, kTaskErrorNoProcess,
                                    format("%@ has gone, or runs another program than when it connected", peer)));
        return nullptr;
    }
    std::shared_ptr<Task> task(new Task);
    task->token_ = peer.auditToken;
    task->executable_ = peer.executable;
    task->identity_ = codeIdentityOfExecutable(peer.executableFile());
    task->peer_ = std::move(peer);
    return task;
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
    if (!peer_) return ipc::EntitlementPolicy::shared().entitlements(executable_);
    if (!peer_->stillRunsItsExecutable()) return {};
    return ipc::EntitlementPolicy::shared().entitlements(*peer_);
}

Value Task::valueForEntitlement(std::string_view name) const {
    Value::Dictionary all = entitlements();
    auto it = all.find(name);
    return it == all.end() ? Value() : std::move(it->second);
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
