/*
 * Draws the stopwatch's analog face and switches it between a large seconds dial with a text
 * readout and a row of small dials above a lap table. viewDidLoad builds the first layout; the
 * second layout's extra views are made on the first switch and then kept, so other methods must
 * cope with their being null. Times come from the shared model: tick turns the hands and
 * digitalTimeTick updates the text. A tap or an upward swipe runs _doLayoutTransition, which
 * chooses the direction from showingTableView_; a switch changes that flag only in its completion.
 * A rebuild notice replaces the dials in place.
 */
#include "apps/clock/stopwatch/analog_face.h"

#include <cmath>
#include <mutex>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/complication/complication.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;

// Calls made with send, and the gesture targets named by strings such as "handleTap:", find their
// methods through these selectors. A renamed method or selector must be changed here and at those
// uses together.
PLATFORM_RUNTIME_REGISTER(LapTimerAppAnalogViewController) {
    c.method<&LapTimerAppAnalogViewController::initialButtonContainerStyle>("initialButtonContainerStyle");
    c.method<&LapTimerAppAnalogViewController::viewDidLoad>("viewDidLoad");
    c.method<&LapTimerAppAnalogViewController::viewDidAppear>("viewDidAppear:");
    c.method<&LapTimerAppAnalogViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&LapTimerAppAnalogViewController::tick>("tick");
    c.method<&LapTimerAppAnalogViewController::digitalTimeTick>("digitalTimeTick");
    c.method<&LapTimerAppAnalogViewController::localeChanged>("localeChanged");
    c.method<&LapTimerAppAnalogViewController::stateChanged>("stateChanged");
    c.method<&LapTimerAppAnalogViewController::reload>("reload");
    c.method<&LapTimerAppAnalogViewController::setElapsedTime>("setElapsedTime:");
    c.method<&LapTimerAppAnalogViewController::setElapsedTimeForced>("setElapsedTime:forced:");
    c.method<&LapTimerAppAnalogViewController::handleSwipeUp>("handleSwipeUp:");
    c.method<&LapTimerAppAnalogViewController::handleTap>("handleTap:");
    c.method<&LapTimerAppAnalogViewController::gestureRecognizerShouldReceiveTouch>(
        "gestureRecognizer:shouldReceiveTouch:");
    c.method<&LapTimerAppAnalogViewController::_rebuildLocalizedUI>("_rebuildLocalizedUI");
    c.method<&LapTimerAppAnalogViewController::_replaceViewWithView>("_replaceView:withView:");
    c.method<&LapTimerAppAnalogViewController::_makeSecondsLargeBackgroundView>("_makeSecondsLargeBackgroundView");
    c.method<&LapTimerAppAnalogViewController::_makeMinutesBackgroundView>("_makeMinutesBackgroundView");
    c.method<&LapTimerAppAnalogViewController::_makeSecondsBackgroundView>("_makeSecondsBackgroundView");
    c.method<&LapTimerAppAnalogViewController::_makeTenthsBackgroundView>("_makeTenthsBackgroundView");
    c.method<&LapTimerAppAnalogViewController::_lazyLoadSecondarySubviews>("_lazyLoadSecondarySubviews");
    c.method<&LapTimerAppAnalogViewController::transitionToMultiDialLayout>("transitionToMultiDialLayout");
    c.method<&LapTimerAppAnalogViewController::transitionToSingleDialLayout>("transitionToSingleDialLayout");
    c.method<&LapTimerAppAnalogViewController::_doLayoutTransition>("_doLayoutTransition");
    c.property<&LapTimerAppAnalogViewController::elapsedTimeLabel>("elapsedTimeLabel");
    c.property<&LapTimerAppAnalogViewController::largeContainerView>("largeContainerView");
    c.property<&LapTimerAppAnalogViewController::secondsLargeBackgroundView>("secondsLargeBackgroundView");
    c.property<&LapTimerAppAnalogViewController::secondsLargeHandView>("secondsLargeHandView");
    c.property<&LapTimerAppAnalogViewController::secondsLargeLapHandView>("secondsLargeLapHandView");
    c.property<&LapTimerAppAnalogViewController::minutesBackgroundView>("minutesBackgroundView");
    c.property<&LapTimerAppAnalogViewController::minutesHandView>("minutesHandView");
    c.property<&LapTimerAppAnalogViewController::secondsBackgroundView>("secondsBackgroundView");
    c.property<&LapTimerAppAnalogViewController::secondsHandView>("secondsHandView");
    c.property<&LapTimerAppAnalogViewController::tenthsBackgroundView>("tenthsBackgroundView");
    c.property<&LapTimerAppAnalogViewController::tenthsHandView>("tenthsHandView");
    c.property<&LapTimerAppAnalogViewController::separatorView>("separatorView");
    c.property<&LapTimerAppAnalogViewController::showingTableView>("showingTableView");
    c.property<&LapTimerAppAnalogViewController::swipeGesture>("swipeGesture");
    c.property<&LapTimerAppAnalogViewController::tapGesture>("tapGesture");
    c.property<&LapTimerAppAnalogViewController::scaleRatio>("scaleRatio");
}

