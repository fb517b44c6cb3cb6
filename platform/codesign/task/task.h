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

#include "platform/codesign/audit_token.h"
#include "platform/codesign/code_identity.h"
#include "platform/ipc/peer_identity.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::codesign {

class Task {
  public:
    // Null (with error) when the token's process is gone or its pid now
    // names another process.
    static std::shared_ptr<Task> createWithAuditToken(const AuditToken &token, Error *error = nullptr);
    // The peer of an IPC connection, as the connection identified it when
    // it was made: null (with error) when that process has ended or no
    // longer runs the executable it ran then. The task's entitlements are
    // none once it stops running it.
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
    // A connection's peer, held by its pidfd.
    std::optional<ipc::PeerIdentity> peer_;
};

inline constexpr const char *kTaskErrorDomain = "com.ovrin.platform.codesign.task";
enum TaskErrorCode : int64_t {
    kTaskErrorNoProcess = 1,  // gone, the pid is reused, or another program now runs in it
};

// The calls as callers know them.
std::shared_ptr<Task> SecTaskCreateWithAuditToken(const AuditToken &token);
// The entitlement's value, null when absent (error filled only on failure).
Value SecTaskCopyValueForEntitlement(const std::shared_ptr<Task> &task, std::string_view entitlement,
                                     Error *error = nullptr);

}  // namespace platform::codesign
