/*
 * Builds and updates a stopwatch face of dial images with rotating hands, a digital time, a lap
 * graph and an average-lap label. viewDidLoad creates the views from top to bottom, placing the
 * later ones by the frames of the earlier. After that tick turns the hands and feeds the running
 * lap to the graph, while digitalTimeTick rewrites the digits. Lap changes and a stop go through
 * _updateLapSubviews, which sizes the average label and gives the graph the width left over. Times
 * and laps are read from the shared stopwatch model and not kept here.
 */
#include "apps/clock/stopwatch/hybrid_face.h"

#include <cmath>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/analog_face.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/complication/complication.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;

// The strings are the names that runtime sends look up, such as "_rebuildLocalizedUI" in
// viewDidLoad, so a rename has to be made on both sides. The properties are registered with
// getters alone.
PLATFORM_RUNTIME_REGISTER(LapTimerAppHybridViewController) {
    c.method<&LapTimerAppHybridViewController::viewDidLoad>("viewDidLoad");
    c.method<&LapTimerAppHybridViewController::tick>("tick");
    c.method<&LapTimerAppHybridViewController::digitalTimeTick>("digitalTimeTick");
    c.method<&LapTimerAppHybridViewController::lapAdded>("lapAdded");
    c.method<&LapTimerAppHybridViewController::stateChanged>("stateChanged");
    c.method<&LapTimerAppHybridViewController::reload>("reload");
    c.method<&LapTimerAppHybridViewController::localeChanged>("localeChanged");
    c.method<&LapTimerAppHybridViewController::setElapsedTime>("setElapsedTime:");
    c.method<&LapTimerAppHybridViewController::setDigitalElapsedTime>("setDigitalElapsedTime:");
    c.method<&LapTimerAppHybridViewController::setAnalogElapsedTime>("setAnalogElapsedTime:");
    c.method<&LapTimerAppHybridViewController::_updateLapSubviews>("_updateLapSubviews");
    c.method<&LapTimerAppHybridViewController::_reload>("_reload");
    c.method<&LapTimerAppHybridViewController::_makeMinutesBackgroundView>("_makeMinutesBackgroundView");
    c.method<&LapTimerAppHybridViewController::_makeSecondsBackgroundView>("_makeSecondsBackgroundView");
    c.method<&LapTimerAppHybridViewController::_makeTenthsBackgroundView>("_makeTenthsBackgroundView");
    c.method<&LapTimerAppHybridViewController::_replaceViewWithView>("_replaceView:withView:");
    c.method<&LapTimerAppHybridViewController::_rebuildLocalizedUI>("_rebuildLocalizedUI");
    c.property<&LapTimerAppHybridViewController::elapsedTimeLabel>("elapsedTimeLabel");
    c.property<&LapTimerAppHybridViewController::graphView>("graphView");
    c.property<&LapTimerAppHybridViewController::avgTimeLabel>("avgTimeLabel");
    c.property<&LapTimerAppHybridViewController::minutesBackgroundView>("minutesBackgroundView");
    c.property<&LapTimerAppHybridViewController::secondsBackgroundView>("secondsBackgroundView");
    c.property<&LapTimerAppHybridViewController::tenthsBackgroundView>("tenthsBackgroundView");
    c.property<&LapTimerAppHybridViewController::minutesHandView>("minutesHandView");
    c.property<&LapTimerAppHybridViewController::secondsHandView>("secondsHandView");
    c.property<&LapTimerAppHybridViewController::tenthsHandView>("tenthsHandView");
}

namespace {

// Past 100 hours the time is kerned in to fit.
constexpr double kKernedFrom = 360000;

// The image view takes its size from the image, and viewDidLoad relies on that when it reads the
// dial size from the frame.
std::shared_ptr<UIImageView> dial(const char *baseName, int32_t numeral) {
    return make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                             TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral(baseName, numeral));
}

std::shared_ptr<UIImageView> hand() {
    auto image = UIImage::imageNamed("Hybrid_hand.png");
    auto view = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                  image ? image->imageWithRenderingMode(2) : nullptr);
    // With the anchor in the middle, the rotation set by setAnalogElapsedTime turns the hand about
    // its own centre, which viewDidLoad puts on the centre of the dial.
    view->layer()->setAnchorPoint({0.5f, 0.5f});
    view->setTintColor(UIColor::systemOrangeColor());
    return view;
}

}  // namespace

