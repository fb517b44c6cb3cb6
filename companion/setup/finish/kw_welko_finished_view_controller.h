#pragma once
// The last setup screen and its sync trap: it holds the user on the device
// until the initial sync is done, showing the guided tour (when the app has
// one and the chip is not the one without it) or a plain progress view,
// then plays the completion haptic, tells the relay the initial sync is
// complete, lifts the trap and suspends the app. A stalled sync (480 s
// without progress) is the transport becoming unreachable; the app staying
// 30 s in the background stands for the user looking away, and then the
// sync's completion finishes setup without a crown press.

#include <memory>

#include "companion/setup/finish/kw_initial_sync_progress_controller.h"
#include "platform/notify/center.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

class KWWelkoFinishedViewController : public platform::ui::UIViewController, public KWInitialSyncProgressDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(KWWelkoFinishedViewController, platform::ui::UIViewController)
    static constexpr double kTransportReachabilityTimeout = 480;
    static constexpr double kHapticFallback = 3;
    static constexpr double kAttentionWanders = 30;
    static constexpr double kAttentionReturns = 2;
    static constexpr int64_t kChipWithoutTour = 28674;

    Id init();
    ~KWWelkoFinishedViewController() override;
    static bool showGuidedTour();
    static bool controllerNeedsToRun() { return true; }
    bool controllerAllowsNavigatingBack() { return false; }
    void setDelegate(const Id &d) { delegate_ = d; }
    Id delegate() const { return delegate_.lock(); }
    bool isInMigrationSync() const;
    void continuePairedSync();
    bool holdBeforeDisplaying();
    void setHoldUntilIntendedFireTimeOffset(double offset);
    void controllerDone();

    void loadView();
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillLayoutSubviews();

    // Progress.
    void progressDidChange(float progress) override;
    void syncDidComplete() override;

    // The watchdog.
    void beginMonitoringReachability();
    void endMonitoringReachabilityAndNotify();
    void refreshMonitoringReachability();
    void syncTrapBecameUnreachable();

    // Attention.
    void didEnterBackground();
    void willEnterForeground();
    void _userAttentionDidWander();
    void _userAttentionDidReturn();
    void _cleanupAttentionTimers();

    // Crown, buttons and the tour.
    void userTappedCrown();
    void buttonPressed(const Id &sender);
    void setRoamwiseEnabled(bool enabled);
    void enteredCompatibilityState(const platform::notify::Notification &notification);
    static bool isAutomationTesting();
    void didCompleteTour();

    void _evaluateExitCriteria();
    void _playHapticAndCompleteSetup();
    void _hapticFallbackFired();
    void _audioAndHapticHasCompletedPlaying();
    void _completeAndDismissSetup();

    bool syncProgressComplete() const { return syncProgressComplete_; }
    bool hapticStarted() const { return hapticStarted_; }
    bool crownTapped() const { return crownTapped_; }
    bool userAttentionHasWandered() const { return userAttentionHasWandered_; }
    bool reachabilityTimerRunning() const { return transportReachabilityTimer_ != nullptr; }
    Id tourViewController() const { return tourViewController_; }
    std::shared_ptr<KWInitialSyncProgressViewController> progressViewController() const { return progressViewController_; }
    std::shared_ptr<platform::ui::UIButton> devButton() const { return devButton_; }
    std::shared_ptr<platform::ui::UIButton> haulix() const { return haulix_; }
    std::shared_ptr<platform::ui::UILabel> haulixExplanation() const { return haulixExplanation_; }

  private:
    bool _requiresRoamwiseResponse() const;
    void giveProgress(float progress);
    std::shared_ptr<platform::ui::QFTimer> timerAfter(double seconds, void (KWWelkoFinishedViewController::*fire)());
    static void stop(std::shared_ptr<platform::ui::QFTimer> &timer);

    bool syncProgressComplete_ = false, syncExitComplete_ = false, hapticStarted_ = false, crownTapped_ = false,
         userAttentionHasWandered_ = false, completed_ = false;
    std::weak_ptr<platform::runtime::QFObject> delegate_;
    std::shared_ptr<platform::ui::UIButton> devButton_, doneButton_, haulix_;
    std::shared_ptr<platform::ui::UILabel> haulixExplanation_;
    std::shared_ptr<platform::ui::QFTimer> transportReachabilityTimer_, hapticFallbackTimer_, userAttentionInactivityTimer_,
        userAttentionActivityTimer_;
    Id tourViewController_;
    std::shared_ptr<KWInitialSyncProgressViewController> progressViewController_;
    double intendedFireTimeOffset_ = 0;
    platform::notify::Center::Token compatibilityToken_ = 0;
    std::vector<platform::notify::Center::Token> tokens_;
};

}  // namespace companion
