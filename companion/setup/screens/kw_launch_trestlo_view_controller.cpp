/*
 * Puts up an icon, a title and an OK button, and hands over to the setup flow through one of two
 * exits. controllerDone serves both the button and the timer, and enterPinFlowWithDevice serves a
 * passcode notification; each uses up the process-wide auto-advance flag before it tells the flow.
 * The passcode observer and the timer start when the screen appears and stop when it disappears.
 * The info pane only pauses the timer, and closing the pane goes back through the launch screen,
 * which starts it again.
 */
#include "companion/setup/screens/kw_launch_trestlo_view_controller.h"

#include <cmath>

#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "companion/setup/screens/kw_magnet_view_controller.h"
#include "companion/setup/views/shared_views.h"
#include "platform/dispatch/queue.h"
#include "platform/pairing/tr_constants.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

namespace {

// Shared by all instances in the process, so a screen shown a second time does not move on by
// itself. Both exits set it through _cleanupAutoAdvanceTimer; a mere pause leaves it false.
bool autoAdvanceUsed = false;

// Makes the title at one pair of font sizes and one line height multiple, so that updateLayout can
// ask for ever smaller versions of the same text. The result can be null, and the callers check
// for it.
std::shared_ptr<UITextView> launchLabel(CGFloat large, CGFloat other, CGFloat multiple) {
    return newKWCenteredTextLabelWithTextFontSizeLineHeightMultipleLabelInsets(KWLocalizedString("LAUNCH_TRESTLO"),
                                                                              KWVariant(large, other), multiple,
                                                                              UIEdgeInsets{2, 0, 2, 0});
}

// The delegate is kept as a plain Id and cast at each use. The result must be tested: without a
// SetupController the exits still stop the timer but navigate nowhere.
std::shared_ptr<SetupController> flowOf(const Id &delegate) { return runtime::cast<SetupController>(delegate); }

}  // namespace

// The buttons name their actions by string, so "controllerDone:" and "showWhereIsTrestloPane:"
// here must match the strings given in viewDidLoad.
PLATFORM_RUNTIME_REGISTER(KWLaunchTrestloViewController) {
    c.conformsTo("WelkoController");
    c.classMethod<&KWLaunchTrestloViewController::controllerNeedsToRun>("controllerNeedsToRun");
    c.method<&KWLaunchTrestloViewController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&KWLaunchTrestloViewController::setDelegate>("setDelegate:");
    c.method<&KWLaunchTrestloViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWLaunchTrestloViewController::updateLayout>("updateLayout");
    c.method<&KWLaunchTrestloViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWLaunchTrestloViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&KWLaunchTrestloViewController::controllerDone>("controllerDone:");
    c.method<&KWLaunchTrestloViewController::showWhereIsTrestloPane>("showWhereIsTrestloPane:");
    c.classMethod<&KWLaunchTrestloViewController::documentationDescription>("documentationDescription");
    c.classMethod<&KWLaunchTrestloViewController::radixComponent>("radixComponent");
}

// Covers an instance destroyed while its observer or timer is still live, when viewWillDisappear
// has not cleared them.
KWLaunchTrestloViewController::~KWLaunchTrestloViewController() {
    if (passcodeToken_) notify::Center::defaultCenter().removeObserver(passcodeToken_);
    if (autoAdvanceTimer_) autoAdvanceTimer_->invalidate();
}

bool KWLaunchTrestloViewController::autoAdvanceUsedUp() { return autoAdvanceUsed; }
void KWLaunchTrestloViewController::_resetAutoAdvance() { autoAdvanceUsed = false; }

// Builds all the views before it calls updateLayout, which uses okButton_ and appIcon_ without a
// null check. Only the title may be missing.
void KWLaunchTrestloViewController::viewDidLoad() {
    titleLabel_ = launchLabel(16, 14, 1);
    view()->setBackgroundColor(UIColor::clearColor());
    view()->setTintColor(KWMaterialKeyColor());
    appIcon_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, UIImage::imageNamed("zidizApp"));
    okButton_ = UIButton::buttonWithType(UIButtonTypeCustom);
    okButton_->setTitleForState(KWLocalizedString("OK_LAUNCH_TRESTLO"), 0);
    okButton_->setTitleColorForState(KWEditionOrangeColor(), 0);
    okButton_->addTargetActionForControlEvents(shared_from_this(), "controllerDone:", UIControlEventTouchUpInside);
    auto info = UIButton::buttonWithType(UIButtonTypeCustom);
    if (auto image = UIImage::imageNamed("styledInfo")) info->setImageForState(image->imageWithRenderingMode(2), 0);
    info->setTintColor(KWEditionWhiteColor());
    info->addTargetActionForControlEvents(shared_from_this(), "showWhereIsTrestloPane:", UIControlEventTouchUpInside);
    info->sizeToFit();
    navigationItem()->setRightBarButtonItem(
        make<UIBarButtonItem>(UIBarButtonItem::runtimeClass(), "initWithCustomView:"_sel, std::static_pointer_cast<UIView>(info)));
    view()->addSubview(appIcon_);
    if (titleLabel_) view()->addSubview(titleLabel_);
    view()->addSubview(okButton_);
    updateLayout();
}

