#pragma once
// HSMClientConnection: the caller of one request, and the object every
// container operation runs on: create or look up a container, list the
// containers of a class, and the routines that build a new container. The
// daemon's own work runs through the shared connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/metadata.h"
#include "software/containers/support.h"

namespace software {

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
    // a missing item still succeeds. The deletion pass is not built yet, so
    // what lies on death row stays there.
    bool _moveItemAtURLToDeathRowIsDirStartDeletionThreadError(const std::string &url, bool isDir,
                                                               bool startDeletionThread, Error *error);

  private:
    std::optional<std::string> clientBundleIdentifier_;
    uint32_t clientUserId_;
    bool entitled_;
    bool allowOtherIdLookup_;
    bool allowGroupIdLookup_ = false;
    std::optional<std::vector<std::string>> entitledWipeIdentifiers_;
};

}  // namespace software
