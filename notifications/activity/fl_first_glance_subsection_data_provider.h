#pragma once
// First glances about yesterday: the weekly summary with next week's
// recommended Move goal, an award, how the rings closed, yesterday's
// workout. One request becomes one or two bulletins (sharing the request's
// record identifier), shown until a time-out (midnight by default), the
// wearer's clearing or the next request; its response goes back once, when
// the first of them leaves. The demonstration weekly summary and the
// engineers' triggers are answered only with the test hooks on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/activity/fl_activity_subsection_data_provider.h"
#include "platform/dispatch/queue.h"
#include "platform/shell/complication_service.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

inline constexpr const char *kShowWeeklyGoalBulletinNotification = "ShowWeeklyGoalBulletinNotification";
inline constexpr const char *kWeeklyGoalTrigger = "com.ovrin.TikoLifestyle.Trigger.WeeklyGoal";
inline constexpr const char *kFirstGlanceTrigger = "com.ovrin.TikoLifestyle.Trigger.FirstGlance";
inline constexpr const char *kFirstGlanceTimeoutIntervalSetting = "FLFirstGlanceTimeoutInterval";
inline constexpr double kFirstGlanceTimerLeeway = 300;
inline constexpr double kDemonstrationRecommendedGoal = 300;

// The demonstration week: goal 280, five goals met, the totals and the
// seven days.
platform::Value FLDemonstrationWeeklySummaryInfo();
// The weekly summary's known entries with usable values (finite, not
// negative; at most seven daily totals); nothing when it is no dictionary.
std::optional<platform::Value> FLSanitizedWeeklySummaryInfo(const platform::Value &info);

class FLFirstGlanceSubsectionDataProvider : public platform::runtime::QFObject,
                                            public FLActivitySubsectionDataProvider,
                                            public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLFirstGlanceSubsectionDataProvider, platform::runtime::QFObject)
    platform::runtime::Id init();
    ~FLFirstGlanceSubsectionDataProvider() override;
    int64_t sectionSubtype() const override { return 5; }
    std::string subsectionIdentifier() const override;
    std::optional<std::string> coachingSubmanagerIdentifier() const override;

    bool respondsToShowCoachingAlertRequest() const override { return true; }
    void showCoachingAlertRequest(const VKCoachingAlertRequest &request) override;
    bool respondsToCoachingAlertDismissedWithAction() const override { return true; }
    void coachingAlertDismissedWithAction(const VKCoachingAlertDismissAction &action) override;
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &parameters, const std::optional<platform::Value> &lastCleared) override;
    std::optional<platform::Value> clearedInfoForBulletinsLastClearedInfo(
        const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<platform::Value> &lastClearedInfo) override;
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &) override {}
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &dictionary,
        int64_t reason, const Completion &completion) override;

    // Any thread.
    void _showCoachingAlertRequestForUITrigger(const std::optional<VKCoachingAlertRequest> &request, bool forUITrigger);
    // The bulletins a request makes (the builders), without showing them.
    std::vector<bb::BBBulletinRequest> _bulletinsForRequest(const std::optional<VKCoachingAlertRequest> &request,
                                                            bool forUITrigger);

    const std::shared_ptr<platform::dispatch::Queue> &bulletinQueue() const { return queue_; }
    // Tests: the health store the trigger's query reads.
    void _setHealthStore(const std::shared_ptr<platform::health::VKHealthStore> &store) { store_ = store; }

  private:
    bb::BBBulletinRequest _makeBulletinRequestwithAlertForFirstGlanceType(
        const std::optional<VKCoachingAlertRequest> &request, int64_t type);
    std::optional<bb::BBBulletinRequest> _createWeeklySummaryFirstGlanceWithAlertRequestForUITrigger(
        const std::optional<VKCoachingAlertRequest> &request, bool forUITrigger);
    std::optional<bb::BBBulletinRequest> _createAchievementFirstGlanceWithAlertRequestForType(
        const std::optional<VKCoachingAlertRequest> &request, int64_t type);
    std::optional<bb::BBBulletinRequest> _createRingsFirstGlanceWithAlertRequestForType(
        const std::optional<VKCoachingAlertRequest> &request, int64_t type);
    std::optional<bb::BBBulletinRequest> _createFirstGlanceForYesterdayWorkoutWithAlertRequest(
        const std::optional<VKCoachingAlertRequest> &request);
    void _addBulletinsAlertRequest(const std::vector<bb::BBBulletinRequest> &bulletins,
                                   const std::optional<VKCoachingAlertRequest> &request);
    void _queue_removeBulletinWithRecordID(const std::string &recordID);
    void _queue_returnOrClearResponseForRecordID(const std::string &recordID);

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::vector<bb::BBBulletinRequest> current_;
    std::optional<VKCoachingAlertResponse> response_;
    std::shared_ptr<platform::shell::WHLSPowerEfficientTimer> timer_;
    int token_ = -1;
    std::shared_ptr<platform::health::VKHealthStore> store_;
};

}  // namespace notifications
