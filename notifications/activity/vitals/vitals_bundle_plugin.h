#pragma once
// VitalsBundle: the health daemon's activity plug-in. Made by the daemon,
// it builds the activity managers in their order with their collaborators,
// answers the daemon's plug-in calls, and gates the stand reminder: the
// sedentary timer's request reaches the coaching alert notifier only when
// the activity app is set up and activity alerts are not suppressed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/health/daemon_plugin.h"

namespace notifications {

namespace health = platform::health;
using health::VKActivityObjectPtr;
using platform::runtime::Id;

inline constexpr const char *kFLVitalsBundlePluginIdentifier = "com.ovrin.VitalsBundlePlugin";

class FLVitalsBundlePlugin : public health::VKDaemonExtensionPlugin,
                             public health::FLSedentaryTimerAlertDelegate,
                             public health::VKDaemonReadyObserver {
  public:
    PLATFORM_RUNTIME_CLASS(FLVitalsBundlePlugin, health::VKDaemonExtensionPlugin)
    Id initWithHealthDaemon(const Id &daemon);
    std::string pluginIdentifier() const override { return kFLVitalsBundlePluginIdentifier; }
    // Null (error filled) when the health server cannot be made.
    VKActivityObjectPtr serverWithClientError(const Id &client, platform::Error *error);
    void registerServerNotificationTypes(const Id &server, uint64_t types);
    void unregisterServerForNotifications(const Id &server);
    bool _isActivityAppSetupComplete() const;
    void showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
        const std::optional<std::string> &experiment) override;
    void hideSedentaryActivityAlert() override;
    bool daemonDidReceiveNotification(const std::string &name) override;
    std::vector<VKActivityObjectPtr> dataCollectors();
    void setCurrentActivityCacheOverrideDateTimeZoneCompletion(double date, const std::optional<std::string> &timeZone,
                                                                std::function<void(bool, const platform::Error &)> completion);
    void wristStateChangedToOnWrist() override;
    void wristStateChangedToOffWrist() override;
    void wristStateDetectionDisabled() override;
    void daemonReady(const std::shared_ptr<health::VKHealthDaemon> &daemon) override;
    // A query server for the current-activity-cache query class only.
    VKActivityObjectPtr queryServerForUUIDServerDataObjectQueryClassClientProxyClientProfileQueryDelegate(
        const std::string &uuid, const Id &dataObject, const std::string &queryClass, const Id &clientProxy,
        const Id &client, const Id &profile, const Id &queryDelegate);
    VKActivityObjectPtr guidedBreathingServerWithClientConfigurationDaemonDelegate(const Id &client, const Id &configuration,
                                                                                 const Id &daemon, const Id &delegate);
    void _setPluginTholvaneFeeder(const Id &feeder);
    void _setPluginHeartRateEnable(bool enable);

    // The properties.
    VKActivityObjectPtr achievementManager, achievementDefinitionAlertManager, achievementDefinitionAlertSuppressor,
        achievementDefinitionAlertNotifier, dailyGoalProgressManager, dailyGoalCompletionManager,
        deepBreathingCoachingSubmanager, vigorliteDataCollector, dailyHeartRateManager, activityCacheManager,
        firstGlanceManager, deepBreathingWeeklySummarySubmanager, dataLogger, hidHandler, workoutAutopauseManager,
        heartRateNotificationManager;
    std::shared_ptr<health::FLNotificationReceiver> quibWristEventManager, trestloSettings;
    std::shared_ptr<health::FLSedentaryTimer> sedentaryTimer;
    std::shared_ptr<health::FLCoachingAlertNotifier> coachingAlertNotifier;
    std::shared_ptr<health::FLActivityAlertSuppressionManager> alertSuppressionManager;
    VKActivityObjectPtr coachingManager() const { return coachingManager_; }
    VKActivityObjectPtr actionConditionMonitor() const { return actionConditionMonitor_; }

  private:
    VKActivityObjectPtr coachingManager_, actionConditionMonitor_;
    std::shared_ptr<health::FLNotificationReceiver> mockTrestloSettings_;
};

}  // namespace notifications