namespace {

constexpr double kLayoutSwitchDuration = 0.2;
// The multi-dial layout's dials all sit this far from the top.
constexpr CGFloat kMultiDialTop = 22;

// The once flag sits beside the numbers it guards, so the test reset can renew it and have the
// same array filled again.
struct LayoutTable {
    std::once_flag once;
    float values[4] = {};
};

LayoutTable &layoutTable() {
    static auto *t = new LayoutTable;
    return *t;
}

// A missing image gives null here, since the rendering mode can't be set on an image that isn't
// there.
std::shared_ptr<UIImage> handImage(const char *name) {
    auto image = UIImage::imageNamed(name);
    return image ? image->imageWithRenderingMode(2) : nullptr;
}

// The pivot is a fraction of the hand's own size, with {0.5, 0.5} its middle. It becomes the
// layer's anchor point, so setCenter puts the pivot on the dial's centre and a rotation turns the
// hand about it.
std::shared_ptr<UIImageView> makeHand(const char *name, const std::shared_ptr<UIColor> &tint, CGPoint pivot) {
    auto hand = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, handImage(name));
    hand->setTintColor(tint);
    hand->layer()->setAnchorPoint(pivot);
    return hand;
}

// The numeral is the number whose localized digits end the artwork's file name, as in
// "Hybrid_dial_minutes-30". It doesn't affect how the dial is laid out.
std::shared_ptr<UIImageView> makeDial(const char *baseName, int32_t numeral) {
    return make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                             TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral(baseName, numeral));
}

// The transitions pass lists of views, some of which exist only after the first switch to the
// multi-dial layout; null ones are skipped.
void setAlphaOf(const std::shared_ptr<UIView> &view, CGFloat a) {
    if (view) view->setAlpha(a);
}

void setCentreOf(const std::shared_ptr<UIView> &view, CGPoint c) {
    if (view) view->setCenter(c);
}

}  // namespace

// Turns a share of a full turn into radians: 0.25 gives 0.5 times pi, a quarter turn. The doubling
// and the product are done in double and narrowed to float only at the end.
float LapTimerAppHandAngle(float fraction) { return static_cast<float>((double(fraction) + double(fraction)) * M_PI); }

// The fractions are, in order, minutes on a 30-minute dial, seconds, the lap's seconds, and the
// part of the current second. For t = 95.5 and a = 5.5 they are about 0.053 (1.592 of 30 minutes),
// 0.592 (35.5 of 60), 0.092 (5.5 of 60) and 0.5. Each wraps to 0 at the end of its dial, so 45
// minutes stands at 0.5 just as 15 does. setHands unpacks them in this order.
LapTimerAppHandFractions LapTimerAppHandFractionsForTime(double t, double a) {
    return {std::fmod(static_cast<float>(t / 60), 30.0f) / 30.0f, std::fmod(static_cast<float>(t), 60.0f) / 60.0f,
            std::fmod(static_cast<float>(a), 60.0f) / 60.0f, std::fmod(static_cast<float>(t), 1.0f)};
}

// The four numbers are the separator's thickness, the top of the large dial's container, the top
// of the minutes dial in the single-dial layout, and the baseline of the elapsed time inside the
// container. They are chosen once by device size. The array lives as long as the process, so the
// animation blocks may keep the pointer.
const float *LapTimerAppAnalogViewController::_layout() {
    LayoutTable &t = layoutTable();
    std::call_once(t.once, [&t] {
        bool compact = KUICDeviceIsCompact();
        t.values[0] = 1.5f;
        t.values[1] = compact ? 19.5f : 22.0f;
        t.values[2] = compact ? 43.0f : 49.0f;
        t.values[3] = compact ? 84.5f : 97.5f;
    });
    return t.values;
}

