#pragma once
// The stopwatch app's application and delegate in one: builds the window
// on the face switcher, keeps the app awake on wrist raise while the
// stopwatch runs, marks its snapshot stale on every change worth showing,
// publishes its user activity, accepts its URL scheme, and runs the app's
// performance tests.

#include <memory>
#include <string>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/stopwatch/switcher.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

inline constexpr const char *kLapTimerAppUserActivityType = "com.ovrin.clock.stopwatch";
inline constexpr const char *kLapTimerAppURLScheme = "laptimerapp";

class LapTimerAppAppDelegate : public KUICApplication {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppAppDelegate, KUICApplication)
    ~LapTimerAppAppDelegate() override;

    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationDidBecomeActive(const Id &application);
    void applicationWillResignActive(const Id &application);
    void applicationWillTerminate(const Id &application);
    void applicationDidEnterBackground(const Id &) {}
    void applicationWillEnterForeground(const Id &) {}
    bool applicationOpenURLSourceApplicationAnnotation(const Id &application, const Id &url, const std::string &source,
                                                       const Id &annotation);
    void prepareForSnapshotCompletion(bool atGlanceableUI, const std::function<void(Id)> &completion);
    void handleStopwatchModelStateChanged(const Id &notification);
    void handleSignificantLayoutChange(const Id &notification);
    void updateApplicationStickiness();
    void _notifyNeedsSnapshot();
    void _createUserActivity();
    void _setUserActivityCurrent(bool current);
    void _invalidateUserActivity();

    // LapTimerAppTesting.
    void testPrepOptions(const std::string &name, const Id &options);
    bool runTestOptions(const std::string &name, const Id &options);
    static uint64_t _stopwatchStyleFromPPTFaceName(const std::string &name);

    std::shared_ptr<UIWindow> mainAppWindow() const { return mainAppWindow_; }
    std::shared_ptr<TTALocaleSentinel> localeSentinel() const { return localeSentinel_; }
    std::string _appOnWakeWhileActiveIdentifier() const { return appOnWakeWhileActiveIdentifier_; }
    std::shared_ptr<QFUserActivity> _userActivity() const;
    std::shared_ptr<LapTimerAppSwitcherViewController> switcher() const;

  private:
    void lapLoop(const std::string &name, int n);
    void scrollTest(const std::string &name, uint64_t style, bool multiDial, const Id &options);
    void switchFacesThenStartSession(const std::string &name, const Id &options);
    std::shared_ptr<UIWindow> mainAppWindow_;
    std::shared_ptr<TTALocaleSentinel> localeSentinel_;
    std::string appOnWakeWhileActiveIdentifier_;
    // The user activity is touched only on this queue (serial, over the
    // shared background queue).
    std::shared_ptr<platform::dispatch::Queue> activityQueue_;
    std::shared_ptr<QFUserActivity> userActivity_;
};

}  // namespace apps
