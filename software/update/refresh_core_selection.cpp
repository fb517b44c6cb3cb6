/*
 * Picks one asset for a device in two stages: a predicate on an asset's attributes, then a choice
 * among the results. The choice finds the newest version in the whole input, keeps the assets that
 * carry it and fit the device, and lets the download state decide last. The predicate and the
 * ordering read versions through the same helper, so numbers and numeric text rank alike.
 */
#include "software/update/refresh_core_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "software/update/update_ipc.h"

namespace software::update {

using platform::Value;

namespace {

const Value *attribute(const RefreshCoreAsset &asset, const char *key) {
    auto it = asset.attributes.find(key);
    return it == asset.attributes.end() || it->second.isNull() ? nullptr : &it->second;
}

// A version that is no number ("nan") counts as 0, as text that reads as
// none does: unordered against every other, it would leave the sort without
// an order and could stand last, so that no asset matched it.
double number(const Value *v) {
    if (!v) return 0;
    double n = 0;
    if (auto r = v->asReal()) n = *r;
    else if (auto i = v->asInt()) n = double(*i);
    else if (auto u = v->asUInt()) n = double(*u);
    else if (v->isString()) n = std::strtod(v->stringValue().c_str(), nullptr);
    return std::isnan(n) ? 0 : n;
}

// -1, 0 or 1: content versions as numbers, then mastered versions (absent
// below present) as numbers.
int compareVersions(const RefreshCoreAsset &a, const RefreshCoreAsset &b) {
    const double ca = number(attribute(a, kAssetContentVersionKey)), cb = number(attribute(b, kAssetContentVersionKey));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Reached only with equal content versions: 10 without a mastered version ranks below 10 with
    // mastered version 1, yet above 9 with mastered version 5.
    const Value *ma = attribute(a, kAssetMasteredVersionKey), *mb = attribute(b, kAssetMasteredVersionKey);
    if (!ma && !mb) return 0;
    if (!ma) return -1;
    if (!mb) return 1;
    const double na = number(ma), nb = number(mb);
    return na < nb ? -1 : na > nb ? 1 : 0;
}

int stateRank(int state) {
    if (state == 1) return 2;
    if (state >= 2 && state <= 4) return 1;
    return 0;
}

// An empty list, or a value that is no array, lists no device; a missing attribute is different,
// as both callers take it to fit every device.
bool listsDevice(const Value *devices, const std::string &productType) {
    if (!devices || !devices->asArray()) return false;
    for (const Value &d : *devices->asArray())
        if (d.isString() && d.stringValue() == productType) return true;
    return false;
}

}  // namespace

bool refresh_core_query_matches(const Value::Dictionary &attributes, const std::string &productType) {
    RefreshCoreAsset asset{attributes, 0};
    const Value *compatibility = attribute(asset, kAssetCompatibilityVersionKey);
    if (!compatibility || number(compatibility) != double(kRefreshCoreCompatibilityVersion)) return false;
    const Value *devices = attribute(asset, kAssetSupportedDevicesKey);
    return !devices || listsDevice(devices, productType);
}

std::optional<size_t> best_refresh_core(const std::vector<RefreshCoreAsset> &assets, const std::string &productType,
                                        std::optional<platform::Error> *error) {
    std::vector<size_t> order(assets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ascending, so the newest stands last. Indices are sorted, not assets, because the result is
    // a position in the caller's vector.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return compareVersions(assets[a], assets[b]) < 0; });
    std::vector<size_t> generic, specific;
    if (!order.empty()) {
        // The top is taken before devices are looked at: if it lists only other devices, an asset
        // of an older version that fits is not taken instead.
        const RefreshCoreAsset &top = assets[order.back()];
        const Value *topMastered = attribute(top, kAssetMasteredVersionKey);
        for (size_t i : order) {
            const RefreshCoreAsset &a = assets[i];
            if (number(attribute(a, kAssetContentVersionKey)) != number(attribute(top, kAssetContentVersionKey)))
                continue;
            // When the top has none, no asset of its content version has one, as that asset would
            // have sorted above it.
            if (topMastered) {
                const Value *m = attribute(a, kAssetMasteredVersionKey);
                if (!m || m->stringValue() != topMastered->stringValue()) continue;
            }
            const Value *devices = attribute(a, kAssetSupportedDevicesKey);
            if (!devices) generic.push_back(i);
            else if (listsDevice(devices, productType)) specific.push_back(i);
        }
    }
    auto byState = [&](size_t a, size_t b) { return stateRank(assets[a].state) < stateRank(assets[b].state); };
    // Stable, so among equal ranks the last in version order stays last. States 4, 1 and 0 rank 1,
    // 2 and 0, and back() gives the installed one.
    std::stable_sort(generic.begin(), generic.end(), byState);
    std::stable_sort(specific.begin(), specific.end(), byState);
    // An asset that names the device wins whatever its state: at state 0 it still beats an
    // installed generic one.
    if (!specific.empty()) return specific.back();
    if (!generic.empty()) return generic.back();
    if (error)
        *error = make_update_error(kUpdateErrorDomain, kUpdateErrorAsset, nullptr, nullptr, nullptr,
                                   "No matching refresh cores found");
    return std::nullopt;
}

}  // namespace software::update
