#pragma once
// HSMGroupManager: which group containers a caller sees and gets made, and
// the removal of a group container once no code-signing identity names
// its group any more. It keeps no table: a group's references are counted
// afresh from the code-signing database each time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/client_connection.h"
#include "software/containers/support.h"

namespace software {

enum HSMGroupType : uint64_t {
    kHSMGroupTypeApplication = 0,
    kHSMGroupTypeSystem = 1,
};

class HSMGroupManager {
  public:
    static HSMGroupManager &defaultManager();

    // Group identifier to its container's path; missing containers are made.
    std::optional<Value::Dictionary> groupContainerPathsForUserClientConnectionIdentifierWithError(
        uint32_t userId, HSMClientConnection &client, const Value *identifier, uint64_t *error);
    std::optional<std::vector<std::string>> groupContainerIdentifiersForUserIdentifierWithError(
        uint32_t userId, const Value *identifier, uint64_t *error);
    void reconcileGroupContainersOfType(uint64_t type);
    // Called before an identity's new entitlements are stored.
    void handleChangeFromOldGroupContainerIdsToNewGroupContainerIdsOfType(
        const std::optional<std::vector<std::string>> &oldIds, const std::optional<std::vector<std::string>> &newIds,
        uint64_t type);

    using ReferenceCounts = std::map<std::string, long>;
    std::optional<ReferenceCounts> _copyReferenceCountSetOfType(uint64_t type);

  private:
    void _cleanupUnreferencedGroupContainersForUserContainerClassReferenceCounts(uint32_t userId, uint64_t containerClass,
                                                                              const ReferenceCounts &counts);
    void _removeGroupContainersIfNeededforUserGroupContainerClassIdentifiersReferenceCounts(
        uint32_t userId, uint64_t containerClass, const std::vector<std::string> &identifiers, ReferenceCounts counts);
    void _removeReferenceForGroupIdentifiersOfType(const std::vector<std::string> &identifiers, uint64_t type);
};

}  // namespace software
