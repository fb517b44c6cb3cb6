#pragma once
// The application store: watches the app registry for installs, updates,
// removals and state changes, turns each affected app into an application
// record, records the batch in the workspace change log, and tells its
// observers that the registry changed or must be sent again in full. It
// also builds the full list of records for a reset sync.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "companion/agents/appregistry/tar_pb_messages.h"
#include "companion/agents/appregistry/tar_workspace_change_log.h"
#include "platform/appregistry/app_registry.h"
#include "platform/value/value.h"

namespace companion {

class TARApplicationStore;

class TARApplicationStoreObserver {
  public:
    virtual ~TARApplicationStoreObserver() = default;
    virtual void applicationStoreDidChange(const std::shared_ptr<TARApplicationStore> &store) = 0;
    virtual void applicationStoreDidReset(const std::shared_ptr<TARApplicationStore> &store) = 0;
};

// The Info.plist keys a record carries, those of them a localization may
// change, and the store metadata keys.
extern const std::set<std::string> &TARSyncedInfoPlistKeys;
extern const std::set<std::string> &TARSyncedLocalizedInfoPlistKeys;
extern const std::set<std::string> &TARSyncedMelistoPlistKeys;
inline constexpr const char *TARVendorNameKey = "artistName";
inline constexpr const char *TARItemNameKey = "itemName";

// The application record of one installed app; null when its bundle cannot
// be opened (or lies outside the application folders), or its Info.plist
// values cannot be serialised or lack the bundle identifier.
std::shared_ptr<TARPBApplicationWrapper> TARPBApplicationWrapperForAppRecord(
    const platform::appregistry::ApplicationRecord &record);

class TARApplicationStore : public std::enable_shared_from_this<TARApplicationStore> {
  public:
    // The one store of the process, made on first use.
    static std::shared_ptr<TARApplicationStore> defaultWorkspaceObserver();
    // A store of its own (tests); reads the registry's knowledge.
    static std::shared_ptr<TARApplicationStore> init();
    ~TARApplicationStore();

    // Registers with the registry; false when it cannot be reached.
    bool startObserving();
    void stopObserving();
    void addObserver(const std::shared_ptr<TARApplicationStoreObserver> &observer);
    void removeObserver(const std::shared_ptr<TARApplicationStoreObserver> &observer);

    // The registry's callbacks, on its delivery thread.
    void applicationsDidInstall(const std::vector<platform::appregistry::ApplicationRecord> &records);
    void applicationsDidUninstall(const std::vector<platform::appregistry::ApplicationRecord> &records);
    void applicationStateDidChange(const std::vector<platform::appregistry::ApplicationRecord> &records);
    // The registry ended and watches again: what it changed at its start
    // was not heard, so the phone gets everything anew.
    void registryDidWatchAgain();

    // Every app that may be synced, at the registry's current anchor.
    TARWorkspaceChangeLogResult allItems();

    const std::shared_ptr<TARWorkspaceChangeLog> &changeLog() const { return changeLog_; }
    // Read together, so an anchor never mixes two states of the registry.
    std::pair<std::optional<platform::Value::Uuid>, uint64_t> lsAnchor() const;
    std::optional<platform::Value::Uuid> lsUUID() const { return lsAnchor().first; }
    uint64_t lsSequenceNumber() const { return lsAnchor().second; }

    struct Private {};
    explicit TARApplicationStore(Private);

  private:
    void refreshWorkspaceMetadata();
    void updateApplications(const std::vector<platform::appregistry::ApplicationRecord> &records);
    TARChanges wrappersForApplicationProxies(const std::vector<platform::appregistry::ApplicationRecord> &records);
    template <class Work>
    void workspaceUpdate(Work &&work);
    void tellObservers(bool reset);
    void record(TARChanges changes);

    std::shared_ptr<TARWorkspaceChangeLog> changeLog_;
    mutable std::mutex lsLock_;  // the pair below
    std::optional<platform::Value::Uuid> lsUUID_;
    uint64_t lsSequenceNumber_ = 0;
    mutable std::mutex observersLock_;
    std::vector<std::weak_ptr<TARApplicationStoreObserver>> observers_;
    std::shared_ptr<platform::appregistry::WorkspaceObserver> workspaceObserver_;
};

}  // namespace companion
