/*
 * Gives an asset two queries of its own and hands assets around as shared pointers, so a query's
 * results and its callers can hold the same object. The plain functions reach the repository
 * through one process-wide pointer, which has to be set before they can find any entry. Two styles
 * of result occur: an int code with the answer in an out parameter, or an optional or bool with an
 * Error that the caller may omit. The garbage collector builds assets from repository entries
 * through FetchAssetCreateForType and ranks them by the behavior number declared here.
 */
#pragma once
// The asset object of the first-generation interface (FetchAsset: an asset
// type with an attribute dictionary and its queries) and the plain
// functions that map it to its repository entry, paths and state. They work
// on the process's shared repository (_ASSharedAssetRepository).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "software/assets/asset_repository.h"

namespace software {

class FetchAssetQuery;
// Declared ahead because the two classes refer to each other: a query stores references to assets,
// and an asset owns queries.
class FetchAsset;
using FetchAssetRef = std::shared_ptr<FetchAsset>;

// The repository every plain function uses; the daemon sets it at start.
std::shared_ptr<ASAssetRepository> _ASSharedAssetRepository();
// The getter returns a shared pointer by value, so a caller that already took the old repository
// keeps it alive after a replacement.
void _ASSetSharedAssetRepository(std::shared_ptr<ASAssetRepository> repository);

class FetchAssetQuery {
  public:
    FetchAssetQuery(std::string assetType, Value properties);
    const std::string &assetType() const { return assetType_; }
    const Value &properties() const { return properties_; }
    // Leaves results_ alone: results stored earlier still belong to the old properties until
    // setResults runs again.
    void setProperties(Value p) { properties_ = std::move(p); }
    const std::optional<std::vector<FetchAssetRef>> &results() const { return results_; }
    void setResults(std::vector<FetchAssetRef> r) { results_ = std::move(r); }
    const Value &state() const { return state_; }

  private:
    std::string assetType_;
    Value properties_;
    // Unset until setResults runs, which keeps "no answer stored" apart from an answer with no
    // assets in it.
    std::optional<std::vector<FetchAssetRef>> results_;
    Value state_;
};

class FetchAsset {
  public:
    FetchAsset(std::string assetType, Value properties);
    const std::string &assetType() const { return assetType_; }
    const Value &properties() const { return properties_; }
    FetchAssetQuery &query() { return *query_; }
    FetchAssetQuery &localQuery() { return *localQuery_; }
    const std::string &clientName() const { return clientName_; }
    void setClientName(std::string name) { clientName_ = std::move(name); }
    void replaceProperties(Value properties);

    // Compares the objects. Comparing two FetchAssetRef values with == compares pointers instead,
    // so dereference both to get here.
    bool operator==(const FetchAsset &other) const;
    std::string description() const;

  private:
    std::string assetType_;
    Value properties_;
    // Owned by the asset, which makes it non-copyable. References from query() and localQuery()
    // are valid only while the asset lives.
    std::unique_ptr<FetchAssetQuery> query_, localQuery_;
    std::string clientName_;
};

// The type comes as a Value, so a field of a request can be passed on directly. Callers must test
// the result, which can be null.
FetchAssetRef FetchAssetCreateForType(const Value &type, const Value &properties);
int _FetchAssetReplaceProperties(const FetchAssetRef &asset, const Value &properties);
std::optional<std::string> _FetchAssetCopyIdentifier(const FetchAsset &asset);

// Queries.
int _FetchAssetCopyMatchingAssetsFromRepository(FetchAssetQuery &query, std::vector<FetchAssetRef> *assets,
                                                Value *entries);
std::optional<std::vector<FetchAssetRef>> FetchAssetQueryCreateArrayOfKnownAssets(FetchAssetQuery &query,
                                                                                  Error *error = nullptr);
int FetchAssetQueryGetMatchingAsset(FetchAssetQuery &query, FetchAssetRef *asset);
bool _FetchAssetIsNewer(const FetchAsset *first, const FetchAsset *second);

// The asset's repository entry.
int _FetchAssetCopyLocalAttributes(const FetchAssetRef &asset, Value *entry);
int _FetchAssetCopyLocalValueForKey(const FetchAssetRef &asset, const std::string &key, Value *value);
int _FetchAssetSetLocalValueForKey(const FetchAssetRef &asset, const std::string &key, const Value *value);
int _FetchAssetAugmentWithLocalProperties(const FetchAssetRef &asset);

// Paths.
int _FetchAssetCopyRemoteURLForAsset(const FetchAssetRef &asset, URL *url);
int _FetchAssetCopyAssetBundleURL(const FetchAssetRef &asset, URL *url);
int _FetchAssetCopyAssetDataDirectoryURL(const FetchAssetRef &asset, URL *url);
int _FetchAssetCopyAssetInfoPlistURL(const FetchAssetRef &asset, URL *url);
int _FetchAssetCopyLocalBlobPath(const FetchAssetRef &asset, URL *url);
std::optional<URL> FetchAssetCopyLocalURL(const FetchAssetRef &asset, Error *error = nullptr);
int _FetchAssetCreateBundle(const FetchAssetRef &asset);
// Stores the asset's entry: the repository's own entry for it (installed,
// else the catalog's) — never the client's "_" keys.
int _FetchAssetWriteAssetIntoRepository(const FetchAssetRef &asset);
using FetchAssetIterator = std::function<bool(const FetchAssetRef &asset)>;
bool _FetchAssetIterateOverInstalledAssetsOfType(const std::string &type, Error *error,
                                                 const FetchAssetIterator &iterator);

// State.
bool _FetchAssetDownloadOperationIsInFlight(const FetchAssetRef &asset);
int _FetchAssetCheckLocallyPresent(const FetchAssetRef &asset);
bool _FetchAssetIncrementAccessCount(const FetchAssetRef &asset, Error *error = nullptr);
bool _FetchAssetUpdateLastAccessDate(const FetchAssetRef &asset, Error *error = nullptr);
// The garbage collector reads the result so: 1 may go once its lifetime is over, 2 likewise but
// with a longer default lifetime and only in a critical collection, 3 is never collected, 4 goes
// as soon as no client uses it.
int _FetchAssetGarbageCollectionBehavior(const Value &attributes);
bool _FetchAssetCanUseLocalCacheServer(const FetchAssetRef &asset);
std::string _FetchAssetCopyVersionSummary(const FetchAssetRef &asset);

// Free space for the rest of a download: 0, 1 (sizes unknown), 4, 6, 21.
inline constexpr uint64_t kFetchAssetAllBytes = UINT64_MAX;
int _FetchAssetVerifyDiskSpacePriv(const FetchAssetRef &asset, uint64_t *downloadNeed, uint64_t *extractionNeed,
                                   uint64_t downloaded, uint64_t unarchived, bool streaming);

}  // namespace software
