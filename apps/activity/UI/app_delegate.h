#pragma once
// The activity app's process: its application class, which extends the
// launch test until the rings first show, and its delegate, which owns the
// health store, the fitness model and the one current-summary query, and
// chooses on every summary what the window shows. It answers snapshots
// (returning to the top of the page after the resume timeout), the app's
// URLs, the voice assistant's show-activity task, significant time changes
// and the harness's tests.

#include <memory>
#include <optional>
#include <string>

#include "apps/activity/UI/root_navigation.h"

namespace apps {

inline constexpr const char *kFLRingsDisplayedAfterLaunchTest = "RingsDisplayedAfterLaunch";
inline constexpr const char *kFLFitRingsAppLaunchNotification = "com.ovrin.tikolifestyle.FLFitRingsAppLaunch";
inline constexpr uint32_t kFLLaunchFinishedTracePoint = 0x2BBD0004;
inline constexpr const char *kFLScrollTest = "testScrollToBottomOfActivityView";
inline constexpr const char *kFLPushRingmateDataTest = "testPushRingmateData";

// The two defaults, each read once per process.
bool FLFitRingsKeynoteModeEnabled();
// 5 s with "ShortResumeTimeout", else 480 s.
double FLFitRingsResumeTimeout();
// Tests read the defaults again after changing them.
void FLFitRingsForgetProcessDefaultsForTesting();

// What a URL asks of the app; only its host counts.
struct FLFitRingsURLAction {
    enum Kind { None, Setup, Overview, Steps } kind = None;
    std::string setupCallbackURL;  // for Setup: where to return after setup, when asked
};
FLFitRingsURLAction FLFitRingsActionForURL(const Id &url);

class FLFitRingsAppDelegate;

class FLFitRingsApplication : public VUZOZidizApplication {
  public:
    PLATFORM_RUNTIME_CLASS(FLFitRingsApplication, VUZOZidizApplication)
    std::shared_ptr<FLFitRingsAppDelegate> activityAppDelegate() const { return activityAppDelegate_; }
    std::string _extendLaunchTest() const { return kFLRingsDisplayedAfterLaunchTest; }

  private:
    std::shared_ptr<FLFitRingsAppDelegate> activityAppDelegate_;
};

class FLFitRingsAppDelegate : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(FLFitRingsAppDelegate, UIResponder)
    using SnapshotCompletion = std::function<void(Id context)>;

    Id init() { return shared_from_this(); }
    bool applicationWillFinishLaunchingWithOptions(const Id &application, const Id &options);
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationDidBecomeActive(const Id &application);
    void applicationWillResignActive(const Id &application);
    void applicationSignificantTimeChange(const Id &application);
    bool applicationOpenURLSourceApplicationAnnotation(const Id &application, const Id &url, const std::string &source,
                                                       const Id &annotation);
    void _applicationHandleVeyraTask(const Id &application, const Id &task);
    void prepareForSnapshotCompletion(bool unused, const SnapshotCompletion &completion);
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);

    std::shared_ptr<VUZOModel> model() const { return model_; }
    bool goalChangeIsUserInitiated() const { return goalChangeIsUserInitiated_.load(); }
    void setGoalChangeIsUserInitiated(bool v) { goalChangeIsUserInitiated_ = v; }
    void didCompleteSetup();
    std::shared_ptr<UIWindow> window() const { return window_; }
    void setWindow(const std::shared_ptr<UIWindow> &w) { window_ = w; }
    Id application() const { return application_.lock(); }
    std::string currentTestName() const { return currentTestName_; }
    void setCurrentTestName(const std::string &n) { currentTestName_ = n; }

    bool _keynoteModeEnabled() const { return FLFitRingsKeynoteModeEnabled(); }
    Id _defaultCollectionIntervals() const;
    std::shared_ptr<FLFitRingsActualRootViewController> _activityRootViewController();
    void _startEnergyBurnedGoalQuery();
    void _stopEnergyBurnedGoalQuery();
    void _updateUIForNewActivitySummary(const Id &summary);
    std::shared_ptr<UIViewController> _fitnessTrackingDisabledViewController();
    void _didReceiveSignificantTimeChangeNotification();
    void _runFullScrollTestWithOptionsApplication(const Id &options, const Id &application);
    void _runPushRingmateDataTestWithOptionsApplication(const Id &options, const Id &application);

    // What tests look at.
    std::shared_ptr<VKHealthStore> healthStore() const { return healthStore_; }
    Id lastActivitySummary() const { return lastActivitySummary_; }
    Id activitySummaryQueryToken() const { return activitySummaryQueryToken_; }
    Id activatingUIAssertion() const { return activatingUIAssertion_; }
    std::string setupCallbackURLString() const { return setupCallbackURLString_; }
    bool needsActivityRingExplanation() const { return needsActivityRingExplanation_; }
    bool isFitnessTrackingEnabled() const { return isFitnessTrackingEnabled_; }

  private:
    std::shared_ptr<VKHealthStore> healthStore_;
    Id activitySummaryQueryToken_;
    Id lastActivitySummary_;
    std::string setupCallbackURLString_;
    std::shared_ptr<UIViewController> trackingDisabledViewController_;
    std::shared_ptr<FLFitRingsActualRootViewController> activityRootViewController_;
    Id activatingUIAssertion_;
    Id lastActiveTime_;
    bool needsActivityRingExplanation_ = false, isFitnessTrackingEnabled_ = false;
    std::atomic<bool> goalChangeIsUserInitiated_{false};
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<VUZOModel> model_;
    std::weak_ptr<QFObject> application_;
    std::string currentTestName_;
    int privacyToken_ = -1;
};

}  // namespace apps
