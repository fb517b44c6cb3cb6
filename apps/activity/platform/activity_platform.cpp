#include "apps/activity/platform/activity_platform.h"

#include <cmath>
#include <limits>
#include <optional>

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

namespace {

// The format filled in, or none when its conversions do not fit the arguments.
std::optional<std::string> fillFormat(const std::string &format, const std::vector<std::string> &args) {
    std::string out;
    size_t next = 0;
    bool sequential = false, positional = false;
    std::vector<bool> used(args.size(), false);
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i >= format.size()) return std::nullopt;
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        size_t index;
        if (format[i] == '@') {
            sequential = true;
            index = next++;
        } else {
            size_t start = i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9' && i - start < 3) ++i;
            if (i == start || i + 1 >= format.size() || format[i] != '$' || format[i + 1] != '@') return std::nullopt;
            index = std::stoul(format.substr(start, i - start));
            if (index == 0) return std::nullopt;
            --index;
            ++i;
            positional = true;
        }
        if (index >= args.size() || (sequential && positional)) return std::nullopt;
        used[index] = true;
        out += args[index];
    }
    for (bool u : used)
        if (!u) return std::nullopt;
    return out;
}

}  // namespace

std::string FLFormatChecked(const std::string &translation, const std::string &english, const std::vector<std::string> &args) {
    if (auto filled = fillFormat(translation, args)) return *filled;
    if (auto filled = fillFormat(english, args)) return *filled;
    std::string joined;
    for (const auto &a : args) joined += (joined.empty() ? "" : " ") + a;
    return joined;
}

}  // namespace apps
