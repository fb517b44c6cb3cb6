#include "notifications/activity/fl_subsection_providers.h"

#include <cmath>
#include <limits>

#include "notifications/activity/fl_fit_summary_feed.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/calendar.h"

namespace notifications {
namespace {

namespace health = platform::health;

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.activity", "FitSummaryFeed");
    return h;
}

}  // namespace

void FLDecliningSubsectionDataProvider::showCoachingAlertRequest(const VKCoachingAlertRequest &request) {
    auto delegate = this->delegate();
    if (!delegate) return;
    auto response = delegate->subsectionDataProviderPreConfiguredResponseForRequest(this, request);
    if (!response) return;
    logger().notice("%@ has nothing to show for %@", objectClass()->name(), request.UUID);
    response->failed = true;
    response->endDate = response->startDate;
    delegate->subsectionDataProviderReturnCoachingAlertResponse(this, response);
}

std::string FLAchievementSubsectionDataProvider::subsectionIdentifier() const {
    return health::VKCoachingAchievementSubsectionIdentifier;
}
std::optional<std::string> FLAchievementSubsectionDataProvider::coachingSubmanagerIdentifier() const {
    return health::VKCoachingAchievementManagerIdentifier;
}

std::string fitSummaryFeedLocalizedString(const std::string &key) {
    auto bundle = FLFitSummaryFeedBundle();
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

double secondsUntilTomorrow() {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    return platform::runtime::QFCalendar::startOfDayByAddingDays(1, now) - now;
}

std::optional<double> fitSummaryFeedIntervalSetting(const char *key) {
    const platform::Value v = platform::prefs::copyValue(kFitSummaryFeedPreferencesDomain, key);
    std::optional<double> s = v.asReal() ? v.asReal()
                              : v.asInt() ? std::optional<double>(static_cast<double>(*v.asInt()))
                                          : std::nullopt;
    if (!s || !std::isfinite(*s) || *s < std::numeric_limits<double>::epsilon()) return std::nullopt;
    return s;
}

PLATFORM_RUNTIME_REGISTER(FLDecliningSubsectionDataProvider) {}
PLATFORM_RUNTIME_REGISTER(FLAchievementSubsectionDataProvider) {}

}  // namespace notifications