// A once_flag can't be assigned, so a new one is built in the old one's place and the next
// _layout() fills the table again. KUICDeviceIsCompact keeps its own answer, so a test that
// changes the device must reset that as well.
void LapTimerAppAnalogViewController::_resetLayoutForTesting() {
    LayoutTable &t = layoutTable();
    new (&t.once) std::once_flag;
}

// Removes the rebuild observer that viewDidLoad registered with this object as its owner.
LapTimerAppAnalogViewController::~LapTimerAppAnalogViewController() {
    platform::notify::Center::defaultCenter().removeObservers(this);
}

std::shared_ptr<UIImageView> LapTimerAppAnalogViewController::_makeSecondsLargeBackgroundView() {
    return makeDial("Analog_dial_60sec", 60);
}
std::shared_ptr<UIImageView> LapTimerAppAnalogViewController::_makeMinutesBackgroundView() {
    return makeDial("Hybrid_dial_minutes", 30);
}
std::shared_ptr<UIImageView> LapTimerAppAnalogViewController::_makeSecondsBackgroundView() {
    return makeDial("Hybrid_dial_seconds", 60);
}
std::shared_ptr<UIImageView> LapTimerAppAnalogViewController::_makeTenthsBackgroundView() {
    return makeDial("Hybrid_dial_tenths", 9);
}

