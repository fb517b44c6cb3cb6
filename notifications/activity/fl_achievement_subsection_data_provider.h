#pragma once
// Achievement alerts: an earned award is shown with its badge and
// celebration movie, only when its badge model is on the device; any
// number of them stay until one shared time-out (the first shown while
// none was armed starts it) or until cleared one by one, each returning its
// own coaching response once. Two system-wide notifications show
// demonstration awards and the engineers' trigger any award (test hooks
// only).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "notifications/activity/fl_activity_subsection_data_provider.h"
#include "platform/dispatch/queue.h"
#include "platform/health/achievements.h"
#include "platform/shell/complication_service.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

inline constexpr const char *FLAlertProviderUITriggerNameAchievement = "com.ovrin.TikoLifestyle.Trigger.Achievement";
inline constexpr const char *FLAlertProviderShowDemoAchievementNotification = "FLAlertProviderShowDemoAchievementNotification";
inline constexpr const char *FLAlertProviderShowDemoAchievementNotification2 = "FLAlertProviderShowDemoAchievementNotification2";
inline constexpr const char *kAchievementTimeoutIntervalSetting = "FLAchievementTimeoutInterval";
inline constexpr double kAchievementTimerLeeway = 300;
inline constexpr const char *kMustSpecifyActivityTypeText =
    "Must specify activityType for achievements of type VKAchievementTypeFirstSessionOfType or "
    "VKAchievementTypeBestSessionCalories";
inline constexpr const char *kInternalSuppressedTitle = "[Internal] Achievement Alert Suppressed";

// "yyyy-MM-dd HH:mm:ss" in the local calendar, blanks and quotes around it
// trimmed; nothing for text that is no such date.
std::optional<double> FLAchievementTriggerDate(const std::string &text);

class FLAchievementSubsectionDataProvider : public platform::runtime::QFObject,
                                            public FLActivitySubsectionDataProvider,
                                            public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLAchievementSubsectionDataProvider, platform::runtime::QFObject)
    platform::runtime::Id init();
    ~FLAchievementSubsectionDataProvider() override;
    int64_t sectionSubtype() const override { return 1; }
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

    static std::string _introMovieURLForAchievementIdentifier(const std::string &identifier);
    // On the main queue; the request may be absent (demonstrations,
    // triggers), the achievement too (a request that carried none).
    void _showAlertForAchievementRequest(const std::shared_ptr<platform::health::VKAchievement> &achievement,
                                         const std::optional<VKCoachingAlertRequest> &request);
    void _showDemoAchievement();
    void _showDemoAchievement2();

    const std::shared_ptr<platform::dispatch::Queue> &bulletinQueue() const { return queue_; }

  private:
    void _timerFired();
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::map<std::string, bb::BBBulletinRequest> bulletins_;
    std::map<std::string, VKCoachingAlertResponse> responses_;
    std::shared_ptr<platform::shell::WHLSPowerEfficientTimer> timer_;  // main queue
    int demoToken_ = -1, demoToken2_ = -1;
};

}  // namespace notifications
