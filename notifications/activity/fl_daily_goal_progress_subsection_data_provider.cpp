#include "notifications/activity/fl_daily_goal_progress_subsection_data_provider.h"

#include <algorithm>
#include <cmath>

#include "notifications/activity/activity_summary_fit_summary_feed.h"
#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"
#include "platform/analytics/analytics.h"
#include "platform/base/format.h"
#include "platform/contacts/owner_card.h"
#include "platform/dispatch/clock.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/calendar.h"

namespace notifications {
namespace {

namespace health = platform::health;
namespace fitness = platform::fitness;
using platform::Value;
using platform::runtime::QFCalendar;

// A finite number of the trigger's parameters.
std::optional<double> finiteNumber(const Value &params, const char *key) {
    return fitSummaryFeedFiniteNumber(params.get(key));
}

}  // namespace

platform::runtime::Id FLDailyGoalProgressSubsectionDataProvider::init() {
    FLAbstractDailyGoalSubsectionDataProvider::init();
    auto self = std::static_pointer_cast<FLDailyGoalProgressSubsectionDataProvider>(shared_from_this());
    for (const auto &name : alertProviderTriggerNames())
        platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
            self, name, std::nullopt);
    return self;
}

std::string FLDailyGoalProgressSubsectionDataProvider::subsectionIdentifier() const {
    return health::VKCoachingDailyGoalProgressSubsectionIdentifier;
}

std::optional<std::string> FLDailyGoalProgressSubsectionDataProvider::coachingSubmanagerIdentifier() const {
    return health::VKCoachingDailyGoalProgressManagerIdentifier;
}

std::vector<uint64_t>
FLDailyGoalProgressSubsectionDataProvider::goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
    const std::vector<uint64_t> &requested, const std::shared_ptr<VKActivitySummary> &summary,
    const std::optional<Value::Date> &firstWristOnDate) {
    if (!requested.empty() && requested[0] != 0) {
        if (requested[0] == 4) return {1, 2, 3};
        return requested;
    }
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    fitSummaryFeedLog().debug("Calling code to get goals with activity summary (%@), firstWristOnDateToday (%@), and current time (%@)",
                   summary ? summary->description() : std::string("(null)"),
                   firstWristOnDate ? platform::format("%.0f", firstWristOnDate->secondsSinceReference) : std::string("(null)"),
                   platform::format("%.0f", now));
    std::optional<double> wristOn;
    if (firstWristOnDate) wristOn = firstWristOnDate->secondsSinceReference;
    return {fitness::VUZODailyGoalProgressGoalRecommender::goalTypeForActivitySummaryFirstWristOnDateCurrentDate(
        summary, wristOn, now)};
}

bool FLDailyGoalProgressSubsectionDataProvider::
    configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<VKActivitySummary> &summary,
        const std::vector<uint64_t> &goalTypes, const std::optional<Value> &triggerParams, bool isWheelchairUser,
        const std::optional<std::string> &eventIdentifier, const std::optional<double> &typicalValueForNow,
        double minutesToWalkToCompleteMoveRing, bool hasCurrentMoveStreak) {
    using Localizer = fitness::VUZOActivityBulletinContentLocalizer;
    const auto unitManager = formattingManager() ? formattingManager()->unitManager() : nullptr;
    Localizer::IncompleteDescription d;
    d.goalTypes = goalTypes;
    d.firstName = platform::contacts::ABCopyOwnerFirstName();
    const uint64_t goalType = goalTypes.empty() ? 0 : goalTypes[0];
    d.date = platform::dispatch::currentDateSinceReferenceDate();

    auto has = [&](uint64_t t) { return std::find(goalTypes.begin(), goalTypes.end(), t) != goalTypes.end(); };
    double exerciseLeft =
        summary ? remainingValueForGoalTypeUnitManager(*summary, 2, unitManager) : 0;
    const int64_t remainingExercise =
        std::isfinite(exerciseLeft) && exerciseLeft > 0 ? static_cast<int64_t>(std::min(exerciseLeft, 1e6)) : 0;
    const int64_t moveWalk = std::isfinite(minutesToWalkToCompleteMoveRing) && minutesToWalkToCompleteMoveRing > 0
                                 ? static_cast<int64_t>(std::min(minutesToWalkToCompleteMoveRing, 1e6))
                                 : 0;
    if (has(1) && has(2)) {
        if (moveWalk >= 1 && remainingExercise >= 1) d.walkMinutes = std::max(moveWalk, remainingExercise);
        else fitSummaryFeedLog().info("Either move or exercise walk suggestion exceeded the maximum allowed value, not going to show walk suggestion.");
    } else if (has(2)) {
        d.walkMinutes = remainingExercise;
    } else {
        d.walkMinutes = moveWalk;
    }

    if (summary) {
        d.percent = percentCompleteForGoalType(*summary, goalType);
        d.value = valueForGoalTypeUnitManager(*summary, goalType, unitManager);
        d.remaining = typicalValueForNow && std::isfinite(*typicalValueForNow)
                          ? std::ceil(*typicalValueForNow - d.value)
                          : remainingValueForGoalTypeUnitManager(*summary, goalType, unitManager);
    }
    // Engineers' parameters: out-of-range numbers are held to what a day
    // and a ring can be, not let through to move dates or texts.
    if (triggerParams && triggerParams->isDictionary()) {
        if (const Value *n = triggerParams->get("name"); n && n->asString()) d.firstName = *n->asString();
        if (auto p = finiteNumber(*triggerParams, "percent")) d.percent = std::clamp(*p, 0.0, 1000.0) / 100;
        if (auto c = finiteNumber(*triggerParams, "count")) d.remaining = std::trunc(std::clamp(*c, -1e6, 1e6));
        if (auto h = finiteNumber(*triggerParams, "hour"))
            d.date = QFCalendar::startOfDay(d.date) + std::trunc(std::clamp(*h, 0.0, 23.0)) * 3600;
    }
    d.energyUnit = unitManager ? unitManager->userActiveEnergyBurnedUnit() : health::VKUnit::kilocalorieUnit();
    d.wheelchairUser = isWheelchairUser;
    d.eventIdentifier = eventIdentifier;
    d.hasCurrentMoveStreak = hasCurrentMoveStreak;

    const std::string title = Localizer::titleForIncompleteGoalTypes(goalTypes, d.percent, d.remaining, eventIdentifier);
    const auto body = Localizer::descriptionForIncompleteGoalTypes(d);
    bulletin.setSound({fitness::kVUZOToneAlertTypeActivity, fitness::kVUZOToneAlertTopicActivityGoalBehind});
    bulletin.setTitle(title);
    bulletin.clearSubtitle();
    bulletin.setContextValueForKey(Value(title), health::VKCoachingExtendedTitleContextKey);
    if (body) bulletin.setContextValueForKey(Value(*body), health::VKCoachingLowerTextContextKey);
    return body.has_value();
}

