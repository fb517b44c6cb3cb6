/*
 * Lets the user pick a daily Move goal with two buttons or the crown, then saves it and reports it
 * to analytics. Free functions hold the arithmetic: they round a number to the unit's step and
 * clamp it to the unit's limits. The view keeps the goal, the crown offset and the digits on
 * screen in agreement, whichever input moved the value. Accepting sends the goal to the view's
 * delegate, the controller, which writes it to the model and then either dismisses itself or tells
 * the app delegate that setup is done. The controller's adjustment flag has to be set before its
 * view is loaded, because the texts are chosen while the view is built.
 */
#include "apps/activity/UI/move_goal_editor.h"

#include <algorithm>
#include <cmath>

#include "apps/activity/UI/odometer.h"
#include "platform/analytics/analytics.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

const platform::log::Handle &activityLog() { return platform::health::VKLogActivity(); }

// The initial value and setup keys are written when a goal is accepted during setup; the other
// four are written when an existing goal is changed.
constexpr const char *kInitialValueKey = "com.ovrin.fitrings.calorieGoal.initialValue";
constexpr const char *kSetupCompleteKey = "com.ovrin.fitrings.setup.complete";
constexpr const char *kAdjustedValueKey = "com.ovrin.fitrings.calorieGoal.manuallyAdjustedValue";
constexpr const char *kAdjustmentCountKey = "com.ovrin.fitrings.calorieGoal.manualAdjustmentCount";
constexpr const char *kAdjustmentUpKey = "com.ovrin.fitrings.calorieGoal.manualAdjustmentUp";
constexpr const char *kAdjustmentDownKey = "com.ovrin.fitrings.calorieGoal.manualAdjustmentDown";

// The text's length in UTF-16 code units: what a sizing decision counts.
size_t utf16Length(const std::string &text) {
    // Counts from the UTF-8 bytes without decoding them. For "a", "é" and an emoji the lead bytes
    // give 3 and the emoji's four-byte lead adds one more, so the result is 4.
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;   // a lead byte starts a character
        if ((c & 0xF8) == 0xF0) ++n;   // four-byte characters take two units
    }
    return n;
}

// A null unit counts as not kilocalories, so callers then get the wider limits with the step of
// 20.
bool isKilocalories(const std::shared_ptr<VKUnit> &unit) { return unit && unit->isEqual(*VKUnit::kilocalorieUnit()); }

}  // namespace

// The fields are minimum, maximum and step, in that order. Both minimums lie on the step grid and
// both maximums lie off it, so a rounded value can land just above the maximum and has to be
// clamped afterwards.
KWGGoalLimits KWGGoalLimitsForUnit(bool kilocalories) {
    return kilocalories ? KWGGoalLimits{10, 9999, 10} : KWGGoalLimits{20, 39999, 20};
}

// Rounds but does not clamp. With a step of 10, 1234 gives 123.4, then 123, then 1230, while 1235
// gives 123.5, then 124, then 1240.
double KWGStepAdjustedValue(double raw, double step) {
    // A value that is not a number counts as none.
    if (!std::isfinite(raw) || !(step > 0)) return 0;
    // The division can overflow to infinity for a huge value and a tiny step, so the quotient is
    // checked again before it is multiplied back.
    double n = std::round(raw / step);
    return std::isfinite(n) ? step * n : 0;
}

// Rounds first and moves second, so the result is one step from the nearest grid value and not
// from the goal itself. With a step of 10, 1236 goes up to 1250 and down to 1230. At the top, 9999
// rounds to 10000, so a step down gives 9990 and a step up is held at 9999. A goal that is not a
// number counts as 0 and goes up to 10.
double KWGSteppedGoal(double goal, int direction, const KWGGoalLimits &limits) {
    double value = KWGStepAdjustedValue(goal, limits.step) + direction * limits.step;
    if (direction < 0 && value < limits.minimum) value = limits.minimum;
    if (direction > 0 && !(value < limits.maximum)) value = limits.maximum;
    // A goal from outside the limits (a stored 50000 kJ, a negative one)
    // comes back within them whichever way it is stepped.
    return std::clamp(value, limits.minimum, limits.maximum);
}

// In kilocalories an offset of 9996 rounds to 10000 and is held at 9999, and an offset of 3 rounds
// to 0 and is raised to 10.
double KWGCrownGoal(double offset, const KWGGoalLimits &limits) {
    // The maximum is off the step grid (9999 steps to 10000): stepping must
    // not carry the goal past it.
    return std::clamp(KWGStepAdjustedValue(offset, limits.step), limits.minimum, limits.maximum);
}

