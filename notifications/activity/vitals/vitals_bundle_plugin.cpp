#include "notifications/activity/vitals/vitals_bundle_plugin.h"

#include <cstdio>

#include "platform/log/log.h"

namespace notifications {

using namespace platform::runtime::literals;
using health::VKHealthDaemon;

namespace {

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.VitalsBundle", "plugin");
    return *h;
}

inline constexpr const char *kCurrentActivityCacheQueryClass = "VKCurrentActivityCacheQuery";
inline constexpr const char *kEnableHeartRatePrivacyKey = "VKPrivacyEnableHeartRate";

std::string dateText(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return buf;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(FLVitalsBundlePlugin) {
    c.method<&FLVitalsBundlePlugin::initWithHealthDaemon>("initWithHealthDaemon:");
}

Id FLVitalsBundlePlugin::initWithHealthDaemon(const Id &d) {
    platform::runtime::sendSuper<Id(Id)>(health::VKDaemonExtensionPlugin::runtimeClass(), this,
                                         "initWithHealthDaemon:"_sel, d);
    auto daemon = healthDaemon();
    if (!daemon) return nullptr;
    const Id P = daemon->primaryProfile();
    auto S = [&] { return Id(daemon->backgroundTaskScheduler()); };
    trestloSettings = daemon->makeObject<health::FLNotificationReceiver>("trestloSettings", {daemon});
    vigorliteDataCollector = daemon->makeObject("vigorliteDataCollector", {P, trestloSettings});
    activityCacheManager = daemon->makeObject("activityCacheManager", {P});
    dailyHeartRateManager = daemon->makeObject("dailyHeartRateManager", {P, activityCacheManager});
    coachingAlertNotifier = daemon->makeObject<health::FLCoachingAlertNotifier>("coachingAlertNotifier", {});
    alertSuppressionManager = daemon->makeObject<health::FLActivityAlertSuppressionManager>("alertSuppressionManager", {});
    dataLogger = daemon->makeObject("dataLogger", {P, coachingAlertNotifier, trestloSettings});
    auto onWristMonitor = daemon->makeObject("onWristMonitor", {});
    quibWristEventManager = daemon->makeObject<health::FLNotificationReceiver>("quibWristEventManager", {P, S(), onWristMonitor});
    quibWristEventManager->_record("addWristEventObserver:FLVitalsBundlePlugin");
    sedentaryTimer = daemon->makeObject<health::FLSedentaryTimer>("sedentaryTimer", {P, trestloSettings, quibWristEventManager, dataLogger});
    sedentaryTimer->setDelegate(std::static_pointer_cast<FLVitalsBundlePlugin>(shared_from_this()));
    actionConditionMonitor_ = daemon->makeObject("actionConditionMonitor", {});
    firstGlanceManager = daemon->makeObject("firstGlanceManager", {P, trestloSettings});
    deepBreathingWeeklySummarySubmanager = daemon->makeObject("deepBreathingWeeklySummarySubmanager", {P, trestloSettings});
    dailyGoalCompletionManager = daemon->makeObject("dailyGoalCompletionManager", {P, trestloSettings});
    achievementManager = daemon->makeObject("achievementManager", {P, dailyGoalCompletionManager, trestloSettings});
    dailyGoalProgressManager = daemon->makeObject("dailyGoalProgressManager", {P, trestloSettings, dataLogger});
    achievementDefinitionAlertSuppressor = daemon->makeObject(
        "achievementDefinitionAlertSuppressor",
        {daemon->primaryProfile()->currentActivitySummaryHelper(), quibWristEventManager, S(), trestloSettings});
    achievementDefinitionAlertNotifier = daemon->makeObject("achievementDefinitionAlertNotifier", {coachingAlertNotifier});
    achievementDefinitionAlertManager = daemon->makeObject(
        "achievementDefinitionAlertManager", {P, S(), achievementDefinitionAlertSuppressor, achievementDefinitionAlertNotifier});
    deepBreathingCoachingSubmanager = daemon->makeObject("deepBreathingCoachingSubmanager", {daemon, trestloSettings});
    auto achievementStore = daemon->makeObject("achievementStore", {achievementManager});
    coachingManager_ = daemon->makeObject(
        "coachingManager",
        {firstGlanceManager, dailyGoalProgressManager, dailyGoalCompletionManager, achievementManager,
         deepBreathingCoachingSubmanager, deepBreathingWeeklySummarySubmanager, P, coachingAlertNotifier,
         daemon->primaryProfile()->currentActivitySummaryHelper(), S(), quibWristEventManager, achievementStore,
         trestloSettings, dataLogger});
    heartRateNotificationManager = daemon->makeObject("heartRateNotificationManager", {P});
    daemon->setAlertSuppressionService(alertSuppressionManager);
    daemon->setAchievementDefinitionAlertManager(achievementDefinitionAlertManager);
    daemon->registerForDaemonReady(std::static_pointer_cast<FLVitalsBundlePlugin>(shared_from_this()));
    return shared_from_this();
}

VKActivityObjectPtr FLVitalsBundlePlugin::serverWithClientError(const Id &client, platform::Error *error) {
    logger().notice("Connection requested. %@ in %@.", "serverWithClient:error:", "FLVitalsBundlePlugin");
    auto daemon = healthDaemon();
    if (!daemon || !client) {
        if (error) *error = platform::Error::make("com.ovrin.VitalsBundle", 1, "No client");
        return nullptr;
    }
    return daemon->makeObject("healthServer", {client, shared_from_this()});
}

void FLVitalsBundlePlugin::registerServerNotificationTypes(const Id &server, uint64_t types) {
    logger().notice("%@ in %@", "registerServer:notificationTypes:", "FLVitalsBundlePlugin");
    coachingAlertNotifier->registerForActivityAlertsNotificationTypes(server, types);
}

void FLVitalsBundlePlugin::unregisterServerForNotifications(const Id &server) {
    logger().notice("%@ in %@", "unregisterServerForNotifications:", "FLVitalsBundlePlugin");
    coachingAlertNotifier->unregisterForActivityAlerts(server);
}

bool FLVitalsBundlePlugin::_isActivityAppSetupComplete() const {
    auto daemon = healthDaemon();
    auto summary = daemon ? daemon->primaryProfile()->currentActivitySummaryHelper() : nullptr;
    if (!summary || summary->isLoading()) {
        logger().notice("Activity app setup value unknown.");
        return false;
    }
    if (summary->activeEnergyBurnedGoal() == 0) {
        logger().notice("Activity app not setup.");
        return false;
    }
    return true;
}

void FLVitalsBundlePlugin::showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
    int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
    const std::optional<std::string> &experiment) {
    const char *sel = "showSedentaryAlertOfType:withTimeoutDate:withActiveHourCount:withTotalCount:wheelchairUser:experimentInstance:";
    if (!_isActivityAppSetupComplete()) {
        logger().notice("[SEDT] Not firing the alert as setup is NOT complete. %@ in %@ with alertType: %ld and timeout: %@",
                        sel, "FLVitalsBundlePlugin", static_cast<long>(type), dateText(timeoutDate));
        return;
    }
    auto daemon = healthDaemon();
    auto suppression = daemon ? daemon->alertSuppressionService() : nullptr;
    if (!suppression) return;
    auto notifier = coachingAlertNotifier;
    suppression->fetchActivityAlertSuppressionStateWithCompletion(
        [notifier, sel, type, timeoutDate, active, total, wheelchairUser, experiment](bool suppressed) {
            if (suppressed) {
                logger().notice("[SEDT] Not firing the alert as Activity alerts are SUPPRESSED. %@ in %@ with alertType: "
                                "%ld and timeout: %@",
                                sel, "FLVitalsBundlePlugin", static_cast<long>(type), dateText(timeoutDate));
                return;
            }
            logger().notice("[SEDT] %@ in %@ with alertType: %ld and timeout: %@", sel, "FLVitalsBundlePlugin",
                            static_cast<long>(type), dateText(timeoutDate));
            notifier->showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
                type, timeoutDate, active, total, wheelchairUser, experiment);
        });
}

