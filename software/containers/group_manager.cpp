/*
 * Finds or makes the group containers that an identifier's code-signing record names, and stages
 * group containers for deletion once no identity refers to them. Removal has two ways in:
 * reconciling checks every container of one user and class, while a change of entitlements checks
 * only the groups that one identity dropped. Both count references afresh through
 * _copyReferenceCountSetOfType, get the user and class from userAndClassOf and end in stage(). The
 * change path reads counts that still include the old entitlements, so it has to run before the
 * new ones are stored.
 */
#include "software/containers/group_manager.h"

#include <algorithm>

#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/locks.h"

namespace software {

namespace {

// Stages one group container for delete; the caller holds what locks it needs.
void stage(const std::shared_ptr<HSMMetadata> &m, uint32_t user) {
    // A failure is only logged and nothing is returned, so the loops that call this go on with
    // their next container.
    uint64_t code = kHSMSuccess;
    const Value::Array ids{Value(m->identifier())};
    HSMClientConnection::sharedClientConnection()->stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        {Value(uint64_t{user})}, {Value(m->uuid())}, &ids, {Value(m->containerClass())}, false, &code);
    if (code != kHSMSuccess)
        HSMLOG(3, "Failed to destroy group container with identifier %@ for %u: %llu", m->identifier(), user, code);
}

// The user and class of a group type; false when there is nothing to do.
bool userAndClassOf(uint64_t type, uint32_t *user, uint64_t *cls) {
    if (type == kHSMGroupTypeSystem) {
        *user = kHSMSystemUserId;
        *cls = 13;
        return true;
    }
    // Application groups belong to the current mobile user, whose base directory may not exist;
    // the callers then return without touching any container.
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto perUser = config.getPerUserConfigurationForCurrentMobileUser();
    if (!perUser || !perUser->existsUserBaseDirectory()) return false;
    *user = config.currentMobileUserId();
    *cls = 7;
    return true;
}

}  // namespace

HSMGroupManager &HSMGroupManager::defaultManager() {
    // Allocated once and never destroyed, so the reference stays valid even while other static
    // objects are torn down at exit.
    static auto *manager = new HSMGroupManager;
    return *manager;
}

// Returns nullopt only for an identifier that is null or not a string. An identifier without
// groups, or a missing mapping, gives an empty dictionary.
std::optional<Value::Dictionary> HSMGroupManager::groupContainerPathsForUserClientConnectionIdentifierWithError(
    uint32_t u, HSMClientConnection &client, const Value *identifier, uint64_t *error) {
    if (!identifier || !identifier->isString()) {
        HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid object: userId: %u, ID: %@", u,
                  identifier ? identifier->description() : std::string("(null)"));
        if (error) *error = kHSMErrorInvalidArgument;
        return std::nullopt;
    }
    const std::string &id = *identifier->asString();
    // Held until the function returns, so the group list and the containers made from it belong to
    // one locked stretch. This is also why the lookups below are told not to lock for themselves.
    HSMAllIdentifiersLock all(true);
    const bool system = u == kHSMSystemUserId;
    // System groups live in class 13 under the system user, application groups in class 7;
    // userAndClassOf uses the same pairs for removal, and the two must agree.
    const uint64_t cls = system ? 13 : 7;
    std::optional<std::vector<std::string>> groups;
    if (auto mapping = HSMCodeSigningMapping::sharedInstance())
        groups = system ? mapping->systemGroupIdentifiersForIdentifier(id) : mapping->appGroupIdentifiersForIdentifier(id);
    // This only logs; the lookup goes on whichever identifier the client asks about.
    if (client.clientBundleIdentifier() != id && !client.allowOtherIdLookup() && isInternalBuild())
        HSMLOG(7, "%@ retrieves the group containers of %@; it will soon need an entitlement for that",
               client.clientBundleIdentifier().value_or("(null)"), id);
    client.setAllowGroupIdLookup(true);
    Value::Dictionary paths;
    for (const auto &g : groups.value_or(std::vector<std::string>{})) {
        // The code starts afresh for each group. A group that fails is logged and left out of the
        // result, while the others are still returned and *error is not set.
        uint64_t code = kHSMSuccess;
        auto m = client.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            u, &g, true, cls, false, false, &code);
        if (m)
            paths[g] = Value(m->url());
        else
            HSMLOG(3, "Failed to create or lookup group container-userId: %u, ID: %@ : %llu", u, g, code);
    }
    return paths;
}

// Gives names only and makes no container. Nullopt means a bad argument; an empty list means that
// no application groups were found or that there is no mapping.
std::optional<std::vector<std::string>> HSMGroupManager::groupContainerIdentifiersForUserIdentifierWithError(
    uint32_t u, const Value *identifier, uint64_t *error) {
    if (!identifier || !identifier->isString()) {
        HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid object: userId: %u, ID: %@", u,
                  identifier ? identifier->description() : std::string("(null)"));
        if (error) *error = kHSMErrorInvalidArgument;
        return std::nullopt;
    }
    HSMAllIdentifiersLock all(true);
    std::optional<std::vector<std::string>> groups;
    if (auto mapping = HSMCodeSigningMapping::sharedInstance())
        groups = mapping->appGroupIdentifiersForIdentifier(*identifier->asString());
    return groups.value_or(std::vector<std::string>{});
}