// ---- the minus and plus button ----

PLATFORM_RUNTIME_REGISTER(KWGAdjustAcceptAdjustableButton) {
    c.property<&KWGAdjustAcceptAdjustableButton::hitTargetInsets, &KWGAdjustAcceptAdjustableButton::setHitTargetInsets>(
        "hitTargetInsets");
    c.method<&KWGAdjustAcceptAdjustableButton::pointInsideWithEvent>("pointInside:withEvent:");
    c.ivar<&KWGAdjustAcceptAdjustableButton::insetSet_>("_insetSet");
    c.ivar<&KWGAdjustAcceptAdjustableButton::hitTargetInsets_>("_hitTargetInsets");
}

void KWGAdjustAcceptAdjustableButton::setHitTargetInsets(UIEdgeInsets insets) {
    hitTargetInsets_ = insets;
    // Until this flag is set, hit testing uses the plain bounds and does not read the insets.
    insetSet_ = true;
}

bool KWGAdjustAcceptAdjustableButton::pointInsideWithEvent(CGPoint point, const Id &) const {
    CGRect area = bounds();
    if (insetSet_) {
        // Negative insets move the origin out and widen the area. With -10 on each side, a button
        // 26 wide accepts touches from -10 up to 36, a width of 46.
        area.origin.x += hitTargetInsets_.left;
        area.origin.y += hitTargetInsets_.top;
        area.size.width -= hitTargetInsets_.left + hitTargetInsets_.right;
        area.size.height -= hitTargetInsets_.top + hitTargetInsets_.bottom;
    }
    return CGRectContainsPoint(area, point);
}

// ---- the view ----

PLATFORM_RUNTIME_REGISTER(KWGAdjustAcceptView) {
    c.method<&KWGAdjustAcceptView::initWithFrame>("initWithFrame:");
    c.method<&KWGAdjustAcceptView::initAsAdjustmentWithFrame>("initAsAdjustment:withFrame:");
    c.property<&KWGAdjustAcceptView::weeklyGoal, &KWGAdjustAcceptView::setWeeklyGoal>("weeklyGoal");
    c.property<&KWGAdjustAcceptView::delegate, &KWGAdjustAcceptView::setDelegate>("delegate");
    c.property<&KWGAdjustAcceptView::isGoalAdjustment, &KWGAdjustAcceptView::setIsGoalAdjustment>("isGoalAdjustment");
    // The button targets and the hold timer name these methods by string, so the spelling here
    // must match the strings used in initAsAdjustmentWithFrame and step.
    c.method<&KWGAdjustAcceptView::decrementEnergy>("decrementEnergy:");
    c.method<&KWGAdjustAcceptView::incrementEnergy>("incrementEnergy:");
    c.method<&KWGAdjustAcceptView::invalidateButtonTimer>("invalidateButtonTimer:");
    c.method<&KWGAdjustAcceptView::startButtonTimerWithSelector>("startButtonTimerWithSelector:");
    c.method<&KWGAdjustAcceptView::startWeeklyGoal>("startWeeklyGoal:");
    c.method<&KWGAdjustAcceptView::_setGoalLabelValue>("_setGoalLabelValue:");
    c.method<&KWGAdjustAcceptView::_energyUnit>("_energyUnit");
    c.method<&KWGAdjustAcceptView::_minimumAllowedValue>("_minimumAllowedValue");
    c.method<&KWGAdjustAcceptView::_maximumAllowedValue>("_maximumAllowedValue");
    c.method<&KWGAdjustAcceptView::_valueIncrement>("_valueIncrement");
    c.method<&KWGAdjustAcceptView::_stepAdjustedValueForRawValue>("_stepAdjustedValueForRawValue:");
    c.method<&KWGAdjustAcceptView::_unitPreferencesDidChange>("_unitPreferencesDidChange");
    c.method<&KWGAdjustAcceptView::crownInputSequencerOffsetDidChange>("crownInputSequencerOffsetDidChange:");
    c.method<&KWGAdjustAcceptView::crownInputSequencerIdleDidChange>("crownInputSequencerIdleDidChange:");
    c.method<&KWGAdjustAcceptView::discreteSizingLabelDidChangeText>("discreteSizingLabelDidChangeText:");
    c.method<&KWGAdjustAcceptView::layoutSubviews>("layoutSubviews");
    c.property<&KWGAdjustAcceptView::crownInputSequencer>("crownInputSequencer");
    c.method<&KWGAdjustAcceptView::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.ivar<&KWGAdjustAcceptView::adjustHeaderLabel_>("_adjustHeaderLabel", "UILabel");
    c.ivar<&KWGAdjustAcceptView::weeklyGoalLabel_>("_weeklyGoalLabel", "VUZODiscreteSizingLabel");
    c.ivar<&KWGAdjustAcceptView::energyLabel_>("_energyLabel", "UILabel");
    c.ivar<&KWGAdjustAcceptView::minusButton_>("_minusButton", "KWGAdjustAcceptAdjustableButton");
    c.ivar<&KWGAdjustAcceptView::plusButton_>("_plusButton", "KWGAdjustAcceptAdjustableButton");
    c.ivar<&KWGAdjustAcceptView::setGoalButton_>("_setGoalButton", "UIButton");
    c.ivar<&KWGAdjustAcceptView::buttonTimer_>("_buttonTimer");
    c.ivar<&KWGAdjustAcceptView::inputSequencer_>("_inputSequencer", "KUICCrownInputSequencer");
    c.ivar<&KWGAdjustAcceptView::valueLabelSizeLength_>("_valueLabelSizeLength");
    c.ivar<&KWGAdjustAcceptView::goalValueBoxWidth_>("_goalValueBoxWidth");
    c.ivar<&KWGAdjustAcceptView::goalButtonWidth_>("_goalButtonWidth");
    c.ivar<&KWGAdjustAcceptView::scrollView_>("_scrollView", "UIScrollView");
    c.ivar<&KWGAdjustAcceptView::isGoalAdjustment_>("_isGoalAdjustment");
    c.ivar<&KWGAdjustAcceptView::weeklyGoal_>("_weeklyGoal", "VKQuantity");
    c.conformsTo("KUICCrownInputSequencerDelegate");
    c.conformsTo("VUZODiscreteSizingLabelDelegate");
}