bool FLDailyGoalProgressSubsectionDataProvider::getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(
    double *expirationInterval, double *leewayInterval, std::string *serviceIdentifier) {
    const double interval = fitSummaryFeedIntervalSetting(kProgressTimeoutIntervalSetting).value_or(kDefaultProgressTimeoutInterval);
    if (expirationInterval) *expirationInterval = interval;
    if (leewayInterval) *leewayInterval = interval / 30;
    if (serviceIdentifier) *serviceIdentifier = health::VKCoachingDailyGoalCompletionManagerIdentifier;
    return true;
}

void FLDailyGoalProgressSubsectionDataProvider::willShowBulletinRequestWithActivitySummaryGoalTypes(
    const bb::BBBulletinRequest &, const std::shared_ptr<VKActivitySummary> &summary,
    const std::vector<uint64_t> &goalTypes) {
    if (!summary) return;
    const int64_t index = summary->_activitySummaryIndex();
    const Value stored =
        platform::prefs::copyValue(kFitSummaryFeedPreferencesDomain, kDailyProgressActivitySummaryIndexSetting);
    if (stored.asInt() && *stored.asInt() == index) return;
    platform::Error error;
    if (!platform::prefs::setValue(kFitSummaryFeedPreferencesDomain, kDailyProgressActivitySummaryIndexSetting,
                                   Value(index), &error))
        fitSummaryFeedLog().error("Cannot keep the day of the last progress alert: %@", error);
    platform::analytics::setValueForScalarKey(kFirstGoalProgressOfDayScalar,
                                              static_cast<int64_t>(fitness::VUZOBitFieldForDailyGoalTypes(goalTypes)));
}

void FLDailyGoalProgressSubsectionDataProvider::
    requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &, const std::string &name, const Value &, int64_t, const Completion &completion) {
    auto done = [&](bool ok, const std::string &text) {
        if (completion) completion(ok, text);
    };
    if (!alertProviderTriggerNames().count(name)) return done(false, "Unsupported trigger name");
    // A made-up progress alert is for devices set up for testing only.
    if (!fitSummaryFeedTestHooksEnabled()) return done(false, "UI triggers are answered only while the test hooks are on");
    std::string event;
    std::optional<Value> params;
    if (name == kMorningUpdateTrigger) {
        fitSummaryFeedLog().notice("Whirlen UI Trigger! Showing morning update alert with current data.");
        event = health::VKCoachingProgressEventMorningUpdate;
    } else if (name == kEveningUpdateTrigger) {
        fitSummaryFeedLog().notice("Whirlen UI Trigger! Showing evening update alert with current data.");
        event = health::VKCoachingProgressEventEveningUpdate;
    } else if (name == kAlmostThereTrigger) {
        fitSummaryFeedLog().notice("Whirlen UI Trigger! Showing evening update alert with 90%% move goal.");
        event = health::VKCoachingProgressEventAlmostThere;
        params = Value::dictionary();
        params->set("percent", Value(int64_t{90}));
        fitSummaryFeedLog().notice("UI Trigger using %{public}@ as ring percentage.", "90");
    } else {
        return done(false, "Unsupported trigger type");
    }
    VKCoachingAlertRequest request;
    request.submanagerIdentifier = *coachingSubmanagerIdentifier();
    request.UUID = Value::Uuid::random().string();
    request.userInfo.set(health::VKCoachingProgressEventIdentifierKey, Value(event));
    showAlertForGoalTypesOverrideRecommendationTriggerParamsAlertRequest({1}, true, params, request);
    done(true, {});
}

PLATFORM_RUNTIME_REGISTER(FLDailyGoalProgressSubsectionDataProvider) {
    c.method<&FLDailyGoalProgressSubsectionDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
