/*
 * Answers identifiers from the preferences and the main bundle, sizes from the screen, and texts
 * from the locale or a number of seconds. Nothing but the log handle is kept here between calls,
 * so each lookup asks its source again.
 */
#include "platform/phoneui/services.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>

#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/graphics.h"
#include "platform/ui/screen_sizes.h"

namespace platform::phoneui {

std::string TPHCallsAppBundleIdentifier() {
    Value v = prefs::copyValue(kPhoneUIDomain, kCallsAppIdentifierKey);
    // An empty string counts as unset and falls back to the default.
    if (v.isString() && !v.stringValue().empty()) return v.stringValue();
    return kDefaultCallsAppBundleIdentifier;
}

std::string TPHMainBundleIdentifier() {
    std::string path = ui::mainBundlePath();
    if (path.empty()) return {};
    auto bundle = bundle::Bundle::bundleWithPath(path);
    return bundle ? bundle->bundleIdentifier() : std::string();
}

bool TPHDeviceScreenSizeIsCompact() { return ui::deviceVariant() == ui::kCompactScreen.variant; }

double TPHDeviceSizeDouble(double compact, double large) { return TPHDeviceScreenSizeIsCompact() ? compact : large; }

double TPHLayoutMetricFromPixels(double pixels) { return pixels / ui::kScreenScale; }

void tph_ensure_on_main_queue(std::function<void()> block) {
    if (!block) return;
    if (dispatch::detail::onMainThread()) {
        block();
        return;
    }
    // Off the main thread this returns before the block has run, so whatever the block captures
    // must outlive the call.
    dispatch::Queue::main()->async(std::move(block));
}

std::string tph_localizedUppercaseString(const std::string &text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    // Case rules depend on the locale, and the result can be longer than the input.
    s.toUpper(icu::Locale(locale::currentLocaleIdentifier().c_str()));
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string TPHFormattedStringForSeconds(double seconds) {
    // Written as a negated test so that NaN becomes 0 too.
    if (!(seconds > 0)) seconds = 0;
    // Keeps the cast below in range, even for infinity.
    if (seconds > 1e9) seconds = 1e9;
    const long long total = static_cast<long long>(std::floor(seconds));
    // 3723 seconds give h = 1, m = 62 % 60 = 2 and s = 3, so "1:02:03".
    const long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
    if (h > 0) return platform::format("%lld:%02lld:%02lld", h, m, s);
    return platform::format("%lld:%02lld", m, s);
}

const log::Handle &phoneUILog() {
    static const log::Handle handle("com.ovrin.phoneui", "general");
    return handle;
}

}  // namespace platform::phoneui
