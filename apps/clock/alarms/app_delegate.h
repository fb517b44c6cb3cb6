#pragma once
// WakeAlarmsApp's application, which is its own delegate: the window and
// the navigation stack over the alarm list, the one alarm manager of the
// process, the "wakealarmsapp" URL, launch snapshots, the handoff activity,
// the status bar's back button and the scripted performance tests.

#include <memory>
#include <string>

#include "apps/clock/alarms/list_view_controller.h"
#include "platform/timeapps/alarms.h"
#include "platform/ui/ui.h"

namespace apps {

inline constexpr const char *kWakeAlarmsAppURLScheme = "wakealarmsapp";
inline constexpr const char *kWakeAlarmsAppActivityType = "com.ovrin.clock.alarm";
// An alarm identifier in a URL is at most this long; a longer one names no alarm.
inline constexpr size_t kWakeAlarmsAppMaxURLAlarmID = 64;
// The distant future of the snapshot's stale date: 4001-01-01.
inline constexpr double kWakeAlarmsAppDistantFuture = 63113904000.0;

class WakeAlarmsAppNavigationController : public platform::ui::KUICNavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppNavigationController, platform::ui::KUICNavigationController)
    // Each screen sets the status bar's style.
    platform::ui::Id childViewControllerForStatusBarStyle() const { return visibleViewController(); }
};

class WakeAlarmsAppAppDelegate : public platform::ui::KUICApplication {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppAppDelegate, platform::ui::KUICApplication)
    using Id = platform::ui::Id;

    std::shared_ptr<platform::ui::UIWindow> mainAppWindow() const { return window_; }
    std::shared_ptr<WakeAlarmsAppMainViewController> alarmViewController() const { return list_; }
    std::shared_ptr<WakeAlarmsAppNavigationController> navigationController() const { return navigation_; }
    std::shared_ptr<platform::timeapps::QZAlarmManager> alarmManager() const { return alarmManager_; }
    std::shared_ptr<platform::timeapps::QZTimerManager> timerManager() const { return timerManager_; }
    std::shared_ptr<platform::timeapps::QZUserNotificationActionDispatcher> dispatcher() const { return dispatcher_; }

    bool applicationWillFinishLaunchingWithOptions(const Id &application, const Id &options);
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationDidBecomeActive(const Id &application);
    void applicationWillResignActive(const Id &application);
    void applicationDidEnterBackground(const Id &) {}
    void applicationWillEnterForeground(const Id &) {}
    void applicationWillTerminate(const Id &application);
    bool statusBarShouldPopForBackButtonPressed(const Id &sender);
    bool applicationOpenURLSourceApplicationAnnotation(const Id &application, const Id &url, const std::string &source,
                                                       const Id &annotation);
    static bool urlIsList(const Id &url);
    // The alarm identifier the URL names, or empty.
    static std::string alarmIDFromURL(const Id &url);
    void prepareForSnapshotCompletion(bool returnToGlanceable, const std::function<void(Id)> &completion);
    Id _dateAfterNextFiringAlarm();
    bool _showingGlanceableUI();
    void navigationControllerDidShowViewControllerAnimated(const Id &navigation, const Id &viewController, bool animated);
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);
    void performNavigationTest();

    void _createUserActivity();
    void _setUserActivityCurrent(bool current);
    void _invalidateUserActivity();
    // The activity, read on its queue (tests).
    std::shared_ptr<platform::ui::QFUserActivity> _userActivityForTesting();

  private:
    void popToRoot(bool animated);
    void selectListRow(int64_t row);
    void selectDetailRow(int64_t row);
    void failNavigationTest(const char *format, const Id &visible);
    std::shared_ptr<platform::dispatch::Queue> activityQueue();

    std::shared_ptr<platform::ui::UIWindow> window_;
    std::shared_ptr<platform::ui::QFUserActivity> userActivity_;  // on activityQueue() only
    std::shared_ptr<platform::dispatch::Queue> activityQueue_;
    std::shared_ptr<WakeAlarmsAppMainViewController> list_;
    std::shared_ptr<WakeAlarmsAppNavigationController> navigation_;
    std::shared_ptr<platform::timeapps::QZAlarmManager> alarmManager_;
    std::shared_ptr<platform::timeapps::QZTimerManager> timerManager_;
    std::shared_ptr<platform::timeapps::QZUserNotificationActionDispatcher> dispatcher_;
};

// Makes the app's classes known to the runtime by name.
void registerWakeAlarmsAppClasses();

}  // namespace apps