KWGAdjustAcceptView::~KWGAdjustAcceptView() {
    // The observer is created at the end of the initializer, so a view that never got that far has
    // none to remove.
    if (unitObserver_) QFNotificationCenter::defaultCenter()->removeObserver(unitObserver_);
}

// Reads goalButtonWidth_ for the corner radius, so that width must be set before this is called.
// Half the side length makes the button a circle once layoutSubviews gives it a square frame of
// that side.
std::shared_ptr<KWGAdjustAcceptAdjustableButton> KWGAdjustAcceptView::makeAdjustButton(const std::string &image) {
    auto button = make<KWGAdjustAcceptAdjustableButton>(KWGAdjustAcceptAdjustableButton::runtimeClass(), "initWithFrame:"_sel,
                                                        CGRectZero);
    // The glyphs are drawn flat white.
    auto glyph = KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant(image, nullptr, true, true);
    button->setImageForState(glyph ? glyph->imageWithRenderingMode(1) : nullptr, UIControlStateNormal);
    button->setBackgroundColor(VUZOMetricColors::energyColors()->adjustmentButtonBackgroundColor());
    // Grows the touch area by 10 points on every side, since the drawn circle is small for a
    // finger.
    button->setHitTargetInsets(UIEdgeInsets{-10, -10, -10, -10});
    button->layer()->setCornerRadius(goalButtonWidth_ / 2);
    return button;
}

