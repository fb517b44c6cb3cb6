#pragma once
// Assets as objects over the asset daemon's first-generation service: a
// query for the assets of a type (from local information only, or after a
// refresh from the server), and per asset its attributes, its state, its
// local directory, its purge and its download with progress reports.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/assets/asset_client.h"

namespace platform::assets {

inline constexpr const char *ASAttributeContentVersion = "_ContentVersion";
inline constexpr const char *ASAttributeCompatibilityVersion = "_CompatibilityVersion";
// A progress report's operation, and the one that marks completion.
inline constexpr const char *ASStateOperation = "Operation";
inline constexpr const char *ASOperationCompleted = "OperationCompleted";
inline constexpr const char *kASErrorDomain = "ASError";

enum ASAssetState : int64_t {
    ASAssetStateUnknown = 0,
    ASAssetStateInstalled = 1,
    ASAssetStateNotPresent = 2,
    ASAssetStateDownloading = 3,
};

class ASAsset : public std::enable_shared_from_this<ASAsset> {
  public:
    // The status dictionary of a report, or the error that ended it.
    using ProgressHandler = std::function<void(const Value &status, const std::optional<Error> &error)>;

    ASAsset(std::string assetType, Value attributes, std::string clientName);

    const std::string &assetType() const { return assetType_; }
    const Value &attributes() const { return attributes_; }
    ASAssetState state() const;
    // The installed asset's folder (a path); none when it has none.
    std::optional<std::string> getLocalFileUrl(Error *error = nullptr) const;
    // The completion runs on another thread, with the error or none.
    void purge(std::function<void(const std::optional<Error> &error)> completion);
    void setProgressHandler(ProgressHandler handler);
    // Runs once per download, after its last report: when the daemon ends
    // the observation or the connection to it is lost.
    void setObservationEndHandler(std::function<void()> handler);
    // Starts the download; reports go to the progress handler until the
    // daemon ends the observation.
    bool beginDownloadWithOptions(const Value &options);

  private:
    Value::Dictionary about() const;
    const std::string assetType_;
    const Value attributes_;
    const std::string clientName_;
    std::mutex mutex_;
    ProgressHandler progress_;
    std::function<void()> ended_;
    std::shared_ptr<AssetClient> download_;
};

class ASAssetQuery {
  public:
    explicit ASAssetQuery(std::string assetType, std::string clientName = "webcached");
    void setQueriesLocalAssetInformationOnly(bool localOnly) { localOnly_ = localOnly; }
    // The assets; none with the error (its code the daemon's result).
    std::optional<std::vector<std::shared_ptr<ASAsset>>> runQueryAndReturnError(Error *error);

  private:
    std::string assetType_;
    std::string clientName_;
    bool localOnly_ = false;
};

}  // namespace platform::assets
