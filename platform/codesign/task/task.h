#pragma once
// Tasks: a running process as code signing sees it, made from its audit
// token. A task's signing identifier comes only from a valid signature; its
// entitlements come from the signature when the executable is validly
// signed, else from the entitlement policy file (ipc/entitlements.h), the
// fallback for unsigned programs. Both come from
// codeIdentityOfExecutable, the one place that decides.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_identity.h"
#include "platform/crypto/random.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::codesign {

// Who a process is, so that a pid the kernel has reused is told apart: the
// process, its user and group, and when it started (clock ticks since boot,
// as /proc/<pid>/stat gives it).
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

class Task {
  public:
    // Null (with error) when the token's process is gone or its pid now
    // names another process.
    static std::shared_ptr<Task> createWithAuditToken(const AuditToken &token, Error *error = nullptr);
    // The peer of an IPC connection.
    static std::shared_ptr<Task> createForConnection(const ipc::Connection &connection, Error *error = nullptr);
    static std::shared_ptr<Task> createForSelf();

    const AuditToken &auditToken() const { return token_; }
    const std::string &executable() const { return executable_; }
    bool isValidlySigned() const { return identity_.isValidlySigned(); }
    // Only from a valid signature.
    std::optional<std::string> signingIdentifier() const;
    Value::Dictionary entitlements() const;
    Value valueForEntitlement(std::string_view name) const;

  private:
    Task() = default;
    AuditToken token_;
    std::string executable_;
    CodeIdentity identity_;
};

inline constexpr const char *kTaskErrorDomain = "com.ovrin.platform.codesign.task";
enum TaskErrorCode : int64_t {
    kTaskErrorNoProcess = 1,  // gone, or the pid is reused
};

// The calls as callers know them.
std::shared_ptr<Task> SecTaskCreateWithAuditToken(const AuditToken &token);
// The entitlement's value, null when absent (error filled only on failure).
Value SecTaskCopyValueForEntitlement(const std::shared_ptr<Task> &task, std::string_view entitlement,
                                     Error *error = nullptr);

}  // namespace platform::codesign