// Builds the whole view tree and wires the inputs, but sets no goal: the digits get their first
// text through setWeeklyGoal. Frames stay zero here because layoutSubviews computes them.
Id KWGAdjustAcceptView::initAsAdjustmentWithFrame(bool adjustment, CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    isGoalAdjustment_ = adjustment;
    setBackgroundColor(UIColor::blackColor());

    CGRect screen = UIScreen::mainScreen()->bounds();
    auto app = platform::runtime::cast<KUICApplication>(UIApplication::sharedApplication());
    // If the shared application is not a KUICApplication, the status bar counts as 0 high and the
    // scroll view covers the full screen.
    CGFloat statusBar = app ? app->statusBarFrame().size.height : 0;
    scrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel,
                                     CGRectMake(screen.origin.x, screen.origin.y + statusBar, screen.size.width,
                                                screen.size.height - statusBar));
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setShowsVerticalScrollIndicator(false);
    scrollView_->setPagingEnabled(false);
    addSubview(scrollView_);

    adjustHeaderLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    adjustHeaderLabel_->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleBody));
    adjustHeaderLabel_->setTextColor(VUZOMetricColors::systemGrayTextColor());
    adjustHeaderLabel_->setTextAlignment(QFTextAlignmentCenter);
    adjustHeaderLabel_->setNumberOfLines(0);
    // This text and the accept button's title are chosen once, from the argument. Changing
    // isGoalAdjustment later does not update them.
    adjustHeaderLabel_->setText(FLLocalizedString(adjustment ? "Change your daily Move goal" : "Here's your daily Move goal:"));

    float size = FLByVariant(50.0f, 48.0f);
    weeklyGoalLabel_ = make<VUZODiscreteSizingLabel>(VUZODiscreteSizingLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    weeklyGoalLabel_->setDelegate(self);
    weeklyGoalLabel_->setTextColor(UIColor::whiteColor());
    weeklyGoalLabel_->setTextAlignment(QFTextAlignmentCenter);
    weeklyGoalLabel_->setFont(platform::fitness::fu_sausageFontOfSize(size));
    // Builds the candidate fonts from largest to smallest, each 0.9 times the one before, down to
    // 18. Starting at 50 the sizes run 50, 45, 40.5 and so on to about 19.4; the next, about 17.4,
    // ends the loop, leaving ten. discreteSizingLabelDidChangeText depends on this order.
    while (size >= 18) {
        valueLabelSizeFonts_.push_back(platform::fitness::fu_sausageFontOfSizeCenteredColons(size, true));
        size = static_cast<float>(static_cast<double>(size) * 0.9);
    }
    goalValueBoxWidth_ = FLByVariant(82.0f, 94.0f);

    auto energyColors = VUZOMetricColors::energyColors();
    energyLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    energyLabel_->setTextColor(energyColors->nonGradientTextColor());
    energyLabel_->setTextAlignment(QFTextAlignmentCenter);
    energyLabel_->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleCaption1));
    energyLabel_->setText(VUZOSharedApplication::sharedApplication()->formattingManager()->localizedLongActiveEnergyUnitString());

    // Must come before the two makeAdjustButton calls, which round their corners by half of it.
    goalButtonWidth_ = FLByVariant(26.0f, 30.0f);
    minusButton_ = makeAdjustButton("Minus-Glyph");
    plusButton_ = makeAdjustButton("Plus-Glyph");
    for (const std::shared_ptr<UIView> &v : std::vector<std::shared_ptr<UIView>>{minusButton_, weeklyGoalLabel_, energyLabel_,
                                                                                plusButton_, adjustHeaderLabel_})
        scrollView_->addSubview(v);

    setGoalButton_ = buttonWithTitle(FLLocalizedString(adjustment ? "Update" : "Start Moving"));
    scrollView_->addSubview(setGoalButton_);

    // Lifting the finger inside or outside the button and a cancelled touch all stop the repeat.
    // Without the last two, a finger that slid off would leave the goal still moving.
    const uint64_t release = UIControlEventTouchUpInside | UIControlEventTouchUpOutside | UIControlEventTouchCancel;
    minusButton_->addTargetActionForControlEvents(self, "decrementEnergy:", UIControlEventTouchDown);
    minusButton_->addTargetActionForControlEvents(self, "invalidateButtonTimer:", release);
    plusButton_->addTargetActionForControlEvents(self, "incrementEnergy:", UIControlEventTouchDown);
    plusButton_->addTargetActionForControlEvents(self, "invalidateButtonTimer:", release);
    setGoalButton_->addTargetActionForControlEvents(self, "startWeeklyGoal:", UIControlEventTouchUpInside);

    inputSequencer_ = std::make_shared<KUICCrownInputSequencer>();
    // The crown's offset is the goal's number in the current energy unit, so its range is the same
    // as the goal's limits. At 40 per revolution, one turn is four steps of 10 in kilocalories or
    // two steps of 20 in another unit.
    inputSequencer_->setStart(_minimumAllowedValue());
    inputSequencer_->setEnd(_maximumAllowedValue());
    inputSequencer_->setOffsetPerRevolution(40);
    inputSequencer_->setDelegate(self);

    // The block holds the view weakly. A strong reference would let the notification center keep
    // the view alive, and the destructor that removes the observer would never run.
    std::weak_ptr<QFObject> weak = self;
    unitObserver_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        platform::fitness::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            if (auto me = weak.lock()) send<void>(me, "_unitPreferencesDidChange"_sel);
        });
    return self;
}