// The values are matched to the fields of Measures by position: on a compact device dialTop is
// 21.5, labelHeight 33, timeFont 35 and so on.
LapTimerAppHybridViewController::Measures LapTimerAppHybridViewController::measures() {
    if (KUICDeviceIsCompact()) return {21.5f, 33, 35, 13, 40, 12.5f, 8.5f};
    return {24, 37.5f, 40, 15, 46, 14, 10};
}

LapTimerAppHybridViewController::LapTimerAppHybridViewController() {
    // One abbreviated unit at most keeps the average short. The width of that text decides how
    // much room _updateLapSubviews leaves for the graph.
    avgTimeFormatter_.setUnitsStyle(platform::locale::QFDateComponentsFormatterUnitsStyleAbbreviated);
    avgTimeFormatter_.setZeroFormattingBehavior(platform::locale::QFDateComponentsFormatterZeroFormattingBehaviorDropAll);
    avgTimeFormatter_.setMaximumUnitCount(1);
    avgTimeFormatter_.setCollapsesLargestUnit(true);
}

LapTimerAppHybridViewController::~LapTimerAppHybridViewController() {
    // Drops the observer that viewDidLoad registered with this object as its owner.
    platform::notify::Center::defaultCenter().removeObservers(this);
}

std::shared_ptr<UIImageView> LapTimerAppHybridViewController::_makeMinutesBackgroundView() {
    return dial("Hybrid_dial_minutes", 30);
}
std::shared_ptr<UIImageView> LapTimerAppHybridViewController::_makeSecondsBackgroundView() {
    return dial("Hybrid_dial_seconds", 60);
}
std::shared_ptr<UIImageView> LapTimerAppHybridViewController::_makeTenthsBackgroundView() {
    return dial("Hybrid_dial_tenths", 9);
}

void LapTimerAppHybridViewController::viewDidLoad() {
    LapTimerAppBaseViewController::viewDidLoad();
    kuic_applicationStatusBarItem()->setTitle(LapTimerAppLocalizedString("HYBRID_TITLE", ""));
    Measures z = measures();
    CGFloat W = view()->frame().size.width;
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    // For a launch image only the dials join the view tree. The hands, labels and graph are still
    // created and laid out, so the code below needs no null checks.
    bool placeholder = LapTimerAppMakingLaunchImage();

    minutesBackgroundView_ = _makeMinutesBackgroundView();
    CGSize d = minutesBackgroundView_->frame().size;
    // Splits the width that three dials leave into four equal gaps. With W = 320 and dials 90
    // wide, g is 12.5 and the dials start at 12.5, 115 and 217.5. The minutes dial's size is used
    // for all three.
    CGFloat g = (W - 3 * d.width) / 4;
    secondsBackgroundView_ = _makeSecondsBackgroundView();
    tenthsBackgroundView_ = _makeTenthsBackgroundView();
    std::shared_ptr<UIImageView> *hands[] = {&minutesHandView_, &secondsHandView_, &tenthsHandView_};
    std::shared_ptr<UIImageView> dials[] = {minutesBackgroundView_, secondsBackgroundView_, tenthsBackgroundView_};
    for (int i = 0; i < 3; ++i) {
        dials[i]->setFrame({{g * (i + 1) + d.width * i, z.dialTop}, d});
        view()->addSubview(dials[i]);
        *hands[i] = hand();
        (*hands[i])->setCenter(dials[i]->center());
        // Each hand is added to the face's view right after its dial, not inside it, so it lies
        // above the dial and survives when the dial is replaced.
        if (!placeholder) view()->addSubview(*hands[i]);
    }

    CGFloat top = z.dialTop + d.height;
    elapsedTimeLabel_ = make<LapTimerAppCenteringLabel>(LapTimerAppCenteringLabel::runtimeClass(), "initWithFrame:"_sel,
                                                        CGRect{{0, top}, {0, z.labelHeight}});
    elapsedTimeLabel_->setMaxFrame({{0, top}, {W, d.height}});
    elapsedTimeLabel_->setBackgroundColor(UIColor::blackColor());
    elapsedTimeLabel_->setTextColor(UIColor::whiteColor());
    elapsedTimeLabel_->setFont(platform::complication::DSTFontWithMonospacedNumbers(
        UIFont::systemFontOfSizeWeight(z.timeFont, UIFontWeightThin)));
    // Sets the digits and the hands together, so both have to exist by now.
    setElapsedTime(model->currentTime());
    if (!placeholder) view()->addSubview(elapsedTimeLabel_);

    avgTimeLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    avgTimeLabel_->setFont(UIFont::systemFontOfSize(z.avgFont));
    avgTimeLabel_->setLineBreakMode(QFLineBreakByClipping);
    avgTimeLabel_->setAdjustsFontSizeToFitWidth(true);
    avgTimeLabel_->setMinimumScaleFactor(0.75f);
    avgTimeLabel_->setBackgroundColor(UIColor::blackColor());
    avgTimeLabel_->setTextColor(UIColor::systemOrangeColor());
    if (!placeholder) view()->addSubview(avgTimeLabel_);

    // The graph begins at the bottom edge of the time label, so that label must have its frame
    // first.
    graphView_ = make<LapTimerAppGraphView>(LapTimerAppGraphView::runtimeClass(), "initWithFrame:sectionInset:"_sel,
                                            CGRect{{6, CGRectGetMaxY(elapsedTimeLabel_->frame())}, {W, z.graphHeight}},
                                            UIEdgeInsets{0, -14, 0, 6});
    graphView_->setLapLabelHeight(z.lapBand);
    graphView_->setLapLabelFont(platform::complication::DSTFontWithStraightSix(UIFont::systemFontOfSize(z.lapFont)));
    graphView_->setLaps(model->laps());
    if (!placeholder) view()->addSubview(graphView_);

    // Has to follow the creation of both the average label and the graph, because it returns at
    // once if either is missing.
    _updateLapSubviews();
    // Comes after the addSubview calls, since each of those puts its view on top of the ones
    // already there.
    hook("bringButtonsToFront");
    // The callback holds a weak pointer, so the registration doesn't keep the face alive, and a
    // late notification finds nothing to call.
    std::weak_ptr<LapTimerAppHybridViewController> weak = selfOf(this);
    platform::notify::Center::defaultCenter().addObserver(
        std::string(TTARebuildLocalizedUI), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto face = weak.lock()) send<void()>(face, "_rebuildLocalizedUI"_sel);
        },
        this);
}

