#include "companion/setup/finish/kw_welko_finished_view_controller.h"

#include "companion/setup/app/application.h"
#include "companion/setup/app/kw_button_event_override_controller.h"
#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/medialib/system_sounds.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/relay/relay_constants.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {
constexpr const char *kAnalyticsDomain = "com.ovrin.da";
constexpr const char *kExperimentGroupKey = "ExperimentGroup";
const char *yesNo(bool b) { return b ? "YES" : "NO"; }
}  // namespace

PLATFORM_RUNTIME_REGISTER(KWWelkoFinishedViewController) {
    c.conformsTo("WelkoController");
    c.method<&KWWelkoFinishedViewController::init>("init");
    c.classMethod<&KWWelkoFinishedViewController::showGuidedTour>("showGuidedTour");
    c.classMethod<&KWWelkoFinishedViewController::controllerNeedsToRun>("controllerNeedsToRun");
    c.method<&KWWelkoFinishedViewController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&KWWelkoFinishedViewController::setDelegate>("setDelegate:");
    c.method<&KWWelkoFinishedViewController::continuePairedSync>("continuePairedSync");
    c.method<&KWWelkoFinishedViewController::holdBeforeDisplaying>("holdBeforeDisplaying");
    c.method<&KWWelkoFinishedViewController::setHoldUntilIntendedFireTimeOffset>("setHoldUntilIntendedFireTimeOffset:");
    c.method<&KWWelkoFinishedViewController::loadView>("loadView");
    c.method<&KWWelkoFinishedViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWWelkoFinishedViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWWelkoFinishedViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&KWWelkoFinishedViewController::buttonPressed>("buttonPressed:");
    c.method<&KWWelkoFinishedViewController::didCompleteTour>("didCompleteTour");
}

bool KWWelkoFinishedViewController::showGuidedTour() {
    return devicefacts::intAnswer("ChipID").value_or(0) != kChipWithoutTour;
}

Id KWWelkoFinishedViewController::init() {
    Id self = runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    auto flow = SetupController::currentSetupController();
    if (flow) flow->setSetupComplete(true);
    if (KWShouldSkipSyncTrap() && flow) {
        flow->notifyThatSetupIsComplete();
        flow->setWelkoInstanceComplete();
    }
    auto me = std::static_pointer_cast<KWWelkoFinishedViewController>(shared_from_this());
    KWInitialSyncProgressController::sharedController()->addObserver(me);
    beginMonitoringReachability();
    auto app = Application::shared();
    if (app) app->setSyncTrapEnabled(true);
    const bool internal = setuplink::KWIsInternalInstall();
    if (internal && KWShouldSkipSyncTrap()) {
        doneButton_ = UIButton::buttonWithType(1);
        doneButton_->setTitleForState(KWLocalizedString("GET_STARTED"), 0);
        doneButton_->addTargetActionForControlEvents(me, "buttonPressed:", 1 << 6);
    }
    if (internal && !KWUserDefaultBool("SuppressRoamwiseUI")) {
        devButton_ = UIButton::buttonWithType(0);
        devButton_->setImageForState(UIImage::imageNamed("dev"), 0);
        devButton_->addTargetActionForControlEvents(me, "buttonPressed:", 1 << 6);
        haulix_ = UIButton::buttonWithType(1);
        haulix_->setTitleForState("Haulix", 0);
        haulix_->addTargetActionForControlEvents(me, "buttonPressed:", 1 << 6);
        haulixExplanation_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        haulixExplanation_->setFont(UIFont::systemFontOfSize(11));
        haulixExplanation_->setTextColor(UIColor::whiteColor());
        haulixExplanation_->setTextAlignment(1);
        haulixExplanation_->setNumberOfLines(0);
        haulixExplanation_->setBackgroundColor(UIColor::clearColor());
    }
    const int64_t compatibility = flow && flow->registry() ? flow->registry()->compatibilityState() : 0;
    KWSetupLog("Compatibility State %@", std::string(compatibility == pairing::TRCompatibilityStateNormal ? "Normal" : "Not Yet Normal"));
    if (doneButton_) doneButton_->setEnabled(compatibility == pairing::TRCompatibilityStateNormal);
    std::weak_ptr<KWWelkoFinishedViewController> weak = me;
    auto &center = notify::Center::defaultCenter();
    compatibilityToken_ = center.addObserver(
        std::string(pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification), nullptr, dispatch::Queue::main(),
        [weak](const notify::Notification &n) {
            if (auto s = weak.lock()) s->enteredCompatibilityState(n);
        });
    tokens_.push_back(center.addObserver(std::string(UIApplicationDidEnterBackgroundNotification), nullptr, nullptr,
                                         [weak](const notify::Notification &) {
                                             if (auto s = weak.lock()) s->didEnterBackground();
                                         }));
    tokens_.push_back(center.addObserver(std::string(UIApplicationWillEnterForegroundNotification), nullptr, nullptr,
                                         [weak](const notify::Notification &) {
                                             if (auto s = weak.lock()) s->willEnterForeground();
                                         }));
    if (app) app->takeScreenAssertionExtended(3);
    Class *tour = runtime::classFromString("KWGuidedTourViewController");
    if (!showGuidedTour() || isInMigrationSync() || !tour || !tour->canCreateInstances()) {
        progressViewController_ = make<KWInitialSyncProgressViewController>(KWInitialSyncProgressViewController::runtimeClass(), "init"_sel);
    } else {
        tourViewController_ = tour->createInstance();
        if (tour->instancesRespondToSelector("init"_sel)) tourViewController_ = send<Id>(tourViewController_, "init"_sel);
        if (runtime::respondsToSelector(tourViewController_, "setTourDelegate:"_sel))
            send<void(Id)>(tourViewController_, "setTourDelegate:"_sel, shared_from_this());
        tokens_.push_back(center.addObserver(std::string(KWCrownButtonTappedEventNotification), nullptr, nullptr,
                                             [weak](const notify::Notification &) {
                                                 if (auto s = weak.lock()) s->userTappedCrown();
                                             }));
    }
    return self;
}