void FLVitalsBundlePlugin::hideSedentaryActivityAlert() {
    logger().notice("[SEDT] %@ in %@", "hideSedentaryActivityAlert", "FLVitalsBundlePlugin");
    coachingAlertNotifier->hideSedentaryActivityAlert();
}

bool FLVitalsBundlePlugin::daemonDidReceiveNotification(const std::string &name) {
    // Each of the three is told, whatever the others answered.
    const bool wrist = quibWristEventManager->daemonDidReceiveNotification(name);
    const bool timer = sedentaryTimer->daemonDidReceiveNotification(name);
    const bool settings = trestloSettings->daemonDidReceiveNotification(name);
    return wrist || timer || settings;
}

std::vector<VKActivityObjectPtr> FLVitalsBundlePlugin::dataCollectors() {
    std::vector<VKActivityObjectPtr> out;
    auto daemon = healthDaemon();
    if (!daemon) return out;
    for (const char *family : {"calorimetryCollectors", "odometerCollectors", "exerciseTimeCollectors", "swimmingCollectors"}) {
        auto collectors = daemon->makeObject(family, {daemon});
        collectors->_record("createCollectorsForCurrentHardware:");
        out.push_back(collectors);
    }
    return out;
}

void FLVitalsBundlePlugin::setCurrentActivityCacheOverrideDateTimeZoneCompletion(
    double date, const std::optional<std::string> &timeZone, std::function<void(bool, const platform::Error &)> completion) {
    auto daemon = healthDaemon();
    if (!daemon) return;
    const std::string day = dateText(date);
    coachingManager_->_record("setCurrentDateOverride:" + day);
    coachingManager_->_record("setCalendar:gregorian" + (timeZone ? "/" + *timeZone : std::string()));
    auto summary = daemon->primaryProfile()->currentActivitySummaryHelper();
    summary->setDateOverride(date);
    summary->setTimeZoneOverride(timeZone.value_or(""));
    activityCacheManager->_record("overrideCurrentDate:" + day + " timeZone:" + timeZone.value_or(""));
    // The cache manager answers at once here.
    if (completion) completion(true, platform::Error());
}

