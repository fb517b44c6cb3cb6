#pragma once
// ASAssetRepository: the first-generation store of catalogs and installed
// assets under its root (root/N/N.xml the cached catalog, root/N/N.plist
// the installed-asset list, root/N/ID.asset a bundle; N the asset type with
// "." made "_"). Every field and file is touched on its serial queue only;
// public operations run there and the caller waits, except the setters and
// resets, which return at once. Client blocks never run on the queue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "software/assets/as_support.h"
#include "software/assets/metadata_policy.h"

namespace software {

// A matches B when every identifying key of A is in B with an equal value.
bool _FetchAssetAttributesMatch(const Value &a, const Value &b);
// -2 when exactly one is missing, else -1, 0, 1 with digit runs compared as numbers.
int _FetchAssetCompareVersionStrings(const Value *first, const Value *second);

// A predicate over an attribute dictionary; none means it could not be applied.
using ASPredicate = std::function<std::optional<bool>(const Value &attributes)>;
using ASAssetUpdateAvailableHandler =
    std::function<void(const std::string &type, const Value &installed, const Value &newer)>;

// A last-modified date is valid unless it lies more than a day ahead.
bool _lastModifiedDateIsValid(const std::optional<Value::Date> &date);
// A server's catalog made ready to store: parsed, verified, "Assets"
// present, entries given "__BaseURL" = base when they lack one (nothing
// without a base), stamped. None, with error 7 or the verification's code.
std::optional<Value> ASCatalogFromServerData(const Bytes &data, const std::string &type, const URL &url,
                                             const std::optional<URL> &base, double start,
                                             std::optional<Value::Date> lastModified, Error *error);
// For each installed entry the newest catalog entry that updates it under
// the descriptor (the earlier of equal versions): (installed, newer) pairs.
std::vector<std::pair<Value, Value>> _findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(
    const Value &installed, const Value &available, const Value &descriptor);

class ASAssetRepository : public std::enable_shared_from_this<ASAssetRepository> {
  public:
    explicit ASAssetRepository(URL repositoryURL);
    static std::shared_ptr<ASAssetRepository> initWithRepositoryURL(URL url) {
        return std::make_shared<ASAssetRepository>(std::move(url));
    }

    URL repositoryURL() const;
    void setRepositoryURL(URL url);
    std::optional<URL> supplementalAssetMetadataDirectoryURL() const;
    void setSupplementalAssetMetadataDirectoryURL(std::optional<URL> url);
    std::shared_ptr<ASAssetMetadataUpdatePolicy> updatePolicy() const;
    void setUpdatePolicy(std::shared_ptr<ASAssetMetadataUpdatePolicy> policy);
    double automaticMetadataUpdateIntervalOverride() const;
    void setAutomaticMetadataUpdateIntervalOverride(double seconds);
    ASAssetUpdateAvailableHandler assetUpdateAvailableHandler() const { return _assetUpdateAvailableHandler; }
    void setAssetUpdateAvailableHandler(ASAssetUpdateAvailableHandler h) { _assetUpdateAvailableHandler = std::move(h); }

    Value assetTypeDescriptors();
    URL directoryURLForAssetsOfAssetType(const std::string &type) const;
    bool importAssetTypeDescriptors(const Value &descriptors);
    void resetCaches();

    // Stores a verified catalog (memory and file); false, with error 4, when
    // the file cannot be written (the cache then keeps nothing).
    bool cacheAssetMetadataForAssetType(const Value &catalog, const std::string &type, Error *error = nullptr);
    std::optional<Value> cachedAssetMetadataForAssetType(const std::string &type);

    // Attributes of installed assets and types.
    bool setAttributeForKeyOnAssetOfAssetType(const Value *value, const std::string &key, const Value &asset,
                                              const std::string &type, Error *error = nullptr);
    bool setAttributesOnAssetOfAssetType(const Value &attributes, const Value &asset, const std::string &type,
                                         Error *error = nullptr);
    std::optional<Value> attributeForKeyOnAssetOfAssetType(const std::string &key, const Value &asset,
                                                           const std::string &type, Error *error = nullptr);
    std::optional<Value> attributesForKeysOnAssetOfAssetType(const std::vector<std::string> &keys, const Value &asset,
                                                             const std::string &type, Error *error = nullptr);
    bool setAttributeForKeyOnAssetType(const Value *value, const std::string &key, const std::string &type,
                                       Error *error = nullptr);
    std::optional<Value> attributeForKeyOnAssetType(const std::string &key, const std::string &type,
                                                    Error *error = nullptr);
    bool writeAssetIntoInstalledAssetMetadataAssetType(const Value &entry, const std::string &type,
                                                       Error *error = nullptr);
    bool removeAssetOfAssetType(const Value &asset, const std::string &type, Error *error = nullptr);
    using AllBlock = std::function<bool(const std::string *type, const Value *entry, const Error *error)>;
    bool enumerateInstalledAssetsUsingBlock(const AllBlock &block);
    using TypeBlock = std::function<bool(const Value *entry, const Error *error)>;
    bool enumerateInstalledAssetsOfAssetTypeUsingBlock(const std::string &type, const TypeBlock &block);
    void resetRepositoryForAssetType(const std::string &type);
    bool performDataMigrationAndReturnError(Error *error = nullptr);
    std::optional<std::vector<std::string>> getRepoState();