void LapTimerAppHybridViewController::setElapsedTime(double t) {
    setDigitalElapsedTime(t);
    setAnalogElapsedTime(t);
}

// Converts the time to a fraction of a turn for each hand, then to an angle. The transform is
// replaced rather than added to, so errors don't build up from tick to tick. Hands not yet created
// are skipped.
void LapTimerAppHybridViewController::setAnalogElapsedTime(double t) {
    auto f = LapTimerAppHandFractionsForTime(t, 0);
    auto turn = [](const std::shared_ptr<UIView> &hand, float fraction) {
        if (hand) hand->setTransform(CGAffineTransformMakeRotation(LapTimerAppHandAngle(fraction)));
    };
    turn(minutesHandView_, f.minutes);
    turn(secondsHandView_, f.seconds);
    turn(tenthsHandView_, f.tenths);
}

void LapTimerAppHybridViewController::setDigitalElapsedTime(double t) {
    if (!elapsedTimeLabel_) return;
    double d = adjustedDigitalTimeForTime(t);
    std::string text = TSWFormatStopwatchTime(d);
    // Exactly 100 hours (360000 s) still takes the plain text; only a larger value is kerned.
    if (d <= kKernedFrom) {
        elapsedTimeLabel_->setText(text);
        return;
    }
    auto kerned = std::make_shared<QFAttributedString>(text);
    // Pulls the characters together by one point each over the whole string, from index 0 for
    // text.size() bytes.
    kerned->addAttributeValueRange(QFKernAttributeName, std::make_shared<platform::runtime::QFNumber>(-1.0), 0,
                                   text.size());
    elapsedTimeLabel_->setAttributedText(kerned);
}

