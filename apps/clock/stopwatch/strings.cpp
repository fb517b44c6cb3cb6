/*
 * Looks up the stopwatch's localized texts and puts lap numbers into localized formats. The format
 * is scanned by hand and never handed to printf, so a translation with an unexpected conversion
 * yields bare digits instead of reading an argument that was not passed.
 */
#include "apps/clock/stopwatch/strings.h"

#include "platform/bundle/bundle.h"
#include "platform/locale/locale.h"
#include "platform/ui/ui.h"

namespace apps {

std::string LapTimerAppLocalizedString(const std::string &key, const std::string &defaultValue) {
    std::string path = platform::ui::mainBundlePath();
    auto bundle = path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPath(path);
    if (!bundle) return defaultValue;
    return bundle->localizedStringForKeyValueTable(key, defaultValue, "Localizable");
}

bool LapTimerAppMakingLaunchImage() {
    auto app = platform::ui::UIApplication::sharedApplication();
    return app && app->shouldMakeUIForDefaultPNG();
}

std::string LapTimerAppFormatLapNumber(const std::string &format, int32_t number) {
    std::string digits = platform::locale::formatDecimal(number, platform::locale::currentLocaleIdentifier());
    // Keeps a number visible even when the locale formatter returns nothing.
    if (digits.empty()) digits = std::to_string(number);
    std::string out;
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            out.push_back('%');
            i = j;
            continue;
        }
        // An optional "1$", then the length and the conversion.
        if (j + 1 < format.size() && format[j] == '1' && format[j + 1] == '$') j += 2;
        // Skips at most two l's: "%lld" passes, while "%llld" stops on the third and gives the
        // digits alone.
        size_t lengthStart = j;
        while (j < format.size() && format[j] == 'l' && j - lengthStart < 2) ++j;
        if (j >= format.size() || (format[j] != 'd' && format[j] != 'i' && format[j] != 'u')) return digits;
        if (++conversions > 1) return digits;
        out += digits;
        i = j;
    }
    // With 7, "Lap %d" gives "Lap 7", while "Lap" alone gives "7".
    return conversions == 1 ? out : digits;
}

}  // namespace apps
