// The repository's catalog refresh: which URL a type's catalog comes from,
// the conditional fetch on the stored last-modified date, the checks and
// stamps of a new catalog, its announcement, the scan for newer versions of
// installed assets, and the schedule of automatic refreshes.

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/base/assert.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/lifecycle.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"
#include "software/assets/asset_repository.h"
#include "software/assets/catalog_signature.h"
#include "software/assets/metadata_downloader.h"
#include "software/assets/settings.h"

namespace software {

namespace {

// The limit is inclusive: a date exactly 86400 seconds ahead still passes, one at 86401 does not.
constexpr double kMaxLastModifiedLead = 86400;  // a day
// The stale pass compares strictly, so a catalog due in 3599 seconds is refreshed now and one due
// in 3600 waits for a later pass.
constexpr double kOpportunisticWindow = 3600;   // an hour
// Means "no refresh needed".
constexpr double kDistantFuture = 63113904000.0;
// What the stale pass may take beyond the downloader's own time-out.
constexpr double kStalePassMargin = 60;
constexpr const char *kSystemAppType = "com.ovrin.FetchAsset.SystemApp";

// The time-out is copied from the policy once per process, on the first call. Later calls leave
// the downloader's setting alone, so a value set on it afterwards is not overwritten.
std::shared_ptr<ASAssetMetadataDownloader> sharedDownloader() {
    static std::once_flag once;
    auto d = ASAssetMetadataDownloader::shared();
    std::call_once(once, [&] { d->setDefaultNetworkTimeout(ASAssetMetadataUpdatePolicy::policy()->defaultNetworkTimeout()); });
    return d;
}

// A number, or a string that is one decimal number.
std::optional<double> numberOf(const Value *v) {
    if (!v) return std::nullopt;
    if (v->isNumber()) return v->realValue();
    // The whole string must be consumed: "12" gives 12, while "12a" and "" give nothing. Callers
    // treat nothing as "not comparable" and skip the entry, so a malformed version never counts as
    // 0.
    if (const std::string *s = v->asString()) {
        if (s->empty()) return std::nullopt;
        char *end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would make a good number look bad.
        errno = 0;
        const double d = std::strtod(s->c_str(), &end);
        if (errno != 0 || end != s->c_str() + s->size() || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// Strings are never true here, not even "1" or "true"; a flag has to be stored as a boolean or a
// non-zero number.
bool truthy(const Value *v) {
    if (!v) return false;
    if (v->isBool()) return v->boolValue();
    if (v->isNumber()) return v->realValue() != 0;
    return false;
}

std::optional<Value::Date> dateOf(const Value *v) {
    if (!v) return std::nullopt;
    if (auto d = v->asDate()) return *d;
    return std::nullopt;
}

// The error is captured by value because the block runs after the caller has returned; the pointer
// given to the completion is good only during that call. An empty completion is accepted and
// nothing is queued for it.
void completeOnGlobal(const ASAssetRepository::RefreshCompletion &completion, std::optional<Error> error) {
    if (!completion) return;
    platform::dispatch::Queue::global()->async([completion, error] { completion(error ? &*error : nullptr); });
}

}  // namespace

// A missing date counts as valid, so callers may dereference the date once this returns false.
// Dates in the past pass however old they are.
bool _lastModifiedDateIsValid(const std::optional<Value::Date> &date) {
    if (!date) return true;
    return date->secondsSinceReference - Value::Date::now().secondsSinceReference <= kMaxLastModifiedLead;
}

// Checks run from cheapest assumption to strongest: parse, dictionary, signature, then "Assets".
// Nothing is written to the cache here; the caller stores the result, so a failure at any step
// leaves the previous catalog in place.
std::optional<Value> ASCatalogFromServerData(const Bytes &data, const std::string &type, const URL &url,
                                             const std::optional<URL> &base, double start,
                                             std::optional<Value::Date> lastModified, Error *error) {
    Error parseError;
    auto parsed = platform::plist::parse(data, &parseError);
    if (!parsed) {
        FALOG(kASLogError, "could not deserialize asset data: %@", parseError);
        setError(error, _FetchAssetCreateError(7, nullptr, "Could not deserialize asset data from server"));
        return std::nullopt;
    }
    Value catalog = std::move(*parsed);
    if (!catalog.isDictionary()) {
        setError(error, _FetchAssetCreateError(7, nullptr, "Asset data returned by server is not a dictionary"));
        return std::nullopt;
    }
    // Verification has to see the dictionary as the server sent it, so it comes before the base
    // URLs and the stamps are added. Any non-zero result is passed on unchanged as the error code.
    if (const int code = _FetchAssetVerifyAssetMapSignature(catalog)) {
        setError(error, _FetchAssetCreateError(code, nullptr, "Could not verify signature on asset data from server"));
        return std::nullopt;
    }
    const Value *assets = catalog.get("Assets");
    if (!assets) {
        setError(error, _FetchAssetCreateError(7, nullptr, "No assets in asset data returned by server"));
        return std::nullopt;
    }
    if (base && assets->isArray()) {
        Value fixed = Value::array();
        for (const auto &entry : *assets->asArray()) {
            Value e = entry;
            // An entry that brings its own "__BaseURL" keeps it, and an entry that is not a
            // dictionary is copied through untouched, so the array keeps its length and order.
            if (e.isDictionary() && !e.contains("__BaseURL")) e.set("__BaseURL", base->absoluteString());
            fixed.push(std::move(e));
        }
        catalog.set("Assets", std::move(fixed));
    } else if (!base) {
        FALOG(kASLogError, "Skipping base url fix up, url could not be determined from: %@", url);
    }
    // This stamp is what later ties the stored last-modified date to a URL:
    // _lastDownloadedDateForAssetMetadataTypeFromURL gives the date back only for the same
    // absolute string.
    catalog.set("DownloadedFrom", url.absoluteString());
    catalog.set("AssetType", type);
    // The time is when the request began, not when the answer was stored, so the next automatic
    // refresh is counted from the start of this one.
    catalog.set("LastChecked", Value::Date{start});
    if (lastModified) catalog.set("LastRefreshed", *lastModified);
    return catalog;
}

// Quadratic in the two lists, with no side effects, so it can run off the repository's queue on
// copies. Example: with supported version 2 and installed content version 3, catalog entries of
// compatibility 2 and versions 5, 7 and 7 yield one pair, holding the first 7.
std::vector<std::pair<Value, Value>> _findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(
    const Value &installed, const Value &available, const Value &descriptor) {
    std::vector<std::pair<Value, Value>> found;
    const auto *installedList = installed.asArray();
    const auto *availableList = available.asArray();
    if (!installedList || !availableList) return found;
    // When the descriptor gives no usable number here, the test below turns down each catalog
    // entry and the result is empty.
    const std::optional<double> supported = numberOf(descriptor.get("Supported Compatibility Version"));
    const Value *keysValue = descriptor.get("Uniquely Identifying Keys");
    const Value::Array noKeys;
    const Value::Array &keys = keysValue && keysValue->isArray() ? *keysValue->asArray() : noKeys;
    for (const auto &i : *installedList) {
        if (!i.isDictionary()) continue;
        const std::optional<double> iVersion = numberOf(i.get("_ContentVersion"));
        // The installed entry only has to carry a compatibility version; its value is not
        // compared. It is the catalog entry's value that must equal the supported one.
        if (!iVersion || !i.get("_CompatibilityVersion")) continue;
        // Points into the caller's available list, which stays unchanged during the loop; the
        // entry is copied only when the pair is stored.
        const Value *best = nullptr;
        double bestVersion = 0;
        for (const auto &e : *availableList) {
            if (!e.isDictionary() || truthy(e.get("_AutomaticUpdateDisabled"))) continue;
            const std::optional<double> eVersion = numberOf(e.get("_ContentVersion"));
            const std::optional<double> eCompat = numberOf(e.get("_CompatibilityVersion"));
            if (!eVersion || !eCompat) continue;
            if (!supported || *eCompat != *supported) continue;
            // Strictly newer only, so an entry with the installed version is no update and a
            // rollback to a lower version is not offered.
            if (!(*eVersion > *iVersion)) continue;
            bool same = true;
            for (const auto &k : keys) {
                const std::string *key = k.asString();
                const Value *a = key ? i.get(*key) : nullptr;
                const Value *b = key ? e.get(*key) : nullptr;
                // A key absent from both is a difference too.
                if (!a || !b || !(*a == *b)) {
                    same = false;
                    break;
                }
            }
            if (!same) continue;
            // The strict comparison keeps the earlier entry when two share the highest version.
            if (!best || *eVersion > bestVersion) {
                best = &e;
                bestVersion = *eVersion;
            }
        }
        if (best) found.emplace_back(i, *best);
    }
    return found;
}

void ASAssetRepository::updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(const std::string &type,
                                                                                       std::optional<URL> overRide,
                                                                                       const Value &options,
                                                                                       RefreshCompletion completion) {
    // The block holds a strong reference, so the repository lives until the refresh has been
    // started. Since it is only queued, this may be called from code already on the queue, as
    // _updateAllStaleMetadata does.
    _queue->barrierAsync([self = shared_from_this(), this, type, overRide, options, completion] {
        _updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(type, overRide, options, completion);
    });
}

std::optional<ASAssetRepository::CatalogURL> ASAssetRepository::_remoteURLForAssetTypeRelativeTo(
    const std::string &type, const URL &server, Error *error) {
    // The prefix is required because the path is built from the type itself; other types end with
    // error 10 before any request is made.
    if (!type.starts_with(kFetchAssetTypePrefix)) {
        setError(error, _FetchAssetCreateError(10, nullptr, "asset type '%@' does not have asset URI prefix", type));
        return std::nullopt;
    }
    const std::string n = normalizeAssetType(type);
    // The catalog sits at N/N.xml relative to the server, the same layout as the local cache. The
    // server URL is returned as the base, which later becomes the "__BaseURL" of entries lacking
    // one.
    auto url = server.resolve(n + "/" + n + ".xml");
    if (!url) {
        setError(error, _FetchAssetCreateError(10, nullptr, "server URL (%@) must use http or https scheme", server));
        return std::nullopt;
    }
    return CatalogURL{*url, server};
}

// Picks one URL and starts the fetch, or completes with an error; each path calls the completion
// once, which the group count in _updateAllStaleMetadata depends on. Must run on the queue, as the
// policy and the cached catalog are read here.
void ASAssetRepository::_updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(const std::string &type,
                                                                                        std::optional<URL> overRide,
                                                                                        const Value &options,
                                                                                        RefreshCompletion completion) {
    Error error;
    std::optional<CatalogURL> url;
    if (overRide) {
        // An override is used as given and carries no base, so the entries of its catalog are
        // stored without an added "__BaseURL".
        url = CatalogURL{*overRide, std::nullopt};
    } else {
        // Without a policy there is no server, and the refresh ends with error 10 unless an
        // override was given.
        std::optional<URL> server = _updatePolicy ? _updatePolicy->serverURLForAssetType(&type) : std::nullopt;
        // Plain http only where the daemon's settings allow it.
        const bool httpAllowed = ASSettings::current().allowInsecureHTTP;
        if (!server) {
            error = _FetchAssetCreateError(10, nullptr, "no server URL provided");
        } else if (server->scheme() != "https" && !(server->scheme() == "http" && httpAllowed)) {
            error = _FetchAssetCreateError(10, nullptr, "server URL (%@) must use http or https scheme", *server);
        } else if (type == kSystemAppType) {
            // This type's catalog depends on the running system: the path is build, image, N,
            // N.xml under the server. Both answers must be present and non-empty, since an empty
            // one would leave a gap in the path.
            const auto build = platform::devicefacts::stringAnswer("BuildVersion");
            const auto image = platform::devicefacts::stringAnswer("SystemImageID");
            const std::string n = normalizeAssetType(type);
            std::optional<URL> u;
            if (build && image && !build->empty() && !image->empty()) {
                std::string text = server->absoluteString();
                // The path is joined as text here, not resolved, so the separator has to be
                // supplied when the server URL lacks it.
                if (!text.ends_with("/")) text += "/";
                u = URL::fromString(text + *build + "/" + *image + "/" + n + "/" + n + ".xml");
            }
            if (u) url = CatalogURL{*u, std::nullopt};
            else error = _FetchAssetCreateError(10, nullptr, "incorrect data in order to construct system app url");
        } else {
            url = _remoteURLForAssetTypeRelativeTo(type, *server, &error);
        }
    }
    // An empty url means one of the branches above has filled in error, so the completion gets a
    // failure and not a null error.
    if (!url) return completeOnGlobal(completion, error);
    platform::log::syslog(platform::log::kPriorityNotice, "Attempting to refresh Metadata at: %@", url->url);
    _downloadMetadataForAssetTypeFromURLOptionsCompletionHandler(type, *url, options, completion);
}

std::optional<Value::Date> ASAssetRepository::_lastDownloadedDateForAssetMetadataTypeFromURL(const std::string &type,
                                                                                            const URL *url) {
    auto catalog = _cachedAssetMetadataForAssetType(type);
    if (!catalog) {
        FALOG(kASLogDebug, "No cached asset metadata for type %@", type);
        return std::nullopt;
    }
    // A date obtained from another URL says nothing about this one. Returning none makes the fetch
    // unconditional, so switching servers cannot leave the old server's catalog in place as
    // "unchanged". A null url skips the comparison.
    if (url) {
        const Value *from = catalog->get("DownloadedFrom");
        if (!from || from->stringValue() != url->absoluteString()) return std::nullopt;
    }
    return dateOf(catalog->get("LastRefreshed"));
}

// Waits on the queue, so it must not be called from code already running there.
std::optional<Value::Date> ASAssetRepository::lastDownloadedDateForAssetMetadataType(const std::string &type) {
    std::optional<Value::Date> d;
    _queue->sync([&] { d = _lastDownloadedDateForAssetMetadataTypeFromURL(type, nullptr); });
    return d;
}

void ASAssetRepository::_downloadMetadataForAssetTypeFromURLOptionsCompletionHandler(const std::string &type,
                                                                                     const CatalogURL &url,
                                                                                     const Value &options,
                                                                                     RefreshCompletion completion) {
    // Taken before the request goes out and carried through to the "LastChecked" stamp.
    const double start = Value::Date::now().secondsSinceReference;
    std::optional<Value::Date> since = _lastDownloadedDateForAssetMetadataTypeFromURL(type, &url.url);
    // A stored date too far ahead could make the server answer "unchanged" for a long time;
    // dropping it forces a full fetch.
    if (!_lastModifiedDateIsValid(since)) {
        FALOG(kASLogWarning, "stored server last modified date (%@) is not valid", Value(*since));
        since.reset();
    }
    // A weak reference keeps a slow download from prolonging the repository's life. If it has gone
    // by then, the completion still runs, with the download's error or else error 5.
    std::weak_ptr<ASAssetRepository> weak = weak_from_this();
    sharedDownloader()->downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(
        url.url, options, since,
        [weak, type, url, start, completion](const std::optional<Bytes> &data, const std::optional<Value::Date> &date,
                                              const std::optional<Error> &error) {
            auto self = weak.lock();
            if (!self) return completeOnGlobal(completion, error ? error : Error(kFetchAssetErrorDomain, 5));
            // The downloader's callback hops back to the queue before touching the cache; from
            // here a strong reference holds the repository until the result is stored.
            self->_queue->barrierAsync([self, type, url, start, completion, data, date, error] {
                // A failed download stores nothing, so "LastChecked" keeps its old value and the
                // type stays as due as it was.
                if (error) return completeOnGlobal(completion, error);
                completeOnGlobal(completion, self->_storeDownloadedMetadata(type, url, start, data, date));
            });
        });
}

std::optional<Error> ASAssetRepository::_storeDownloadedMetadata(const std::string &type, const CatalogURL &url,
                                                                 double start, const std::optional<Bytes> &data,
                                                                 std::optional<Value::Date> lastModified) {
    Error error;
    if (!data) {
        // Unchanged since the date sent: only the check is stamped.
        auto cached = _cachedAssetMetadataForAssetType(type);
        // An "unchanged" answer needs a catalog to stamp; if the cache was emptied while the
        // request was under way, the refresh fails with error 8.
        if (!cached)
            return _FetchAssetCreateError(8, nullptr, "No cached asset metadata to update for type '%@'", type);
        // Works on a copy, and only "LastChecked" changes, so the "LastRefreshed" date sent with
        // the next request remains the server's own.
        Value restamped = *cached;
        restamped.set("LastChecked", Value::Date{start});
        if (!_cacheAssetMetadataForAssetType(restamped, type, &error)) return error;
        return std::nullopt;
    }
    FALOG(kASLogDebug, "downloaded %lu bytes for %@, last modified at %@", (unsigned long)data->size(), type,
          lastModified ? Value(*lastModified) : Value());
    // A bad date does not cost the catalog: the data is still stored, only without this date as
    // its "LastRefreshed" stamp.
    if (!_lastModifiedDateIsValid(lastModified)) {
        FALOG(kASLogWarning, "received server last modified date (%@) is not valid", Value(*lastModified));
        lastModified.reset();
    }
    auto catalog = ASCatalogFromServerData(*data, type, url.url, url.base, start, lastModified, &error);
    if (!catalog) return error;
    // Storing comes before the notification, so a listener that reads the catalog on hearing it
    // finds the new one. If storing fails, neither the notification nor the scan happens.
    if (!_cacheAssetMetadataForAssetType(*catalog, type, &error)) return error;
    const std::string name = type + ".cached-metadata-updated";
    FALOG(kASLogDebug, "posting %@", name);
    platform::notify::post(name);
    if (const Value *assets = catalog->get("Assets")) _scanAssetsForUpdatesForAssetType(*assets, type);
    return std::nullopt;
}

// Only the descriptor lookup is done on the queue; the comparison and the handler calls go to a
// global queue. That is needed because the block calls installedAndDownloadingAssetsOfAssetType,
// which waits on the repository's queue.
void ASAssetRepository::_scanAssetsForUpdatesForAssetType(const Value &assets, const std::string &type) {
    const Value descriptors = _assetTypeDescriptors();
    const Value *descriptor = descriptors.get(type);
    if (!descriptor) return;
    const Value *automatic = descriptor->get("Automatically Update Assets");
    if (!truthy(automatic)) return;
    FALOG(kASLogDebug, "checking new metadata for %@ for updated assets", type);
    // Begun before the block is queued so that there is no gap between the two; End closes it on
    // each way out of the block, including the early returns.
    platform::ipc::beginTransaction();
    std::weak_ptr<ASAssetRepository> weak = weak_from_this();
    // The pointer leads into the local descriptors value, which is gone when the block runs, hence
    // the copy.
    const Value d = *descriptor;
    platform::dispatch::Queue::global()->async([weak, assets, type, d] {
        struct End {
            ~End() { platform::ipc::endTransaction(); }
        } end;
        auto self = weak.lock();
        if (!self) return;
        auto installed = self->installedAndDownloadingAssetsOfAssetType(type);
        if (!installed) return;
        auto handler = self->assetUpdateAvailableHandler();
        if (!handler) return;
        // The handler is told the descriptor's own "Asset Type" when it has one, which may differ
        // from the key it was found under.
        const Value *named = d.get("Asset Type");
        const std::string describedType = named ? named->stringValue() : type;
        for (const auto &[i, newer] : _findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(*installed, assets, d))
            handler(describedType, i, newer);
    });
}

// Reads the files and not the in-memory cache, so types not yet loaded in this process are seen
// too. A missing root yields no calls.
void ASAssetRepository::_enumerateCachedMetadataUsingBlock(
    const std::function<void(const std::string &, const Value &)> &block) {
    DIR *dir = ::opendir(root().c_str());
    if (!dir) return;
    // Names are gathered and the directory closed before any block runs, so a block may change the
    // directory without disturbing the walk.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Some file systems report no type and a link may lead to a directory, so both are let
        // through; whatever is not a catalog directory drops out when its N.xml cannot be read.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the blocks run in the same order each time.
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        auto catalog = _ASReadPropertyListAtURL(URL::fileURLWithPath(root() + "/" + name + "/" + name + ".xml"));
        if (!catalog || !catalog->isDictionary()) continue;
        std::string type;
        // The type stored in the catalog is preferred over the directory name, because turning "."
        // into "_" loses information when a type already holds "_". The name is used only when the
        // key is absent; a key that is not a string skips the catalog.
        if (const Value *t = catalog->get("AssetType")) {
            if (!t->isString()) {
                FALOG(kASLogError, "cached metadata for %@ is corrupt, bogus type", name);
                continue;
            }
            type = *t->asString();
        } else {
            type = denormalizeAssetType(name);
        }
        block(type, *catalog);
    }
}

// Returns once the scans have been handed out; the handler calls come later on a global queue,
// after this block has left the repository's queue.
void ASAssetRepository::scanCachedMetadataForUpdates() {
    _queue->sync([&] {
        _enumerateCachedMetadataUsingBlock([&](const std::string &type, const Value &catalog) {
            if (const Value *assets = catalog.get("Assets")) _scanAssetsForUpdatesForAssetType(*assets, type);
        });
    });
}

// Gives seconds from now, negative when past due: checked 1000 seconds ago with an interval of 600
// gives -400.
double ASAssetRepository::_timeUntilNextAutomaticMetadataUpdateForAssetTypeWithMetadata(const std::string &type,
                                                                                        const Value &catalog) {
    // An override of zero or more replaces the whole calculation, dates included, so 0 makes every
    // cached catalog due at once. The initial -1 leaves it off.
    if (_automaticMetadataUpdateIntervalOverride >= 0) return _automaticMetadataUpdateIntervalOverride;
    std::optional<Value::Date> date = dateOf(catalog.get("LastChecked"));
    // Serves catalogs without a check stamp; the server's date is then the only starting point for
    // the interval.
    if (!date) date = dateOf(catalog.get("LastRefreshed"));
    if (!date) {
        FALOG(kASLogError, "cached metadata for %@ is corrupt, missing date", type);
        return kDistantFuture;
    }
    const double interval = _updatePolicy ? _updatePolicy->automaticMetadataUpdateIntervalForAssetType(type)
                                          : ASAssetMetadataUpdatePolicy::kAutomaticUpdateInterval;
    return date->secondsSinceReference + interval - Value::Date::now().secondsSinceReference;
}

double ASAssetRepository::_timeUntilNextAutomaticMetadataUpdate() {
    double least = kDistantFuture;
    std::set<std::string> cached;
    _enumerateCachedMetadataUsingBlock([&](const std::string &type, const Value &catalog) {
        cached.insert(type);
        least = std::min(least, _timeUntilNextAutomaticMetadataUpdateForAssetTypeWithMetadata(type, catalog));
    });
    // With a catalog already due the answer cannot become more urgent, so the descriptors are read
    // only when the least time is positive. A described type with no cached catalog then makes the
    // answer 0.
    if (least > 0) {
        const Value descriptors = _assetTypeDescriptors();
        for (const auto &[type, d] : *descriptors.asDictionary()) {
            const Value *named = d.get("Asset Type");
            if (!cached.count(named ? named->stringValue() : type)) return 0;
        }
    }
    return least;
}

double ASAssetRepository::timeUntilNextAutomaticMetadataUpdate() {
    double t = 0;
    _queue->sync([&] { t = _timeUntilNextAutomaticMetadataUpdate(); });
    return t;
}

// Runs on the queue and only lists what is due and queues the refreshes; they start after this
// block has returned. The completion runs once, on a global queue, after all of them have ended.
void ASAssetRepository::_updateAllStaleMetadata(RefreshCompletion completion) {
    struct Pass {
        std::mutex mutex;
        std::optional<Error> first;
    };
    auto pass = std::make_shared<Pass>();
    auto group = std::make_shared<platform::dispatch::Group>();
    auto refresh = [&](const std::string &type) {
        // Entered before the refresh is queued, so the group cannot look finished while refreshes
        // are still being added; the matching leave is in the completion.
        group->enter();
        updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(type, std::nullopt, Value(),
                                                                       [pass, group](const Error *e) {
                                                                           if (e) {
                                                                               std::lock_guard lock(pass->mutex);
                                                                               // Only the first error is kept for the caller, and
                                                                               // an error does not stop the remaining refreshes.
                                                                               // The completions run on a global queue and may
                                                                               // overlap, hence the mutex.
                                                                               if (!pass->first) pass->first = *e;
                                                                           }
                                                                           group->leave();
                                                                       });
    };
    std::set<std::string> noted;
    std::vector<std::string> due;
    _enumerateCachedMetadataUsingBlock([&](const std::string &type, const Value &catalog) {
        // Noted even when not due, so that the descriptor loop below adds only types that have no
        // cached catalog.
        noted.insert(type);
        const double t = _timeUntilNextAutomaticMetadataUpdateForAssetTypeWithMetadata(type, catalog);
        if (t >= kOpportunisticWindow) return;
        if (t < 0) FALOG(kASLogDebug, "%@ is %f seconds past due for automatic update", type, std::fabs(t));
        else FALOG(kASLogDebug, "%@ will be updated opportunistically (due in %f seconds)", type, t);
        due.push_back(type);
    });
    const Value descriptors = _assetTypeDescriptors();
    for (const auto &[key, d] : *descriptors.asDictionary()) {
        const Value *named = d.get("Asset Type");
        const std::string type = named ? named->stringValue() : key;
        if (!noted.count(type)) due.push_back(type);
    }
    for (const auto &type : due) refresh(type);
    // Holding pass and group in the block keeps both alive until the last refresh has left. With
    // nothing due, no refresh enters the group and first stays empty.
    group->notify(platform::dispatch::Queue::global(), [pass, group, completion] {
        std::optional<Error> first;
        {
            std::lock_guard lock(pass->mutex);
            first = pass->first;
        }
        if (completion) completion(first ? &*first : nullptr);
    });
}

bool ASAssetRepository::updateAllStaleMetadata(Error *error) {
    // On the queue this would block itself: barrierSync would wait for the running block, and the
    // queued refreshes could never start.
    PLATFORM_ASSERT(!_queue->isCurrent());
    // Shared with the completion because the wait below can give up first; a late completion then
    // still writes to live memory.
    struct Result {
        std::mutex mutex;
        std::optional<Error> error;
        platform::dispatch::Semaphore done{0};
    };
    auto result = std::make_shared<Result>();
    // This waits only until the refreshes are queued. The wait for their results happens outside
    // the queue, leaving it free to run them.
    _queue->barrierSync([&] {
        _updateAllStaleMetadata([result](const Error *e) {
            {
                std::lock_guard lock(result->mutex);
                if (e) result->error = *e;
            }
            result->done.signal();
        });
    });
    // Each refresh ends within the downloader's time-out; the margin covers
    // the bookkeeping around it.
    const double limit = sharedDownloader()->defaultNetworkTimeout() + kStalePassMargin;
    // With a time-out of 30 seconds the wait lasts at most 90. Giving up returns error 30 but
    // cancels nothing; refreshes under way still store their catalogs.
    if (!result->done.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limit)))) {
        setError(error, _FetchAssetCreateError(30, nullptr, "metadata update did not finish in %f seconds", limit));
        return false;
    }
    std::lock_guard lock(result->mutex);
    // One failed type makes the whole pass return false, even though the catalogs of the others
    // have been updated.
    if (result->error) {
        setError(error, *result->error);
        return false;
    }
    return true;
}

}  // namespace software