// Pins the button to the bottom and the icon near the top, then centers the title in the gap
// between. Taking the first value of each pair with a height of 200 and a 60-point icon: the
// button starts at 200 - 32.5 - 1 = 166.5, the icon ends at 92.5, which leaves 74, and a 40-point
// title lands at 92.5 + 17 = 109.5.
void KWLaunchTrestloViewController::updateLayout() {
    const CGRect b = view()->bounds();
    const CGFloat W = b.size.width, H = b.size.height;
    const CGFloat inset = KWVariant(1, 0), bh = KWVariant(32.5f, 31);
    // The button's background is a picture drawn at its exact size, so it is redrawn on each
    // layout in case the width changed. The context is not opaque, which keeps the corners outside
    // the rounded shape clear. The picture must be taken before the context ends.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(W - 2 * inset, bh), false, 0);
    KWEditionOrangeColor()->colorWithAlphaComponent(0.15f)->setFill();
    UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRectMake(0, 0, W - 2 * inset, bh), KWVariant(8.5f, 7))->fill();
    okButton_->setBackgroundImageForState(UIGraphicsGetImageFromCurrentImageContext(), 0);
    UIGraphicsEndImageContext();
    okButton_->setFrame(CGRectMake(inset, H - bh - inset, W - 2 * inset, bh));

    const CGSize icon = appIcon_->sizeThatFits(CGSizeMake(W, H));
    // Rounding down keeps the icon on a whole point: a width of 187 and a 60-point icon give 63.5,
    // so x is 63.
    appIcon_->setFrame(CGRectMake(std::floor((W - icon.width) * 0.5f), KWVariant(32.5f, 30), icon.width, icon.height));
    const CGFloat iconBottom = appIcon_->frame().origin.y + icon.height;
    const CGFloat available = okButton_->frame().origin.y - iconBottom;
    if (!titleLabel_) return;
    CGFloat T = titleLabel_->sizeThatFits(CGSizeMake(W, available)).height;
    // The label in use is measured first and replaced only when it is too tall. It leaves the view
    // before titleLabel_ is reassigned, or the old text would stay visible behind the new one.
    if (T > available) {
        // Smaller texts until one fits; the last one tried stays.
        titleLabel_->removeFromSuperview();
        // The order gives up line spacing before font size, and both only at the end. With 50
        // points free and heights of 62 for the current label, then 54 and 49, the loop stops at
        // the second row.
        const CGFloat tries[3][3] = {{16, 14, 0.8f}, {15, 13, 1}, {15, 13, 0.8f}};
        for (const auto &t : tries) {
            auto label = launchLabel(t[0], t[1], t[2]);
            // When a label cannot be made, the one before it is kept, and T still holds that
            // label's height.
            if (!label) break;
            titleLabel_ = label;
            T = titleLabel_->sizeThatFits(CGSizeMake(W, available)).height;
            if (T <= available) break;
        }
        view()->addSubview(titleLabel_);
    }
    // If even the last label is too tall the offset turns negative, and the text spills over
    // equally above and below: 50 free and a height of 60 start it 5 points above the icon's
    // bottom edge.
    titleLabel_->setFrame(CGRectMake(0, iconBottom + (available - T) * 0.5f, W, T));
}

// The token check keeps a repeated appearance from adding a second observer, which would handle
// each PIN request twice.
void KWLaunchTrestloViewController::viewDidAppear(bool) {
    if (!passcodeToken_) {
        // The notification center holds the block until the token is removed, so the block keeps
        // only a weak pointer and does not extend the screen's life.
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        passcodeToken_ = KWObservePasscodeRequests([weak](const Value &info) {
            if (auto self = runtime::cast<KWLaunchTrestloViewController>(weak.lock())) self->gotPinAndDevice(info);
        });
    }
    _startAutoAdvanceTimer();
}

