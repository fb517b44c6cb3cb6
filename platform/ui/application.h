#pragma once
// The screen, the device, windows, and the application: its launch from a
// main function given the application and delegate class names, its
// life-cycle callbacks and notifications, URLs, the platform test harness's
// hooks, and the wrist framework's application (snapshots, status bar).
//
// Test harness settings (environment):
//   CORVEL_UI_RUN_TEST=<name>        after launch, run that test
//   CORVEL_UI_TEST_OPTIONS=k=v,...   its options (numbers when they read as numbers)
//   CORVEL_UI_EXIT_AFTER_TEST=1      end the app when the test finishes or fails
//   CORVEL_UI_SCREEN_PNG_DIR=<dir>   write screen-NNN.png of each settled screen,
//                                    and its dump as screen-NNN.txt
//   CORVEL_UI_OPEN_URL=<url>         after launch, open the URL as another app would
//   CORVEL_UI_TEST_HOOKS=1           the harness runs: test hooks that change data
//                                    may answer (off unless set)
//   CORVEL_TEST_CLOCK=1              run the whole app on the test clock
//   CORVEL_UI_ANIMATION_SCALE=<f>    every animation block's duration and
//                                    delay (the transitions', scrolls' and
//                                    views' alike) times f (above 0, at most
//                                    1; 1 unless set), for a test that runs the
//                                    app on the real clock
//
// A test named by CORVEL_UI_RUN_TEST that the application class answers
// from _extendLaunchTest is the launch test extended: it counts as started
// at launch, and the app finishes it itself (finishedTest: with
// _launchTestName) when what it waits for has shown.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/controller.h"

namespace platform::ui {

inline constexpr const char *UIApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char *UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char *UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char *UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char *UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char *UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char *UIApplicationSignificantTimeChangeNotification = "UIApplicationSignificantTimeChangeNotification";
inline constexpr const char *QFCurrentLocaleDidChangeNotification = "kQFLocaleCurrentLocaleDidChangeNotification";

inline constexpr CGFloat UIWindowLevelNormal = 0;
inline constexpr CGFloat UIWindowLevelStatusBar = 1000;
inline constexpr CGFloat UIWindowLevelAlert = 2000;

enum UIApplicationState : int64_t {
    UIApplicationStateActive = 0,
    UIApplicationStateInactive = 1,
    UIApplicationStateBackground = 2,
};

class UIScreen : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIScreen, QFObject)
    static std::shared_ptr<UIScreen> mainScreen();
    CGRect bounds() const;
    CGRect _referenceBounds() const { return bounds(); }
    CGRect nativeBounds() const;  // pixels
    CGFloat scale() const;
};

inline constexpr const char *UIDeviceBatteryStateDidChangeNotification = "UIDeviceBatteryStateDidChangeNotification";
inline constexpr const char *UIDeviceBatteryLevelDidChangeNotification = "UIDeviceBatteryLevelDidChangeNotification";

enum UIDeviceBatteryState : int64_t {
    UIDeviceBatteryStateUnknown = 0,
    UIDeviceBatteryStateUnplugged = 1,
    UIDeviceBatteryStateCharging = 2,
    UIDeviceBatteryStateFull = 3,
};

// The device. With battery monitoring on, its battery follows the device
// registry's power source (CurrentCapacity / MaxCapacity; charging, full or
// unplugged from IsCharging, FullyCharged and ExternalConnected); each
// change posts its notification on the default centre, on the main queue.
class UIDevice : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIDevice, QFObject)
    static std::shared_ptr<UIDevice> currentDevice();
    int64_t kuic_deviceVariant() const;
    float batteryLevel() const;
    void setBatteryLevel(float l);
    int64_t batteryState() const;
    bool isBatteryMonitoringEnabled() const { return batteryMonitoring_; }
    void setBatteryMonitoringEnabled(bool e);
    int64_t userInterfaceIdiom() const { return 4; }
    std::string systemName() const { return "Corvel"; }
    // What the power source reports (tests and the registry's watch); posts
    // the notifications of what changed.
    void _setBatteryLevelState(float level, int64_t state);
    void _readPowerSource();

  private:
    mutable std::mutex mutex_;
    float batteryLevel_ = 1;
    int64_t batteryState_ = UIDeviceBatteryStateUnknown;
    bool batteryMonitoring_ = false, watching_ = false;
};

