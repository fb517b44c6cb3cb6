// What the subsection providers share: texts, settings, the day.

#include "notifications/activity/fl_subsection_providers.h"

#include <cmath>
#include <limits>

#include "notifications/activity/fl_fit_summary_feed.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/calendar.h"

namespace notifications {

// Without a bundle the text is empty, so callers always get a string they can use.
std::string fitSummaryFeedLocalizedString(const std::string &key) {
    auto bundle = FLFitSummaryFeedBundle();
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

// Both values come from one clock reading, so the difference cannot mix two days. At 22:30 on an
// ordinary day the result is 5400.
double secondsUntilTomorrow() {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    return platform::runtime::QFCalendar::startOfDayByAddingDays(1, now) - now;
}

const platform::log::Handle &fitSummaryFeedLog() {
    static const platform::log::Handle h("com.ovrin.activity", "FitSummaryFeed");
    return h;
}

// Accepts a real or a signed integer, so a stored 300 reads as 300.0.
std::optional<double> fitSummaryFeedIntervalSetting(const char *key) {
    const platform::Value v = platform::prefs::copyValue(kFitSummaryFeedPreferencesDomain, key);
    std::optional<double> s = v.asReal() ? v.asReal()
                              : v.asInt() ? std::optional<double>(static_cast<double>(*v.asInt()))
                                          : std::nullopt;
    // Zero, negative, infinite and NaN values count as not set, so a returned interval is always
    // positive and finite.
    if (!s || !std::isfinite(*s) || *s < std::numeric_limits<double>::epsilon()) return std::nullopt;
    return s;
}

// Unlike the interval setting, this also takes unsigned integers and lets zero and negative
// numbers through; range checks are left to the caller. A null pointer gives nothing.
std::optional<double> fitSummaryFeedFiniteNumber(const platform::Value *v) {
    if (!v) return std::nullopt;
    std::optional<double> n = v->asReal()   ? v->asReal()
                              : v->asInt()  ? std::optional<double>(static_cast<double>(*v->asInt()))
                              : v->asUInt() ? std::optional<double>(static_cast<double>(*v->asUInt()))
                                            : std::nullopt;
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}


}  // namespace notifications