void FLVitalsBundlePlugin::wristStateChangedToOnWrist() { sedentaryTimer->startSedentaryTimerIfPossible(); }
void FLVitalsBundlePlugin::wristStateChangedToOffWrist() { sedentaryTimer->stopSedentaryTimer(); }
void FLVitalsBundlePlugin::wristStateDetectionDisabled() { sedentaryTimer->stopSedentaryTimer(); }

void FLVitalsBundlePlugin::daemonReady(const std::shared_ptr<VKHealthDaemon> &daemon) {
    if (!daemon) return;
    if (!hidHandler) hidHandler = daemon->makeObject("hidHandler", {});
    if (!workoutAutopauseManager) workoutAutopauseManager = daemon->makeObject("workoutAutopauseManager", {daemon, hidHandler});
}

VKActivityObjectPtr FLVitalsBundlePlugin::queryServerForUUIDServerDataObjectQueryClassClientProxyClientProfileQueryDelegate(
    const std::string &, const Id &dataObject, const std::string &queryClass, const Id &clientProxy, const Id &client,
    const Id &profile, const Id &queryDelegate) {
    auto daemon = healthDaemon();
    if (!daemon || queryClass != kCurrentActivityCacheQueryClass) return nullptr;
    if (daemon->activityDemoDataStoreShouldShowDemoData())
        return daemon->makeObject("demoCurrentActivityCacheQueryServer",
                                  {dataObject, clientProxy, client, queryDelegate, profile});
    return daemon->makeObject("currentActivityCacheQueryServer",
                              {dataObject, clientProxy, client, queryDelegate, profile, activityCacheManager});
}

VKActivityObjectPtr FLVitalsBundlePlugin::guidedBreathingServerWithClientConfigurationDaemonDelegate(
    const Id &client, const Id &configuration, const Id &daemon, const Id &delegate) {
    auto d = healthDaemon();
    return d ? d->makeObject("guidedBreathingServer", {client, configuration, daemon, delegate}) : nullptr;
}

void FLVitalsBundlePlugin::_setPluginTholvaneFeeder(const Id &feeder) {
    auto daemon = healthDaemon();
    if (!daemon || !daemon->_internalBuild()) return;
    vigorliteDataCollector->_record(std::string("_setTholvaneFeeder:") + (feeder ? "feeder" : "nil"));
}

void FLVitalsBundlePlugin::_setPluginHeartRateEnable(bool enable) {
    auto daemon = healthDaemon();
    if (!daemon || !daemon->_internalBuild()) return;
    if (!mockTrestloSettings_) {
        mockTrestloSettings_ = daemon->makeObject<health::FLNotificationReceiver>("mockTrestloSettings", {});
        vigorliteDataCollector->_record("_setTrestloSettings:mockTrestloSettings");
    }
    mockTrestloSettings_->_record(std::string("setPrivacySetting:") + kEnableHeartRatePrivacyKey + "=" + (enable ? "1" : "0"));
}

}  // namespace notifications