// Counts how often each group is listed over all identifiers, so two identities that both list g
// give g a count of 2.
std::optional<HSMGroupManager::ReferenceCounts> HSMGroupManager::_copyReferenceCountSetOfType(uint64_t type) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    // Nullopt keeps "could not count" apart from "nothing is referenced". With an empty map
    // instead, reconciling would take every group container for unreferenced and stage them all.
    if (!mapping || type > kHSMGroupTypeSystem) return std::nullopt;
    const std::string key = type == kHSMGroupTypeSystem ? kHSMSystemGroupsEntitlement : kHSMAppGroupsEntitlement;
    const std::string fallBack = kHSMSystemGroupContainersEntitlement;
    ReferenceCounts counts;
    // Only system groups have a second key to fall back on; for application groups the pointer is
    // null.
    mapping->iterateGroupIdsWithKeyFallBackKeyForAllIdentifiersUsingBlock(
        key, type == kHSMGroupTypeSystem ? &fallBack : nullptr,
        [&](const std::string &id, const std::optional<std::vector<std::string>> &groups) {
            // An identifier without a group list adds no references.
            if (!groups) return;
            std::string shown;
            for (const auto &g : *groups) {
                ++counts[g];
                shown += (shown.empty() ? "" : ", ") + g;
            }
            HSMLOG(7, "Entitlements for identifier %@ references container IDs: %@", id, shown);
        });
    return counts;
}

// Stops before any removal if the counts can't be had or the type has no user to act for.
void HSMGroupManager::reconcileGroupContainersOfType(uint64_t type) {
    auto counts = _copyReferenceCountSetOfType(type);
    if (!counts) {
        HSMLOG(3, "Failed to get reference count information for group type: %ld", long(type));
        return;
    }
    uint32_t user = 0;
    uint64_t cls = 0;
    if (!userAndClassOf(type, &user, &cls)) return;
    _cleanupUnreferencedGroupContainersForUserContainerClassReferenceCounts(user, cls, *counts);
}

void HSMGroupManager::_cleanupUnreferencedGroupContainersForUserContainerClassReferenceCounts(
    uint32_t u, uint64_t cls, const ReferenceCounts &counts) {
    Error e;
    auto all = HSMContainerCache::sharedInstance().allContainersForUserContentClassTransientError(u, cls, false, &e);
    if (!all) {
        HSMLOG(3, "Failed to fetch group container list for %u: %@", u, e.description());
        return;
    }
    for (const auto &m : *all) {
        // A group missing from the counts is treated like one with a count of 0. With counts {a:
        // 2} and containers a and b, only b is staged.
        auto it = counts.find(m->identifier());
        if (it != counts.end() && it->second > 0) continue;
        HSMLOG(3, "Removing group container %@ for %u at %@", m->identifier(), u, m->url());
        stage(m, u);
    }
}

// Works out which groups an identity loses. Old {a, b} and new {b, c} leave {a}; new groups such
// as c need nothing here, because containers are made on lookup. If the new list is absent, every
// old group counts as dropped.
void HSMGroupManager::handleChangeFromOldGroupContainerIdsToNewGroupContainerIdsOfType(
    const std::optional<std::vector<std::string>> &oldIds, const std::optional<std::vector<std::string>> &newIds,
    uint64_t type) {
    if (!oldIds && !newIds) return;
    // Lists that differ only in order get past this test, but then nothing is left in dropped and
    // the next method returns at once.
    if (oldIds && newIds && *oldIds == *newIds) return;
    std::vector<std::string> dropped = oldIds.value_or(std::vector<std::string>{});
    if (newIds)
        dropped.erase(std::remove_if(dropped.begin(), dropped.end(),
                                     [&](const std::string &g) {
                                         return std::find(newIds->begin(), newIds->end(), g) != newIds->end();
                                     }),
                      dropped.end());
    _removeReferenceForGroupIdentifiersOfType(dropped, type);
}

void HSMGroupManager::_removeReferenceForGroupIdentifiersOfType(const std::vector<std::string> &identifiers,
                                                                uint64_t type) {
    // Leaving early here avoids a walk over the whole code-signing database.
    if (identifiers.empty()) return;
    auto counts = _copyReferenceCountSetOfType(type);
    if (!counts) {
        HSMLOG(3, "Failed to get reference count information for group type: %ld", long(type));
        return;
    }
    uint32_t user = 0;
    uint64_t cls = 0;
    if (!userAndClassOf(type, &user, &cls)) return;
    _removeGroupContainersIfNeededforUserGroupContainerClassIdentifiersReferenceCounts(user, cls, identifiers,
                                                                                       std::move(*counts));
}

// Takes the counts by value because it lowers them as it goes through the list.
void HSMGroupManager::_removeGroupContainersIfNeededforUserGroupContainerClassIdentifiersReferenceCounts(
    uint32_t u, uint64_t cls, const std::vector<std::string> &identifiers, ReferenceCounts counts) {
    for (const auto &g : identifiers) {
        // Indexing adds a missing group with a count of 0, which leads to the log line and no
        // removal.
        const long n = counts[g];
        // The counts still include the identity that is letting go, so 1 means that it holds the
        // last reference, and 2 or more that something else still needs the container.
        if (n == 1) {
            Error e;
            auto m = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(u, cls, &g,
                                                                                                            false, &e);
            if (m) {
                HSMLOG(5, "Last reference to group container %@ for %u is going away; removing it.", g, u);
                stage(m, u);
            } else {
                HSMLOG(7, "Failed to retrieve group container %@ for %u : %@.  May not exist for this user", g, u,
                       e.description());
            }
        } else {
            HSMLOG(7, "Reference count for user: %u, ID: %@ is %ld", u, g, n);
        }
        // Lowering the count lets a group listed twice come out right: with a count of 2, the
        // first pass only logs and lowers it to 1, and the second removes the container.
        if (counts[g] > 0) --counts[g];
    }
}

}  // namespace software