// Builds the single-dial layout. The views are made and placed before the base class's viewDidLoad
// runs, and the button settings are sent after it. The small seconds dial, the tenths dial and the
// lap table are left to _lazyLoadSecondarySubviews.
void LapTimerAppAnalogViewController::viewDidLoad() {
    const float *L = _layout();
    CGFloat W = view()->bounds().size.width;
    kuic_applicationStatusBarItem()->setTitle(LapTimerAppLocalizedString("ANALOG_TITLE", ""));
    showingTableView_ = false;

    secondsLargeBackgroundView_ = _makeSecondsLargeBackgroundView();
    secondsLargeBackgroundView_->setOpaque(true);
    secondsLargeBackgroundView_->setUserInteractionEnabled(true);
    secondsLargeBackgroundView_->setBackgroundColor(UIColor::blackColor());

    auto self = shared_from_this();
    swipeGesture_ = make<UISwipeGestureRecognizer>(UISwipeGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                                   self, std::string("handleSwipeUp:"));
    swipeGesture_->setDirection(UISwipeGestureRecognizerDirectionUp);
    // As delegate, the face can turn away touches that land on a button; see
    // gestureRecognizerShouldReceiveTouch.
    swipeGesture_->setDelegate(self);
    view()->addGestureRecognizer(swipeGesture_);
    tapGesture_ = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel, self,
                                               std::string("handleTap:"));
    tapGesture_->setDelegate(self);
    view()->addGestureRecognizer(tapGesture_);

    largeContainerView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    // With the anchor at the middle of the top edge, the container's centre is its top middle
    // point. The transitions rely on this: they set the centre's y to the wanted top and scale
    // downwards from there. It is set before the frame because moving the anchor afterwards would
    // shift the view.
    largeContainerView_->layer()->setAnchorPoint({0.5f, 0});
    CGSize large = secondsLargeBackgroundView_->frame().size;
    largeContainerView_->setFrame({{(W - large.width) / 2, L[1]}, large});
    secondsLargeBackgroundView_->setFrame(largeContainerView_->bounds());

    minutesBackgroundView_ = _makeMinutesBackgroundView();
    CGSize minutes = minutesBackgroundView_->frame().size;
    minutesBackgroundView_->setFrame({{(W - minutes.width) / 2, L[2]}, minutes});

    bool compact = KUICDeviceIsCompact();
    secondsLargeHandView_ = makeHand("Analog_hand.png", UIColor::systemOrangeColor(), {0.5f, 0.86f});
    secondsLargeLapHandView_ = makeHand("Analog_hand.png", UIColor::systemBlueColor(),
                                        {0.5f, compact ? 135.0f / 157.0f : 31.0f / 36.0f});
    minutesHandView_ = makeHand("Hybrid_hand.png", UIColor::systemOrangeColor(), {0.5f, 0.5f});
    // The background fills the container, so its centre is also the right point in the container's
    // coordinates, where both large hands are added. The minutes hand uses the minutes dial's
    // centre, as those two share the root view.
    secondsLargeHandView_->setCenter(secondsLargeBackgroundView_->center());
    secondsLargeLapHandView_->setCenter(secondsLargeBackgroundView_->center());
    minutesHandView_->setCenter(minutesBackgroundView_->center());

    elapsedTimeLabel_ = make<LapTimerAppCenteringLabel>(LapTimerAppCenteringLabel::runtimeClass(), "initWithFrame:"_sel,
                                                        CGRect{});
    elapsedTimeLabel_->setBackgroundColor(UIColor::blackColor());
    elapsedTimeLabel_->setTextColor(UIColor::whiteColor());
    elapsedTimeLabel_->setFont(
        platform::complication::DSTFontWithMonospacedNumbers(UIFont::systemFontOfSize(compact ? 14 : 16)));
    elapsedTimeLabel_->setMaxFrame(largeContainerView_->bounds());
    // The table gives the baseline, while a frame needs a top edge, so the font's ascender is
    // taken off. With a baseline of 97.5 and an ascender of 15 the label's top is at 82.5 in the
    // container. Rounding to the view's scale keeps the text on whole pixels.
    CGFloat baseline = UIRoundToViewScale(elapsedTimeLabel_->font()->ascender(), view());
    elapsedTimeLabel_->setFrame({{0, UIRoundToViewScale(L[3] - baseline, view())}, {0, 0}});

    // For a launch image only the dials go on screen. The hands and the label are still created,
    // so the methods that use them need no special case.
    bool placeholder = LapTimerAppMakingLaunchImage();
    view()->addSubview(largeContainerView_);
    largeContainerView_->addSubview(secondsLargeBackgroundView_);
    if (!placeholder) {
        largeContainerView_->addSubview(elapsedTimeLabel_);
        // The lap hand is added before the seconds hand, so the seconds hand is drawn on top where
        // they overlap.
        largeContainerView_->addSubview(secondsLargeLapHandView_);
        largeContainerView_->addSubview(secondsLargeHandView_);
    }
    view()->addSubview(minutesBackgroundView_);
    if (!placeholder) view()->addSubview(minutesHandView_);

    sendSuper<void()>(LapTimerAppBaseViewController::runtimeClass(), this, "viewDidLoad"_sel);
    // These are the button settings of the single-dial layout; transitionToMultiDialLayout
    // reverses both and transitionToSingleDialLayout puts them back.
    send<void(bool)>(this, "showButtonGradient:"_sel, false);
    send<void(bool)>(this, "showSmallButtons:"_sel, true);
    hook("reloadTick");

    // The block holds the face weakly, so the registration doesn't keep it alive. The notice comes
    // after the image cache has been cleared, so the dials made in answer to it use the new
    // locale's artwork.
    std::weak_ptr<LapTimerAppAnalogViewController> weak = selfOf(this);
    platform::notify::Center::defaultCenter().addObserver(
        std::string(TTARebuildLocalizedUI), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto face = weak.lock()) send<void()>(face, "_rebuildLocalizedUI"_sel);
        },
        this);
}

