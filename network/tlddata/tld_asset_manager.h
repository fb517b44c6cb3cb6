#pragma once
// The top-level-domain data file: the URL-loading library tells registrable
// domains with a list the asset catalog delivers as an asset. webcached
// keeps "Library/dafsaData.bin" of its system group container current: at
// start and whenever the catalog announces a change it takes the newest
// compatible installed asset, purges older installed ones it passed over,
// asks for a newer one not installed yet, and copies the installed asset's
// data file into place when its version differs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets/asset_query.h"

namespace network {

inline constexpr const char *kTLDAssetType = "com.ovrin.FetchAsset.TopLevelDomainDafsa";
inline constexpr const char *kTLDGroupIdentifier = "systemgroup.com.ovrin.webcachedresources";
inline constexpr const char *kTLDAssetDataFileName = "DafsaData.bin";
inline constexpr const char *kTLDInstalledCopy = "Library/dafsaData.bin";
// The compatibility version this system takes.
inline constexpr int32_t kMetadataCurrentSchemaVersion = 1;
// A data file larger than this is not taken.
inline constexpr size_t kTLDMaxDataFileBytes = 16u * 1024 * 1024;

using AssetList = std::optional<std::vector<std::shared_ptr<platform::assets::ASAsset>>>;

// What one pass over the assets decides, by their index in the list: the
// installed ones passed over (to purge, in order), the one to download and
// the installed one whose file to take, with their versions.
struct TLDAssetChoice {
    std::vector<size_t> purged;
    std::optional<size_t> download;
    int64_t downloadVersion = 0;
    std::optional<size_t> installed;
    int64_t installedVersion = 0;
};
TLDAssetChoice chooseTLDAssets(const std::vector<std::shared_ptr<platform::assets::ASAsset>> &assets,
                               uint32_t installedAssetVersion);
// The version a data file's first 4 bytes hold (little-endian); none for a
// shorter one.
std::optional<uint32_t> dafsaVersionOf(std::string_view header);

class TLDFetchAssetManager : public std::enable_shared_from_this<TLDFetchAssetManager> {
  public:
    void registerForNotifications();
    void registerForNotification0NotificationName(int which, const std::string &name);
    void handleAssetChangeNotification();
    AssetList getAssetQueryResults(bool localOnly);
    void findBestAssetFrom(const AssetList &assets);
    void downloadAsset(const std::shared_ptr<platform::assets::ASAsset> &asset);
    void moveInstalledAssetWithVersion(const std::shared_ptr<platform::assets::ASAsset> &asset, uint32_t version);

    uint32_t installedAssetVersion() const { return _installedAssetVersion; }
    void setInstalledAssetVersion(uint32_t version) { _installedAssetVersion = version; }

    static std::optional<std::string> getSystemDafsaFileLocation();
    static std::optional<std::string> systemGroupContainerURLWithGroupIdentifier(const std::string &group);

  private:
    std::atomic<uint32_t> _installedAssetVersion{0};
};

// The process's manager, made (with its notifications registered and a
// first check scheduled) at the first call only.
std::shared_ptr<TLDFetchAssetManager> startTLDAssetManagement();

}  // namespace network
