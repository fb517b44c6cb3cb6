#pragma once
// HSMClientConnection: the caller of one request, and the object every
// container operation runs on: create or look up a container, list the
// containers of a class, and the routines that build a new container. The
// daemon's own work runs through the shared connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "software/containers/metadata.h"
#include "software/containers/support.h"

namespace software {

// A replace in progress, as its journal records it.
struct HSMReplaceJournal {
    std::string oldUrl, newUrl, stagingUrl, destUrl;
};

// An item named by a client's relative path, reached from a base folder
// without following any link and without "..": the folder holding it and
// its name there.
struct HSMBeneathItem {
    int parentFd = -1;
    std::string name;
    bool exists = false;
    bool isLink = false;
    HSMBeneathItem() = default;
    ~HSMBeneathItem();
    HSMBeneathItem(const HSMBeneathItem &) = delete;
    HSMBeneathItem &operator=(const HSMBeneathItem &) = delete;
};
bool HSMOpenBeneath(int baseFd, const std::string &relative, HSMBeneathItem *item);

class HSMClientConnection {
  public:
    HSMClientConnection(std::optional<std::string> bundleId, uint32_t clientUserId, bool entitled,
                        bool allowOtherIdLookup, std::optional<std::vector<std::string>> entitledWipeIdentifiers);
    // Entitled, user 0, no wipe identifiers.
    HSMClientConnection(std::optional<std::string> bundleId, bool allowOtherIdLookup);
    static std::shared_ptr<HSMClientConnection> sharedClientConnection();

    const std::optional<std::string> &clientBundleIdentifier() const { return clientBundleIdentifier_; }
    void setClientBundleIdentifier(std::optional<std::string> id) { clientBundleIdentifier_ = std::move(id); }
    uint32_t clientUserId() const { return clientUserId_; }
    bool entitled() const { return entitled_; }
    void setEntitled(bool e) { entitled_ = e; }
    bool allowOtherIdLookup() const { return allowOtherIdLookup_; }
    void setAllowOtherIdLookup(bool a) { allowOtherIdLookup_ = a; }
    bool allowGroupIdLookup() const { return allowGroupIdLookup_; }
    void setAllowGroupIdLookup(bool a) { allowGroupIdLookup_ = a; }
    const std::optional<std::vector<std::string>> &entitledWipeIdentifiers() const { return entitledWipeIdentifiers_; }
    void setEntitledWipeIdentifiers(std::optional<std::vector<std::string>> ids) {
        entitledWipeIdentifiers_ = std::move(ids);
    }
    std::string description() const;

    std::shared_ptr<HSMMetadata> createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        uint32_t userId, const std::string *identifier, bool createIfNecessary, uint64_t containerClass,
        bool transient, bool useLocking, uint64_t *error);
    std::optional<std::vector<std::shared_ptr<HSMMetadata>>> containersForUserWithClassTransientWithError(
        uint32_t userId, uint64_t containerClass, bool transient, uint64_t *error);