// The token goes back to 0 because viewDidAppear observes again only when it finds 0 there.
void KWLaunchTrestloViewController::viewWillDisappear(bool) {
    if (passcodeToken_) notify::Center::defaultCenter().removeObserver(passcodeToken_);
    passcodeToken_ = 0;
    _pauseAutoAdvanceTimer();
}

// Called both on appearance and after the info pane closes; whichever call comes second finds the
// timer set and does nothing. Each real start counts the full interval again, since a pause does
// not remember the time already spent.
void KWLaunchTrestloViewController::_startAutoAdvanceTimer() {
    if (autoAdvanceTimer_ || autoAdvanceUsed) {
        KWSetupLog("Skipping auto-advance.");
        return;
    }
    // The number in this text is fixed, so it has to be changed together with kAutoAdvanceSeconds.
    KWSetupLog("Will advance in 15 seconds");
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    autoAdvanceTimer_ = QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(kAutoAdvanceSeconds, false, [weak](const auto &timer) {
        if (auto self = runtime::cast<KWLaunchTrestloViewController>(weak.lock())) self->controllerDone(timer);
    });
}

// Clearing the pointer matters as much as invalidating the timer: _startAutoAdvanceTimer takes any
// non-null timer for a running one.
void KWLaunchTrestloViewController::_pauseAutoAdvanceTimer() {
    if (autoAdvanceTimer_) autoAdvanceTimer_->invalidate();
    autoAdvanceTimer_.reset();
}

// Unlike a pause this is final: once the flag is set, no later start takes effect until
// _resetAutoAdvance.
void KWLaunchTrestloViewController::_cleanupAutoAdvanceTimer() {
    autoAdvanceUsed = true;
    _pauseAutoAdvanceTimer();
}

// The timer is stopped first, so a tap on OK cannot be followed by a second exit from the timer.
// The resetting mark is cleared before the flow is told, so that call already sees it as false.
void KWLaunchTrestloViewController::controllerDone(const Id &) {
    _cleanupAutoAdvanceTimer();
    if (auto flow = flowOf(delegate_)) {
        flow->setIsResetting(false);
        flow->welkoControllerDone(shared_from_this());
    }
}

// Runs on the main queue, where KWObservePasscodeRequests delivers. Without a PIN the request is
// only logged, and the screen and its timer carry on.
void KWLaunchTrestloViewController::gotPinAndDevice(const Value &userInfo) {
    auto device = KWDeviceFromUserInfo(userInfo);
    auto pin = KWPinFromUserInfo(userInfo);
    KWSetupLog("Got a PIN request for device %@", device ? device->description() : std::string("(null)"));
    if (pin) enterPinFlowWithDevice(*pin, device);
}

// Leaves for the pairing screen with the PIN already stored there. With no flow the pair is still
// stored, but nothing navigates.
void KWLaunchTrestloViewController::enterPinFlowWithDevice(int32_t pin, const std::shared_ptr<pairing::TRDevice> &device) {
    auto flow = flowOf(delegate_);
    if (flow && flow->advertisingController()) flow->advertisingController()->setSecurePairingEnabled(true);
    _cleanupAutoAdvanceTimer();
    if (flow) flow->setIsResetting(false);
    // Must come before the flow is told to move on: the pairing screen looks for the stored pair
    // once it has appeared, and opens its PIN path by itself only if both parts are there.
    KWMagnetViewController::setPopIntoUHPWithPinAndDevice(pin, device);
    if (flow) flow->welkoControllerDoneNextControllerClass(shared_from_this(), KWMagnetViewController::runtimeClass());
}

// Pauses the timer without using it up, so the screen cannot move on beneath the pane but can
// still do so later.
void KWLaunchTrestloViewController::showWhereIsTrestloPane(const Id &) {
    _pauseAutoAdvanceTimer();
    auto pane = make<KWWhereIsTrestloViewController>(KWWhereIsTrestloViewController::runtimeClass(), "init"_sel);
    // shared_from_this gives the base object type, so it is cast to this class first; the
    // conversion to the delegate interface then finds the right base.
    pane->setParentController(std::static_pointer_cast<KWLaunchTrestloViewController>(shared_from_this()));
    pane->setModalPresentationStyle(17);
    presentViewControllerAnimatedCompletion(pane, true, nullptr);
}

// The launch screen takes the pane down itself, then begins a fresh 15-second wait unless
// auto-advance has been used up.
void KWLaunchTrestloViewController::dismissWhereIsTrestloViewController(const std::shared_ptr<KWWhereIsTrestloViewController> &) {
    dismissViewControllerAnimatedCompletion(true, nullptr);
    _startAutoAdvanceTimer();
}

