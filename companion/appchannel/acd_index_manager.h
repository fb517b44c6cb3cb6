#pragma once
// The daemon-wide cache of content indexes: at most one open index per app,
// kind and pairing identifier, closed when the app disconnects. Main queue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/appconnect/ac_content_index.h"

namespace companion {

class ACDSystemMonitor;

class ACDIndexManager {
  public:
    // The data container of a wrist bundle identifier, ending in "/".
    using ContainerLookup = std::function<std::optional<std::string>(const std::string &bundleID)>;

    static std::shared_ptr<ACDIndexManager> sharedManager();
    explicit ACDIndexManager(ContainerLookup containers);
    static std::shared_ptr<ACDIndexManager> createWithMonitor(const std::shared_ptr<ACDSystemMonitor> &monitor);

    using Index = std::shared_ptr<platform::appconnect::ACContentIndex>;
    Index fileIndexForBundleIDPairingID(const std::string &bundleID, const std::optional<std::string> &pairingID);
    Index fileResultsIndexForBundleIDPairingID(const std::string &bundleID, const std::optional<std::string> &pairingID);
    Index userInfoIndexForBundleIDPairingID(const std::string &bundleID, const std::optional<std::string> &pairingID);
    Index userInfoResultsIndexForBundleIDPairingID(const std::string &bundleID,
                                                  const std::optional<std::string> &pairingID);
    Index contentIndexWithBundleIDTypePairingID(const std::string &bundleID, const std::string &type,
                                               const std::optional<std::string> &pairingID);
    static std::string indexKeyWithBundleIDTypePairingID(const std::string &bundleID, const std::string &type,
                                                         const std::optional<std::string> &pairingID);
    // Closes every index of exactly this bundle identifier.
    void clearCacheForBundleID(const std::string &bundleID);
    size_t cachedIndexCount() const { return indexCache_.size(); }

  private:
    struct Entry {
        std::string bundleID;
        Index index;
    };
    ContainerLookup containers_;
    std::map<std::string, Entry> indexCache_;
};

}  // namespace companion
