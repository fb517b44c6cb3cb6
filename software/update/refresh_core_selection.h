#pragma once
// Which refresh core (the downloadable update component, an asset of type
// "com.ovrin.FetchAsset.DiroziDurevivoDerazi.RefreshCore") the locator
// takes among those the asset framework knows: the query's predicate, and
// the best of its results (newest content and mastered version, made for
// this device before generic ones, installed before downloading).

#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

inline constexpr const char *kRefreshCoreAssetType = "com.ovrin.FetchAsset.DiroziDurevivoDerazi.RefreshCore";
inline constexpr const char *kAssetContentVersionKey = "_ContentVersion";
inline constexpr const char *kAssetMasteredVersionKey = "_MasteredVersion";
inline constexpr const char *kAssetCompatibilityVersionKey = "_CompatibilityVersion";
inline constexpr const char *kAssetSupportedDevicesKey = "SupportedDevices";
inline constexpr int64_t kRefreshCoreCompatibilityVersion = 7;

// Asset states: 1 installed; 2, 3 (paused) and 4 a download exists; 0, 5 neither.
struct RefreshCoreAsset {
    platform::Value::Dictionary attributes;
    int state = 0;
};

// Compatibility version 7, and the device listed or no devices listed.
bool refresh_core_query_matches(const platform::Value::Dictionary &attributes, const std::string &productType);
// The index of the best asset, or none with error 10 "No matching refresh
// cores found".
std::optional<size_t> best_refresh_core(const std::vector<RefreshCoreAsset> &assets, const std::string &productType,
                                        std::optional<platform::Error> *error);

}  // namespace software::update