class UIWindow : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIWindow, UIView)
    Id initWithFrame(CGRect frame);
    ~UIWindow() override;

    std::shared_ptr<UIViewController> rootViewController() const { return root_; }
    void setRootViewController(const std::shared_ptr<UIViewController> &vc);
    CGFloat windowLevel() const { return level_; }
    void setWindowLevel(CGFloat l) { level_ = l; }
    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    std::shared_ptr<UIScreen> screen() const { return UIScreen::mainScreen(); }
    void setHidden(bool h);
    Id nextResponder() const;
    bool _ignoresHitTest() const { return false; }

    // Every window that exists, lowest level first (equal levels in the
    // order they were made); the visible ones draw and take touches.
    static std::vector<std::shared_ptr<UIWindow>> allWindows();
    static std::shared_ptr<UIWindow> keyWindow();

  private:
    std::shared_ptr<UIViewController> root_;
    CGFloat level_ = UIWindowLevelNormal;
    uint64_t order_ = 0;
};

class UIApplication : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(UIApplication, UIResponder)
    static std::shared_ptr<UIApplication> sharedApplication();
    Id init() { return shared_from_this(); }

    Id delegate() const { return delegate_; }
    void setDelegate(const Id &d) { delegate_ = d; }
    int64_t applicationState() const { return state_; }
    Id windows() const;
    Id keyWindow() const { return UIWindow::keyWindow(); }
    // The delegate, unless the application is its own (the chain ends here).
    Id nextResponder() const { return delegate_.get() == this ? nullptr : delegate_; }

    bool canOpenURL(const Id &url) const;
    void openURLOptionsCompletionHandler(const Id &url, const Id &options, const std::function<void(bool)> &completion);
    bool isRunningInStoreDemoMode() const { return false; }
    // The store demo's program number (store_demo_program.cpp).
    int64_t runningInStoreDemoModeFProgramNumber() const;
    bool shouldMakeUIForDefaultPNG() const { return makingDefaultPNG_; }
    // The app draws its launch image while this is set (the shell's
    // placeholder run, and tests).
    void _setShouldMakeUIForDefaultPNG(bool making) { makingDefaultPNG_ = making; }
    std::string preferredContentSizeCategory() const { return currentContentSizeCategory(); }
    int64_t userInterfaceLayoutDirection() const { return userInterfaceLayoutDirectionIsRightToLeft() ? 1 : 0; }
    bool isStatusBarHidden() const { return statusBarHidden_; }
    void setStatusBarHidden(bool h) { statusBarHidden_ = h; }
    // The status bar's network activity indicator (network_activity.cpp).
    bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
    void setNetworkActivityIndicatorVisible(bool visible);
    bool sendActionToFromForEvent(const std::string &action, const Id &target, const Id &sender, const Id &event);

    // Background tasks: a task keeps the app running in the background until
    // it is ended; the expiration handler is the system's call to end it.
    static constexpr uint64_t UIBackgroundTaskInvalid = 0;
    uint64_t beginBackgroundTaskWithNameExpirationHandler(const std::string &name, const std::function<void()> &handler);
    void endBackgroundTask(uint64_t task);
    // The names of the tasks held, oldest first.
    std::vector<std::string> _backgroundTasks() const;
    // The system's expiry: every held task's handler runs.
    void _expireBackgroundTasks();

    // The test harness.
    bool runTestOptions(const std::string &, const Id &) { return false; }
    bool isRunningTest(const std::string &name) const;
    void startedTest(const std::string &name);
    void finishedTest(const std::string &name);
    void finishedTestExtraResults(const std::string &name, const Id &extra);
    // The interval ends once the screen is committed (the next layout pass)
    // when waitForCommit, else at once; the teardown runs after it.
    void finishedTestWaitForCommitExtraResults(const std::string &name, bool waitForCommit, const Id &extra);
    void finishedTestWaitForCommitExtraResultsWithTeardownBlock(const std::string &name, bool waitForCommit,
                                                                const Id &extra, const std::function<void()> &teardown);
    void failedTestWithFailure(const std::string &name, const std::string &failure);
    // The steps of a running test: "started subtest S of T", "finished subtest S of T".
    void startedSubTestForTest(const std::string &subtest, const std::string &name);
    void finishedSubTestForTest(const std::string &subtest, const std::string &name);
    std::string _launchTestName() const;
    std::string _extendLaunchTest() const { return ""; }
    // CORVEL_UI_TEST_HOOKS: whether the platform's test harness runs.
    static bool _testHooksEnabled();
    // "started X", "finished X", "failed X: why", in order.
    const std::vector<std::string> &testEvents() const { return testEvents_; }

    // Launch: the application of the class named (a UIApplication by
    // default), its delegate, and the launch callbacks; then the harness's
    // test, when one is named. Null when a class cannot be made.
    static std::shared_ptr<UIApplication> launch(const std::string &principalClassName,
                                                 const std::string &delegateClassName, const Id &launchOptions = nullptr);
    // What the system does to an app, for tests and the shell.
    void _resignActive();
    void _enterBackground();
    void _enterForeground();
    void _becomeActive();
    void _significantTimeChange();
    // The user's locale changed (QFCurrentLocaleDidChangeNotification).
    void _currentLocaleChanged();
    // The delegate's answer (false when it answers no URLs).
    bool _openURLFromSystem(const Id &url, const std::string &sourceApplication);
    void _terminate();
    // Drops the shared application and every window, for the next test.
    static void _reset();

    // Right-to-left layout for the whole process (a test setting).
    static bool userInterfaceLayoutDirectionIsRightToLeft();
    static void setUserInterfaceLayoutDirectionRightToLeft(bool rtl);
    // The URL schemes other apps answer (canOpenURL:), and what was opened.
    void _registerOpenableScheme(const std::string &scheme) { openable_.push_back(scheme); }
    const std::vector<std::string> &_openedURLs() const { return opened_; }

    // Toolkit hooks.
    static void _didFinishLayoutPass();
    static void _screenChanged();

  protected:
    void post(const char *name);
    Id delegate_;
    int64_t state_ = UIApplicationStateInactive;
    bool makingDefaultPNG_ = false, statusBarHidden_ = false, networkActivity_ = false;
    std::vector<std::string> testEvents_, runningTests_, openable_, opened_;
    struct BackgroundTask {
        uint64_t id;
        std::string name;
        std::function<void()> handler;
    };
    std::vector<BackgroundTask> backgroundTasks_;
    uint64_t nextBackgroundTask_ = 1;
};