// Lays out the average label first, because the graph's width depends on how wide that text is,
// and hands the laps to the graph last.
void LapTimerAppHybridViewController::_updateLapSubviews() {
    if (!graphView_ || !avgTimeLabel_) return;
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    CGFloat W = view()->frame().size.width;
    if (model->lapsCount() > 0) {
        double avg = model->avgLapTime();
        avgTimeLabel_->setText(avgTimeFormatter_.stringFromTimeInterval(avg).value_or(""));
        // The label is sized to its new text before its frame is read; x, y and the graph width
        // below all come from that size.
        avgTimeLabel_->sizeToFit();
        avgTimeLabel_->setHidden(false);
        CGSize s = avgTimeLabel_->frame().size;
        CGFloat x = W - 4 - s.width;
        // Centres the label vertically on the height the graph gives for the average.
        // heightForTime counts from the graph's top, so the graph's own y is added, and the
        // rounding puts the label on a pixel boundary.
        CGFloat y = UIRoundToViewScale(graphView_->frame().origin.y + graphView_->heightForTime(avg) - s.height / 2, view());
        avgTimeLabel_->setFrame({{x, y}, s});
        // With W = 320 and a label 20 wide, x is 296 and the graph gets 285. Starting at 6, it
        // then ends at 291, 5 points short of the label.
        graphView_->setGraphWidth(x - 11);
    } else {
        avgTimeLabel_->setHidden(true);
        // Without laps there is no average to make room for, so the graph, which starts at 6, runs
        // to the right edge.
        graphView_->setGraphWidth(W - 6);
    }
    graphView_->setLaps(model->laps());
}

// Gives the graph the laps before _updateLapSubviews asks it for the height of the average.
void LapTimerAppHybridViewController::_reload() {
    if (graphView_) graphView_->setLaps(TKSStopwatchModel::sharedStopwatchModel()->laps());
    _updateLapSubviews();
}

void LapTimerAppHybridViewController::tick() {
    LapTimerAppBaseViewController::tick();
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    setAnalogElapsedTime(model->currentTime());
    // The hands are set on every tick, but the running lap moves only while the stopwatch runs, so
    // a paused graph keeps its last value.
    if (graphView_ && model->state() == platform::timeapps::kStopwatchRunning)
        graphView_->setCurrentLapTime(model->currentLapTime());
}

void LapTimerAppHybridViewController::digitalTimeTick() {
    LapTimerAppBaseViewController::digitalTimeTick();
    setDigitalElapsedTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime());
}

void LapTimerAppHybridViewController::lapAdded() {
    LapTimerAppBaseViewController::lapAdded();
    // The lap just finished is now among the model's laps, so the running column starts again from
    // zero until the next tick.
    if (graphView_) graphView_->setCurrentLapTime(0);
    _updateLapSubviews();
}

void LapTimerAppHybridViewController::stateChanged() {
    LapTimerAppBaseViewController::stateChanged();
    // Other states leave the laps and the average as they are; a stop reloads both from the model.
    if (TKSStopwatchModel::sharedStopwatchModel()->state() == platform::timeapps::kStopwatchStopped) _reload();
}

void LapTimerAppHybridViewController::reload() {
    LapTimerAppBaseViewController::reload();
    _reload();
}

// Doesn't touch the dial images: _rebuildLocalizedUI swaps those on its own notification.
void LapTimerAppHybridViewController::localeChanged() {
    LapTimerAppBaseViewController::localeChanged();
    hook("reloadTick");
}

// Returns newView in every case; if either view is missing nothing is moved.
std::shared_ptr<UIView> LapTimerAppHybridViewController::_replaceViewWithView(const std::shared_ptr<UIView> &oldView,
                                                                             const std::shared_ptr<UIView> &newView) {
    if (!oldView || !newView) return newView;
    // Inserting directly above the old dial, instead of adding on top, keeps the new one below its
    // hand.
    if (auto parent = oldView->superview()) parent->insertSubviewAboveSubview(newView, oldView);
    // Works on a copy of the list, since addSubview takes each child away from oldView while the
    // loop runs.
    std::vector<std::shared_ptr<UIView>> subviews = oldView->subviewList();
    for (auto &sub : subviews) newView->addSubview(sub);
    newView->setFrame(oldView->frame());
    oldView->removeFromSuperview();
    return newView;
}

void LapTimerAppHybridViewController::_rebuildLocalizedUI() {
    // A dial that was never created stays null, so a rebuild before viewDidLoad changes nothing.
    // The reference parameter lets the lambda store the new view in the member itself.
    auto replace = [this](std::shared_ptr<UIImageView> &dialView, std::shared_ptr<UIImageView> made) {
        if (!dialView) return;
        dialView = platform::runtime::cast<UIImageView>(Id(_replaceViewWithView(dialView, made)));
    };
    replace(minutesBackgroundView_, _makeMinutesBackgroundView());
    replace(secondsBackgroundView_, _makeSecondsBackgroundView());
    replace(tenthsBackgroundView_, _makeTenthsBackgroundView());
}

}  // namespace apps