// Asked for afresh on each call and not cached, so a changed preference applies at once to the
// limits, the stepping and the label.
std::shared_ptr<VKUnit> KWGAdjustAcceptView::_energyUnit() const {
    return VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit();
}

double KWGAdjustAcceptView::_minimumAllowedValue() const { return KWGGoalLimitsForUnit(isKilocalories(_energyUnit())).minimum; }
double KWGAdjustAcceptView::_maximumAllowedValue() const { return KWGGoalLimitsForUnit(isKilocalories(_energyUnit())).maximum; }
double KWGAdjustAcceptView::_valueIncrement() const { return KWGGoalLimitsForUnit(isKilocalories(_energyUnit())).step; }

double KWGAdjustAcceptView::_stepAdjustedValueForRawValue(double raw) const { return KWGStepAdjustedValue(raw, _valueIncrement()); }

// Assigns the goal as passed, with no rounding or clamping; that is left to step and the crown
// callbacks. Needs the sequencer, so the initializer must have run.
void KWGAdjustAcceptView::setWeeklyGoal(const std::shared_ptr<VKQuantity> &goal) {
    weeklyGoal_ = goal;
    inputSequencer_->setOffset(FLValueIn(goal, _energyUnit()));
    _setGoalLabelValue(goal);
}

// The zero stands in for display only. weeklyGoal_ is not touched, so a null goal is still null
// when it is accepted.
void KWGAdjustAcceptView::_setGoalLabelValue(const std::shared_ptr<VKQuantity> &goal) {
    auto formatting = VUZOSharedApplication::sharedApplication()->formattingManager();
    // A missing or unreadable goal shows as none.
    auto shown = goal && std::isfinite(goal->doubleValueForUnit(_energyUnit()))
                     ? goal
                     : VKQuantity::quantityWithUnitDoubleValue(_energyUnit(), 0);
    weeklyGoalLabel_->setText(formatting->localizedStringWithActiveEnergyUnitStyle(shown, 0));
}

// Moves the goal once and arms the timer that calls the same action again, which is how holding a
// button repeats. A button held for 1.2 seconds steps at 0, 0.5 and 1.0 seconds, three steps or 30
// kilocalories.
void KWGAdjustAcceptView::step(int direction) {
    double value = KWGSteppedGoal(FLValueIn(weeklyGoal_, _energyUnit()), direction, KWGGoalLimitsForUnit(isKilocalories(_energyUnit())));
    // Keeps the crown in line with the buttons; otherwise the next turn would start from the old
    // offset and undo the steps.
    inputSequencer_->setOffset(value);
    weeklyGoal_ = VKQuantity::quantityWithUnitDoubleValue(_energyUnit(), value);
    _setGoalLabelValue(weeklyGoal_);
    startButtonTimerWithSelector(direction < 0 ? "decrementEnergy:" : "incrementEnergy:");
}

void KWGAdjustAcceptView::decrementEnergy(const Id &) { step(-1); }
void KWGAdjustAcceptView::incrementEnergy(const Id &) { step(1); }

// Runs on release and before each new timer, so it also has to work when no timer exists.
void KWGAdjustAcceptView::invalidateButtonTimer(const Id &) {
    if (buttonTimer_) buttonTimer_->invalidate();
    buttonTimer_ = nullptr;
}

void KWGAdjustAcceptView::startButtonTimerWithSelector(const std::string &selector) {
    // Cancels the previous timer first so that at most one is pending. The two buttons share it:
    // pressing one replaces the other's repeat.
    invalidateButtonTimer(nullptr);
    // Fires once. The repeat goes on because the selector it calls leads back to step, which arms
    // a new timer.
    buttonTimer_ = QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(0.5, shared_from_this(), selector,
                                                                                       nullptr, false);
}

void KWGAdjustAcceptView::startWeeklyGoal(const Id &) {
    Id d = delegate();
    // The delegate is held weakly, so nothing is sent once it is gone or if it was never set.
    if (d) send<void(std::shared_ptr<VKQuantity>)>(d, "didSetFirstWeeklyGoal:"_sel, weeklyGoal_);
}