    bool _createTopLevelContainerDirectoryContainerClassOwnerError(const std::string &url, uint64_t containerClass,
                                                                   uint32_t owner, Error *error);
    bool _createSubDirectoriesUserIdContainerClassError(const std::string &url, uint32_t userId,
                                                        uint64_t containerClass, Error *error);
    bool _createDefaultDirectoryModeOwnerError(const std::string &url, mode_t mode, uint32_t owner, Error *error);
    // Wraps the item in a fresh "temp." folder on death row, by one rename;
    // a missing item still succeeds.
    bool _moveItemAtURLToDeathRowIsDirStartDeletionThreadError(const std::string &url, bool isDir,
                                                               bool startDeletionThread, Error *error);
    // The death-row pass, on the death-row queue; returns at once.
    static void deleteContainersOnDeathRowWithCompletion(std::function<void(uint64_t)> completion);
    // Removes the item; one that cannot be removed goes to the daemon's
    // quarantine folder.
    static bool _removeItemOrMoveToTempAtURLError(const std::string &url, Error *error);
    // identifiers may be absent (a request whose list was no array).
    bool stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        const Value::Array &users, const Value::Array &uuids, const Value::Array *identifiers,
        const Value::Array &classes, bool useLocking, uint64_t *error);
    bool deleteContainerForUserWithIdentifierContainerClassTransientWithError(uint32_t userId,
                                                                              const std::string *identifier,
                                                                              uint64_t containerClass,
                                                                              bool transient, uint64_t *error);
    bool replaceContainerWithContainerUserIdOldUserIdNewIdentifierOldIdentifierNewContainerClassOldContainerClassNewPreserveOldUUIDStartDeletionThreadWithError(
        const std::optional<Value::Uuid> &oldUUID, const std::optional<Value::Uuid> &newUUID, uint32_t userIdOld,
        uint32_t userIdNew, const std::string *identifierOld, const std::string *identifierNew,
        uint64_t containerClassOld, uint64_t containerClassNew, bool preserveOldUUID, bool startDeletionThread,
        uint64_t *error);
    // The wipe: fresh, empty content; path and UUID stay.
    bool deleteDataContainerContentForUserIdentifierContainerClassWithError(uint32_t userId,
                                                                            const std::string *identifier,
                                                                            uint64_t containerClass,
                                                                            uint64_t *error);
    bool _writeToDiskReplaceAtOldWithNewUsingStagingToDestinationError(const std::string &journal,
                                                                       const std::string &oldUrl,
                                                                       const std::string &newUrl,
                                                                       const std::string &staging,
                                                                       const std::string &dest, Error *error);
    static std::optional<HSMReplaceJournal> _readAndValidateReplaceFileAtUrlError(const std::string &journal,
                                                                                  Error *error);
    // The journal checks over a dictionary already read (fuzzing, tests).
    static std::optional<HSMReplaceJournal> validateReplaceDictionary(const Value &dictionary, Error *error);
    // Undoes the replaces a stopped daemon left halfway; at every start.
    bool _recoverFromReplaceOperationsWithError(Error *error);

    // One container found by user, class, identifier and internal UUID.
    // value null or absent removes the key.
    bool setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
        const Value *value, const Value *key, uint32_t userId, const std::optional<Value::Uuid> &uuid,
        const std::string *identifier, uint64_t containerClass, bool useLocking, uint64_t *error);
    std::optional<Value> infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
        const Value *key, uint32_t userId, const std::optional<Value::Uuid> &uuid, const std::string *identifier,
        uint64_t containerClass, bool useLocking, uint64_t *error);
    std::shared_ptr<HSMMetadata> metadataForUserWithUUIDIdentifierContainerClassWithError(
        uint32_t userId, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t containerClass,
        uint64_t *error);
    bool recreateDefaultStructureForUserWithUUIDIdentifierContainerClassWithError(
        uint32_t userId, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t containerClass,
        uint64_t *error);
    bool regenerateDirectoryUUIDForUserWithInternalUUIDIdentifierContainerClassWithError(
        uint32_t userId, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t containerClass,
        uint64_t *error);
    // A bundle container's figure is measured once and kept in its info;
    // data containers are measured each time.
    uint64_t diskUsageForUserIdUuidIdentifierContainerClassWithError(uint32_t userId,
                                                                     const std::optional<Value::Uuid> &uuid,
                                                                     const std::string *identifier,
                                                                     uint64_t containerClass, uint64_t *error);
    // Ends the daemon until the count in the retry container runs out.
    bool retryTestForUserWithNumCrashesWithError(uint32_t userId, uint64_t crashes, uint64_t *error);
    // Tests: what the retry test does instead of ending the process.
    static void setRetryTestExitForTesting(std::function<void()> exit);

    // Paths a client names inside its containers.
    std::optional<std::string> stageSharedContentForIdentifierSourceRelativePathDestRelativePathWithError(
        const Value *group, const Value *source, const Value *dest, uint64_t *error);
    std::optional<std::string> userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(
        uint32_t userId, const Value *identifier, bool isRelative, bool createIfNecessary, bool *existed,
        uint64_t *error);
    bool deleteUserManagedAssetForUserIdentifierRelativePathWithError(uint32_t userId, const Value *identifier,
                                                                      const Value *relativePath, uint64_t *error);
    bool setNetRelayForUserIdentifierContainerClassWithError(uint32_t userId, const Value *identifier,
                                                             uint64_t containerClass, uint64_t *error);

    // Start-up maintenance: at every start, and after a boot.
    void containerManagerSetup();
    void containerManagerCleanup();
    void rebootContainerManagerCleanup();
    void rebootContainerManagerSetup();
    void _cleanupOrphanedDataForUserContainerClass(uint32_t userId, uint64_t containerClass);
    // After a build change, system containers (but the well-known ones)
    // move to new directory names.
    void _regenerateAllSystemContainerPaths();

    // The serial, background death-row queue.
    static std::shared_ptr<platform::dispatch::Queue> deathRowQueue();
    // Tests: a replace stops right after parking the old container, as a
    // daemon killed there would.
    static void setReplaceStopsAfterParkingForTesting(bool stops);

  private:
    std::optional<std::string> clientBundleIdentifier_;
    uint32_t clientUserId_;
    bool entitled_;
    bool allowOtherIdLookup_;
    bool allowGroupIdLookup_ = false;
    std::optional<std::vector<std::string>> entitledWipeIdentifiers_;
};

}  // namespace software
