#pragma once
// The cellular helpers' entitlement check: positive answers are kept per
// process (its pid and start time, as the audit token gives them) until that
// process exits, which a pidfd watch reports; refusals are never kept.
// Only the boolean true grants.
//
// A kept grant also holds the file the process ran when it was granted: a
// process that has since exec'd another program is asked again.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/codesign/audit_token.h"
#include "platform/value/value.h"

namespace telephony {

using AuditToken = platform::codesign::AuditToken;

bool ClientHasEntitlement(std::string_view entitlement, const AuditToken &token);

// What the cache holds, for tests and the fuzzer.
struct EntitlementCacheStats {
    size_t grants = 0;   // granted (process, name) entries
    size_t watches = 0;  // exit watches
    size_t queries = 0;  // questions put to the code-signing service so far
};
EntitlementCacheStats EntitlementCacheCopyStats();
size_t EntitlementCacheGrantsForProcess(pid_t pid);

// Replaces the code-signing service's answer (null: the service again).
using EntitlementQuery = std::function<platform::Value(const AuditToken &token, std::string_view entitlement)>;
void EntitlementCacheSetQueryForTesting(EntitlementQuery query);
// Forgets every grant and watch.
void EntitlementCacheResetForTesting();

}  // namespace telephony
