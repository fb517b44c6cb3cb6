/*
 * Looks up the app's texts and fills two-argument formats. Both lookups of outside state have a
 * fallback: without a bundle the caller's default is used, and without an application no launch
 * image is being made.
 */
#include "apps/clock/worldclock/strings.h"

#include "platform/bundle/bundle.h"
#include "platform/ui/ui.h"

namespace apps {

std::string TWCLocalizedString(const std::string &key, const std::string &defaultValue) {
    std::string path = platform::ui::mainBundlePath();
    auto bundle = path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPath(path);
    if (!bundle) return defaultValue;
    return bundle->localizedStringForKeyValueTable(key, defaultValue, "Localizable");
}

// The first "%@" takes first and any later one takes second. Numbered arguments do not advance
// that count, so "%2$@, %@" with "a" and "b" gives "b, a". "%%" becomes "%"; an unknown sequence
// such as "%d" and a lone "%" at the end are copied unchanged.
std::string TWCFormatTwoObjects(const std::string &format, const std::string &first, const std::string &second) {
    std::string out;
    int next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        if (format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (format[i + 1] == '@') {
            out += next++ == 0 ? first : second;
            ++i;
            continue;
        }
        if (i + 3 < format.size() && (format[i + 1] == '1' || format[i + 1] == '2') && format[i + 2] == '$' &&
            format[i + 3] == '@') {
            out += format[i + 1] == '1' ? first : second;
            // The argument is four characters long; the loop's own increment steps over the
            // fourth.
            i += 3;
            continue;
        }
        out.push_back(format[i]);
    }
    return out;
}

bool TWCMakingLaunchImage() {
    auto app = platform::ui::UIApplication::sharedApplication();
    return app && app->shouldMakeUIForDefaultPNG();
}

}  // namespace apps