// The table takes first responder only while its layout is showing. The transition completions do
// the same when the layout changes on screen; this and viewWillDisappear cover the face coming and
// going.
void LapTimerAppAnalogViewController::viewDidAppear(bool animated) {
    if (showingTableView_ && tableView_) tableView_->becomeFirstResponder();
    sendSuper<void(bool)>(LapTimerAppBaseViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
}

void LapTimerAppAnalogViewController::viewWillDisappear(bool animated) {
    if (showingTableView_ && tableView_) tableView_->resignFirstResponder();
    sendSuper<void(bool)>(LapTimerAppBaseViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

void LapTimerAppAnalogViewController::tick() {
    LapTimerAppBaseViewController::tick();
    setHands();
}

// Sets each hand's whole transform from the model's current times, so nothing adds up from one
// tick to the next and a late or skipped tick leaves no error. Hands that haven't been made yet
// are skipped.
void LapTimerAppAnalogViewController::setHands() {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    auto [m, s, l, d] = LapTimerAppHandFractionsForTime(model->currentTime(), model->currentLapTime());
    auto turn = [](const std::shared_ptr<UIView> &hand, float f) {
        if (hand) hand->setTransform(CGAffineTransformMakeRotation(LapTimerAppHandAngle(f)));
    };
    turn(minutesHandView_, m);
    turn(secondsLargeHandView_, s);
    turn(secondsLargeLapHandView_, l);
    // The small seconds hand sits in the container, which the multi-dial layout shrinks by 1 /
    // scaleRatio_. Since setTransform replaces the whole transform, the enlarging factor has to be
    // given again with every rotation, or the hand would drop to its unscaled size.
    if (secondsHandView_)
        secondsHandView_->setTransform(CGAffineTransformScale(CGAffineTransformMakeRotation(LapTimerAppHandAngle(s)),
                                                              scaleRatio_, scaleRatio_));
    turn(tenthsHandView_, d);
}

void LapTimerAppAnalogViewController::digitalTimeTick() {
    LapTimerAppBaseViewController::digitalTimeTick();
    setElapsedTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime());
}

void LapTimerAppAnalogViewController::localeChanged() {
    LapTimerAppBaseViewController::localeChanged();
    setElapsedTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime());
}

void LapTimerAppAnalogViewController::stateChanged() {
    LapTimerAppBaseViewController::stateChanged();
    // The table exists only after the first switch to the multi-dial layout. Here its rows are
    // reloaded only when the new state is stopped; reload() does so whatever the state.
    if (tableView_ && TKSStopwatchModel::sharedStopwatchModel()->state() == platform::timeapps::kStopwatchStopped)
        tableView_->reloadSectionsWithRowAnimation(arrayOf({std::make_shared<platform::runtime::QFNumber>(int64_t{0})}), 3);
}

void LapTimerAppAnalogViewController::reload() {
    LapTimerAppBaseViewController::reload();
    if (tableView_)
        tableView_->reloadSectionsWithRowAnimation(arrayOf({std::make_shared<platform::runtime::QFNumber>(int64_t{0})}), 3);
}

// While the label is fully transparent, formatting and layout are skipped, so its text goes stale
// in the multi-dial layout. The forced form is for the moment before it fades in again.
void LapTimerAppAnalogViewController::setElapsedTimeForced(double seconds, bool forced) {
    if (!elapsedTimeLabel_) return;
    if (!forced && elapsedTimeLabel_->alpha() == 0) return;
    elapsedTimeLabel_->setText(TSWFormatStopwatchTime(seconds));
}

// Acts only when the recognizer reports the end of the gesture, so one swipe gives one switch.
// Swipe and tap do the same thing, and either works in both directions.
void LapTimerAppAnalogViewController::handleSwipeUp(const Id &recognizer) {
    auto g = platform::runtime::cast<UIGestureRecognizer>(recognizer);
    if (g && g->state() == UIGestureRecognizerStateEnded) _doLayoutTransition();
}

void LapTimerAppAnalogViewController::handleTap(const Id &recognizer) {
    auto g = platform::runtime::cast<UIGestureRecognizer>(recognizer);
    if (g && g->state() == UIGestureRecognizerStateEnded) _doLayoutTransition();
}

// Returns false for a touch on one of the buttons, so pressing it doesn't also switch the layout.
// Without a button container, or for an object that isn't a touch, the gesture goes ahead.
bool LapTimerAppAnalogViewController::gestureRecognizerShouldReceiveTouch(const Id &, const Id &object) {
    auto touch = platform::runtime::cast<UITouch>(object);
    if (!touch || !buttonContainer_) return true;
    return !buttonContainer_->viewIsButtonSubview(touch->view());
}

// Puts newView in oldView's place and returns it. If either is null, nothing is moved and newView
// is returned as it is, which may be null. The new view goes in directly above the old one before
// that is removed, so it keeps the same depth and the hands added later stay on top.
std::shared_ptr<UIView> LapTimerAppAnalogViewController::_replaceViewWithView(const std::shared_ptr<UIView> &oldView,
                                                                             const std::shared_ptr<UIView> &newView) {
    if (!oldView || !newView) return newView;
    if (auto parent = oldView->superview()) parent->insertSubviewAboveSubview(newView, oldView);
    // Works on a copy of the list, because adding a subview to the new parent takes it out of the
    // old one while the loop runs.
    std::vector<std::shared_ptr<UIView>> subviews = oldView->subviewList();
    for (auto &sub : subviews) newView->addSubview(sub);
    // The dial keeps how the current layout shows it: its opacity and its
    // scale, set before the frame so the frame is read in the same terms.
    newView->setAlpha(oldView->alpha());
    newView->setTransform(oldView->transform());
    newView->layer()->setAnchorPoint(oldView->layer()->anchorPoint());
    // Bounds and centre are copied instead of the frame, because a frame already includes the
    // transform. The new artwork is therefore shown at the old dial's size.
    newView->setBounds({{0, 0}, oldView->bounds().size});
    newView->setCenter(oldView->center());
    oldView->removeFromSuperview();
    return newView;
}

// The member has to be pointed at the new view, or later transitions would move a dial that is no
// longer on screen. The two dials of the multi-dial layout are checked first, so no artwork is
// loaded for them before they exist.
void LapTimerAppAnalogViewController::_rebuildLocalizedUI() {
    auto replace = [this](std::shared_ptr<UIImageView> &dial, std::shared_ptr<UIImageView> made) {
        if (!dial) return;
        dial = platform::runtime::cast<UIImageView>(Id(_replaceViewWithView(dial, made)));
    };
    replace(secondsLargeBackgroundView_, _makeSecondsLargeBackgroundView());
    replace(minutesBackgroundView_, _makeMinutesBackgroundView());
    if (secondsBackgroundView_) replace(secondsBackgroundView_, _makeSecondsBackgroundView());
    if (tenthsBackgroundView_) replace(tenthsBackgroundView_, _makeTenthsBackgroundView());
}

// ---- the two layouts ----

void LapTimerAppAnalogViewController::_lazyLoadSecondarySubviews() {
    // Guards against a second set of views: each later switch to the multi-dial layout calls this
    // again and must find the first set, with the transforms and positions the transitions gave
    // it.
    if (_loadSecondarySubviewsOnceToken) return;
    _loadSecondarySubviewsOnceToken = true;
    const float *L = _layout();
    CGRect vf = view()->frame();
    CGFloat Wv = vf.size.width, Hv = vf.size.height;

    secondsBackgroundView_ = _makeSecondsBackgroundView();
    secondsBackgroundView_->setCenter(secondsLargeBackgroundView_->center());
    auto largeImage = secondsLargeBackgroundView_->image(), smallImage = secondsBackgroundView_->image();
    CGFloat largeWidth = largeImage ? largeImage->size().width : 0;
    CGFloat smallWidth = smallImage ? smallImage->size().width : 0;
    // The small dial is enlarged to the large one's width so that the two can cross-fade in place.
    // With widths of 150 and 75 the ratio is 2: the small dial shows at 150, and when the
    // container shrinks by 1 / 2 it ends at its own 75. The test for zero also avoids a division
    // by zero when the image is missing.
    if (smallWidth > 0) {
        scaleRatio_ = static_cast<float>(largeWidth / smallWidth);
    } else {
        // No small dial artwork: the dials keep their own size.
        scaleRatio_ = 1;
        TTALogForCategory(TTALoggingCategoryLapTimerApp).error("No seconds dial artwork; the dials keep their size");
    }
    secondsBackgroundView_->setTransform(CGAffineTransformMakeScale(scaleRatio_, scaleRatio_));
    largeContainerView_->addSubview(secondsBackgroundView_);

    secondsHandView_ = makeHand("Hybrid_hand.png", UIColor::systemOrangeColor(), {0.5f, 0.5f});
    secondsHandView_->setCenter(secondsLargeBackgroundView_->center());
    largeContainerView_->addSubview(secondsHandView_);

    tenthsBackgroundView_ = _makeTenthsBackgroundView();
    // The tenths dial starts exactly over the minutes dial, so the first transition shows the two
    // sliding apart.
    tenthsBackgroundView_->setFrame(minutesBackgroundView_->frame());
    view()->addSubview(tenthsBackgroundView_);
    tenthsHandView_ = makeHand("Hybrid_hand.png", UIColor::systemOrangeColor(), {0.5f, 0.5f});
    tenthsHandView_->setCenter(tenthsBackgroundView_->center());
    view()->addSubview(tenthsHandView_);

    // The table starts at the bottom edge with no height and fully transparent; the transition
    // moves it up, gives it its height and fades it in.
    tableView_ = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel,
                                     CGRect{{0, Hv}, {Wv, 0}}, int64_t{0});
    tableView_->registerClassForCellReuseIdentifier(LapTimerAppLapCell::runtimeClass(), kStopwatchLapCellIdentifier);
    tableView_->setDataSource(shared_from_this());
    tableView_->setDelegate(shared_from_this());
    tableView_->setBackgroundColor(UIColor::blackColor());
    tableView_->setSeparatorStyle(0);
    tableView_->setAlpha(0);
    // The bottom inset leaves room for the buttons, so the last lap can be scrolled clear of them.
    tableView_->setContentInset({0, 0, buttonContainer_ ? buttonContainer_->buttonsVerticalInset() : 0, 0});
    view()->addSubview(tableView_);

    separatorView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel,
                                  CGRect{{4, Hv - L[0]}, {Wv - 4, L[0]}});
    separatorView_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.3984375f, 1));
    separatorView_->setAlpha(0);
    view()->addSubview(separatorView_);

    // Comes after the additions, since a subview added later lies above those already there.
    hook("bringButtonsToFront");
    hook("reloadTick");
}