    // Queries.
    std::optional<Value> installedAndDownloadingAssetsOfAssetType(const std::string &type, Error *error = nullptr);
    std::optional<Value> assetsOfAssetTypeMatchingPredicate(const std::string &type, const ASPredicate *predicate,
                                                            Error *error = nullptr);
    bool validateAssetOfAssetType(const Value &attributes, const std::string &type, Error *error = nullptr);
    // The entry an asset names: installed first, then the catalog's.
    std::optional<Value> matchingEntryForAsset(const Value &attributes, const std::string &type,
                                               Error *error = nullptr);

    // Catalog refresh (asset_repository_refresh.cpp). The completion runs on
    // a global queue, never on the repository's.
    using RefreshCompletion = std::function<void(const Error *)>;
    void updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(const std::string &type,
                                                                        std::optional<URL> overRide,
                                                                        const Value &options,
                                                                        RefreshCompletion completion);
    std::optional<Value::Date> lastDownloadedDateForAssetMetadataType(const std::string &type);
    double timeUntilNextAutomaticMetadataUpdate();
    // Refreshes every catalog due within the hour and every described type
    // never fetched; waits for the pass, no longer than the downloader's
    // time-out and a margin. Not to be called on the repository's queue.
    bool updateAllStaleMetadata(Error *error = nullptr);
    void scanCachedMetadataForUpdates();

  private:
    // All on _queue.
    Value _assetTypeDescriptors();
    URL _assetTypeDescriptorsURL() const;
    std::string _relativePathToMetadataForAssetType(const std::string &type, const char *extension) const;
    URL _URLForCachedAssetMetadataForAssetType(const std::string &type) const;
    URL _URLForInstalledAssetMetadataForAssetType(const std::string &type) const;
    std::optional<Value> _cachedAssetMetadataForAssetType(const std::string &type);
    bool _cacheAssetMetadataForAssetType(const Value &catalog, const std::string &type, Error *error);
    std::optional<Value> _installedAssetMetadataForAssetType(const std::string &type);
    std::optional<Value> _supplementalAssetMetadataForAssetType(const std::string &type);
    std::optional<Value> _metadataForAvailableAssetsOfAssetType(const std::string &type);
    void _discardCachedAssetMetadata();
    bool _setAttributes(const Value &attributes, const Value &asset, const std::string &type, Error *error);
    bool _setInstalledAssetsMetadataValue(const Value *value, const std::string &key, const std::string &type,
                                          Error *error);
    bool _writeAssetIntoInstalledAssetMetadata(const Value &entry, const std::string &type, Error *error);
    bool _removeAsset(const Value &asset, const std::string &type, Error *error);
    bool _enumerateInstalledAssetsUsingBlock(const AllBlock &block);
    std::optional<Value> _installedAndDownloadingAssetsOfAssetType(const std::string &type, Error *error);
    std::optional<Value> _assetsOfAssetTypeMatchingPredicate(const std::string &type, const ASPredicate *predicate,
                                                             Error *error);
    std::optional<Value> _assetMatchingAttributes(const Value &attributes, const std::string &type, size_t *index,
                                                  Error *error);
    std::string root() const { return _repositoryURL.fileSystemPath(); }

    // Refresh, all on _queue.
    struct CatalogURL {
        URL url;
        std::optional<URL> base;  // what a relative catalog URL was resolved against
    };
    void _updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(const std::string &type,
                                                                         std::optional<URL> overRide,
                                                                         const Value &options,
                                                                         RefreshCompletion completion);
    std::optional<CatalogURL> _remoteURLForAssetTypeRelativeTo(const std::string &type, const URL &server,
                                                               Error *error);
    void _downloadMetadataForAssetTypeFromURLOptionsCompletionHandler(const std::string &type,
                                                                      const CatalogURL &url, const Value &options,
                                                                      RefreshCompletion completion);
    std::optional<Error> _storeDownloadedMetadata(const std::string &type, const CatalogURL &url, double start,
                                                  const std::optional<Bytes> &data,
                                                  std::optional<Value::Date> lastModified);
    std::optional<Value::Date> _lastDownloadedDateForAssetMetadataTypeFromURL(const std::string &type,
                                                                             const URL *url);
    void _scanAssetsForUpdatesForAssetType(const Value &assets, const std::string &type);
    double _timeUntilNextAutomaticMetadataUpdate();
    double _timeUntilNextAutomaticMetadataUpdateForAssetTypeWithMetadata(const std::string &type,
                                                                        const Value &catalog);
    void _updateAllStaleMetadata(RefreshCompletion completion);
    void _enumerateCachedMetadataUsingBlock(const std::function<void(const std::string &, const Value &)> &block);

    URL _repositoryURL;
    std::optional<URL> _supplementalAssetMetadataDirectoryURL;
    std::shared_ptr<ASAssetMetadataUpdatePolicy> _updatePolicy;
    double _automaticMetadataUpdateIntervalOverride = -1.0;
    std::optional<Value> _assetTypeDescriptorsCache;
    std::map<std::string, Value> _availableAssetsMetadataCache;
    std::map<std::string, Value> _installedAssetsMetadataCache;
    std::shared_ptr<platform::dispatch::Queue> _queue;
    ASAssetUpdateAvailableHandler _assetUpdateAvailableHandler;
};

}  // namespace software
