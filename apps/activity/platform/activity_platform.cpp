#include "apps/activity/platform/activity_platform.h"

#include <cmath>
#include <limits>

#include "platform/bundle/bundle.h"
#include "platform/prefs/prefs.h"

namespace apps {

std::string FLLocalizedString(const std::string &key, const std::string &table) {
    std::string path = mainBundlePath();
    auto bundle = path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPath(path);
    if (!bundle) return key;
    return bundle->localizedStringForKeyValueTable(key, "", table);
}

int64_t FLDeviceVariant() { return UIDevice::currentDevice()->kuic_deviceVariant(); }

bool FLDefaultsBool(const std::string &key) {
    return platform::prefs::copyValue(kFLFitRingsBundleIdentifier, key).boolValue(false);
}

double FLValueIn(const std::shared_ptr<VKQuantity> &quantity, const std::shared_ptr<VKUnit> &unit) {
    if (!quantity || !unit) return 0;
    double v = quantity->doubleValueForUnit(unit);
    return std::isfinite(v) ? v : 0;
}

int64_t FLTruncated(double value) {
    if (std::isnan(value)) return 0;
    constexpr double top = 9.2e18;
    return static_cast<int64_t>(std::clamp(std::trunc(value), -top, top));
}

std::shared_ptr<QFNumber> FLNumber(double value) { return std::make_shared<QFNumber>(value); }
std::shared_ptr<QFNumber> FLNumber(int64_t value) { return std::make_shared<QFNumber>(value); }

std::shared_ptr<UIFont> FLFontWithFeature(const std::shared_ptr<UIFont> &font, int64_t type, int64_t selector) {
    return platform::fitness::fontWithFeature(font, type, selector);
}

}  // namespace apps
