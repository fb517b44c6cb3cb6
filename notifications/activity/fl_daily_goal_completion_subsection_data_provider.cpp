#include "notifications/activity/fl_daily_goal_completion_subsection_data_provider.h"

#include <cmath>

#include "notifications/activity/activity_summary_fit_summary_feed.h"
#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"
#include "platform/contacts/owner_card.h"
#include "platform/dispatch/clock.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/log/log.h"
#include "platform/runtime/calendar.h"

namespace notifications {
namespace {

namespace health = platform::health;
namespace fitness = platform::fitness;
using platform::Value;
using platform::runtime::QFCalendar;

}  // namespace

platform::runtime::Id FLDailyGoalCompletionSubsectionDataProvider::init() {
    FLAbstractDailyGoalSubsectionDataProvider::init();
    auto self = std::static_pointer_cast<FLDailyGoalCompletionSubsectionDataProvider>(shared_from_this());
    platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
        self, kDailyGoalCompletionTrigger, std::nullopt);
    return self;
}

std::string FLDailyGoalCompletionSubsectionDataProvider::subsectionIdentifier() const {
    return health::VKCoachingDailyGoalCompletionSubsectionIdentifier;
}

std::optional<std::string> FLDailyGoalCompletionSubsectionDataProvider::coachingSubmanagerIdentifier() const {
    return health::VKCoachingDailyGoalCompletionManagerIdentifier;
}

std::vector<uint64_t>
FLDailyGoalCompletionSubsectionDataProvider::goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
    const std::vector<uint64_t> &requested, const std::shared_ptr<VKActivitySummary> &summary,
    const std::optional<Value::Date> &) {
    std::vector<uint64_t> out;
    if (!summary) return out;
    for (uint64_t t : requested)
        if (t >= 1 && t <= 3 && percentCompleteForGoalType(*summary, t) >= 1.0) out.push_back(t);
    return out;
}

bool FLDailyGoalCompletionSubsectionDataProvider::
    configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<VKActivitySummary> &summary,
        const std::vector<uint64_t> &goalTypes, const std::optional<Value> &triggerParams, bool isWheelchairUser,
        const std::optional<std::string> &, const std::optional<double> &, double, bool) {
    using Localizer = fitness::VUZOActivityBulletinContentLocalizer;
    const std::string title = Localizer::titleForCompletedGoalTypes({}, isWheelchairUser);
    const std::string extendedTitle = Localizer::titleForCompletedGoalTypes(goalTypes, isWheelchairUser);
    std::optional<std::string> firstName = platform::contacts::ABCopyOwnerFirstName();
    bool exceeded = summary && goalTypes.size() == 1 && percentCompleteForGoalType(*summary, goalTypes[0]) > 1.01;
    double date = platform::dispatch::currentDateSinceReferenceDate();
    if (triggerParams && triggerParams->isDictionary()) {
        if (const Value *n = triggerParams->get("name"); n && n->asString()) firstName = *n->asString();
        if (const Value *s = triggerParams->get("single"); s && s->isBool()) exceeded = s->boolValue();
        // The trigger checked the hour already (0–23).
        if (auto h = fitSummaryFeedFiniteNumber(triggerParams->get("hour")); h && *h >= 0 && *h <= 23)
            date = QFCalendar::startOfDay(date) + std::floor(*h) * 3600;
    }
    const auto body = Localizer::descriptionForCompletedGoalTypes(goalTypes, exceeded, date, firstName, isWheelchairUser);
    bulletin.setTitle(title);
    bulletin.clearSubtitle();
    bulletin.setSound({fitness::kVUZOToneAlertTypeActivity, fitness::kVUZOToneAlertTopicActivityGoalAttained});
    bulletin.setContextValueForKey(Value(extendedTitle), health::VKCoachingExtendedTitleContextKey);
    bulletin.setContextValueForKey(Value(body.value_or("")), health::VKCoachingLowerTextContextKey);
    bulletin.setContextValueForKey(Value(_introMovieURLForGoalTypes(goalTypes)), health::VKCoachingIntroMovieURLContextKey);
    if (!body) {
        fitSummaryFeedLog().error("Trying to add or update a bulletin that we can't localize! PLEASE FILE A RADIX.");
        return false;
    }
    return true;
}

bool FLDailyGoalCompletionSubsectionDataProvider::getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(
    double *expirationInterval, double *leewayInterval, std::string *serviceIdentifier) {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    const double interval = QFCalendar::startOfDayByAddingDays(1, now) - now;
    if (expirationInterval) *expirationInterval = interval;
    if (leewayInterval) *leewayInterval = interval / 30;
    if (serviceIdentifier) *serviceIdentifier = health::VKCoachingDailyGoalCompletionManagerIdentifier;
    return true;
}

std::string FLDailyGoalCompletionSubsectionDataProvider::_introMovieURLForGoalTypes(const std::vector<uint64_t> &goalTypes) {
    if (goalTypes.empty()) return {};
    return fitness::VUZOCelebrationAssetLoader::movieURLForGoalType(goalTypes.size() == 3 ? 4 : goalTypes[0]);
}

void FLDailyGoalCompletionSubsectionDataProvider::
    requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &, const std::string &name, const Value &dictionary, int64_t,
        const Completion &completion) {
    auto done = [&](bool ok, const std::string &text) {
        if (completion) completion(ok, text);
    };
    if (name != kDailyGoalCompletionTrigger) return done(false, {});
    // A made-up celebration is for devices set up for testing only.
    if (!fitSummaryFeedTestHooksEnabled()) return done(false, "UI triggers are answered only while the test hooks are on");
    if (const Value *h = dictionary.get("hour")) {
        auto hour = fitSummaryFeedFiniteNumber(h);
        if (!hour || !(*hour >= 0 && *hour <= 23)) return done(false, "Invalid hour: it must be 0 to 23");
    }
    if (const Value *p = dictionary.get("percent")) {
        auto percent = fitSummaryFeedFiniteNumber(p);
        if (!percent || !(*percent >= 0 && *percent <= 1000)) return done(false, "Invalid percent: it must be 0 to 1000");
    }
    std::vector<uint64_t> types;
    std::string errorText;
    if (const Value *names = dictionary.get("goalTypes"); names && names->asString()) {
        const std::string &all = *names->asString();
        size_t at = 0;
        while (at <= all.size()) {
            size_t comma = all.find(',', at);
            if (comma == std::string::npos) comma = all.size();
            const uint64_t t = fitness::VUZODailyGoalTypeForName(all.substr(at, comma - at));
            if (t) types.push_back(t);
            else errorText = kInvalidDailyGoalTypeText;
            at = comma + 1;
        }
    }
    if (const Value *bits = dictionary.get("goals")) {
        if (auto n = fitSummaryFeedFiniteNumber(bits); n && *n >= 0 && *n < 1e18)
            types = fitness::VUZODailyGoalTypesForBitField(static_cast<uint64_t>(*n));
    }
    if (types.empty()) types = {1, 2, 3};
    showAlertForGoalTypesOverrideRecommendationTriggerParamsAlertRequest(types, true, dictionary, std::nullopt);
    done(true, errorText);
}

PLATFORM_RUNTIME_REGISTER(FLDailyGoalCompletionSubsectionDataProvider) {
    c.method<&FLDailyGoalCompletionSubsectionDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
