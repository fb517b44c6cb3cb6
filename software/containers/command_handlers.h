#pragma once
// The command handlers of homesilod and their table: each reads its
// request's keys, settles the user of the request (validateUserId), calls
// one operation and writes its reply keys; the dispatcher sends the reply.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "software/containers/client_connection.h"
#include "software/containers/support.h"

namespace software {

using HSMCommandHandler = void (*)(const Value &request, Value &reply, HSMClientConnection &client,
                                   uint64_t *error);

struct HSMCommandEntry {
    uint64_t command;
    HSMCommandHandler handler;
    const char *entitlement;
    bool sendsReply;
    bool allowsUnentitled;
};

inline constexpr size_t kHSMCommandCount = 31;
extern const HSMCommandEntry HSMCommandTable[kHSMCommandCount];

inline constexpr const char *kHSMAllowedEntitlement = "com.ovrin.private.HomeSiloManager.allowed";
inline constexpr const char *kHSMOtherIdLookupEntitlement = "com.ovrin.private.HomeSiloManager.otherIdLookup";
inline constexpr const char *kHSMWipeContainerEntitlement = "com.ovrin.private.HomeSiloManager.wipeContainer";

// The effective user of a request for class, from the requested id and the
// caller's own; false (error 38) when the caller may not name that user.
// mayNameOtherUsers: the caller holds the general entitlement, without
// which a system caller (id up to 500) names no user but its own and the
// mobile user (as 1).
bool validateUserId(uint32_t requested, uint64_t containerClass, uint32_t callerUserId, bool mayNameOtherUsers,
                    uint32_t *userId, uint64_t *error);

// Commands that answer from a completion send their reply through the
// sender of the request being handled (none when the caller gave none).
class HSMDeferredReplyScope {
  public:
    explicit HSMDeferredReplyScope(const std::function<void(Value)> *send);
    ~HSMDeferredReplyScope();
    HSMDeferredReplyScope(const HSMDeferredReplyScope &) = delete;
    HSMDeferredReplyScope &operator=(const HSMDeferredReplyScope &) = delete;

  private:
    const std::function<void(Value)> *saved_;
};
std::function<void(Value)> HSMDeferredReplySender();

std::optional<std::string> requestString(const Value &request, const char *key);
std::optional<Value::Uuid> requestUUID(const Value &request, const char *key);
Value copyRequestObject(const Value &request, const char *key);
std::optional<std::string> requestIdentifierOrCaller(const Value &request, const std::optional<std::string> &caller);

}  // namespace software
