#pragma once
// The ring-closed celebrations: a completion request shows only the rings
// really closed, with the celebration texts, sound and movie, until
// midnight. The engineers' trigger shows one on demand (test hooks only).

#include <string>

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

inline constexpr const char *kDailyGoalCompletionTrigger = "com.ovrin.TikoLifestyle.Trigger.DailyGoalCompletion";
inline constexpr const char *kInvalidDailyGoalTypeText = "Invalid or unspecified daily goal type";

class FLDailyGoalCompletionSubsectionDataProvider : public FLAbstractDailyGoalSubsectionDataProvider,
                                                    public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLDailyGoalCompletionSubsectionDataProvider, FLAbstractDailyGoalSubsectionDataProvider)
    platform::runtime::Id init();
    static std::string alertProviderTriggerName() { return kDailyGoalCompletionTrigger; }
    int64_t sectionSubtype() const override { return 3; }
    std::string subsectionIdentifier() const override;
    std::optional<std::string> coachingSubmanagerIdentifier() const override;

    std::vector<uint64_t> goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
        const std::vector<uint64_t> &requested, const std::shared_ptr<VKActivitySummary> &summary,
        const std::optional<platform::Value::Date> &firstWristOnDate) override;
    bool configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<VKActivitySummary> &summary,
        const std::vector<uint64_t> &goalTypes, const std::optional<platform::Value> &triggerParams,
        bool isWheelchairUser, const std::optional<std::string> &eventIdentifier,
        const std::optional<double> &typicalValueForNow, double minutesToWalkToCompleteMoveRing,
        bool hasCurrentMoveStreak) override;
    bool getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(double *expirationInterval, double *leewayInterval,
                                                                      std::string *serviceIdentifier) override;
    static std::string _introMovieURLForGoalTypes(const std::vector<uint64_t> &goalTypes);

    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &dictionary,
        int64_t reason, const Completion &completion) override;
};

}  // namespace notifications
