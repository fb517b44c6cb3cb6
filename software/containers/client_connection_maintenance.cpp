// The start-up maintenance of homesilod: replaces cut short are undone,
// pending protection changes restarted and staging emptied at every start; after a boot the transient roots go and
// the class roots lose what is no container.

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/data_protection.h"
#include "software/containers/file_manager.h"
#include "software/containers/whitelist.h"

namespace software {

namespace {

void allToDeathRow(HSMClientConnection &c, const std::string &dir, const char *failure) {
    Error listError;
    auto items = HSMFileManager::defaultManager().urlsForItemsInDirectoryAtURLError(dir, &listError);
    if (!items) {
        if (!isPOSIXError(listError, ENOENT)) HSMLog(3, "containerManagerCleanup", failure, dir, listError.description());
        return;
    }
    for (const auto &item : *items) {
        Error e;
        c._moveItemAtURLToDeathRowIsDirStartDeletionThreadError(item, true, false, &e);
    }
}

}  // namespace

void HSMClientConnection::containerManagerSetup() {
    Error e;
    if (!_recoverFromReplaceOperationsWithError(&e)) HSMLOG(3, "Failed recovering from replace operations: %@", e.description());
    Error pending;
    if (!HSMDataProtectionManager::defaultManager().restartPendingDataProtectionOperationsWithError(&pending))
        HSMLOG(3, "Failed restarting pending data protection operations: %@", pending.description());
}

void HSMClientConnection::containerManagerCleanup() {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    allToDeathRow(*this, config.stagingDirectory(), "Failed to get items at global staging URL: %@ : %@");
    if (auto perUser = config.stagingDirectoryURLForUser(config.currentMobileUserId()))
        allToDeathRow(*this, *perUser, "Failed to get items at per-user staging URL: %@ : %@");
    deleteContainersOnDeathRowWithCompletion(nullptr);
}

void HSMClientConnection::rebootContainerManagerCleanup() {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    Error e;
    if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(config.transientDirectory(), true, false, &e))
        HSMLOG(3, "Failed to delete shared transient URL %@ : %@", config.transientDirectory(), e.description());
    if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(config.transientBundleDirectory(), true, false, &e))
        HSMLOG(3, "Failed to delete shared transient bundle URL %@ : %@", config.transientBundleDirectory(),
               e.description());
    const uint32_t mobile = config.currentMobileUserId();
    auto perUser = config.getPerUserConfigurationForCurrentMobileUser();
    if (perUser && perUser->existsUserBaseDirectory()) {
        const std::string transient = perUser->transientDirectory();
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(transient, true, false, &e))
            HSMLOG(3, "Failed to delete per-user transient URL %@ : %@", transient, e.description());
        forEachPerUserContainerClass([&](uint64_t k) { _cleanupOrphanedDataForUserContainerClass(mobile, k); });
    }
    for (uint64_t k = kHSMClassMin; k <= kHSMClassMax; ++k) {
        if (isBundleClass(k)) _cleanupOrphanedDataForUserContainerClass(kHSMBundleUserId, k);
        if (isSystemClass(k)) _cleanupOrphanedDataForUserContainerClass(kHSMSystemUserId, k);
    }
}

void HSMClientConnection::_cleanupOrphanedDataForUserContainerClass(uint32_t u, uint64_t k) {
    auto &fm = HSMFileManager::defaultManager();
    auto root = HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(u, k, false);
    if (!root) return;
    Error listError;
    auto items = fm.urlsForItemsInDirectoryAtURLError(*root, &listError);
    if (!items) {
        if (!isPOSIXError(listError, ENOENT)) HSMLOG(3, "Failed to get items at %@ : %@", *root, listError.description());
        return;
    }
    auto &whitelist = HSMWhitelist::sharedWhitelist();
    for (const auto &item : *items) {
        const std::string name = lastPathComponent(item);
        const bool candidate = Value::Uuid::fromString(name) ||
                               (k == 12 && whitelist.systemContainerIdIsWellknown(name)) ||
                               (k == 13 && whitelist.systemGroupContainerIdIsWellknown(name));
        if (candidate) {
            if (fm.itemExistsAtURL(appendingPathComponent(item, kHSMMetadataFileName))) continue;
            HSMLOG(3, "Deleting orphaned data missing a metadata file at: %@", item);
        }
        if (isInternalBuild()) {
            HSMLOG(3, "Please report this problem to the container manager's owners.");
            HSMLOG(3, "\tSomeone is writing invalid data to a container, which has now been orphaned. Here are the invalid files:");
            fm.printDirectoryStructureAtURL(item);
            HSMLOG(3, "***END INTERNAL BUILD REQUEST");
        }
        Error e;
        _moveItemAtURLToDeathRowIsDirStartDeletionThreadError(item, true, false, &e);
    }
}

}  // namespace software