// The process entry of an app: launches and runs the main loop until the
// app terminates; returns the exit status.
int UIApplicationMain(int argc, char **argv, const std::string &principalClassName,
                      const std::string &delegateClassName);

class KUICSnapshotContext : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICSnapshotContext, QFObject)
    static std::shared_ptr<KUICSnapshotContext> snapshotContextWithStaleDateUserInfoAtGlanceableUI(
        const Id &staleDate, const Id &userInfo, bool glanceable);
    static std::shared_ptr<KUICSnapshotContext> invalidSnapshotContext();
    Id staleDate() const { return staleDate_; }
    Id userInfo() const { return userInfo_; }
    bool atGlanceableUI() const { return glanceable_; }
    bool isInvalid() const { return invalid_; }

  private:
    Id staleDate_, userInfo_;
    bool glanceable_ = false, invalid_ = false;
};

// The wrist framework's application.
class KUICApplication : public UIApplication {
  public:
    PLATFORM_RUNTIME_CLASS(KUICApplication, UIApplication)
    static std::shared_ptr<KUICApplication> sharedKUICApplication();
    // The app's own colour (its tint), orange unless the app sets another.
    std::shared_ptr<UIColor> primaryApplicationColor() const { return primaryColor_; }
    void setPrimaryApplicationColor(const std::shared_ptr<UIColor> &c) { primaryColor_ = c; }
    Id snapshotDelegate() const { return snapshotDelegate_.lock(); }
    void setSnapshotDelegate(const Id &d) { snapshotDelegate_ = d; }
    Id snapshotContext() const { return snapshotContext_; }
    void setSnapshotContext(const Id &c) { snapshotContext_ = c; }
    CGRect statusBarFrame() const;
    Id statusBarTakeDisableAppContextAnimationsAssertion();
    // Held until the last reference goes (status_bar.h).
    Id _takeStatusBarGlobalContextAssertionAnimated(bool animated);
    std::string beginAppOnWakeWhileActiveWithExpirationHandler(const std::function<void()> &handler);
    void endAppOnWakeWhileActive(const std::string &token);
    // Asks the snapshot delegate to prepare; the context it completes with
    // becomes the app's.
    void _requestSnapshot(const std::function<void(const Id &context)> &done);
    // Asks the snapshot delegate to prepare for a snapshot taken for the
    // reason (3: the app goes back to its primary screen) with the system's
    // user info, through prepareForSnapshotWithReason:userInfo:completion:
    // (or the older prepareForSnapshot:completion:); done runs when it is
    // ready, the picture being taken then (at once without a delegate).
    // snapshot_request.cpp.
    void _requestSnapshotWithReasonUserInfo(int64_t reason, const Id &userInfo, const std::function<void()> &done);
    // The status bar's back button: the key window's innermost navigation
    // stack pops one screen, animated, unless the application's delegate
    // answers statusBarShouldPopForBackButtonPressed: with false. Answers
    // whether it popped.
    bool _statusBarBackButtonPressed();
    size_t _activeWakeRequests() const { return wakeRequests_.size(); }

  private:
    std::weak_ptr<QFObject> snapshotDelegate_;
    Id snapshotContext_;
    std::shared_ptr<UIColor> primaryColor_ = UIColor::systemOrangeColor();
    std::vector<std::pair<std::string, std::function<void()>>> wakeRequests_;
    uint64_t nextWake_ = 1;
};

}  // namespace platform::ui
