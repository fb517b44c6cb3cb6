/*
 * Declares a provider that plugs the progress alerts into the shared daily goal machinery. The
 * work is split over overrides: one narrows the requested goal types for a summary, one writes the
 * bulletin for those types, one reports its timing, and one is told of the bulletin about to show.
 * The same object also takes part as a UI provider, so a named trigger can ask it for an alert
 * directly and gets its answer through a completion.
 */
#pragma once
// The progress alerts: the coach's morning and evening updates and the
// almost-there nudge, about the rings it names (or the one the recommender
// picks), with a walk that would close them, timed out after
// "FLProgressTimeoutInterval". The first one of each day is counted. The
// engineers' triggers show one on demand (test hooks only).

#include <set>
#include <string>

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

// These are inline so that every source file including this header shares one definition of each
// constant.
inline constexpr const char *kMorningUpdateTrigger = "com.ovrin.TikoLifestyle.Trigger.MorningUpdate";
inline constexpr const char *kEveningUpdateTrigger = "com.ovrin.TikoLifestyle.Trigger.EveningUpdate";
inline constexpr const char *kAlmostThereTrigger = "com.ovrin.TikoLifestyle.Trigger.AlmostThere";
inline constexpr const char *kProgressTimeoutIntervalSetting = "FLProgressTimeoutInterval";
inline constexpr const char *kDailyProgressActivitySummaryIndexSetting = "FLDailyProgressActivitySummaryIndex";
inline constexpr const char *kFirstGoalProgressOfDayScalar = "com.ovrin.tikolifestyle.alert.FirstGoalProgressOfDay";
inline constexpr double kDefaultProgressTimeoutInterval = 1800;

class FLDailyGoalProgressSubsectionDataProvider : public FLAbstractDailyGoalSubsectionDataProvider,
                                                  public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLDailyGoalProgressSubsectionDataProvider, FLAbstractDailyGoalSubsectionDataProvider)
    platform::runtime::Id init();
    // Static, so the trigger names can be asked for before any provider exists. Each call builds a
    // fresh set, which the caller may change without affecting others.
    static std::set<std::string> alertProviderTriggerNames() {
        return {kMorningUpdateTrigger, kEveningUpdateTrigger, kAlmostThereTrigger};
    }
    int64_t sectionSubtype() const override { return 4; }
    std::string subsectionIdentifier() const override;
    std::optional<std::string> coachingSubmanagerIdentifier() const override;

    // The first wrist-on date is optional, so an implementation has to handle a day without one.
    std::vector<uint64_t> goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
        const std::vector<uint64_t> &requested, const std::shared_ptr<VKActivitySummary> &summary,
        const std::optional<platform::Value::Date> &firstWristOnDate) override;
    // The bulletin comes in by non-const reference and is filled in place. Trigger parameters,
    // event identifier and typical value may each be absent, whereas the walking minutes are a
    // plain number with no way to say "unknown".
    bool configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<VKActivitySummary> &summary,
        const std::vector<uint64_t> &goalTypes, const std::optional<platform::Value> &triggerParams,
        bool isWheelchairUser, const std::optional<std::string> &eventIdentifier,
        const std::optional<double> &typicalValueForNow, double minutesToWalkToCompleteMoveRing,
        bool hasCurrentMoveStreak) override;
    // The interval, leeway and service identifier come back through the pointers, since the return
    // value is only a bool.
    bool getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(double *expirationInterval, double *leewayInterval,
                                                                      std::string *serviceIdentifier) override;
    // The bulletin is const here: its content has to be settled in the configure step above.
    void willShowBulletinRequestWithActivitySummaryGoalTypes(const bb::BBBulletinRequest &bulletin,
                                                             const std::shared_ptr<VKActivitySummary> &summary,
                                                             const std::vector<uint64_t> &goalTypes) override;

    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &dictionary,
        int64_t reason, const Completion &completion) override;
};

}  // namespace notifications
