#include "software/assets/metadata_policy.h"

#include "platform/devicefacts/device_facts.h"
#include "software/assets/settings.h"

namespace software {

std::shared_ptr<ASAssetMetadataUpdatePolicy> ASAssetMetadataUpdatePolicy::policy() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *p = new auto(std::make_shared<ASAssetMetadataUpdatePolicy>());
    return *p;
}

std::optional<std::string> ASAssetMetadataUpdatePolicy::_stringPreferenceValueForKey(const std::string &key) const {
    const Value v = _ASCopyPreferenceValue(key);
    if (v.isNull()) return std::nullopt;
    if (!v.isString()) {
        FALOG(kASLogNotice, "key %@ has unexpected value: %@", key, v);
        return std::nullopt;
    }
    return *v.asString();
}

std::optional<std::string> ASAssetMetadataUpdatePolicy::checkPreferencesForOverride(const std::string &type) const {
    if (auto v = _stringPreferenceValueForKey(platform::format("%@-%@", "FetchAssetServerURL", type))) return v;
    if (auto v = _stringPreferenceValueForKey(platform::format("default-%@-%@", "FetchAssetServerURL", type))) return v;
    return _stringPreferenceValueForKey("FetchAssetServerURL");
}

std::optional<URL> ASAssetMetadataUpdatePolicy::getSystemAppURL(const std::string &builtInBase) const {
    if (auto v = _stringPreferenceValueForKey(
            platform::format("%@-%@", "FetchAssetServerURL", "com.ovrin.FetchAsset.SystemApp")))
        return URL::fromString(*v);
    if (builtInBase.empty()) return std::nullopt;
    return URL::fromString(builtInBase);
}

std::optional<URL> ASAssetMetadataUpdatePolicy::serverURLForAssetType(const std::string *assetType) const {
    const ASSettings s = ASSettings::current();
    const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
    const bool systemApp = assetType && *assetType == "com.ovrin.FetchAsset.SystemApp";
    std::string base;
    if (!internal) {
        if (systemApp) return getSystemAppURL(s.productionSystemAssetBaseURL);
        base = s.productionCatalogBaseURL;
    } else {
        if (systemApp) return getSystemAppURL(s.internalSystemAssetBaseURL);
        if (!s.parentTrainName.empty()) {
            base = s.internalServerURL + "/livability/" + s.parentTrainName + "/";
        } else if (!s.trainName.empty()) {
            const bool audio = platform::devicefacts::intAnswer("DeviceClassNumber").value_or(-1) == 7;
            base = s.internalServerURL + (audio ? "/livability/audio/" : "/livability/") + s.trainName + "/";
        } else {
            base = s.productionCatalogBaseURL;
        }
    }
    if (assetType) {
        if (auto o = checkPreferencesForOverride(*assetType)) base = *o;
        // No catalog server is set up: there is nothing to ask.
        if (base.empty()) return std::nullopt;
        if (!base.ends_with("/")) base += "/";
    }
    if (base.empty()) return std::nullopt;
    return URL::fromString(base);
}

void ASAssetMetadataUpdatePolicy::getDelayAndGracePeriodForUpdateInterval(double *delay, double *grace,
                                                                          double interval) const {
    if (interval >= 0) {
        *delay = interval;
        *grace = kScheduledGracePeriod;
    } else {
        *delay = 0;
        const double g = interval + kOverdueGraceBase;
        *grace = g > kOverdueGraceFloor ? g : kOverdueGraceFloor;
    }
}

void ASAssetMetadataUpdatePolicy::getDelayAndGracePeriodForUpdateError(double *delay, double *grace,
                                                                       const Error &) const {
    *delay = kFailureDelay;
    *grace = kFailureDelay;
}

}  // namespace software
