#pragma once
// The refresh core's locator: finds, downloads, adjusts, cancels and purges
// the downloadable update component through the asset framework. One
// locator per set of update attributes, shared by the daemon's commands.
//
// What the locator needs of the asset framework is the interface below;
// the process's framework is the asset library's client over catalogfetchd
// unless a test installs its own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

// A progress report's keys, and the operations the locator acts on.
inline constexpr const char *kAssetProgressOperationKey = "Operation";
inline constexpr const char *kAssetOperationCompleted = "OperationCompleted";
inline constexpr const char *kAssetOperationPaused = "OperationPaused";
inline constexpr const char *kAssetStallErrorKey = "StallError";
// The framework's codes: nothing there (a query), space short (required space).
inline constexpr int64_t kAssetErrorNothingThere = 21;
inline constexpr int64_t kAssetErrorSpaceShort = 14;

using AssetCompletion = std::function<void(const std::optional<platform::Error> &error)>;

// One asset as the framework shows it. States: 1 installed; 2, 3 (paused)
// and 4 a download exists; 0 and 5 neither.
class RefreshCoreAssetRef {
  public:
    using ProgressHandler =
        std::function<void(const platform::Value &report, const std::optional<platform::Error> &error)>;
    virtual ~RefreshCoreAssetRef() = default;
    virtual platform::Value::Dictionary attributes() const = 0;
    virtual int state() const = 0;
    // The installed asset's folder (a host path).
    virtual std::optional<std::string> localPath() const = 0;
    virtual void setProgressHandler(ProgressHandler handler) = 0;
    virtual bool beginDownloadWithOptions(const platform::Value &options, platform::Error *error) = 0;
    virtual void resumeDownload(AssetCompletion completion) = 0;
    virtual void adjustDownloadOptions(const platform::Value &options, AssetCompletion completion) = 0;
    virtual std::optional<platform::Error> cancelDownload() = 0;
    virtual std::optional<platform::Error> purge() = 0;
    // Bytes the download needs; an error of code 14 still gives them.
    virtual std::optional<platform::Error> requiredDiskSpace(int64_t *bytes) = 0;
    std::string description() const;
};
using RefreshCoreAssetPtr = std::shared_ptr<RefreshCoreAssetRef>;

struct RefreshCoreQuery {
    std::string assetType;
    bool localOnly = false;
    // The selection predicate for this product type; none: every asset.
    std::optional<std::string> predicateProductType;
};

class RefreshCoreAssetFramework {
  public:
    virtual ~RefreshCoreAssetFramework() = default;
    // The matching assets, or the error (code 21: nothing there).
    virtual std::optional<std::vector<RefreshCoreAssetPtr>> runQuery(const RefreshCoreQuery &query,
                                                                      platform::Error *error) = 0;
    // The same, answered on another thread.
    virtual void startQuery(const RefreshCoreQuery &query,
                            std::function<void(std::optional<std::vector<RefreshCoreAssetPtr>>,
                                               std::optional<platform::Error>)>
                                handler);
};

// The process's framework; null restores the asset library's.
void set_refresh_core_asset_framework(std::shared_ptr<RefreshCoreAssetFramework> framework);
std::shared_ptr<RefreshCoreAssetFramework> refresh_core_asset_framework();

class ZUVRefreshCoreLocator : public std::enable_shared_from_this<ZUVRefreshCoreLocator> {
  public:
    // Progress (or none when finished), the error, more to come.
    using InstallHandler = std::function<void(const std::optional<platform::Value> &progress,
                                              const std::optional<platform::Error> &error, bool moreToCome)>;

    // The shared locator for these attributes (none: no attributes).
    static std::shared_ptr<ZUVRefreshCoreLocator> brainLocatorWithUpdateAttributes(const platform::Value *attributes);

    explicit ZUVRefreshCoreLocator(platform::Value::Dictionary attributes);

    const platform::Value::Dictionary &updateAssetAttributes() const { return updateAssetAttributes_; }
    void setUpdateAssetAttributes(platform::Value::Dictionary attributes) { updateAssetAttributes_ = std::move(attributes); }
    std::string deviceType() const;

    RefreshCoreQuery refreshCoreQuery() const;
    RefreshCoreQuery refreshCoreLocalQuery() const;
    RefreshCoreAssetPtr bestUpdateAssetFromResultsError(const std::vector<RefreshCoreAssetPtr> &results,
                                                        std::optional<platform::Error> *error) const;
    // The installed component's folder; none (with an error only when the
    // look-up made one).
    std::optional<std::string> copyRefreshCorePath(std::optional<platform::Error> *error) const;
    void installRefreshCoreHandler(const platform::Value &options, InstallHandler handler);
    void adjustDownloadOptionsHandler(const platform::Value &options, AssetCompletion handler);
    bool cancelInstall(std::optional<platform::Error> *error);
    void queryForRefreshCoreAssetLocallyHandler(
        bool localOnly, std::function<void(RefreshCoreAssetPtr, std::optional<platform::Error>)> handler);
    RefreshCoreAssetPtr localRefreshCoreAsset(std::optional<platform::Error> *error) const;
    bool purgeInstalledRefreshCores(std::optional<platform::Error> *error);
    void requiredDiskSpace(std::function<void(std::optional<int64_t>, std::optional<platform::Error>)> handler);
    bool cancelAllDownloadsExceptError(const RefreshCoreAssetPtr &keep, std::optional<platform::Error> *error);

  private:
    void onProgress(const RefreshCoreAssetPtr &asset, const platform::Value &report,
                    const std::optional<platform::Error> &error, const InstallHandler &handler);
    platform::Value::Dictionary updateAssetAttributes_;
};

}  // namespace software::update
