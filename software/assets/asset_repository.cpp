#include "software/assets/asset_repository.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "platform/base/assert.h"
#include "software/assets/asset_identifier.h"

namespace software {
namespace fs = std::filesystem;

bool _FetchAssetAttributesMatch(const Value &a, const Value &b) {
    const auto *da = a.asDictionary();
    if (!da || !b.isDictionary()) return false;
    for (const auto &[k, v] : *da) {
        if (!_FetchAssetIsIdentifyingKey(k)) continue;
        const Value *other = b.get(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

int _FetchAssetCompareVersionStrings(const Value *first, const Value *second) {
    const bool a = first && first->isString(), b = second && second->isString();
    if (!a && !b) return 0;
    if (a != b) return -2;
    const std::string &x = *first->asString(), &y = *second->asString();
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (std::isdigit(static_cast<unsigned char>(x[i])) && std::isdigit(static_cast<unsigned char>(y[j]))) {
            size_t ie = i, je = j;
            while (ie < x.size() && std::isdigit(static_cast<unsigned char>(x[ie]))) ++ie;
            while (je < y.size() && std::isdigit(static_cast<unsigned char>(y[je]))) ++je;
            std::string_view rx(x.data() + i, ie - i), ry(y.data() + j, je - j);
            while (rx.size() > 1 && rx.front() == '0') rx.remove_prefix(1);
            while (ry.size() > 1 && ry.front() == '0') ry.remove_prefix(1);
            if (rx.size() != ry.size()) return rx.size() < ry.size() ? -1 : 1;
            if (rx != ry) return rx < ry ? -1 : 1;
            i = ie;
            j = je;
        } else {
            if (x[i] != y[j]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    if (i < x.size()) return 1;
    if (j < y.size()) return -1;
    return 0;
}

ASAssetRepository::ASAssetRepository(URL repositoryURL)
    : _repositoryURL(std::move(repositoryURL)), _queue(platform::dispatch::Queue::createSerial("com.ovrin.ASAssetRepository")) {}

URL ASAssetRepository::repositoryURL() const {
    URL u;
    _queue->sync([&] { u = _repositoryURL; });
    return u;
}

// Work queued without waiting keeps the repository alive until it has run.
void ASAssetRepository::setRepositoryURL(URL url) {
    _queue->barrierAsync([self = shared_from_this(), this, url] {
        if (url == _repositoryURL) return;
        _repositoryURL = url;
        _discardCachedAssetMetadata();
        _assetTypeDescriptorsCache.reset();
    });
}

std::optional<URL> ASAssetRepository::supplementalAssetMetadataDirectoryURL() const {
    std::optional<URL> u;
    _queue->sync([&] { u = _supplementalAssetMetadataDirectoryURL; });
    return u;
}

void ASAssetRepository::setSupplementalAssetMetadataDirectoryURL(std::optional<URL> url) {
    _queue->barrierAsync([self = shared_from_this(), this, url] {
        if (url == _supplementalAssetMetadataDirectoryURL) return;
        _supplementalAssetMetadataDirectoryURL = url;
        _discardCachedAssetMetadata();
    });
}

std::shared_ptr<ASAssetMetadataUpdatePolicy> ASAssetRepository::updatePolicy() const {
    std::shared_ptr<ASAssetMetadataUpdatePolicy> p;
    _queue->sync([&] { p = _updatePolicy; });
    return p;
}

void ASAssetRepository::setUpdatePolicy(std::shared_ptr<ASAssetMetadataUpdatePolicy> policy) {
    _queue->barrierAsync([self = shared_from_this(), this, policy] {
        if (policy == _updatePolicy) return;
        _updatePolicy = policy;
        _discardCachedAssetMetadata();
    });
}

double ASAssetRepository::automaticMetadataUpdateIntervalOverride() const {
    double d = 0;
    _queue->sync([&] { d = _automaticMetadataUpdateIntervalOverride; });
    return d;
}

void ASAssetRepository::setAutomaticMetadataUpdateIntervalOverride(double seconds) {
    _queue->barrierAsync([self = shared_from_this(), this, seconds] { _automaticMetadataUpdateIntervalOverride = seconds; });
}

URL ASAssetRepository::directoryURLForAssetsOfAssetType(const std::string &type) const {
    URL u;
    _queue->sync([&] { u = URL::fileURLWithPath(root() + "/" + normalizeAssetType(type)); });
    return u;
}

URL ASAssetRepository::_assetTypeDescriptorsURL() const {
    return URL::fileURLWithPath(root() + "/AssetTypeDescriptors.plist");
}

std::string ASAssetRepository::_relativePathToMetadataForAssetType(const std::string &type,
                                                                   const char *extension) const {
    const std::string n = normalizeAssetType(type);
    return platform::format("%@/%@.%@", n, n, extension);
}

URL ASAssetRepository::_URLForCachedAssetMetadataForAssetType(const std::string &type) const {
    return URL::fileURLWithPath(root() + "/" + _relativePathToMetadataForAssetType(type, "xml"));
}

URL ASAssetRepository::_URLForInstalledAssetMetadataForAssetType(const std::string &type) const {
    return URL::fileURLWithPath(root() + "/" + _relativePathToMetadataForAssetType(type, "plist"));
}

Value ASAssetRepository::_assetTypeDescriptors() {
    PLATFORM_ASSERT(_queue->isCurrent());
    if (!_assetTypeDescriptorsCache) {
        auto file = _ASReadPropertyListAtURL(_assetTypeDescriptorsURL());
        if (file && file->isDictionary()) _assetTypeDescriptorsCache = *file;
    }
    return _assetTypeDescriptorsCache.value_or(Value::dictionary());
}

Value ASAssetRepository::assetTypeDescriptors() {
    Value all = Value::array();
    _queue->sync([&] {
        const Value d = _assetTypeDescriptors();
        for (const auto &[k, v] : *d.asDictionary()) {
            (void)k;
            all.push(v);
        }
    });
    return all;
}

bool ASAssetRepository::importAssetTypeDescriptors(const Value &descriptors) {
    bool result = true;
    _queue->barrierSync([&] {
        Value accepted = Value::dictionary();
        if (const auto *list = descriptors.asArray()) {
            for (const auto &d : *list) {
                const Value *type = d.get("Asset Type");
                if (!type || !type->isString() || !type->asString()->starts_with(kFetchAssetTypePrefix)) {
                    FALOG(kASLogError, "asset type descriptor has bogus or missing asset type: %@", d);
                    result = false;
                    continue;
                }
                if (accepted.contains(*type->asString())) {
                    FALOG(kASLogError, "attempt to import multiple descriptors for asset type '%@'", *type);
                    result = false;
                    continue;
                }
                bool ok = true;
                for (const auto &[k, v] : *d.asDictionary()) {
                    bool good;
                    if (k == "Asset Type") good = true;
                    else if (k == "Supported Compatibility Version") good = v.isNumber();
                    else if (k == "Uniquely Identifying Keys") good = v.isArray();
                    else if (k == "Automatically Update Assets")
                        good = (v.isNumber() || v.isBool()) && d.contains("Supported Compatibility Version") &&
                               d.contains("Uniquely Identifying Keys");
                    else good = false;
                    if (!good) {
                        FALOG(kASLogError, "key %@ is unexpected or has an invalid value in descriptor %@", k, d);
                        ok = false;
                        break;
                    }
                }
                if (!ok) {
                    result = false;
                    continue;
                }
                accepted.set(*type->asString(), d);
            }
        }
        _assetTypeDescriptorsCache = accepted;
        if (const int code = _ASWritePropertyListToURL(accepted, _assetTypeDescriptorsURL(), true, root())) {
            FALOG(kASLogError, "unable to write descriptors to filesystem: %d", code);
            result = false;
        }
    });
    return result;
}

void ASAssetRepository::resetCaches() {
    _queue->barrierAsync([self = shared_from_this(), this] { _discardCachedAssetMetadata(); });
}

void ASAssetRepository::_discardCachedAssetMetadata() {
    _availableAssetsMetadataCache.clear();
    _installedAssetsMetadataCache.clear();
}

std::optional<Value> ASAssetRepository::_cachedAssetMetadataForAssetType(const std::string &type) {
    auto it = _availableAssetsMetadataCache.find(type);
    if (it != _availableAssetsMetadataCache.end()) return it->second;
    auto file = _ASReadPropertyListAtURL(_URLForCachedAssetMetadataForAssetType(type));
    if (!file || !file->isDictionary()) return std::nullopt;
    _availableAssetsMetadataCache[type] = *file;
    return file;
}

bool ASAssetRepository::_cacheAssetMetadataForAssetType(const Value &catalog, const std::string &type,
                                                        Error *error) {
    _availableAssetsMetadataCache[type] = catalog;
    if (const int code = _ASWritePropertyListToURL(catalog, _URLForCachedAssetMetadataForAssetType(type), true, root())) {
        // What is not on disk is not kept: another process start would not see it.
        _availableAssetsMetadataCache.erase(type);
        setError(error, _FetchAssetCreateError(code, nullptr, "Could not write asset metadata for %@", type));
        return false;
    }
    return true;
}

bool ASAssetRepository::cacheAssetMetadataForAssetType(const Value &catalog, const std::string &type, Error *error) {
    bool ok = false;
    _queue->barrierSync([&] { ok = _cacheAssetMetadataForAssetType(catalog, type, error); });
    return ok;
}

std::optional<Value> ASAssetRepository::cachedAssetMetadataForAssetType(const std::string &type) {
    std::optional<Value> v;
    _queue->sync([&] { v = _cachedAssetMetadataForAssetType(type); });
    return v;
}

std::optional<Value> ASAssetRepository::_installedAssetMetadataForAssetType(const std::string &type) {
    auto it = _installedAssetsMetadataCache.find(type);
    if (it != _installedAssetsMetadataCache.end()) return it->second;
    auto file = _ASReadPropertyListAtURL(_URLForInstalledAssetMetadataForAssetType(type));
    if (!file || !file->isDictionary()) return std::nullopt;
    _installedAssetsMetadataCache[type] = *file;
    return file;
}

std::optional<Value> ASAssetRepository::_supplementalAssetMetadataForAssetType(const std::string &type) {
    if (!_supplementalAssetMetadataDirectoryURL) return std::nullopt;
    auto file = _ASReadPropertyListAtURL(URL::fileURLWithPath(_supplementalAssetMetadataDirectoryURL->fileSystemPath() +
                                                              "/" + normalizeAssetType(type) + ".xml"));
    if (!file || !file->isDictionary()) return std::nullopt;
    return file;
}

std::optional<Value> ASAssetRepository::_metadataForAvailableAssetsOfAssetType(const std::string &type) {
    if (auto c = _cachedAssetMetadataForAssetType(type)) return c;
    return _supplementalAssetMetadataForAssetType(type);
}

// Queries.

std::optional<Value> ASAssetRepository::_installedAndDownloadingAssetsOfAssetType(const std::string &type,
                                                                                  Error *error) {
    auto list = _installedAssetMetadataForAssetType(type);
    if (!list) return Value::array();
    const Value *assets = list->get("Assets");
    if (!assets) {
        setError(error, _FetchAssetCreateError(8, nullptr, "Missing %@ key", "Assets"));
        return std::nullopt;
    }
    if (!assets->isArray()) {
        setError(error, _FetchAssetCreateError(8, nullptr, "Unexpected type for key %@", "Assets"));
        return std::nullopt;
    }
    return *assets;
}

std::optional<Value> ASAssetRepository::installedAndDownloadingAssetsOfAssetType(const std::string &type,
                                                                                 Error *error) {
    std::optional<Value> v;
    _queue->sync([&] { v = _installedAndDownloadingAssetsOfAssetType(type, error); });
    return v;
}

std::optional<Value> ASAssetRepository::_assetsOfAssetTypeMatchingPredicate(const std::string &type,
                                                                           const ASPredicate *predicate,
                                                                           Error *error) {
    auto catalog = _metadataForAvailableAssetsOfAssetType(type);
    auto installed = _installedAndDownloadingAssetsOfAssetType(type, error);
    if (!installed) return std::nullopt;
    Value::Array catalogEntries;
    if (catalog) {
        const Value *assets = catalog->get("Assets");
        if (!assets || !assets->isArray()) {
            setError(error, _FetchAssetCreateError(8, nullptr,
                                                   "cached asset metadata for %@ is malformed; bad or missing assets",
                                                   type));
            return std::nullopt;
        }
        catalogEntries = *assets->asArray();
        if (catalogEntries.size() == 1 && catalogEntries[0].get("__Empty") &&
            catalogEntries[0].get("__Empty")->stringValue() == "Empty")
            catalogEntries.clear();
    } else if (installed->empty()) {
        setError(error, _FetchAssetCreateError(29, nullptr, "No asset metadata available to search"));
        return std::nullopt;
    }
    auto accepts = [&](const Value &entry, bool &failed) {
        if (!predicate || !*predicate) return true;
        auto r = (*predicate)(entry);
        if (!r) failed = true;
        return r.value_or(false);
    };
    Value result = Value::array();
    bool failed = false;
    for (const auto &e : *installed->asArray())
        if (accepts(e, failed)) result.push(e);
    for (const auto &e : catalogEntries) {
        if (!accepts(e, failed)) continue;
        bool isInstalled = false;
        for (const auto &i : *installed->asArray())
            if (_FetchAssetAttributesMatch(e, i)) isInstalled = true;
        if (!isInstalled) result.push(e);
    }
    if (failed) {
        FALOG(kASLogError, "encountered exception applying predicate: %@", "predicate failed");
        setError(error, _FetchAssetCreateError(10, nullptr, "Predicate could not be applied."));
        return std::nullopt;
    }
    return result;
}

std::optional<Value> ASAssetRepository::assetsOfAssetTypeMatchingPredicate(const std::string &type,
                                                                          const ASPredicate *predicate, Error *error) {
    std::optional<Value> v;
    _queue->sync([&] { v = _assetsOfAssetTypeMatchingPredicate(type, predicate, error); });
    return v;
}

std::optional<Value> ASAssetRepository::_assetMatchingAttributes(const Value &attributes, const std::string &type,
                                                                size_t *index, Error *error) {
    auto installed = _installedAndDownloadingAssetsOfAssetType(type, error);
    if (!installed) return std::nullopt;
    const auto &list = *installed->asArray();
    for (size_t i = 0; i < list.size(); ++i) {
        if (_FetchAssetAttributesMatch(attributes, list[i])) {
            if (index) *index = i;
            return list[i];
        }
    }
    if (auto catalog = _metadataForAvailableAssetsOfAssetType(type)) {
        if (const auto *assets = catalog->get("Assets"); assets && assets->isArray()) {
            for (const auto &e : *assets->asArray()) {
                if (_FetchAssetAttributesMatch(attributes, e)) {
                    if (index) *index = list.size();
                    return e;
                }
            }
        }
    }
    FALOG(kASLogDebug, "could not find asset matching attributes '%@'", attributes);
    setError(error, _FetchAssetCreateError(1, nullptr, "specified attributes did not match any known asset"));
    return std::nullopt;
}

bool ASAssetRepository::validateAssetOfAssetType(const Value &attributes, const std::string &type, Error *error) {
    bool ok = false;
    _queue->sync([&] { ok = _assetMatchingAttributes(attributes, type, nullptr, error).has_value(); });
    return ok;
}

std::optional<Value> ASAssetRepository::matchingEntryForAsset(const Value &attributes, const std::string &type,
                                                              Error *error) {
    std::optional<Value> v;
    _queue->sync([&] { v = _assetMatchingAttributes(attributes, type, nullptr, error); });
    return v;
}

// Writes.

bool ASAssetRepository::_setInstalledAssetsMetadataValue(const Value *value, const std::string &key,
                                                         const std::string &type, Error *error) {
    auto list = _installedAssetMetadataForAssetType(type);
    Value d = list ? *list : Value(Value::Dictionary{{"AssetType", Value(type)}});
    if (value) d.set(key, *value);
    else d.remove(key);
    _installedAssetsMetadataCache[type] = d;
    if (const int code = _ASWritePropertyListToURL(d, _URLForInstalledAssetMetadataForAssetType(type), true, root())) {
        // The next read comes from the file, which still holds the old list.
        _installedAssetsMetadataCache.erase(type);
        setError(error, _FetchAssetCreateError(code, nullptr, "Could not write updated asset metadata to repository"));
        return false;
    }
    return true;
}

bool ASAssetRepository::_setAttributes(const Value &attributes, const Value &asset, const std::string &type,
                                       Error *error) {
    size_t index = 0;
    auto matched = _assetMatchingAttributes(asset, type, &index, nullptr);
    if (!matched) {
        FALOG(kASLogDebug, "could not set %@ on %@ because no matching asset was found", attributes, asset);
        setError(error, _FetchAssetCreateError(1, nullptr, "specified attributes did not match any known asset"));
        return false;
    }
    Value entry = *matched;
    for (const auto &[k, v] : *attributes.asDictionary()) {
        if (v.isNull()) entry.remove(k);
        else entry.set(k, v);
    }
    auto installed = _installedAndDownloadingAssetsOfAssetType(type, error);
    if (!installed) return false;
    Value list = *installed;
    if (index < list.size()) *list.at(index) = entry;
    else list.push(entry);
    return _setInstalledAssetsMetadataValue(&list, "Assets", type, error);
}

bool ASAssetRepository::setAttributesOnAssetOfAssetType(const Value &attributes, const Value &asset,
                                                        const std::string &type, Error *error) {
    if (!attributes.isDictionary()) return false;
    bool ok = false;
    _queue->barrierSync([&] { ok = _setAttributes(attributes, asset, type, error); });
    return ok;
}

bool ASAssetRepository::setAttributeForKeyOnAssetOfAssetType(const Value *value, const std::string &key,
                                                             const Value &asset, const std::string &type,
                                                             Error *error) {
    Value attributes = Value::dictionary();
    attributes.set(key, value ? *value : Value());  // null marks a removal
    return setAttributesOnAssetOfAssetType(attributes, asset, type, error);
}

std::optional<Value> ASAssetRepository::attributesForKeysOnAssetOfAssetType(const std::vector<std::string> &keys,
                                                                            const Value &asset,
                                                                            const std::string &type, Error *error) {
    std::optional<Value> out;
    _queue->sync([&] {
        auto entry = _assetMatchingAttributes(asset, type, nullptr, error);
        if (!entry) return;
        Value d = Value::dictionary();
        for (const auto &k : keys)
            if (const Value *v = entry->get(k)) d.set(k, *v);
        out = d;
    });
    return out;
}

std::optional<Value> ASAssetRepository::attributeForKeyOnAssetOfAssetType(const std::string &key, const Value &asset,
                                                                          const std::string &type, Error *error) {
    auto d = attributesForKeysOnAssetOfAssetType({key}, asset, type, error);
    if (!d) return std::nullopt;
    if (const Value *v = d->get(key)) return *v;
    return std::nullopt;
}

bool ASAssetRepository::setAttributeForKeyOnAssetType(const Value *value, const std::string &key,
                                                      const std::string &type, Error *error) {
    bool ok = false;
    _queue->barrierSync([&] { ok = _setInstalledAssetsMetadataValue(value, key, type, error); });
    return ok;
}

std::optional<Value> ASAssetRepository::attributeForKeyOnAssetType(const std::string &key, const std::string &type,
                                                                   Error *error) {
    std::optional<Value> out;
    _queue->sync([&] {
        auto list = _installedAssetMetadataForAssetType(type);
        if (!list) {
            setError(error, _FetchAssetCreateError(1, nullptr, "No installed asset metadata for asset type %@", type));
            return;
        }
        if (const Value *v = list->get(key)) out = *v;
    });
    return out;
}

bool ASAssetRepository::_writeAssetIntoInstalledAssetMetadata(const Value &entry, const std::string &type,
                                                              Error *error) {
    auto installed = _installedAndDownloadingAssetsOfAssetType(type, error);
    if (!installed) return false;
    Value list = *installed;
    bool replaced = false;
    for (size_t i = 0; i < list.size() && !replaced; ++i) {
        if (_FetchAssetAttributesMatch(_FetchAssetIdentifyingAttributes(entry), *list.at(i))) {
            *list.at(i) = entry;
            replaced = true;
        }
    }
    if (!replaced) list.push(entry);
    return _setInstalledAssetsMetadataValue(&list, "Assets", type, error);
}

bool ASAssetRepository::writeAssetIntoInstalledAssetMetadataAssetType(const Value &entry, const std::string &type,
                                                                      Error *error) {
    bool ok = false;
    _queue->barrierSync([&] { ok = _writeAssetIntoInstalledAssetMetadata(entry, type, error); });
    return ok;
}

bool ASAssetRepository::_removeAsset(const Value &asset, const std::string &type, Error *error) {
    auto installed = _installedAndDownloadingAssetsOfAssetType(type, error);
    if (!installed) return false;
    Value list = Value::array();
    bool removed = false;
    for (const auto &e : *installed->asArray()) {
        if (!removed && _FetchAssetAttributesMatch(asset, e)) {
            removed = true;
            continue;
        }
        list.push(e);
    }
    if (!removed) return true;
    return _setInstalledAssetsMetadataValue(&list, "Assets", type, error);
}

bool ASAssetRepository::removeAssetOfAssetType(const Value &asset, const std::string &type, Error *error) {
    bool ok = false;
    _queue->barrierSync([&] { ok = _removeAsset(asset, type, error); });
    return ok;
}

bool ASAssetRepository::_enumerateInstalledAssetsUsingBlock(const AllBlock &block) {
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (fs::directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->symlink_status(tec).type() != fs::file_type::directory && !tec) continue;
        dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto &dir : dirs) {
        const std::string last = dir.filename().string();
        auto list = _ASReadPropertyListAtURL(URL::fileURLWithPath((dir / (last + ".plist")).string()));
        if (!list || !list->isDictionary()) continue;
        std::string type;
        if (const Value *t = list->get("AssetType"); t && t->isString()) {
            type = *t->asString();
        } else {
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end && type.empty(); it.increment(ec)) {
                if (it->path().extension() != ".asset") continue;
                auto info = _ASReadPropertyListAtURL(URL::fileURLWithPath((it->path() / "Info.plist").string()));
                if (info)
                    if (const Value *id = info->get("CFBundleIdentifier"); id && id->isString() && !id->asString()->empty())
                        type = *id->asString();
            }
            if (type.empty()) {
                Error e = _FetchAssetCreateError(8, nullptr, "Could not locate any Info.plist with valid %@ key",
                                                 "CFBundleIdentifier");
                block(nullptr, nullptr, &e);
                return false;
            }
        }
        const Value *assets = list->get("Assets");
        if (!assets || !assets->isArray()) {
            Error e = _FetchAssetCreateError(8, nullptr, "SYMPTOM:MALFORMEDASSET: Missing asset information for type %@",
                                             type);
            block(nullptr, nullptr, &e);
            return false;
        }
        for (const auto &entry : *assets->asArray())
            if (!block(&type, &entry, nullptr)) return true;
    }
    return true;
}

bool ASAssetRepository::enumerateInstalledAssetsUsingBlock(const AllBlock &block) {
    std::vector<std::pair<std::string, std::vector<Value>>> collected;
    std::optional<Error> failure;
    _queue->sync([&] {
        _enumerateInstalledAssetsUsingBlock([&](const std::string *type, const Value *entry, const Error *error) {
            if (error) {
                failure = *error;
                return false;
            }
            if (collected.empty() || collected.back().first != *type) collected.push_back({*type, {}});
            collected.back().second.push_back(*entry);
            return true;
        });
    });
    if (failure) {
        block(nullptr, nullptr, &*failure);
        return false;
    }
    for (const auto &[type, entries] : collected)
        for (const auto &e : entries)
            if (!block(&type, &e, nullptr)) return true;
    return true;
}

bool ASAssetRepository::enumerateInstalledAssetsOfAssetTypeUsingBlock(const std::string &type, const TypeBlock &block) {
    Error error;
    auto list = installedAndDownloadingAssetsOfAssetType(type, &error);
    if (!list) {
        block(nullptr, &error);
        return false;
    }
    for (const auto &e : *list->asArray())
        if (!block(&e, nullptr)) break;
    return true;
}

void ASAssetRepository::resetRepositoryForAssetType(const std::string &type) {
    _queue->barrierAsync([self = shared_from_this(), this, type] {
        auto remove = [this](const std::string &t) {
            std::error_code ec;
            const std::string dir = root() + "/" + normalizeAssetType(t);
            if (_FetchAssetCheckPathString(dir, root()) != 0) return;
            if (!fs::exists(dir, ec) || fs::remove_all(dir, ec) == static_cast<uintmax_t>(-1) || ec)
                FALOG(kASLogError, "Could not remove repository %@ with error %@", dir,
                      ec ? ec.message() : std::string("no such directory"));
        };
        if (type == "all") {
            _discardCachedAssetMetadata();
            std::set<std::string> types;
            _enumerateInstalledAssetsUsingBlock([&](const std::string *t, const Value *, const Error *) {
                if (t) types.insert(*t);
                return true;
            });
            for (const auto &t : types) remove(t);
        } else {
            _availableAssetsMetadataCache.erase(type);
            _installedAssetsMetadataCache.erase(type);
            remove(type);
        }
    });
}

bool ASAssetRepository::performDataMigrationAndReturnError(Error *error) {
    bool ok = true;
    _queue->barrierSync([&] {
        std::vector<std::pair<std::string, Value>> entries;
        std::optional<Error> failure;
        _enumerateInstalledAssetsUsingBlock([&](const std::string *t, const Value *e, const Error *err) {
            if (err) failure = *err;
            else entries.emplace_back(*t, *e);
            return !err;
        });
        if (failure) {
            setError(error, *failure);
            ok = false;
            return;
        }
        std::set<std::string> checked;
        for (const auto &[type, entry] : entries) {
            if (!entry.contains("__InstallationReason")) {
                Value reason = Value::dictionary();
                reason.set("__InstallationReason", entry.contains("__BaseURL") ? "Downloaded" : "Preinstall");
                if (!_setAttributes(reason, entry, type, error)) {
                    ok = false;
                    return;
                }
            }
            if (checked.count(type)) continue;
            auto list = _installedAssetMetadataForAssetType(type);
            if (!list) {
                setError(error, _FetchAssetCreateError(7, nullptr, "Could not load asset metadata for asset type %@", type));
                ok = false;
                return;
            }
            if (!list->get("AssetType") || list->get("AssetType")->stringValue() != type) {
                FALOG(kASLogNotice, "Fixing up local asset map for type %@", type);
                const Value t(type);
                if (!_setInstalledAssetsMetadataValue(&t, "AssetType", type, error)) {
                    ok = false;
                    return;
                }
            }
            checked.insert(type);
        }
    });
    return ok;
}

std::optional<std::vector<std::string>> ASAssetRepository::getRepoState() {
    std::optional<std::vector<std::string>> out;
    _queue->sync([&] {
        if (!_repositoryURL.isValid()) {
            platform::log::syslog(platform::log::kPriorityError, "getRepoState: _repositoryURL is nil");
            return;
        }
        static const auto &kExtensions = *new std::set<std::string>{".zip", ".xml", ".plist"};  // read on workers at exit too
        std::vector<std::string> lines;
        std::error_code ec;
        fs::recursive_directory_iterator it(root(), fs::directory_options::none, ec), end;
        if (ec) {
            platform::log::syslog(platform::log::kPriorityError, "Couldnt read the repro directory: %s", root());
            out = lines;
            return;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (!kExtensions.count(it->path().extension().string())) continue;
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            lines.push_back(fs::relative(it->path(), root()).string() +
                            platform::format(" {size %lld, mode %o} \n", static_cast<long long>(st.st_size),
                                             static_cast<unsigned>(st.st_mode & 07777)));
        }
        out = lines;
    });
    return out;
}

}  // namespace software