KWWelkoFinishedViewController::~KWWelkoFinishedViewController() {
    // Ending the watchdog reports the transport reachable, as the screen goes.
    stop(transportReachabilityTimer_);
    if (auto flow = SetupController::currentSetupController()) flow->transportBecameReachable();
    KWInitialSyncProgressController::sharedController()->removeObserver(this);
    auto &center = notify::Center::defaultCenter();
    if (compatibilityToken_) center.removeObserver(compatibilityToken_);
    for (auto t : tokens_) center.removeObserver(t);
    stop(hapticFallbackTimer_);
    stop(userAttentionInactivityTimer_);
    stop(userAttentionActivityTimer_);
}

bool KWWelkoFinishedViewController::isInMigrationSync() const {
    return KWInitialSyncProgressController::sharedController()->isInMigrationSync();
}

void KWWelkoFinishedViewController::continuePairedSync() {
    const int64_t progress = setuplink::KWPairingGlobalProgress();
    giveProgress(float(progress) / 100.f);
    const bool complete = setuplink::KWPairedSyncComplete();
    KWSetupLog("Continuing Sync... Progress:%lld SyncComplete:%d", (long long)progress, int(complete));
    if (complete)
        _playHapticAndCompleteSetup();
    else
        beginMonitoringReachability();
}

bool KWWelkoFinishedViewController::holdBeforeDisplaying() {
    const bool hold = intendedFireTimeOffset_ > 0;
    KWSetupLog("holdBeforeDisplaying (%@ %d)", objectClass()->name(), int(hold));
    return hold;
}

void KWWelkoFinishedViewController::setHoldUntilIntendedFireTimeOffset(double offset) {
    // Nothing sets a hold time of this screen, so it never holds.
    if (!(intendedFireTimeOffset_ > 0)) return;
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(offset)),
                                   [weak, offset] {
                                       auto s = runtime::cast<KWWelkoFinishedViewController>(weak.lock());
                                       if (!s) return;
                                       KWSetupLog("Release Hold (%@ %f)", s->objectClass()->name(), offset);
                                       if (auto d = s->delegate(); d && runtime::respondsToSelector(d, "welkoControllerReleaseHold:"_sel))
                                           send<void(Id)>(d, "welkoControllerReleaseHold:"_sel, s);
                                   });
}

void KWWelkoFinishedViewController::controllerDone() {
    if (auto d = runtime::cast<SetupController>(delegate())) d->welkoControllerDone(shared_from_this());
}

void KWWelkoFinishedViewController::loadView() {
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    setView(v);
    std::shared_ptr<UIViewController> child = progressViewController_;
    if (!child) child = runtime::cast<UIViewController>(tourViewController_);
    if (!child) return;
    addChildViewController(child);
    child->view()->setFrame(v->bounds());
    v->addSubview(child->view());
    child->didMoveToParentViewController(shared_from_this());
}