void LapTimerAppAnalogViewController::transitionToMultiDialLayout() {
    // Must come first: the animation below uses the table and the separator without testing them
    // for null.
    send<void()>(this, "_lazyLoadSecondarySubviews"_sel);
    // Both gestures stay off until the completion runs. showingTableView_ still holds the old
    // layout until then, so another tap would start the same transition again.
    tapGesture_->setEnabled(false);
    swipeGesture_->setEnabled(false);
    CGRect vf = view()->frame();
    CGFloat Wv = vf.size.width, Hv = vf.size.height;
    CGFloat mW = minutesBackgroundView_->frame().size.width;
    const float *L = _layout();
    std::weak_ptr<LapTimerAppAnalogViewController> weak = selfOf(this);
    UIView::animateWithDurationAnimationsCompletion(
        kLayoutSwitchDuration,
        [weak, Wv, Hv, mW, L] {
            auto self = weak.lock();
            if (!self) return;
            send<void(bool)>(self, "showButtonGradient:"_sel, true);
            send<void(bool)>(self, "showSmallButtons:"_sel, false);
            // The top edge is the anchor: placed first, then scaled about it.
            CGPoint p = self->largeContainerView_->center();
            self->largeContainerView_->setCenter({p.x, kMultiDialTop});
            // The ratio is 0 when the large dial has no image, so 1 is used in its place to avoid
            // dividing by zero.
            float r = self->scaleRatio_ > 0 ? self->scaleRatio_ : 1;
            self->largeContainerView_->setTransform(CGAffineTransformMakeScale(1 / r, 1 / r));
            CGRect tf = self->tableView_->frame();
            // With a minutes dial 70 wide in a view 195 high, the table begins at 100 and is 95
            // high. The separator ends where the table begins, so one 1.5 thick is placed at 98.5.
            self->tableView_->setFrame({{tf.origin.x, mW + 30}, {tf.size.width, Hv - (mW + 30)}});
            CGRect sf = self->separatorView_->frame();
            self->separatorView_->setFrame({{sf.origin.x, mW + 30 - L[0]}, sf.size});
            for (auto &v : std::initializer_list<std::shared_ptr<UIView>>{
                     self->elapsedTimeLabel_, self->secondsLargeBackgroundView_, self->secondsLargeHandView_,
                     self->secondsLargeLapHandView_})
                setAlphaOf(v, 0);
            for (auto &v : std::initializer_list<std::shared_ptr<UIView>>{
                     self->secondsBackgroundView_, self->secondsHandView_, self->tenthsBackgroundView_,
                     self->tenthsHandView_, self->tableView_, self->separatorView_})
                setAlphaOf(v, 1);
            // The minutes dial goes to the left edge and the tenths dial to the right. For a view
            // 156 wide and a dial 70 wide the centres are x = 35 and x = 121, both at y = 22 + 35
            // = 57. Each hand gets the same centre as its dial.
            CGPoint left{mW / 2, kMultiDialTop + mW / 2}, right{Wv - mW / 2, kMultiDialTop + mW / 2};
            setCentreOf(self->minutesBackgroundView_, left);
            setCentreOf(self->minutesHandView_, left);
            setCentreOf(self->tenthsBackgroundView_, right);
            setCentreOf(self->tenthsHandView_, right);
        },
        [weak](bool) {
            auto self = weak.lock();
            if (!self) return;
            // From here on the next gesture leads back to the single dial. Only now does the table
            // take first responder, when it is in place.
            self->showingTableView_ = true;
            self->tapGesture_->setEnabled(true);
            self->swipeGesture_->setEnabled(true);
            self->tableView_->becomeFirstResponder();
            auto app = UIApplication::sharedApplication();
            if (app && app->isRunningTest("AnalogSwitchToCompressed")) app->finishedTest("AnalogSwitchToCompressed");
        });
}