// The new range is set before the offset. A goal of 3000 kcal is 12552 in kilojoules, which lies
// beyond the kilocalorie end of 9999. Passing the same goal back in re-reads it in the new unit,
// so the amount itself does not change.
void KWGAdjustAcceptView::_unitPreferencesDidChange() {
    inputSequencer_->setStart(_minimumAllowedValue());
    inputSequencer_->setEnd(_maximumAllowedValue());
    energyLabel_->setText(VUZOSharedApplication::sharedApplication()->formattingManager()->localizedLongActiveEnergyUnitString());
    setWeeklyGoal(weeklyGoal_);
}

// Rounds the goal but leaves the offset unrounded, so that small turns add up. From 500 with a
// step of 10, an offset of 503 still gives 500 and 506 gives 510; writing 500 back after the first
// turn would lose those 3.
void KWGAdjustAcceptView::crownInputSequencerOffsetDidChange(const Id &) {
    double value = KWGCrownGoal(inputSequencer_->offset(), KWGGoalLimitsForUnit(isKilocalories(_energyUnit())));
    weeklyGoal_ = VKQuantity::quantityWithUnitDoubleValue(_energyUnit(), value);
    _setGoalLabelValue(weeklyGoal_);
}

void KWGAdjustAcceptView::crownInputSequencerIdleDidChange(const Id &) {
    // Once the crown rests, the offset is moved onto the goal it produced, for example from 506 to
    // 510, so the next turn starts from the value shown.
    if (inputSequencer_->isIdle())
        inputSequencer_->setOffset(KWGCrownGoal(inputSequencer_->offset(), KWGGoalLimitsForUnit(isKilocalories(_energyUnit()))));
}

void KWGAdjustAcceptView::discreteSizingLabelDidChangeText(const Id &) {
    std::string text = weeklyGoalLabel_->text();
    auto length = static_cast<uint32_t>(utf16Length(text));
    // The font is chosen again only when the length changes: 980 to 990 keeps it, 990 to 1000
    // measures again. The stored length starts at 0, so an empty first text returns here too.
    if (length == valueLabelSizeLength_) return;
    CGFloat margin = FLByVariant(6.0f, 8.0f);
    // When no candidate fits, the smallest one is the closest to fitting.
    std::shared_ptr<UIFont> chosen = valueLabelSizeFonts_.empty() ? nullptr : valueLabelSizeFonts_.back();
    // The fonts run from largest to smallest, so the first that fits is the largest that fits. The
    // room is the box width less the margin: 82 - 6 = 76, or 94 - 8 = 86.
    for (const auto &font : valueLabelSizeFonts_) {
        TextLayoutOptions options;
        options.font = font;
        if (measureText(QFAttributedString(text, {{QFFontAttributeName, font}}), options, 0).width <= goalValueBoxWidth_ - margin) {
            chosen = font;
            break;
        }
    }
    if (chosen && chosen != weeklyGoalLabel_->font()) {
        weeklyGoalLabel_->setFont(chosen);
        weeklyGoalLabel_->sizeToFit();
    }
    setNeedsLayout();
    valueLabelSizeLength_ = length;
}

// Stacks the content from the top down, each part placed from the one above. With a header 20
// high, an origin of 0 and the first value of each variant pair, the buttons run from 35 to 61,
// the accept button from 96 to 133.5, the energy label starts at 67 and the content height is
// 134.5.
void KWGAdjustAcceptView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = scrollView_->bounds();
    CGFloat W = b.size.width, H = b.size.height;
    CGFloat h = adjustHeaderLabel_->sizeThatFits(CGSizeMake(W, H)).height;
    adjustHeaderLabel_->setFrame(CGRectMake(b.origin.x, b.origin.y, W, h));
    CGFloat top = b.origin.y + h + FLByVariant(15.0f, 20.0f);
    CGFloat side = goalButtonWidth_;
    minusButton_->setFrame(CGRectMake(1, top, side, side));
    plusButton_->setFrame(CGRectMake(W - side - 1, top, side, side));
    // The digits are placed by centre because the label, 50 high, is taller than the buttons;
    // sharing their middle line keeps the row aligned. Its width is what remains between the two
    // buttons.
    weeklyGoalLabel_->setBounds(CGRectMake(0, 0, W - 2 * side, 50));
    weeklyGoalLabel_->setCenter(CGPointMake(W / 2, top + side / 2));
    CGFloat acceptTop = CGRectGetMaxY(minusButton_->frame()) + FLByVariant(35.0f, 44.0f);
    setGoalButton_->setFrame(CGRectMake(1, acceptTop, W - 2, FLByVariant(37.5f, 40.0f)));
    CGFloat energyHeight = energyLabel_->sizeThatFits(CGSizeMake(W, H)).height;
    // Placed upwards from the accept button, so its distance to that button stays the same
    // whatever its own height.
    energyLabel_->setFrame(CGRectMake(0, acceptTop - FLByVariant(29.0f, 37.0f), W, energyHeight));
    // The content ends one point below the accept button, so the button can be scrolled into view
    // on a short screen.
    scrollView_->setContentSize(CGSizeMake(W, CGRectGetMaxY(setGoalButton_->frame()) + 1));
}