void KWWelkoFinishedViewController::viewDidLoad() {
    for (const std::shared_ptr<UIView> &b : {std::shared_ptr<UIView>(doneButton_), std::shared_ptr<UIView>(devButton_),
                                              std::shared_ptr<UIView>(haulixExplanation_), std::shared_ptr<UIView>(haulix_)})
        if (b) view()->addSubview(b);
}

void KWWelkoFinishedViewController::viewDidAppear(bool) {
    if (auto nav = runtime::cast<UINavigationController>(navigationController()); nav && nav->navigationBar())
        nav->navigationBar()->setUserInteractionEnabled(false);
}

void KWWelkoFinishedViewController::viewWillLayoutSubviews() {
    const CGRect b = view()->bounds();
    if (doneButton_) {
        const CGSize s = doneButton_->sizeThatFits(b.size);
        doneButton_->setFrame(CGRectMake(0, b.size.height - s.height, b.size.width, s.height));
    }
    if (devButton_) {
        const CGSize s = devButton_->sizeThatFits(b.size);
        devButton_->setFrame(CGRectMake(b.size.width - 90, b.size.height - s.height, s.width, s.height));
    }
    if (haulix_) {
        const CGSize s = haulix_->sizeThatFits(b.size);
        haulix_->setFrame(CGRectMake(0, b.size.height - 5 - s.height, s.width, s.height));
    }
    if (haulixExplanation_) haulixExplanation_->setFrame(CGRectMake(0, 0, b.size.width, b.size.height / 2));
}

void KWWelkoFinishedViewController::giveProgress(float progress) {
    if (tourViewController_ && runtime::respondsToSelector(tourViewController_, "setProgress:"_sel))
        send<void(float)>(tourViewController_, "setProgress:"_sel, progress);
    if (progressViewController_) progressViewController_->setProgress(progress);
}

void KWWelkoFinishedViewController::progressDidChange(float progress) {
    KWSetupLog("(Progress: %f)", double(progress));
    refreshMonitoringReachability();
    giveProgress(progress);
}

void KWWelkoFinishedViewController::syncDidComplete() {
    KWSetupLog("syncDidComplete");
    syncProgressComplete_ = true;
    giveProgress(1);
    _evaluateExitCriteria();
}

std::shared_ptr<QFTimer> KWWelkoFinishedViewController::timerAfter(double seconds, void (KWWelkoFinishedViewController::*fire)()) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    return QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(seconds, false, [weak, fire](const std::shared_ptr<QFTimer> &) {
        if (auto s = runtime::cast<KWWelkoFinishedViewController>(weak.lock())) ((*s).*fire)();
    });
}

void KWWelkoFinishedViewController::stop(std::shared_ptr<QFTimer> &timer) {
    if (timer) timer->invalidate();
    timer.reset();
}

void KWWelkoFinishedViewController::beginMonitoringReachability() {
    const bool complete = setuplink::KWPairedSyncComplete();
    KWSetupLog("_syncComplete? %d _syncProgressComplete %d", int(complete), int(syncProgressComplete_));
    if (transportReachabilityTimer_ || complete || syncProgressComplete_) return;
    transportReachabilityTimer_ = timerAfter(kTransportReachabilityTimeout, &KWWelkoFinishedViewController::syncTrapBecameUnreachable);
}

void KWWelkoFinishedViewController::syncTrapBecameUnreachable() {
    transportReachabilityTimer_.reset();
    if (auto flow = SetupController::currentSetupController()) flow->transportBecameUnreachable();
}

void KWWelkoFinishedViewController::endMonitoringReachabilityAndNotify() {
    stop(transportReachabilityTimer_);
    if (auto flow = SetupController::currentSetupController()) flow->transportBecameReachable();
}

void KWWelkoFinishedViewController::refreshMonitoringReachability() {
    endMonitoringReachabilityAndNotify();
    beginMonitoringReachability();
}

void KWWelkoFinishedViewController::didEnterBackground() {
    KWSetupLog("didEnterBackground:");
    stop(userAttentionInactivityTimer_);
    stop(userAttentionActivityTimer_);
    if (!userAttentionHasWandered_)
        userAttentionInactivityTimer_ = timerAfter(kAttentionWanders, &KWWelkoFinishedViewController::_userAttentionDidWander);
}

void KWWelkoFinishedViewController::_userAttentionDidWander() {
    stop(userAttentionInactivityTimer_);
    stop(userAttentionActivityTimer_);
    userAttentionHasWandered_ = true;
    _evaluateExitCriteria();
}

