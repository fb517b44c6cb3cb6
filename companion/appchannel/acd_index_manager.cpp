#include "companion/appchannel/acd_index_manager.h"

#include "companion/appchannel/acd_system_monitor.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/base/format.h"
#include "platform/log/log.h"

namespace companion {

namespace ac = platform::appconnect;
using platform::Value;

namespace {
const platform::log::Handle &ilog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "index");
    return *h;
}
}  // namespace

ACDIndexManager::ACDIndexManager(ContainerLookup containers) : containers_(std::move(containers)) {}

std::shared_ptr<ACDIndexManager> ACDIndexManager::createWithMonitor(const std::shared_ptr<ACDSystemMonitor> &monitor) {
    std::weak_ptr<ACDSystemMonitor> weak = monitor;
    return std::make_shared<ACDIndexManager>([weak](const std::string &bundleID) -> std::optional<std::string> {
        auto m = weak.lock();
        return m ? m->dataContainerURLForBundleID(bundleID) : std::nullopt;
    });
}

std::shared_ptr<ACDIndexManager> ACDIndexManager::sharedManager() {
    static auto *shared =
        new std::shared_ptr<ACDIndexManager>(createWithMonitor(ACDSystemMonitor::sharedSystemMonitor()));
    return *shared;
}

ACDIndexManager::Index ACDIndexManager::fileIndexForBundleIDPairingID(const std::string &b,
                                                                      const std::optional<std::string> &p) {
    return contentIndexWithBundleIDTypePairingID(b, "file", p);
}
ACDIndexManager::Index ACDIndexManager::fileResultsIndexForBundleIDPairingID(const std::string &b,
                                                                             const std::optional<std::string> &p) {
    return contentIndexWithBundleIDTypePairingID(b, "file_results", p);
}
ACDIndexManager::Index ACDIndexManager::userInfoIndexForBundleIDPairingID(const std::string &b,
                                                                          const std::optional<std::string> &p) {
    return contentIndexWithBundleIDTypePairingID(b, "user_info", p);
}
ACDIndexManager::Index ACDIndexManager::userInfoResultsIndexForBundleIDPairingID(const std::string &b,
                                                                                 const std::optional<std::string> &p) {
    return contentIndexWithBundleIDTypePairingID(b, "user_info_results", p);
}

std::string ACDIndexManager::indexKeyWithBundleIDTypePairingID(const std::string &bundleID, const std::string &type,
                                                               const std::optional<std::string> &pairingID) {
    return platform::format("%s-%s-%s", bundleID, type, pairingID.value_or("(null)"));
}

ACDIndexManager::Index ACDIndexManager::contentIndexWithBundleIDTypePairingID(const std::string &bundleID,
                                                                              const std::string &type,
                                                                              const std::optional<std::string> &pairingID) {
    const std::string key = indexKeyWithBundleIDTypePairingID(bundleID, type, pairingID);
    if (auto it = indexCache_.find(key); it != indexCache_.end()) return it->second.index;
    const auto container = containers_ ? containers_(bundleID) : std::nullopt;
    std::optional<std::string> folder;
    if (type == "file") folder = ac::ACSessionFilesURLInContainer(container, pairingID);
    else if (type == "file_results") folder = ac::ACFileTransfersURLInContainer(container, pairingID);
    else if (type == "user_info") folder = ac::ACTransferredUserInfoInboxURLInContainer(container, pairingID);
    else if (type == "user_info_results") folder = ac::ACUserInfoTransfersInContainer(container, pairingID);
    else return nullptr;
    if (!folder) return nullptr;
    auto index = std::make_shared<ac::ACContentIndex>(*folder);
    indexCache_[key] = {bundleID, index};
    return index;
}

void ACDIndexManager::clearCacheForBundleID(const std::string &bundleID) {
    Value::Array cached, removing;
    std::vector<std::string> keys;
    for (auto &[key, entry] : indexCache_) {
        cached.emplace_back(key);
        // Keyed by the app itself: "com.a" never closes the indexes of "com.ab".
        if (entry.bundleID == bundleID) {
            keys.push_back(key);
            removing.emplace_back(key);
        }
    }
    ilog().debug("%s from %s", bundleID, ac::ACCompactStringFromCollection(Value(cached)));
    ilog().debug("removing %s", ac::ACCompactStringFromCollection(Value(removing)));
    for (auto &key : keys) {
        indexCache_[key].index->invalidate();
        indexCache_.erase(key);
    }
}

}  // namespace companion
