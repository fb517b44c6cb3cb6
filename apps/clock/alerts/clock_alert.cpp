/*
 * Runs one firing alert's screen from load to dismissal and leaves what becomes of the alarm or
 * timer to the delegate. Loading builds the swipe view, which gets the subclass's content back
 * through contentViewForAlertView. Appearing takes first responder and starts the sound, and
 * disappearing undoes both. Each way of dismissing handled here ends in performDismissAction,
 * which tells the delegate first and stops the sound after. The delegate is held weakly, so a
 * report is skipped once it is gone.
 */
#include "apps/clock/alerts/clock_alert.h"

#include "apps/clock/shared/logging.h"
#include "platform/kdebug/kdebug.h"
#include "platform/timeapps/alarms.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {
const platform::log::Handle &logger() { return TTALogForCategory(TTALoggingCategoryBellAlertSource); }
}  // namespace

// An event carries its code alone; the four argument words are zero.
void bellTrace(uint32_t code) { platform::kdebug::kdebug_trace(code, 0, 0, 0, 0); }

// These strings are the selectors by which the runtime finds the methods. viewDidLoad and its
// neighbours are not C++ virtuals, so a changed string here cuts off the caller even though
// everything still compiles.
PLATFORM_RUNTIME_REGISTER(TikoClockAlertViewController) {
    c.method<&TikoClockAlertViewController::viewDidLoad>("viewDidLoad");
    c.method<&TikoClockAlertViewController::viewDidAppear>("viewDidAppear:");
    c.method<&TikoClockAlertViewController::viewWillDisappear>("viewWillDisappear:");
    c.property<&TikoClockAlertViewController::allowAutoDismissAfterBacklightOff>("allowAutoDismissAfterBacklightOff");
    c.property<&TikoClockAlertViewController::allowsCrownButtonDismissal>("allowsCrownButtonDismissal");
    c.property<&TikoClockAlertViewController::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&TikoClockAlertViewController::animateButtonCompletion>("animateButton:completion:");
    c.method<&TikoClockAlertViewController::deactivate>("deactivate");
    c.method<&TikoClockAlertViewController::performDismissAction>("performDismissAction");
    c.property<&TikoClockAlertViewController::isPlayingContinuousAudioFeedback>("isPlayingContinuousAudioFeedback");
    c.method<&TikoClockAlertViewController::didSwipeDownAlertView>("didSwipeDownAlertView:");
    c.method<&TikoClockAlertViewController::contentViewForAlertView>("contentViewForAlertView:");
    c.property<&TikoClockAlertViewController::canBeSilencedByDND>("canBeSilencedByDND");
    c.method<&TikoClockAlertViewController::doNotDisturbGestureActivated>("doNotDisturbGestureActivated");
    c.property<&TikoClockAlertViewController::wantsDismissalForDNDGesture>("wantsDismissalForDNDGesture");
    c.method<&TikoClockAlertViewController::handleButtonEventType>("handleButton:eventType:");
    c.ivar<&TikoClockAlertViewController::alertView_>("alertView");
}

void TikoClockAlertViewController::viewDidLoad() {
    sendSuper<void()>(WUISAlertViewController::runtimeClass(), this, "viewDidLoad"_sel);
    alertView_ = make<WUISAlertSwipeToDismissView>(WUISAlertSwipeToDismissView::runtimeClass(), "initWithFrame:"_sel,
                                                   UIScreen::mainScreen()->bounds());
    // Both roles are set before the view joins the hierarchy, so it has someone to ask for content
    // and to tell of a swipe. shared_from_this needs a controller that a shared_ptr already owns.
    alertView_->setDelegate(shared_from_this());
    alertView_->setDataSource(shared_from_this());
    view()->addSubview(alertView_);
}

