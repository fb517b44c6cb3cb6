#include "software/containers/client_connection.h"

#include <cerrno>
#include <mutex>

#include "platform/containers/containers.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/locks.h"
#include "software/containers/whitelist.h"

namespace software {

HSMClientConnection::HSMClientConnection(std::optional<std::string> bundleId, uint32_t clientUserId, bool entitled,
                                         bool allowOtherIdLookup,
                                         std::optional<std::vector<std::string>> entitledWipeIdentifiers)
    : clientBundleIdentifier_(std::move(bundleId)),
      clientUserId_(clientUserId),
      entitled_(entitled),
      allowOtherIdLookup_(allowOtherIdLookup),
      entitledWipeIdentifiers_(std::move(entitledWipeIdentifiers)) {}

HSMClientConnection::HSMClientConnection(std::optional<std::string> bundleId, bool allowOtherIdLookup)
    : HSMClientConnection(std::move(bundleId), 0, true, allowOtherIdLookup, std::nullopt) {}

std::shared_ptr<HSMClientConnection> HSMClientConnection::sharedClientConnection() {
    static auto *shared = new std::shared_ptr<HSMClientConnection>(
        std::make_shared<HSMClientConnection>(std::string("com.ovrin.homesilod.internal"), true));
    return *shared;
}

std::string HSMClientConnection::description() const {
    return platform::format("<HSMClientConnection id: %@, uid: %u, entitled: %d, otherId: %d, groupId: %d>",
                            clientBundleIdentifier_.value_or("(null)"), clientUserId_, entitled_ ? 1 : 0,
                            allowOtherIdLookup_ ? 1 : 0, allowGroupIdLookup_ ? 1 : 0);
}

bool HSMClientConnection::_createDefaultDirectoryModeOwnerError(const std::string &url, mode_t mode, uint32_t owner,
                                                                Error *error) {
    return HSMFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerError(
        url, true, mode, owner, error);
}

bool HSMClientConnection::_createTopLevelContainerDirectoryContainerClassOwnerError(const std::string &url,
                                                                                    uint64_t c, uint32_t owner,
                                                                                    Error *error) {
    const uint32_t o = isBundleClass(c) ? kHSMBundleUserId : isSystemClass(c) ? 0 : owner;
    return HSMFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(
        url, true, 0755, o, 0, error);
}

bool HSMClientConnection::_createSubDirectoriesUserIdContainerClassError(const std::string &url, uint32_t userId,
                                                                         uint64_t c, Error *error) {
    const mode_t mode = isSystemClass(c) ? 0 : 0755;
    const uint32_t owner = isBundleClass(c) ? kHSMBundleUserId : isSystemClass(c) ? kHSMNobodyUserId : userId;
    uint64_t libraryCode = 0;
    auto names = platform::containers::standardSubdirectoryNames(c, &libraryCode);
    if (!names) {
        if (error)
            *error = HSM_ERROR(libraryCode, true, "Failed to get subdirectory names for %llu : %llu", c, libraryCode);
        return false;
    }
    for (const auto &name : *names) {
        Error e;
        if (!_createDefaultDirectoryModeOwnerError(appendingPathComponent(url, name), mode, owner, &e)) {
            if (error) *error = HSM_ERROR_U(kHSMErrorCreateSubDir, &e, true, "Failed to create sub-dir at %@%@", url, "/" + name);
            return false;
        }
    }
    return true;
}

std::shared_ptr<HSMMetadata>
HSMClientConnection::createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
    uint32_t u, const std::string *identifier, bool createIfNecessary, uint64_t k, bool transient, bool useLocking,
    uint64_t *errorCode) {
    auto fail = [&](const Error &e) {
        if (errorCode) *errorCode = hsmCode(e);
        return nullptr;
    };
    if (!identifier || !isValidContainerClass(k))
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid object: userId: %u, ID: %@, class: %ld",
                              u, identifier ? *identifier : "(null)", k));
    const std::string &id = *identifier;
    if (!userIdIsValidForClass(u, k))
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Invalid userId %u for class %ld, ID: %@", u, k, id));
    const bool own = clientBundleIdentifier_ && *clientBundleIdentifier_ == id;
    if (k == 12 && !allowOtherIdLookup_) {
        auto mapping = HSMCodeSigningMapping::sharedInstance();
        if (!own || !mapping || !mapping->identifierHasSystemContainer(id))
            return fail(HSM_ERROR(kHSMErrorNotEntitled, true, "%@ not entitled for system container with identifier %@",
                                  clientBundleIdentifier_.value_or("(null)"), id));
    }
    // A caller reaches only its own identifier's containers unless it may
    // look up others (group containers: or other groups).
    if (!own && !allowOtherIdLookup_ && !((k == 7 || k == 13) && allowGroupIdLookup_))
        return fail(HSM_ERROR(kHSMErrorNotEntitled, true, "%@ not entitled for container with identifier %@, class: %llu",
                              clientBundleIdentifier_.value_or("(null)"), id, k));

    HSMAllIdentifiersLock all(true, useLocking);
    auto &cache = HSMContainerCache::sharedInstance();
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto &fm = HSMFileManager::defaultManager();

    Error lookupError;
    auto found = cache.containerForUserContentClassIdentifierTransientError(u, k, &id, transient, &lookupError);
    if (found && !transient) {
        found->setExisted(true);
        return found;
    }
    if (found) {
        // A transient container never survives a lookup.
        Error moveError;
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(found->url(), true, true, &moveError))
            return fail(HSM_ERROR_U(kHSMErrorRemoveTransient, &moveError, true,
                                    "Failed to remove transient container at %@", found->url()));
        Error removeError;
        cache.removeContainerForUserContentClassIdentifierTransientError(u, k, &id, true, &removeError);
    } else if (!(lookupError.domain() == HSMErrorDomain && hsmCode(lookupError) == kHSMErrorNotFound)) {
        return fail(lookupError);
    }
    if (!createIfNecessary)
        return fail(HSM_ERROR(kHSMErrorNotFound, false, "Container with identifier: \"%@\" Not Found", id));

    const std::string d = Value::Uuid::random().string();
    auto stagingRoot = config.stagingDirectoryURLForUser(u);
    if (!stagingRoot)
        return fail(HSM_ERROR(kHSMErrorCreateStaging, true, "Failed to create staging dir at %@ : %@", "(null)",
                              "no home for the user"));
    const std::string s = appendingPathComponent(*stagingRoot, d);
    Error error;
    bool staged = false;
    std::shared_ptr<HSMMetadata> metadata;
    std::string destination;
    do {
        Error e;
        if (!_createTopLevelContainerDirectoryContainerClassOwnerError(s, k, u, &e)) {
            error = HSM_ERROR_U(kHSMErrorCreateStaging, &e, true, "Failed to create staging dir at %@ : %@", s,
                                e.description());
            break;
        }
        staged = true;
        metadata = std::make_shared<HSMMetadata>(u, Value::Uuid::random(), k, id, std::nullopt, s, std::nullopt);
        if (!metadata->writeMetadataToDiskWithError(&error)) break;
        if (isSystemClass(k) && !fm.setTopLevelSystemContainerACLAtURLError(s, &error)) break;
        if (!_createSubDirectoriesUserIdContainerClassError(s, u, k, &error)) break;
        auto root = config.containerDirectoryURLForUserContentClassTransient(u, k, transient);
        if (!root) {
            error = HSM_ERROR(kHSMErrorMoveStagingToLive, true, "Failed to move staging dir: %@ to live dir: %@", s,
                              "(null)");
            break;
        }
        std::optional<std::string> wellKnown;
        if (k == 13) wellKnown = HSMWhitelist::sharedWhitelist().wellknownSystemGroupContainerForId(id);
        if (k == 12) wellKnown = HSMWhitelist::sharedWhitelist().wellknownSystemContainerForId(id);
        destination = appendingPathComponent(*root, wellKnown ? *wellKnown : d);
        Error moveError;
        if (!fm.moveItemAtURLToURLError(s, destination, &moveError)) {
            error = HSM_ERROR_U(kHSMErrorMoveStagingToLive, &moveError, true,
                                "Failed to move staging dir: %@ to live dir: %@", s, destination);
            break;
        }
        staged = false;
        metadata->setUrl(destination);
        metadata->setExisted(false);
        Error addError;
        if (!cache.addContainerMetadataForUserUrlTransientUpdateSandboxError(metadata, u, destination, transient, true,
                                                                             &addError)) {
            error = HSM_ERROR_U(kHSMErrorCacheAdd, &addError, true, "Failed to add to cache for %u : %@, url: %@, transient: %d",
                                u, metadata->description(), destination, transient ? 1 : 0);
            // A live container the cache does not know would be made a
            // second time by the next request: it goes to death row.
            Error deathError;
            if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(destination, true, true, &deathError))
                HSMLOG(3, "Failed to remove unregistered container at %@ : %@", destination, deathError.description());
            break;
        }
    } while (false);
    if (staged && fm.itemExistsAtURL(s)) {
        Error deathError;
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(s, true, true, &deathError))
            error = HSM_ERROR_U(kHSMErrorRemoveStaging, &deathError, true, "Failed to remove staging dir: %@", s);
    }
    if (error.code() != 0) return fail(error);
    return metadata;
}

std::optional<std::vector<std::shared_ptr<HSMMetadata>>> HSMClientConnection::containersForUserWithClassTransientWithError(
    uint32_t u, uint64_t k, bool transient, uint64_t *errorCode) {
    if (!isValidContainerClass(k)) {
        auto e = HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid container-userId: %u, class: %ld", u, k);
        if (errorCode) *errorCode = hsmCode(e);
        return std::nullopt;
    }
    HSMAllIdentifiersLock all(false);
    Error e;
    auto list = HSMContainerCache::sharedInstance().allContainersForUserContentClassTransientError(u, k, transient, &e);
    if (!list && errorCode) *errorCode = hsmCode(e);
    return list;
}

}  // namespace software
