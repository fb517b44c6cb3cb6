/*
 * Looks up localised text, reads defaults and quantities, turns doubles into integers without
 * overflow, and fills translated format strings. Both public format functions tag their arguments
 * with a kind and hand them to formatChecked, which runs fillFormat on the translation and then on
 * the English text. The formats are parsed here rather than given to printf, so a translation with
 * a wrong conversion is refused instead of misreading an argument. No state is kept between calls.
 */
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
    // The bound lies just under 2^63, about 9.223e18, because casting a double beyond the int64_t
    // range is undefined. Infinities end at plus or minus 9.2e18, and -2.7 becomes -2.
    constexpr double top = 9.2e18;
    return static_cast<int64_t>(std::clamp(std::trunc(value), -top, top));
}

int32_t FLTruncated32(double value) {
    if (std::isnan(value)) return 0;
    // Both 32-bit limits are exact as doubles, so clamping before the cast loses nothing: 3e9
    // gives 2147483647.
    return static_cast<int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

std::shared_ptr<QFNumber> FLNumber(double value) { return std::make_shared<QFNumber>(value); }
std::shared_ptr<QFNumber> FLNumber(int64_t value) { return std::make_shared<QFNumber>(value); }

std::shared_ptr<UIFont> FLFontWithFeature(const std::shared_ptr<UIFont> &font, int64_t type, int64_t selector) {
    return platform::fitness::fontWithFeature(font, type, selector);
}

namespace {

struct FormatArgument {
    char kind;  // '@' an object, 'd' an integer
    std::string text;
};

// The conversion at format[i] (just past the '%'): its kind, or none for one
// no argument of ours can fill; i ends on its last character.
std::optional<char> conversionKind(const std::string &format, size_t &i) {
    if (format[i] == '@') return '@';
    // Up to two length letters are skipped, so "ld" and "lld" both count as 'd', while a third
    // leaves i on a letter that is no conversion and the format is refused.
    size_t start = i;
    while (i < format.size() && (format[i] == 'l' || format[i] == 'q' || format[i] == 'h') && i - start < 2) ++i;
    if (i < format.size() && (format[i] == 'd' || format[i] == 'i' || format[i] == 'u')) return 'd';
    return std::nullopt;
}

// The format filled in, or none when its conversions do not fit the arguments.
std::optional<std::string> fillFormat(const std::string &format, const std::vector<FormatArgument> &args) {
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
        // A position has at most three digits, which keeps std::stoul within range. In "%2$ld"
        // digits stops on '$', the 2 becomes index 1, and i moves on to the 'l' for
        // conversionKind.
        size_t index;
        size_t digits = i;
        while (digits < format.size() && format[digits] >= '0' && format[digits] <= '9' && digits - i < 3) ++digits;
        if (digits > i) {
            // Something must follow the '$', since conversionKind reads format[i] unchecked. A
            // width such as "%5d" is refused here too, having no '$'.
            if (digits + 1 >= format.size() || format[digits] != '$') return std::nullopt;
            index = std::stoul(format.substr(i, digits - i));
            if (index == 0) return std::nullopt;
            --index;
            i = digits + 1;
            positional = true;
        } else {
            index = next++;
            sequential = true;
        }
        auto kind = conversionKind(format, i);
        if (!kind || index >= args.size() || (sequential && positional) || args[index].kind != *kind) return std::nullopt;
        used[index] = true;
        out += args[index].text;
    }
    // An argument the format never uses also refuses it, so a translation that drops a value is
    // not shown. Repeating a position is allowed: "%1$@ %1$@" fills from one argument.
    for (bool u : used)
        if (!u) return std::nullopt;
    return out;
}

std::string formatChecked(const std::string &translation, const std::string &english, const std::vector<FormatArgument> &args) {
    if (auto filled = fillFormat(translation, args)) return *filled;
    if (auto filled = fillFormat(english, args)) return *filled;
    std::string joined;
    for (const auto &a : args) joined += (joined.empty() ? "" : " ") + a.text;
    return joined;
}

}  // namespace

std::string FLFormatChecked(const std::string &translation, const std::string &english, const std::vector<std::string> &args) {
    std::vector<FormatArgument> objects;
    for (const auto &a : args) objects.push_back({'@', a});
    return formatChecked(translation, english, objects);
}

std::string FLFormatCheckedIntegers(const std::string &translation, const std::string &english, const std::vector<int64_t> &args) {
    std::vector<FormatArgument> numbers;
    for (int64_t a : args)
        numbers.push_back({'d', VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(a), 0)});
    return formatChecked(translation, english, numbers);
}

}  // namespace apps
