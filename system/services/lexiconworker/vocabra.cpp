/*
 * Implements the dictionary library's preference access, version checks and asset queries.
 * Preference functions go straight to the kVocabraDomain domain, where the last used compatibility
 * version is kept as well. Asset lookups go through a mutex-guarded map filled from
 * VQBMACopyAssetList, while several other asset functions return fixed answers.
 */
#include "system/services/lexiconworker/vocabra.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace sys {

namespace {

using platform::Value;

// The asset bookkeeping: dictionary identifier → asset, refilled from the
// asset list whenever empty. The list is always empty here.
struct Assets {
    std::mutex mutex;
    // std::less<> lets find take a string_view without building a std::string first.
    std::map<std::string, Value, std::less<>> byIdentifier;
};

Assets &assets() {
    static auto *a = new Assets;
    return *a;
}

Value assetFor(std::string_view dictionaryID) {
    Assets &a = assets();
    // Held while VQBMACopyAssetList runs; std::mutex is not recursive, so that function must not
    // call back into assetFor. The asset is returned by value, so the caller needs no lock.
    std::lock_guard lock(a.mutex);
    if (a.byIdentifier.empty())
        for (const Value &asset : VQBMACopyAssetList())
            if (const Value *id = asset.get("DictionaryIdentifier"); id && id->isString())
                a.byIdentifier.emplace(id->stringValue(), asset);
    auto it = a.byIdentifier.find(dictionaryID);
    return it == a.byIdentifier.end() ? Value() : it->second;
}

// Atomic, so the flag can be set on one thread and read on another without a lock. It starts
// false, and VQBMATransparentDownloadAllowed does not look at it.
std::atomic<bool> &forcedTransparentDownload() {
    static std::atomic<bool> forced{false};
    return forced;
}

}  // namespace

Value VQBCopySharedPreferenceValue(std::string_view key, uint64_t, uint64_t *savedVersion) {
    // Set before the key check, so the caller gets 0 even when the key is empty. The version
    // argument is unnamed because it plays no part in the lookup.
    if (savedVersion) *savedVersion = 0;
    if (key.empty()) return Value();
    return platform::prefs::copyValue(kVocabraDomain, key);
}

void VQBUpdateSharedPreferenceValue(std::string_view key, const Value &value) {
    if (key.empty()) return;
    platform::prefs::setValue(kVocabraDomain, key, value);
}

void VQBSynchronizeSharedPreference() { platform::prefs::synchronize(kVocabraDomain); }

int64_t VQBMAGetDictionaryAssetCompatibilityVersion() { return kVQBDictionaryAssetCompatibilityVersion; }

int64_t VQBMAGetLinguisticDataAssetCompatibilityVersion() {
    auto info = platform::plist::readFile(platform::paths::resolve(kLinguisticDataInfoPath));
    if (!info || !info->isDictionary()) return 0;
    const Value *properties = info->get("FetchAssetProperties");
    const Value *version = properties && properties->isDictionary() ? properties->get("_CompatibilityVersion") : nullptr;
    if (!version) return 0;
    if (version->isInt()) return version->intValue();
    // An unsigned version above INT64_MAX would not fit the signed result, so it falls through to
    // 0.
    if (version->isUInt() && version->uintValue() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(version->uintValue());
    return 0;
}

std::optional<std::vector<int64_t>> VQBMACopyAndUpdateDictionaryCompatibilityVersionHistory() {
    const Value stored = platform::prefs::copyValue(kVocabraDomain, kVQBLastUsedAssetCompatibilityVersionKey);
    // With nothing usable stored, the last used version counts as 5, so the history is just the
    // current version, 6.
    int64_t last = 5;
    if (stored.isInt()) last = stored.intValue();
    else if (stored.isUInt()) last = stored.uintValue() > 5 ? 6 : static_cast<int64_t>(stored.uintValue());
    if (last > 5) return std::nullopt;
    // Stored before the list is returned, so each step up is reported once: the next call reads 6
    // and returns nullopt.
    platform::prefs::setValue(kVocabraDomain, kVQBLastUsedAssetCompatibilityVersionKey,
                              Value(kVQBDictionaryAssetCompatibilityVersion));
    // Stored 3 gives 4, 5, 6. Stored -4 is raised to 0 and gives 1 to 6, which also keeps the loop
    // short for very negative values.
    std::vector<int64_t> history;
    // A stored version far below ours lists from the first one there is.
    for (int64_t v = std::max<int64_t>(last, 0) + 1; v <= kVQBDictionaryAssetCompatibilityVersion; ++v)
        history.push_back(v);
    return history;
}

Value VQBMAGetAssetObj(const Value &queryResult) {
    // A result that is not a dictionary, has no "asset" array or has an empty one gives null, so
    // front() is never called on an empty array.
    const Value *list = queryResult.isDictionary() ? queryResult.get("asset") : nullptr;
    if (!list || !list->isArray() || list->asArray()->empty()) return Value();
    return list->asArray()->front();
}

bool VQBMATransparentDownloadAllowed() { return true; }

void VQBMAForceTransparentDownload(bool force) { forcedTransparentDownload() = force; }

bool VQBMATransparentDownloadForced() { return forcedTransparentDownload(); }

Value VQBMACopyAssetForDictionaryID(std::string_view dictionaryID) { return assetFor(dictionaryID); }

std::vector<Value> VQBMACopyAssetList() { return {}; }

bool VQBMAStartDownloadForDictionaryID(std::string_view, bool) { return false; }

bool VQBMAPurgeAssetForDictionaryID(std::string_view) { return false; }

int64_t VQBMAGetAssetStateForDictionaryID(std::string_view) { return 0; }

}  // namespace sys