// ---- the controller ----

PLATFORM_RUNTIME_REGISTER(KWGAdjustAcceptViewController) {
    c.method<&KWGAdjustAcceptViewController::init>("init");
    c.method<&KWGAdjustAcceptViewController::initForGoalAdjustment>("initForGoalAdjustment:");
    c.method<&KWGAdjustAcceptViewController::initWithNibNameBundle>("initWithNibName:bundle:");
    c.property<&KWGAdjustAcceptViewController::weeklyGoal, &KWGAdjustAcceptViewController::setWeeklyGoal>("weeklyGoal");
    c.property<&KWGAdjustAcceptViewController::isGoalAdjustment>("isGoalAdjustment");
    c.method<&KWGAdjustAcceptViewController::loadView>("loadView");
    c.method<&KWGAdjustAcceptViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWGAdjustAcceptViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWGAdjustAcceptViewController::_cancelButtonPressed>("_cancelButtonPressed:");
    c.method<&KWGAdjustAcceptViewController::didSetFirstWeeklyGoal>("didSetFirstWeeklyGoal:");
    c.ivar<&KWGAdjustAcceptViewController::model_>("_model", "VUZOModel");
    c.ivar<&KWGAdjustAcceptViewController::initialWeeklyGoal_>("_initialWeeklyGoal", "VKQuantity");
    c.ivar<&KWGAdjustAcceptViewController::isGoalAdjustment_>("_isGoalAdjustment");
    c.conformsTo("KWGAdjustAcceptButton");
    c.conformsTo("UINavigationControllerDelegate");
}

// The message the view sends when the goal is accepted. It is sent by name, with no check that the
// delegate declares this protocol.
PLATFORM_RUNTIME_PROTOCOL("KWGAdjustAcceptButton") { p.instanceMethod("didSetFirstWeeklyGoal:"); }

KWGAdjustAcceptViewController::~KWGAdjustAcceptViewController() {
    // Takes the raw pointer because shared_from_this cannot be used once destruction has begun.
    // Undoes the registration made in viewDidLoad.
    QFNotificationCenter::defaultCenter()->removeObserverOwner(static_cast<const QFObject *>(this));
}

Id KWGAdjustAcceptViewController::init() { return sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel); }

// Sends init through the runtime, then sets the flag. This must happen before the view is loaded,
// because loadView hands the flag to the view and viewDidLoad picks the title from it. Plain init
// leaves the flag false, which means setup.
Id KWGAdjustAcceptViewController::initForGoalAdjustment(bool adjustment) {
    Id self = send<Id>(this, "init"_sel);
    isGoalAdjustment_ = adjustment;
    return self;
}

Id KWGAdjustAcceptViewController::initWithNibNameBundle(const std::string &nib, const Id &bundle) {
    return sendSuper<Id(std::string, Id)>(UIViewController::runtimeClass(), this, "initWithNibName:bundle:"_sel, nib, bundle);
}

// Gives null when the controller's view is of another class, which is why the callers check the
// result.
std::shared_ptr<KWGAdjustAcceptView> KWGAdjustAcceptViewController::adjustAcceptView() {
    return platform::runtime::cast<KWGAdjustAcceptView>(view());
}

void KWGAdjustAcceptViewController::setWeeklyGoal(const std::shared_ptr<VKQuantity> &goal) {
    if (auto v = adjustAcceptView()) v->setWeeklyGoal(goal);
    // Kept as the starting point for telling a raised goal from a lowered one at save time. Edits
    // in the view do not change it.
    initialWeeklyGoal_ = goal;
}

std::shared_ptr<VKQuantity> KWGAdjustAcceptViewController::weeklyGoal() {
    auto v = adjustAcceptView();
    return v ? v->weeklyGoal() : nullptr;
}