// ---- the pane ----

PLATFORM_RUNTIME_REGISTER(KWWhereIsTrestloViewController) {
    c.method<&KWWhereIsTrestloViewController::init>("init");
    c.method<&KWWhereIsTrestloViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWWhereIsTrestloViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWWhereIsTrestloViewController::dismissView>("dismissView:");
    c.classMethod<&KWWhereIsTrestloViewController::documentationDescription>("documentationDescription");
    c.classMethod<&KWWhereIsTrestloViewController::radixComponent>("radixComponent");
}

// The scroll view is made here with an empty frame, so it exists before the view loads;
// viewDidLoad gives it its real size.
Id KWWhereIsTrestloViewController::init() {
    Id self = runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    contentScrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    contentScrollView_->setCrownInputScrollDirection(2);
    return self;
}

// Lays everything out once: the button, the picture and the text are stacked inside the scroll
// view, which scrolls when they are taller than the screen.
void KWWhereIsTrestloViewController::viewDidLoad() {
    const CGRect b = view()->bounds();
    const CGFloat W = b.size.width;
    auto black = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, W, b.size.height));
    black->setBackgroundColor(UIColor::blackColor());
    view()->addSubview(black);

    cancelButton_ = UIButton::buttonWithType(UIButtonTypeSystem);
    cancelButton_->setTintColor(KWEditionButtonColor());
    cancelButton_->setTitleForState(KWLocalizedString("DONE"), 0);
    cancelButton_->addTargetActionForControlEvents(shared_from_this(), "dismissView:", UIControlEventTouchUpInside);
    cancelButton_->sizeToFit();

    auto picture = UIImage::imageNamed(KWDeviceVariant() ? "zidizAppLaunch-regular" : "zidizAppLaunch-compact");
    appIcon_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, picture);
    CGSize icon = appIcon_->sizeThatFits(b.size);
    if (!KWDeviceVariant()) {
        const CGFloat scale = UIScreen::mainScreen()->scale();
        // Shrinks the compact picture to 80 percent and rounds down to whole pixels, not whole
        // points. At scale 2 a width of 101 becomes 161.6 pixels, then 161, so 80.5 points.
        icon = CGSizeMake(std::floor(icon.width * 0.8f * scale) / scale, std::floor(icon.height * 0.8f * scale) / scale);
    }
    titleLabel_ = newKWCenteredTextLabelWithTitleText(KWLocalizedString("WHERE_IS_TRESTLO"), KWLocalizedString("WHERE_IS_TRESTLO_DETAIL"));
    const CGSize label = titleLabel_ ? titleLabel_->sizeThatFits(CGSizeMake(W, 0)) : CGSizeZero;

    const CGSize button = cancelButton_->frame().size;
    contentScrollView_->setFrame(b);
    // The gaps of 5 and 15 return in the frames below and must stay equal there. A 30-point
    // button, a 100-point picture and a 120-point text make 270 in all.
    contentScrollView_->setContentSize(CGSizeMake(W, button.height + 5 + icon.height + 15 + label.height));
    contentScrollView_->setContentInsetAdjustmentBehavior(2);
    const bool rtl = UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
    // The button follows the reading direction: at the left edge normally, at W - button.width
    // when the layout runs right to left.
    cancelButton_->setFrame(CGRectMake(rtl ? W - button.width : 0, 0, button.width, button.height));
    appIcon_->setFrame(CGRectMake(std::floor((W - icon.width) * 0.5f), button.height + 5, icon.width, icon.height));
    if (titleLabel_) {
        titleLabel_->setFrame(CGRectMake(std::floor((W - label.width) * 0.5f), button.height + 5 + icon.height + 15, label.width,
                                         label.height));
        contentScrollView_->addSubview(titleLabel_);
    }
    contentScrollView_->addSubview(appIcon_);
    contentScrollView_->addSubview(cancelButton_);
    view()->addSubview(contentScrollView_);
}

// First responder status needs a view that is already in a window, so it is taken here and not in
// viewDidLoad.
void KWWhereIsTrestloViewController::viewDidAppear(bool) {
    contentScrollView_->becomeFirstResponder();
    contentScrollView_->flashScrollIndicators();
}

// The pane does not close itself. It asks the parent, which also has its timer to restart; if the
// parent is gone, nothing happens.
void KWWhereIsTrestloViewController::dismissView(const Id &) {
    if (auto parent = parentController())
        parent->dismissWhereIsTrestloViewController(std::static_pointer_cast<KWWhereIsTrestloViewController>(shared_from_this()));
}

}  // namespace companion