void KWWelkoFinishedViewController::willEnterForeground() {
    KWSetupLog("willEnterForeground:");
    stop(userAttentionInactivityTimer_);
    stop(userAttentionActivityTimer_);
    if (userAttentionHasWandered_)
        userAttentionActivityTimer_ = timerAfter(kAttentionReturns, &KWWelkoFinishedViewController::_userAttentionDidReturn);
}

void KWWelkoFinishedViewController::_userAttentionDidReturn() {
    stop(userAttentionInactivityTimer_);
    stop(userAttentionActivityTimer_);
    userAttentionHasWandered_ = false;
}

void KWWelkoFinishedViewController::_cleanupAttentionTimers() {
    stop(userAttentionInactivityTimer_);
    stop(userAttentionActivityTimer_);
    KWSetupLog("_cleanupAttentionTimers");
}

bool KWWelkoFinishedViewController::_requiresRoamwiseResponse() const {
    return setuplink::KWIsInternalInstall() && haulix_ != nullptr;
}

void KWWelkoFinishedViewController::userTappedCrown() {
    const bool requiresChoice = _requiresRoamwiseResponse();
    KWSetupLog("userTappedCrown: (requiresRoamwiseResponse: %@ / _syncProgressComplete: %@", std::string(yesNo(requiresChoice)),
               std::string(yesNo(syncProgressComplete_)));
    // A press before the sync completed does not count.
    if (syncProgressComplete_) crownTapped_ = true;
    _evaluateExitCriteria();
}

void KWWelkoFinishedViewController::buttonPressed(const Id &sender) {
    if (setuplink::KWIsInternalInstall()) {
        setRoamwiseEnabled(!(devButton_ && sender == devButton_));
        for (auto *b : {&doneButton_, &devButton_, &haulix_}) {
            if (*b) (*b)->removeFromSuperview();
            b->reset();
        }
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        dispatch::Queue::main()->after(std::chrono::seconds(6), [weak] {
            auto s = runtime::cast<KWWelkoFinishedViewController>(weak.lock());
            if (!s || !s->haulixExplanation_) return;
            AnimationTiming timing;
            timing.duration = 0.25;
            auto label = s->haulixExplanation_;
            runAnimationBlock(timing, [label] { label->setAlpha(0); }, [weak](bool) {
                auto s2 = runtime::cast<KWWelkoFinishedViewController>(weak.lock());
                if (!s2 || !s2->haulixExplanation_) return;
                s2->haulixExplanation_->removeFromSuperview();
                s2->haulixExplanation_.reset();
            });
        });
        KWSetupLog("buttonPressed:! isAutomationTesting %@ / _syncExitComplete %@ / _syncProgressComplete %@",
                   std::string(yesNo(isAutomationTesting())), std::string(yesNo(syncExitComplete_)),
                   std::string(yesNo(syncProgressComplete_)));
    }
    _evaluateExitCriteria();
}

void KWWelkoFinishedViewController::setRoamwiseEnabled(bool enabled) {
    if (!setuplink::KWIsInternalInstall()) return;
    if (enabled)
        prefs::setValue(kAnalyticsDomain, kExperimentGroupKey, Value("roamwise"));
    else
        prefs::removeValue(kAnalyticsDomain, kExperimentGroupKey);
    prefs::synchronize(kAnalyticsDomain);
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys(kAnalyticsDomain, {kExperimentGroupKey});
    if (haulixExplanation_) {
        haulixExplanation_->setText(enabled ? "[Device configured for Haulix]" : "[Device configured for Engineering]");
        view()->setNeedsLayout();
    }
}

void KWWelkoFinishedViewController::enteredCompatibilityState(const notify::Notification &notification) {
    const auto state = KWCompatibilityStateFromUserInfo(notification.userInfo);
    KWSetupLog("Entered Compatibility State %d", int(state));
    if (state != pairing::TRCompatibilityStateNormal) return;
    if (compatibilityToken_) notify::Center::defaultCenter().removeObserver(compatibilityToken_);
    compatibilityToken_ = 0;
    if (devButton_) devButton_->setEnabled(true);
    if (doneButton_) doneButton_->setEnabled(true);
    KWSetupLog("Enabling Buttons");
}

bool KWWelkoFinishedViewController::isAutomationTesting() {
    return prefs::copyValue("com.ovrin.PairingGuide.automationhelper", "_ShowInternalAutomationUI").boolValue();
}

