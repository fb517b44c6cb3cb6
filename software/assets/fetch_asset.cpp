/*
 * Answers what is known locally about an asset by matching its properties against the entries of
 * one shared repository. A FetchAsset carries a type, a property dictionary and queries built from
 * both; most local lookups run its query, narrow the matches to the newest version and insist on a
 * single one. Paths are derived from the asset's identifier, so they follow its current
 * properties, and replacing the properties can move them. Functions that return int use 0 for
 * success and pass other codes up to their callers. The download state, access data and disk space
 * checks are built on these lookups.
 */
#include "software/assets/fetch_asset.h"

#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/freespace/free_space.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/settings.h"

namespace software {

namespace {
std::mutex gRepositoryMutex;
std::shared_ptr<ASAssetRepository> gRepository;
}  // namespace

// Returns a counted reference taken under the lock, so a caller keeps its repository alive even if
// another one is set meanwhile. The result is null until one is set, and callers have to test for
// that.
std::shared_ptr<ASAssetRepository> _ASSharedAssetRepository() {
    std::lock_guard lock(gRepositoryMutex);
    return gRepository;
}

void _ASSetSharedAssetRepository(std::shared_ptr<ASAssetRepository> repository) {
    std::lock_guard lock(gRepositoryMutex);
    gRepository = std::move(repository);
}

FetchAssetQuery::FetchAssetQuery(std::string assetType, Value properties)
    : assetType_(std::move(assetType)), properties_(std::move(properties)) {
    state_ = Value(Value::Dictionary{{"Operation", Value("Idle")}, {"OperationProgress", Value(-1.0)}});
}

FetchAsset::FetchAsset(std::string assetType, Value properties)
    : assetType_(std::move(assetType)), properties_(std::move(properties)) {
    // Both queries start from the same type and properties as the asset; replaceProperties() keeps
    // the three in step.
    query_ = std::make_unique<FetchAssetQuery>(assetType_, properties_);
    localQuery_ = std::make_unique<FetchAssetQuery>(assetType_, properties_);
}

// Lookups go through query(), so changing properties_ alone would leave them searching with the
// old dictionary.
void FetchAsset::replaceProperties(Value properties) {
    properties_ = properties;
    query_->setProperties(properties);
    localQuery_->setProperties(std::move(properties));
}

// Compares type and properties only; the queries and their results play no part, so two separately
// made assets can be equal.
bool FetchAsset::operator==(const FetchAsset &other) const {
    return this == &other || (assetType_ == other.assetType_ && properties_ == other.properties_);
}

std::string FetchAsset::description() const {
    return platform::format("<FetchAssetAsset %p assetType=\"%@\" assetProperties=%@>", static_cast<const void *>(this),
                            assetType_, properties_);
}

// Gives null for a type that is not a string or properties that are not a dictionary, so callers
// have to test the result.
FetchAssetRef FetchAssetCreateForType(const Value &type, const Value &properties) {
    if (!type.isString() || !properties.isDictionary()) return nullptr;
    return std::make_shared<FetchAsset>(*type.asString(), properties);
}

// Answers 10 for a null asset or a value that is not a dictionary, and then leaves the asset as it
// was.
int _FetchAssetReplaceProperties(const FetchAssetRef &asset, const Value &properties) {
    if (!asset || !properties.isDictionary()) {
        FALOG(kASLogWarning, "Asset or new asset properties are NULL?");
        return 10;
    }
    asset->replaceProperties(properties);
    return 0;
}

std::optional<std::string> _FetchAssetCopyIdentifier(const FetchAsset &asset) {
    return _FetchAssetCreateIdentifier(asset.assetType(), asset.properties());
}

// Queries.

namespace {

// Two passes: the first finds the entry with the highest version, the second keeps every entry
// whose version compares equal to it. With versions 1.2, 1.3 and 1.3, where 1.3 ranks higher, both
// 1.3 entries are kept, so the result can hold more than one. Fewer than two entries come back
// unchanged, with no look at their versions.
Value::Array newestEntries(const Value::Array &entries) {
    if (entries.size() < 2) return entries;
    const Value *best = &entries[0];
    for (size_t i = 1; i < entries.size(); ++i) {
        const Value *bv = best->get("_MasteredVersion");
        const Value *ev = entries[i].get("_MasteredVersion");
        // A best entry without a version string gives way to the first later one that has it, so
        // versioned entries win over those without.
        if (!bv || !bv->isString()) {
            if (ev && ev->isString()) best = &entries[i];
        } else if (_FetchAssetCompareVersionStrings(ev, bv) == 1) {
            best = &entries[i];
        }
    }
    const Value *bestVersion = best->get("_MasteredVersion");
    Value::Array kept;
    for (const auto &e : entries)
        if (_FetchAssetCompareVersionStrings(e.get("_MasteredVersion"), bestVersion) == 0) kept.push_back(e);
    return kept;
}

}  // namespace

// Filters the repository's entries by the query's properties and then keeps the newest. Either
// output may be null when the caller does not want it. No match is not an error here: the code is
// 0 and the outputs are empty. A repository failure returns its own code before any output is
// touched.
int _FetchAssetCopyMatchingAssetsFromRepository(FetchAssetQuery &query, std::vector<FetchAssetRef> *assets,
                                                Value *entries) {
    auto repo = _ASSharedAssetRepository();
    if (!repo) return 5;
    Error error;
    auto installed = repo->installedAndDownloadingAssetsOfAssetType(query.assetType(), &error);
    if (!installed) {
        FALOG(kASLogNotice, "Could not get assets from repository: %@", error);
        return int(error.code());
    }
    Value::Array matching;
    for (const auto &e : *installed->asArray())
        if (_FetchAssetAttributesMatch(query.properties(), e)) matching.push_back(e);
    const Value::Array kept = newestEntries(matching);
    if (assets) {
        assets->clear();
        for (const auto &e : kept) {
            Value props = e;
            // These two values are taken out of the copies only; entries still has them. Left in,
            // they would become part of the new asset's properties and so of the query built from
            // them, and a later change of state could stop that query from matching.
            props.remove("__DownloadState");
            props.remove("__PausedOperation");
            auto a = FetchAssetCreateForType(Value(query.assetType()), props);
            if (!a) {
                FALOG(kASLogError, "Could not allocate FetchAssetRef");
                return 5;
            }
            assets->push_back(a);
        }
    }
    if (entries) *entries = Value(kept);
    return 0;
}

std::optional<std::vector<FetchAssetRef>> FetchAssetQueryCreateArrayOfKnownAssets(FetchAssetQuery &query,
                                                                                  Error *error) {
    std::vector<FetchAssetRef> assets;
    const int code = _FetchAssetCopyMatchingAssetsFromRepository(query, &assets, nullptr);
    // Code 4 counts as an empty list and not as a failure, so the query gets empty results. Any
    // other nonzero code returns before setResults() and leaves the earlier results in place.
    if (code == 4) {
        FALOG(kASLogNotice, "No matching assets on disk");
        assets.clear();
    } else if (code != 0) {
        FALOG(kASLogNotice, "Could not get assets from repository");
        setError(error, Error(kFetchAssetErrorDomain, code));
        return std::nullopt;
    }
    query.setResults(assets);
    return assets;
}

// Looks only at the results stored in the query and does not search, so
// FetchAssetQueryCreateArrayOfKnownAssets() has to run first. Answers 1 for no results, whether
// never set or empty, and 9 for more than one.
int FetchAssetQueryGetMatchingAsset(FetchAssetQuery &query, FetchAssetRef *asset) {
    const auto &results = query.results();
    if (!results || results->empty()) {
        FALOG(kASLogNotice, "No such asset exists");
        return 1;
    }
    if (results->size() > 1) {
        FALOG(kASLogNotice, "Query is not specific enough");
        return 9;
    }
    if (asset) *asset = results->front();
    return 0;
}

// False is also the answer when either asset is null or has no version, so it does not prove that
// the two versions were compared.
bool _FetchAssetIsNewer(const FetchAsset *first, const FetchAsset *second) {
    if (!first || !second) {
        FALOG(kASLogError, "NULL pointer passed into function?");
        return false;
    }
    const Value *a = first->properties().get("_MasteredVersion");
    const Value *b = second->properties().get("_MasteredVersion");
    if (!a || !b) {
        FALOG(kASLogNotice, "Missing version number from asset");
        return false;
    }
    return _FetchAssetCompareVersionStrings(a, b) == -1;
}

// Entries.

int _FetchAssetCopyLocalAttributes(const FetchAssetRef &asset, Value *entry) {
    // Each call reads the repository again with the asset's current properties and leaves the
    // results stored in its query alone. The entry handed out keeps its __DownloadState, which the
    // state checks below depend on.
    Value entries;
    const int code = _FetchAssetCopyMatchingAssetsFromRepository(asset->query(), nullptr, &entries);
    if (code) {
        FALOG(kASLogNotice, "Could not get matching assets");
        return code;
    }
    if (entries.empty()) {
        FALOG(kASLogNotice, "No matching entries found");
        return 1;
    }
    // Two entries that share the newest version both survive the filter, and picking either would
    // be a guess, so the answer is 9.
    if (entries.size() > 1) {
        FALOG(kASLogNotice, "Multiple matching entries found");
        return 9;
    }
    if (entry) *entry = *entries.at(0);
    return 0;
}

int _FetchAssetCopyLocalValueForKey(const FetchAssetRef &asset, const std::string &key, Value *value) {
    Value entry;
    if (const int code = _FetchAssetCopyLocalAttributes(asset, &entry)) {
        FALOG(kASLogNotice, "Could not load local info");
        return code;
    }
    // A key the entry lacks gives an empty value and code 0; only a failure to find the one entry
    // gives a nonzero code.
    if (value) *value = entry.get(key) ? *entry.get(key) : Value();
    return 0;
}

int _FetchAssetSetLocalValueForKey(const FetchAssetRef &asset, const std::string &key, const Value *value) {
    auto repo = _ASSharedAssetRepository();
    if (!repo) return 5;
    Error error;
    // The repository is given the asset's properties and type to find the entry to change; the
    // copy of the properties held by the asset is not updated.
    if (!repo->setAttributeForKeyOnAssetOfAssetType(value, key, asset->properties(), asset->assetType(), &error))
        return int(error.code());
    return 0;
}

// Replaces the asset's properties with those of the one local entry that matches them. The search
// has to come first because it fills the query's results, from which the match is then taken. Any
// failure leaves the properties untouched.
int _FetchAssetAugmentWithLocalProperties(const FetchAssetRef &asset) {
    Error error;
    if (!FetchAssetQueryCreateArrayOfKnownAssets(asset->query(), &error)) {
        FALOG(kASLogNotice, "Couldn't get matching assets: %@", error);
        return int(error.code());
    }
    FetchAssetRef match;
    if (const int code = FetchAssetQueryGetMatchingAsset(asset->query(), &match)) {
        FALOG(kASLogNotice, "Couldn't get matching asset");
        return code;
    }
    // The properties come from a matched asset, so __DownloadState and __PausedOperation are
    // already gone from them.
    asset->replaceProperties(match->properties());
    return 0;
}

// Paths.

int _FetchAssetCopyRemoteURLForAsset(const FetchAssetRef &asset, URL *url) {
    Value entry;
    _FetchAssetCopyLocalAttributes(asset, &entry);
    // A full __RemoteURL wins over base and relative path. If it is there but cannot be parsed,
    // the call ends with 6 and does not fall back to the other two.
    if (const Value *remote = entry.get("__RemoteURL"); remote && remote->isString()) {
        auto u = URL::fromString(*remote->asString());
        if (!u) {
            FALOG(kASLogError, "Could not create URL from string");
            return 6;
        }
        *url = *u;
        return 0;
    }
    std::optional<URL> base;
    if (const Value *b = entry.get("__BaseURL"); b && b->isString()) {
        base = URL::fromString(*b->asString());
        if (!base) {
            FALOG(kASLogError, "Couldn't convert string to URL");
            return 6;
        }
    }
    // The update policy is asked only when the entry has no __BaseURL string; one that cannot be
    // parsed has already ended the call with 6.
    if (!base) {
        FALOG(kASLogErrorObject, "Could not get base URL from repository");
        auto repo = _ASSharedAssetRepository();
        auto policy = repo ? repo->updatePolicy() : nullptr;
        const std::string type = asset->assetType();
        if (policy) base = policy->serverURLForAssetType(&type);
        if (!base) {
            FALOG(kASLogError, "Could not determine asset base URL");
            return 8;
        }
    }
    // The relative path is read from the entry and has no fallback, so without it the answer is 8
    // even when a base was found.
    const Value *relative = entry.get("__RelativePath");
    if (!relative || !relative->isString()) {
        FALOG(kASLogDebug, "Could not get remote URL");
        return 8;
    }
    std::string text = base->absoluteString();
    // The slash keeps the two parts separate: base "x/dir" and path "a.zip" give "x/dir/a.zip",
    // not "x/dira.zip".
    if (!text.ends_with("/")) text += "/";
    auto u = URL::fromString(text + *relative->asString());
    if (!u) {
        FALOG(kASLogError, "Couldn't create URL");
        return 5;
    }
    *url = *u;
    return 0;
}

int _FetchAssetCopyAssetBundleURL(const FetchAssetRef &asset, URL *url) {
    auto repo = _ASSharedAssetRepository();
    if (!repo) {
        FALOG(kASLogNotice, "Could not get URL for assets of type %@", asset->assetType());
        return 5;
    }
    // The identifier is computed from the type and the properties as they are at this moment. Code
    // that changes the properties has to do so before asking for a path, or it may get the folder
    // of the earlier ones.
    auto id = _FetchAssetCopyIdentifier(*asset);
    if (!id) {
        FALOG(kASLogWarning, "Could not copy asset identifier");
        return 5;
    }
    const URL dir = repo->directoryURLForAssetsOfAssetType(asset->assetType());
    *url = URL::fileURLWithPath(dir.fileSystemPath() + "/" + platform::format("%@.asset", *id));
    return 0;
}

// Only builds the path inside the bundle; nothing here checks that the folder exists.
int _FetchAssetCopyAssetDataDirectoryURL(const FetchAssetRef &asset, URL *url) {
    URL bundle;
    if (const int code = _FetchAssetCopyAssetBundleURL(asset, &bundle)) {
        FALOG(kASLogNotice, "Could not determine local asset URL");
        return code;
    }
    *url = URL::fileURLWithPath(bundle.fileSystemPath() + "/AssetData");
    return 0;
}

int _FetchAssetCopyAssetInfoPlistURL(const FetchAssetRef &asset, URL *url) {
    URL bundle;
    if (const int code = _FetchAssetCopyAssetBundleURL(asset, &bundle)) {
        FALOG(kASLogNotice, "Could not determine local asset location");
        return code;
    }
    *url = URL::fileURLWithPath(bundle.fileSystemPath() + "/Info.plist");
    return 0;
}

int _FetchAssetCopyLocalBlobPath(const FetchAssetRef &asset, URL *url) {
    URL bundle;
    if (const int code = _FetchAssetCopyAssetBundleURL(asset, &bundle)) return code;
    // The identifier is used twice, for the bundle folder and for the file in it: identifier "abc"
    // gives "abc.asset/abc".
    auto id = _FetchAssetCopyIdentifier(*asset);
    if (!id) {
        FALOG(kASLogWarning, "Could not create asset identifier");
        return 5;
    }
    *url = URL::fileURLWithPath(bundle.fileSystemPath() + "/" + *id);
    return 0;
}

// Hands out the data folder only for an asset that is fully present. The order of the steps
// matters: _FetchAssetCheckLocallyPresent() also answers 0 for a running download, so the
// in-flight test has to come before it. The local properties are loaded before the path is built,
// since the path depends on them. On success the caller's asset is left with those properties.
std::optional<URL> FetchAssetCopyLocalURL(const FetchAssetRef &asset, Error *error) {
    // Read before the properties are replaced below, so the log lines show the path from the
    // caller's own asset.
    const std::string relative =
        asset->properties().get("__RelativePath") ? asset->properties().get("__RelativePath")->stringValue() : "";
    if (_FetchAssetDownloadOperationIsInFlight(asset)) {
        FALOG(kASLogNotice, "[%@] Download already in progress for [%@][%@]: %@", asset->clientName(),
              asset->assetType(), relative, *asset);
        setError(error, Error(kFetchAssetErrorDomain, 11));
        return std::nullopt;
    }
    if (const int code = _FetchAssetCheckLocallyPresent(asset)) {
        FALOG(kASLogNotice, "[%@] Asset is not present locally [%@][%@]: %d %@", asset->clientName(),
              asset->assetType(), relative, code, *asset);
        setError(error, Error(kFetchAssetErrorDomain, code));
        return std::nullopt;
    }
    if (const int code = _FetchAssetAugmentWithLocalProperties(asset)) {
        FALOG(kASLogNotice, "[%@] Could not retrieve local asset information [%@][%@]: %d %@", asset->clientName(),
              asset->assetType(), relative, code, *asset);
        setError(error, Error(kFetchAssetErrorDomain, code));
        return std::nullopt;
    }
    URL url;
    if (const int code = _FetchAssetCopyAssetDataDirectoryURL(asset, &url)) {
        setError(error, Error(kFetchAssetErrorDomain, code));
        return std::nullopt;
    }
    return url;
}

int _FetchAssetCreateBundle(const FetchAssetRef &asset) {
    URL bundle;
    if (const int code = _FetchAssetCopyAssetBundleURL(asset, &bundle)) {
        FALOG(kASLogNotice, "Could not create bundle URL");
        return code;
    }
    return _FetchAssetCreateDirectory(bundle);
}

int _FetchAssetWriteAssetIntoRepository(const FetchAssetRef &asset) {
    auto repo = _ASSharedAssetRepository();
    if (!repo) return 5;
    // The entry comes from the repository's own data: a client names the
    // asset, it never writes its fixed-meaning ("_") attributes.
    Error error;
    auto entry = repo->matchingEntryForAsset(asset->properties(), asset->assetType(), &error);
    if (!entry) {
        FALOG(kASLogNotice, "Could not write asset into repository: %@", error);
        return int(error.code());
    }
    // Has to come before _FetchAssetCreateBundle(), so that the folder is named after the
    // repository's entry and not after what the client passed in.
    asset->replaceProperties(*entry);
    if (const int code = _FetchAssetCreateBundle(asset)) {
        FALOG(kASLogNotice, "Could not create asset bundle on disk");
        return code;
    }
    // The metadata is written last, so an entry is recorded only after its folder was made. If
    // this write fails, the folder stays.
    if (!repo->writeAssetIntoInstalledAssetMetadataAssetType(*entry, asset->assetType(), &error)) {
        FALOG(kASLogNotice, "Could not write asset into repository: %@", error);
        return int(error.code());
    }
    return 0;
}

bool _FetchAssetIterateOverInstalledAssetsOfType(const std::string &type, Error *error,
                                                 const FetchAssetIterator &iterator) {
    // With no repository the result is false and error is not set, so callers cannot count on an
    // error with every false.
    auto repo = _ASSharedAssetRepository();
    if (!repo) return false;
    std::optional<Error> failure;
    const bool ok = repo->enumerateInstalledAssetsOfAssetTypeUsingBlock(type, [&](const Value *entry, const Error *e) {
        if (e) {
            failure = *e;
            return false;
        }
        auto asset = FetchAssetCreateForType(Value(type), *entry);
        // An entry that cannot be made into an asset is skipped and the walk goes on.
        if (!asset) return true;
        if (!iterator(asset)) {
            FALOG(kASLogDebug, "Iterator returned NO, aborting");
            return false;
        }
        return true;
    });
    // An error is passed on only when the repository reported one for an entry. An iterator that
    // stops the walk by returning false leaves error alone.
    if (!ok && failure) setError(error, *failure);
    return ok;
}

// State.

bool _FetchAssetDownloadOperationIsInFlight(const FetchAssetRef &asset) {
    // A state that cannot be read counts as not in flight, so false also covers an asset with no
    // matching entry or with several.
    Value state;
    if (const int code = _FetchAssetCopyLocalValueForKey(asset, "__DownloadState", &state)) {
        FALOG(kASLogNotice, "Could not determine local download state: %d", code);
        return false;
    }
    const std::string s = state.stringValue();
    // Paused, queued and backgrounded downloads count as in flight too, since they have been
    // started and not completed.
    return s == "Downloading" || s == "Verifying" || s == "Unarchiving" || s == "Paused" || s == "Backgrounded" ||
           s == "Queued";
}

int _FetchAssetCheckLocallyPresent(const FetchAssetRef &asset) {
    Value state;
    // Code 4 becomes 1, the same answer as for an asset without a matching entry, so callers see
    // one code for both.
    if (const int code = _FetchAssetCopyLocalValueForKey(asset, "__DownloadState", &state)) return code == 4 ? 1 : code;
    // An asset in flight counts as present here; a caller that needs the finished files has to
    // rule that out itself. Code 2 means the entry exists but its state is neither Downloaded nor
    // one of those in flight.
    if (state.stringValue() == "Downloaded" || _FetchAssetDownloadOperationIsInFlight(asset)) return 0;
    return 2;
}

bool _FetchAssetIncrementAccessCount(const FetchAssetRef &asset, Error *error) {
    Value count;
    const int read = _FetchAssetCopyLocalValueForKey(asset, "__AccessCount", &count);
    // A stored count of 4 becomes 5. If the count cannot be read it starts at 1, and an entry that
    // has none yet also gets 1, from the default of 0.
    const uint64_t next = (read ? 1 : count.uintValue(0) + 1);
    const Value v(next);
    if (const int code = _FetchAssetSetLocalValueForKey(asset, "__AccessCount", &v)) {
        setError(error, _FetchAssetCreateError(code, nullptr, "Could not set access count on asset: %d", code));
        return false;
    }
    return true;
}

bool _FetchAssetUpdateLastAccessDate(const FetchAssetRef &asset, Error *error) {
    const Value now(Value::Date::now());
    if (const int code = _FetchAssetSetLocalValueForKey(asset, "__LastAccessDate", &now)) {
        setError(error, _FetchAssetCreateError(code, nullptr, "Could not set last access date on asset: %d", code));
        return false;
    }
    return true;
}

// The asset's own nonzero number wins and is returned as it is; 0 counts as not set. After that
// the default named by string is mapped to 1 to 4, and an unknown name or no value at all gives 1.
// For example, a number 3 beside the default "Precious" gives 3, while 0 beside it gives 2.
int _FetchAssetGarbageCollectionBehavior(const Value &attributes) {
    if (const Value *b = attributes.get("__GarbageCollectionBehavior"); b && b->isNumber() && b->intValue() != 0)
        return int(b->intValue());
    if (const Value *d = attributes.get("__AssetDefaultGarbageCollectionBehavior"); d && d->isString()) {
        const std::string &s = *d->asString();
        if (s == "Default") return 1;
        if (s == "Precious") return 2;
        if (s == "NeverCollected") return 3;
        if (s == "CollectImmediately") return 4;
    }
    return 1;
}

bool _FetchAssetCanUseLocalCacheServer(const FetchAssetRef &asset) {
    const Value *v = asset->properties().get("__CanUseLocalCacheServer");
    // Only a real boolean true counts; a missing key or a value of another type gives false.
    return v && v->isBool() && v->boolValue();
}

std::string _FetchAssetCopyVersionSummary(const FetchAssetRef &asset) {
    const Value *v = asset->properties().get("_MasteredVersion");
    const Value *s = asset->properties().get("_DownloadSize");
    return platform::format("asset version : %@, download size: %@", v && v->isString() ? *v->asString() : "N/A",
                            s && s->isNumber() ? s->description() : "N/A");
}

int _FetchAssetVerifyDiskSpacePriv(const FetchAssetRef &asset, uint64_t *downloadNeed, uint64_t *extractionNeed,
                                   uint64_t downloaded, uint64_t unarchived, bool streaming) {
    // Set before anything can fail, so an early return leaves the needs at kFetchAssetAllBytes and
    // not at whatever the caller had in them.
    if (downloadNeed) *downloadNeed = kFetchAssetAllBytes;
    if (extractionNeed) *extractionNeed = kFetchAssetAllBytes;
    const Value *D = nullptr, *U = nullptr;
    bool S = _FetchAssetBoolOption(&asset->properties(), "_IsZipStreamable", false);
    Value source;
    // Three sources are tried, from cheapest to dearest: the asset's own properties, the one
    // result already stored in its query, and last a fresh read of the repository. Both sizes have
    // to be in the properties for the first to be used, so the pair always comes from one source.
    if (asset->properties().get("_DownloadSize") && asset->properties().get("_UnarchivedSize")) {
        source = asset->properties();
    } else if (FetchAssetRef match; FetchAssetQueryGetMatchingAsset(asset->query(), &match) == 0) {
        source = match->properties();
    } else {
        FALOG(kASLogDebug, "Could not get required space from asset in memory");
        Value entry;
        if (const int code = _FetchAssetCopyLocalAttributes(asset, &entry)) {
            FALOG(kASLogDebug, "Could not get download size from asset repository");
            return code;
        }
        source = entry;
        // The streamable flag is read again only here, because the sizes now come from the entry;
        // with the other two sources it stays the one from the asset's properties.
        S = _FetchAssetBoolOption(&entry, "_IsZipStreamable", false);
    }
    D = source.get("_DownloadSize");
    U = source.get("_UnarchivedSize");
    if (!D || !U) {
        FALOG(kASLogDebug, "Could not get download and/or unarchived size anywhere");
        return 1;
    }
    // Keeps the conversions to uint64_t in range. Two sizes below 9.2e18 add up to less than
    // 1.84e19, which is still under 2^64, so the sum requested below cannot wrap.
    if (!D->asReal() || !U->asReal() || *D->asReal() < 0 || *U->asReal() < 0 || *D->asReal() >= 9.2e18 ||
        *U->asReal() >= 9.2e18) {
        FALOG(kASLogWarning, "Could not convert CFNumber to integer");
        return 6;
    }
    const uint64_t dSize = uint64_t(*D->asReal()), uSize = uint64_t(*U->asReal());
    // Has to be worked out before the next line replaces kFetchAssetAllBytes with the real size,
    // after which a complete download would look like a partial one.
    const bool partial = downloaded != kFetchAssetAllBytes && downloaded != 0;
    if (downloaded == kFetchAssetAllBytes) downloaded = dSize;
    if (unarchived == kFetchAssetAllBytes) unarchived = uSize;
    // Tested before the subtraction below, which is unsigned: 100 minus 120 would wrap to a number
    // near 2^64. The call ends with 0, asks for no space and leaves the needs at
    // kFetchAssetAllBytes.
    if (dSize < downloaded) {
        FALOG(kASLogError, "BAD ASSET XML: We have downloaded more bytes (%llu) than appear to exist in the asset (%llu)",
              downloaded, dSize);
        return 0;
    }
    if (uSize < unarchived) {
        FALOG(kASLogError, "BAD ASSET XML: We have unarchived more bytes (%llu) than appear to exist in the asset (%llu)",
              unarchived, uSize);
        return 0;
    }
    uint64_t dNeed = dSize - downloaded;
    // The margin is added once: to the extraction need if the caller asks for it, otherwise to the
    // download need.
    if (!extractionNeed) dNeed += kFetchAssetDiskSpaceMargin;
    if (downloadNeed) *downloadNeed = dNeed;
    if (extractionNeed) *extractionNeed = uSize - unarchived + kFetchAssetDiskSpaceMargin;
    uint64_t request;
    // Streaming keeps no separate archive, so only the unpacked size is asked for, or a token 1
    // byte once part of it has been downloaded. Otherwise both remainders count: sizes 100 and 300
    // with 40 downloaded and nothing unarchived ask for 60 + 300 = 360.
    if (streaming && S) request = partial ? 1 : uSize;
    else request = (dSize - downloaded) + (uSize - unarchived);

    Error error;
    const auto wait = platform::dispatch::waitOfSeconds(ASSettings::current().platformWaitSeconds);
    auto answer = platform::freespace::requestAvailableSpaceSync(request, {}, 0, wait, &error);
    // No answer within the wait gives 4 and a refusal gives 21, so a caller can tell a failed
    // check from a full disk.
    if (!answer) {
        FALOG(kASLogError, "Failed to check for free disk space: %@", error);
        return 4;
    }
    if (!answer->granted) {
        FALOG(kASLogError,
              "Not enough space to download and unarchive asset: need %llu for download, %llu for extraction; %llu "
              "available",
              dSize - downloaded, uSize - unarchived, answer->availableBytes);
        return 21;
    }
    return 0;
}

}  // namespace software