void LapTimerAppAnalogViewController::transitionToSingleDialLayout() {
    tapGesture_->setEnabled(false);
    swipeGesture_->setEnabled(false);
    // The label is still transparent, so an ordinary update would be skipped and the text would
    // fade in showing the time of the last switch; hence the forced update before the animation.
    setElapsedTimeForced(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime(), true);
    CGRect vf = view()->frame();
    CGFloat Wv = vf.size.width, Hv = vf.size.height;
    CGFloat mH = minutesBackgroundView_->frame().size.height;
    const float *L = _layout();
    std::weak_ptr<LapTimerAppAnalogViewController> weak = selfOf(this);
    UIView::animateWithDurationAnimationsCompletion(
        kLayoutSwitchDuration,
        [weak, Wv, Hv, mH, L] {
            auto self = weak.lock();
            if (!self) return;
            send<void(bool)>(self, "showButtonGradient:"_sel, false);
            send<void(bool)>(self, "showSmallButtons:"_sel, true);
            CGPoint p = self->largeContainerView_->center();
            self->largeContainerView_->setCenter({p.x, L[1]});
            self->largeContainerView_->setTransform(CGAffineTransformIdentity);
            // The table and separator may not exist if this runs before the first switch to the
            // multi-dial layout, so they are tested here. The table keeps its size and moves just
            // below the view, from where the next transition brings it up again.
            if (self->tableView_) {
                CGRect tf = self->tableView_->frame();
                self->tableView_->setFrame({{tf.origin.x, Hv}, tf.size});
            }
            if (self->separatorView_) {
                CGRect sf = self->separatorView_->frame();
                self->separatorView_->setFrame({{sf.origin.x, Hv - L[0]}, sf.size});
            }
            for (auto &v : std::initializer_list<std::shared_ptr<UIView>>{
                     self->elapsedTimeLabel_, self->secondsLargeBackgroundView_, self->secondsLargeHandView_,
                     self->secondsLargeLapHandView_})
                setAlphaOf(v, 1);
            for (auto &v : std::initializer_list<std::shared_ptr<UIView>>{
                     self->secondsBackgroundView_, self->secondsHandView_, self->tenthsBackgroundView_,
                     self->tenthsHandView_, self->tableView_, self->separatorView_})
                setAlphaOf(v, 0);
            // Brings both small dials back to the middle, at the place viewDidLoad gave the
            // minutes dial. With a top of 49 and a height of 70 the centre is at y = 84. The
            // tenths dial fades out as it moves back over the minutes dial.
            CGPoint centre{Wv / 2, L[2] + mH / 2};
            for (auto &v : std::initializer_list<std::shared_ptr<UIView>>{
                     self->minutesBackgroundView_, self->minutesHandView_, self->tenthsBackgroundView_,
                     self->tenthsHandView_})
                setCentreOf(v, centre);
        },
        [weak](bool) {
            auto self = weak.lock();
            if (!self) return;
            self->showingTableView_ = false;
            self->tapGesture_->setEnabled(true);
            self->swipeGesture_->setEnabled(true);
            if (self->tableView_) self->tableView_->resignFirstResponder();
            auto app = UIApplication::sharedApplication();
            if (app && app->isRunningTest("AnalogSwitchFromCompressed")) app->finishedTest("AnalogSwitchFromCompressed");
        });
}

// The direction depends on the last completed layout. The notice goes out once the transition has
// been started, so an observer that reads showingTableView_ may still see the old value.
void LapTimerAppAnalogViewController::_doLayoutTransition() {
    if (showingTableView_) send<void()>(this, "transitionToSingleDialLayout"_sel);
    else send<void()>(this, "transitionToMultiDialLayout"_sel);
    platform::notify::Center::defaultCenter().post(TSWAnalogLayoutDidChange, shared_from_this());
}

}  // namespace apps
