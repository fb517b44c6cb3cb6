#pragma once
// The dictionary framework's process-internal library as lexiconworker
// carries it: the shared preferences of the domain "com.ovrin.Vocabra", and
// the dictionary-asset operations, which are inert on this device (its asset
// list is always empty).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kVocabraDomain = "com.ovrin.Vocabra";
inline constexpr const char *kVQBLastUsedAssetCompatibilityVersionKey = "VQBLastUsedAssetCompatibilityVersion";
inline constexpr const char *kLinguisticDataInfoPath = "/System/Library/LinguisticData/Info.plist";
inline constexpr int64_t kVQBDictionaryAssetCompatibilityVersion = 6;

// The value stored under key (null when none or the key is empty); the saved
// version is always 0 here.
platform::Value VQBCopySharedPreferenceValue(std::string_view key, uint64_t currentVersion, uint64_t *savedVersion);
// Sets key to value (a null value removes it); nothing for an empty key.
void VQBUpdateSharedPreferenceValue(std::string_view key, const platform::Value &value);
void VQBSynchronizeSharedPreference();

int64_t VQBMAGetDictionaryAssetCompatibilityVersion();
// "FetchAssetProperties" → "_CompatibilityVersion" of the linguistic data's
// Info.plist; 0 when any step fails.
int64_t VQBMAGetLinguisticDataAssetCompatibilityVersion();
// The versions after the last one used (default 5) up to this device's,
// which is stored as the last used; nothing when the last used is past 5.
std::optional<std::vector<int64_t>> VQBMACopyAndUpdateDictionaryCompatibilityVersionHistory();
// The first element of the query result's "asset" array, or null.
platform::Value VQBMAGetAssetObj(const platform::Value &queryResult);
bool VQBMATransparentDownloadAllowed();
void VQBMAForceTransparentDownload(bool force);
bool VQBMATransparentDownloadForced();

// The inert asset operations: nothing, false or 0.
platform::Value VQBMACopyAssetForDictionaryID(std::string_view dictionaryID);
std::vector<platform::Value> VQBMACopyAssetList();
bool VQBMAStartDownloadForDictionaryID(std::string_view dictionaryID, bool userInitiatedDownload);
bool VQBMAPurgeAssetForDictionaryID(std::string_view dictionaryID);
int64_t VQBMAGetAssetStateForDictionaryID(std::string_view dictionaryID);

}  // namespace sys