void KWGAdjustAcceptViewController::loadView() {
    auto v = make<KWGAdjustAcceptView>(KWGAdjustAcceptView::runtimeClass(), "initAsAdjustment:withFrame:"_sel, isGoalAdjustment_,
                                       UIScreen::mainScreen()->bounds());
    setView(v);
    // The view keeps its delegate weakly, so the controller owning the view and the view pointing
    // back do not form a cycle.
    if (v) v->setDelegate(shared_from_this());
}

void KWGAdjustAcceptViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    auto item = kuic_applicationStatusBarItem();
    item->setTitleColor(UIColor::whiteColor());
    item->setTitle(FLLocalizedString(isGoalAdjustment_ ? "Cancel" : "Move Goal"));
    // The status bar title acts as the button: a tap on it arrives as a notification and calls
    // _cancelButtonPressed.
    item->setTitleInteractive(true);
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(shared_from_this(), "_cancelButtonPressed:",
                                                                         KUICStatusBarTitleTappedNotification, nullptr);
}

void KWGAdjustAcceptViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // The crown turns the goal while the editor shows.
    if (auto v = adjustAcceptView()) v->becomeFirstResponder();
}

// Nothing is written to the model before the goal is accepted, so dismissing is enough to drop the
// edit.
void KWGAdjustAcceptViewController::_cancelButtonPressed(const Id &) { dismissViewControllerAnimatedCompletion(true, nullptr); }

// Saves first and does everything else after, so analytics and the end of setup depend on a goal
// that was stored.
void KWGAdjustAcceptViewController::didSetFirstWeeklyGoal(const std::shared_ptr<VKQuantity> &goal) {
    auto app = UIApplication::sharedApplication();
    Id appDelegate = app ? app->delegate() : nullptr;
    if (appDelegate) model_ = platform::runtime::cast<VUZOModel>(send<Id>(appDelegate, "model"_sel));
    // Set before the save so that the flag is already up while the save runs; the failure path
    // below takes it down again.
    if (appDelegate) send<void(bool)>(appDelegate, "setGoalChangeIsUserInitiated:"_sel, true);

    platform::Error error;
    bool saved = model_ && model_->weeklyGoalModel()->saveNewWeeklyGoalForDate(goal, currentDate(), &error);
    if (!saved) {
        // A goal that was not kept must not end setup or close the editor as if it had been.
        if (!model_) error = platform::Error::make(platform::health::kErrorDomain, platform::health::kErrorStore, "no fitness model");
        activityLog().error("[FitRings] Could not save the Move goal: %@", error);
        if (appDelegate) send<void(bool)>(appDelegate, "setGoalChangeIsUserInitiated:"_sel, false);
        auto alert = KUICAlertController::alertControllerWithTitleMessage(FLLocalizedString("GOAL_NOT_SAVED_TITLE"),
                                                                          error.localizedDescription());
        alert->addAction(KUICAlertAction::actionWithTitleStyleHandler(FLLocalizedString("OK"), 0, nullptr));
        presentViewControllerAnimatedCompletion(alert, true, nullptr);
        // The editor stays open with its goal intact, so the user can accept again.
        return;
    }

    // Converted to kilocalories whatever unit the user sees, so the reported numbers share one
    // scale.
    double kcal = FLValueIn(goal, VKUnit::kilocalorieUnit());
    namespace analytics = platform::analytics;
    if (isGoalAdjustment_) {
        analytics::pushValueForDistributionKey(kAdjustedValueKey, kcal);
        analytics::addValueForScalarKey(kAdjustmentCountKey, 1);
        if (initialWeeklyGoal_) {
            // The new goal is compared with the starting one: from 500 to 520 is positive and
            // counts as up, 480 counts as down. An equal or null goal adds to neither count, and
            // without a starting goal no direction is recorded.
            int64_t order = goal ? goal->compare(initialWeeklyGoal_) : 0;
            if (order < 0) analytics::addValueForScalarKey(kAdjustmentDownKey, 1);
            if (order > 0) analytics::addValueForScalarKey(kAdjustmentUpKey, 1);
        }
        dismissViewControllerAnimatedCompletion(true, nullptr);
    } else {
        analytics::pushValueForDistributionKey(kInitialValueKey, kcal);
        analytics::addValueForScalarKey(kSetupCompleteKey, 1);
        // In setup the controller does not dismiss itself; the app delegate is told and takes over
        // from here.
        if (appDelegate) send<void>(appDelegate, "didCompleteSetup"_sel);
    }
}

}  // namespace apps