void TikoClockAlertViewController::viewDidAppear(bool animated) {
    bellTrace(kBellTraceAppeared);
    sendSuper<void(bool)>(WUISAlertViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    _tikoClockAlert_becomeFirstResponder(shared_from_this());
    // Needs the alert's window, so it waits for the view to be on screen. Each push here is
    // matched by the pop in viewWillDisappear.
    KUICActionController::_pushActionControllerOrbGestureEnabledInWindow(false, alertView_->scrollView()->window());
    logger().notice("Alert view did appear.  Make request to play sound.");
    playSound();
}

void TikoClockAlertViewController::viewWillDisappear(bool animated) {
    sendSuper<void(bool)>(WUISAlertViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    resignFirstResponder();
    KUICActionController::_popActionControllerOrbGestureEnabled();
    logger().notice("Alert view will disappear.  Make request to stop sound.");
    // performDismissAction stops the sound too, so one dismissal can call stopSound twice; an
    // override has to bear the second call.
    stopSound();
}

void TikoClockAlertViewController::animateButtonCompletion(const std::shared_ptr<UIView> &button,
                                                           const std::function<void(bool)> &completion) {
    // With no button to animate, the completion still runs, at once and with false, so a caller
    // that acts in it is not left waiting.
    if (!button) {
        if (completion) completion(false);
        return;
    }
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.1, 0, UIViewAnimationOptionCurveEaseIn,
        [button] {
            button->setAlpha(0.5f);
            button->setTransform(CGAffineTransformMakeScale(0.9f, 0.9f));
        },
        nullptr);
    // The 0.1 s delay equals the length of the shrink above, so the button grows back just as that
    // ends. The completion therefore comes after about 0.1 + 0.2 = 0.3 s.
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.2, 0.1, UIViewAnimationOptionCurveEaseOut,
        [button] {
            button->setAlpha(1);
            button->setTransform(CGAffineTransformIdentity);
        },
        [completion](bool finished) {
            if (completion) completion(finished);
        });
}

void TikoClockAlertViewController::deactivate() {
    if (auto d = controllerDelegate()) d->alertControllerDidDeactivate(self());
}

// Without a delegate the alert's sound still stops, but no firing queue is told.
void TikoClockAlertViewController::performDismissAction() {
    bellTrace(kBellTraceDismissStart);
    if (auto d = controllerDelegate()) d->dismissAlertController(self());
    logger().notice("Alert was dismissed.  Make request to stop sound.");
    stopSound();
    bellTrace(kBellTraceDismissEnd);
}

// Asks the shared sound controller, so the answer covers whatever that controller plays, not this
// alert's sound alone.
bool TikoClockAlertViewController::isPlayingContinuousAudioFeedback() const {
    return platform::timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->isPlayingSound();
}

void TikoClockAlertViewController::didSwipeDownAlertView(const Id &) { performDismissAction(); }

Id TikoClockAlertViewController::contentViewForAlertView(const Id &) { return alertContentView(); }

// Kept apart from the swipe's path, and virtual, so that a subclass can tell the gesture from a
// swipe.
void TikoClockAlertViewController::doNotDisturbGestureActivated() { performDismissAction(); }

bool TikoClockAlertViewController::handleButtonEventType(uint64_t buttonMask, uint64_t eventType) {
    // The mask must equal 1, not just contain that bit: mask 3 with type 2 is refused.
    if (buttonMask != 1 || (eventType != 2 && eventType != 3)) return false;
    performDismissAction();
    return true;
}

// ---- the round button ----

PLATFORM_RUNTIME_REGISTER(TikoClockAlertButton) {
    c.method<&TikoClockAlertButton::initWithFrame>("initWithFrame:");
    c.property<&TikoClockAlertButton::touchEdgeInsets, &TikoClockAlertButton::setTouchEdgeInsets>("touchEdgeInsets");
    c.method<&TikoClockAlertButton::pointInsideWithEvent>("pointInside:withEvent:");
}

Id TikoClockAlertButton::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIButton::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // A 60-point square gets a radius of 30, a full circle. The radius is taken once, from the
    // frame passed in here.
    layer()->setCornerRadius(frame.size.height / 2);
    layer()->setBorderWidth(0);
    titleLabel()->setTextAlignment(QFTextAlignmentCenter);
    titleLabel()->setAdjustsFontSizeToFitWidth(true);
    return self;
}

bool TikoClockAlertButton::pointInsideWithEvent(CGPoint p, const Id &) const {
    // With insets of -30 on every side, a 60-point button takes touches from -30 up to 90 on both
    // axes.
    return CGRectContainsPoint(UIEdgeInsetsInsetRect(bounds(), insets_), p);
}

bool _tikoClockAlert_becomeFirstResponder(const Id &responder) {
    if (!responder) return false;
    bool became = platform::runtime::send<bool>(responder, "becomeFirstResponder"_sel);
    for (int i = 0; i < 3 && !became; ++i) became = platform::runtime::send<bool>(responder, "becomeFirstResponder"_sel);
    return became;
}

}  // namespace apps