void KWWelkoFinishedViewController::didCompleteTour() {
    KWSetupLog("didCompleteTour");
    // Finishing the tour counts as the crown press; the sync must still complete first.
    crownTapped_ = true;
    _evaluateExitCriteria();
}

void KWWelkoFinishedViewController::_evaluateExitCriteria() {
    enum class Conclusion { Wait, ExitNow, Finish };
    const bool syncComplete = syncProgressComplete_, wandered = userAttentionHasWandered_, crown = crownTapped_,
               haptic = hapticStarted_;
    Conclusion conclusion;
    if (!syncComplete) {
        KWSetupLog("Sync Trap is on-going");
        conclusion = Conclusion::Wait;
    } else {
        KWSetupLog("Clean Up Reachability Monitoring");
        endMonitoringReachabilityAndNotify();
        auto flow = SetupController::currentSetupController();
        if (flow && flow->trestloController()) flow->trestloController()->setShouldSuppressTransportReachabilityTimeout(true);
        if (isAutomationTesting()) {
            KWSetupLog("[Internal] Automation Run! Let's exit immediately.");
            conclusion = Conclusion::ExitNow;
        } else if (_requiresRoamwiseResponse()) {
            KWSetupLog("[Internal] Still waiting for user to pick Dev/Haulix.");
            conclusion = Conclusion::Wait;
        } else if (KWShouldSkipSyncTrap()) {
            KWSetupLog("[Internal] Skipping SyncTrap.");
            conclusion = Conclusion::Finish;
        } else if (!tourViewController_) {
            KWSetupLog("Legacy sync-trap- let's exit");
            conclusion = Conclusion::Finish;
        } else if (wandered) {
            KWSetupLog("Sync Completed While User was Distracted.");
            conclusion = Conclusion::Finish;
        } else {
            KWSetupLog("Guided Tour!");
            if (crown) {
                KWSetupLog("User pressed Crown let's exit!");
                conclusion = Conclusion::Finish;
            } else {
                KWSetupLog("Still waiting for user to press crown...");
                conclusion = Conclusion::Wait;
            }
        }
    }
    if (conclusion == Conclusion::Wait) {
        KWSetupLog("[Conclusion: Still waiting...]");
    } else if (conclusion == Conclusion::ExitNow || haptic) {
        KWSetupLog("[Conclusion: Exit Immediately!]");
        _completeAndDismissSetup();
    } else {
        KWSetupLog("[Conclusion: Play Haptic...]");
        _playHapticAndCompleteSetup();
    }
}

void KWWelkoFinishedViewController::_playHapticAndCompleteSetup() {
    KWSetupLog("Sync Did Complete! _hapticStarted: %d", int(hapticStarted_));
    hapticStarted_ = true;
    KWInitialSyncProgressController::sharedController()->removeObserver(this);
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    medialib::systemsounds::addCompletion(medialib::kSystemSoundSetupComplete, dispatch::Queue::main(), [weak] {
        if (auto s = runtime::cast<KWWelkoFinishedViewController>(weak.lock())) s->_audioAndHapticHasCompletedPlaying();
    });
    medialib::systemsounds::play(medialib::kSystemSoundSetupComplete);
    stop(hapticFallbackTimer_);
    hapticFallbackTimer_ = timerAfter(kHapticFallback, &KWWelkoFinishedViewController::_hapticFallbackFired);
    if (!KWShouldSkipSyncTrap()) {
        if (auto app = Application::shared()) app->takeScreenAssertionExtended(3);
        if (auto flow = SetupController::currentSetupController()) {
            flow->notifyThatSetupIsComplete();
            flow->setWelkoInstanceComplete();
        }
    }
}

void KWWelkoFinishedViewController::_hapticFallbackFired() {
    KWSetupLog("hapticFallbackFired:");
    _audioAndHapticHasCompletedPlaying();
}

void KWWelkoFinishedViewController::_audioAndHapticHasCompletedPlaying() {
    stop(hapticFallbackTimer_);
    medialib::systemsounds::removeCompletion(medialib::kSystemSoundSetupComplete);
    _completeAndDismissSetup();
}

void KWWelkoFinishedViewController::_completeAndDismissSetup() {
    // The sound and its fallback may both end: setup completes once.
    if (completed_) return;
    completed_ = true;
    KWSetupLog("_completeAndDismissSetup");
    relay::RLYInitialLocalSyncCompletedForServices();
    if (auto app = Application::shared()) app->setSyncTrapEnabled(false);
    if (auto flow = SetupController::currentSetupController()) flow->suspendApp();
}

}  // namespace companion
