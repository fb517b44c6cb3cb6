/*
 * Builds and runs an energy goal adjuster in which buttons and crown both edit one quantity,
 * weeklyGoal_. Taps go through step, which also moves the crown's offset; crown turns go through
 * the sequencer's delegate callbacks, and both paths end in showGoal. The unit is looked up anew
 * for each calculation, so a change of unit preference needs just the crown range, the offset and
 * the texts refreshed. Sizing and layout are tied together: sizeThatFits measures the text heights
 * that layoutSubviews then uses.
 */
#include "apps/activity/UI/weekly_goal_setting_view.h"

#include <cmath>

#include "apps/activity/UI/move_goal_editor.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// A null unit counts as not kilocalories, so the limits are then taken from the other branch of
// KWGGoalLimitsForUnit.
bool isKilocalories(const std::shared_ptr<VKUnit> &unit) { return unit && unit->isEqual(*VKUnit::kilocalorieUnit()); }

std::shared_ptr<UIColor> plateColor() { return UIColor::colorWithRedGreenBlueAlpha(38 / 255.0f, 38 / 255.0f, 38 / 255.0f, 1); }

// The English sentence for a unit-specific recommendation key.
std::string englishRecommendation(const std::string &key) {
    // The length test comes first because size() - 3 would wrap round for a shorter key and make
    // compare throw. A key ending in "_KJ" gives the kilojoule sentence, and anything else falls
    // back to "CAL.".
    bool kj = key.size() > 3 && key.compare(key.size() - 3, 3, "_KJ") == 0;
    return std::string("Based on your recent activity, try a daily Move goal of %ld ") + (kj ? "KJ." : "CAL.");
}

}  // namespace

// The strings here are the names that runtime sends and button actions look up, so
// "decrementEnergy:" and "_unitPreferencesDidChange" must stay identical to the ones used further
// down. step and showGoal are not registered and can be reached from C++ alone.
PLATFORM_RUNTIME_REGISTER(FLWeeklyGoalSettingView) {
    c.method<&FLWeeklyGoalSettingView::initWithRecommendedNewGoalShowRecommendationInSummaryFormattingManager>(
        "initWithRecommendedNewGoal:showRecommendationInSummary:formattingManager:");
    c.property<&FLWeeklyGoalSettingView::weeklyGoal>("weeklyGoal");
    c.method<&FLWeeklyGoalSettingView::sizeThatFits>("sizeThatFits:");
    c.method<&FLWeeklyGoalSettingView::layoutSubviews>("layoutSubviews");
    c.method<&FLWeeklyGoalSettingView::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.property<&FLWeeklyGoalSettingView::crownInputSequencer>("crownInputSequencer");
    c.method<&FLWeeklyGoalSettingView::decrementEnergy>("decrementEnergy:");
    c.method<&FLWeeklyGoalSettingView::incrementEnergy>("incrementEnergy:");
    c.method<&FLWeeklyGoalSettingView::_energyUnit>("_energyUnit");
    c.method<&FLWeeklyGoalSettingView::_minimumAllowedValue>("_minimumAllowedValue");
    c.method<&FLWeeklyGoalSettingView::_maximumAllowedValue>("_maximumAllowedValue");
    c.method<&FLWeeklyGoalSettingView::_valueIncrement>("_valueIncrement");
    c.method<&FLWeeklyGoalSettingView::_stepAdjustedValueForRawValue>("_stepAdjustedValueForRawValue:");
    c.method<&FLWeeklyGoalSettingView::crownInputSequencerOffsetDidChange>("crownInputSequencerOffsetDidChange:");
    c.method<&FLWeeklyGoalSettingView::crownInputSequencerIdleDidChange>("crownInputSequencerIdleDidChange:");
    c.method<&FLWeeklyGoalSettingView::_unitPreferencesDidChange>("_unitPreferencesDidChange");
    c.method<&FLWeeklyGoalSettingView::_setupCrownInput>("_setupCrownInput");
    c.method<&FLWeeklyGoalSettingView::_populateTitle>("_populateTitle");
    c.method<&FLWeeklyGoalSettingView::_populateWeeklyGoalText>("_populateWeeklyGoalText");
    c.method<&FLWeeklyGoalSettingView::_setupGoalEditor>("_setupGoalEditor");
    c.ivar<&FLWeeklyGoalSettingView::showRecommendationInSummary_>("_showRecommendationInSummary");
    c.ivar<&FLWeeklyGoalSettingView::titleLabel_>("_titleLabel", "UILabel");
    c.ivar<&FLWeeklyGoalSettingView::recommendedGoalLabel_>("_recommendedGoalLabel", "UILabel");
    c.ivar<&FLWeeklyGoalSettingView::titleHeight_>("_titleHeight");
    c.ivar<&FLWeeklyGoalSettingView::recommendationHeight_>("_recommendationHeight");
    c.ivar<&FLWeeklyGoalSettingView::energyView_>("_energyView", "UIView");
    c.ivar<&FLWeeklyGoalSettingView::energyLabel_>("_energyLabel", "UILabel");
    c.ivar<&FLWeeklyGoalSettingView::minusButton_>("_minusButton", "UIButton");
    c.ivar<&FLWeeklyGoalSettingView::plusButton_>("_plusButton", "UIButton");
    c.ivar<&FLWeeklyGoalSettingView::height_>("_height");
    c.ivar<&FLWeeklyGoalSettingView::inputSequencer_>("_inputSequencer", "KUICCrownInputSequencer");
    c.ivar<&FLWeeklyGoalSettingView::goalSettingPlatterView_>("_goalSettingPlatterView", "WUISAlertPlatterView");
    c.ivar<&FLWeeklyGoalSettingView::formattingManager_>("_formattingManager", "VUZOFormattingManager");
    c.ivar<&FLWeeklyGoalSettingView::weeklyGoal_>("_weeklyGoal", "VKQuantity");
    c.conformsTo("KUICCrownInputSequencerDelegate");
}

FLWeeklyGoalSettingView::~FLWeeklyGoalSettingView() {
    // The notification centre is handed a block that could outlive this view, so the token is
    // given back here. It is null if the initializer never ran.
    if (unitObserver_) QFNotificationCenter::defaultCenter()->removeObserver(unitObserver_);
}

Id FLWeeklyGoalSettingView::initWithRecommendedNewGoalShowRecommendationInSummaryFormattingManager(
    const std::shared_ptr<VKQuantity> &goal, bool showRecommendation, const std::shared_ptr<VUZOFormattingManager> &manager) {
    // The superclass initializer runs before any member is set or subview added. The frame starts
    // at zero because the host sizes the view later through sizeThatFits.
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    weeklyGoal_ = goal;
    showRecommendationInSummary_ = showRecommendation;
    // Must be set before _setupCrownInput, since _energyUnit looks at this member to choose
    // between the user's unit and plain kilocalories.
    formattingManager_ = manager ? manager : VUZOSharedApplication::sharedApplication()->formattingManager();
    // Created ahead of the populate and editor steps because they add their labels and controls to
    // this platter, not to the view itself.
    goalSettingPlatterView_ = make<WUISAlertPlatterView>(WUISAlertPlatterView::runtimeClass(), "initWithFrame:roundedCorners:color:"_sel,
                                                         CGRectZero, platform::shell::kWUISPlatterCornerAll, plateColor());
    addSubview(goalSettingPlatterView_);
    _setupCrownInput();
    _populateTitle();
    _populateWeeklyGoalText();
    _setupGoalEditor();
    // The block holds a weak reference so that the observer does not keep the view alive; with a
    // strong one the destructor, which removes the observer, could not run while the block was
    // registered.
    std::weak_ptr<QFObject> weak = self;
    unitObserver_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        platform::fitness::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            if (auto me = weak.lock()) send<void>(me, "_unitPreferencesDidChange"_sel);
        });
    return self;
}

// Without a formatting manager the unit is kilocalories whatever the user prefers, so numbers and
// limits still agree with each other.
std::shared_ptr<VKUnit> FLWeeklyGoalSettingView::_energyUnit() const {
    return formattingManager_ ? VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit()
                              : VKUnit::kilocalorieUnit();
}

// These three ask for the limits on each call and cache nothing, so they follow a unit change at
// once.
double FLWeeklyGoalSettingView::_minimumAllowedValue() const { return KWGGoalLimitsForUnit(isKilocalories(_energyUnit())).minimum; }
double FLWeeklyGoalSettingView::_maximumAllowedValue() const { return KWGGoalLimitsForUnit(isKilocalories(_energyUnit())).maximum; }
double FLWeeklyGoalSettingView::_valueIncrement() const { return KWGGoalLimitsForUnit(isKilocalories(_energyUnit())).step; }
double FLWeeklyGoalSettingView::_stepAdjustedValueForRawValue(double raw) const {
    return KWGStepAdjustedValue(raw, _valueIncrement());
}

// Start, end and offset are all numbers in the user's unit, so they have to be renewed together
// when that unit changes. The offset per revolution is set just here and stays 40 in either unit.
void FLWeeklyGoalSettingView::_setupCrownInput() {
    inputSequencer_ = std::make_shared<KUICCrownInputSequencer>();
    inputSequencer_->setStart(_minimumAllowedValue());
    inputSequencer_->setEnd(_maximumAllowedValue());
    inputSequencer_->setOffsetPerRevolution(40);
    // shared_from_this needs the view to be owned by a shared_ptr already, so this cannot be
    // called from a constructor or on a stack object.
    inputSequencer_->setDelegate(shared_from_this());
    inputSequencer_->setOffset(FLValueIn(weeklyGoal_, _energyUnit()));
}

// Makes a new label on each call and adds it to the platter, so a second call would leave two
// titles on top of each other. _populateWeeklyGoalText, which does run again, guards against this.
void FLWeeklyGoalSettingView::_populateTitle() {
    titleAttributes_ = {{QFFontAttributeName, UIFont::systemFontOfSize(15)},
                        {QFForegroundColorAttributeName, UIColor::whiteColor()},
                        {QFKernAttributeName, FLNumber(-0.3)}};
    titleLabel_ = make<KUICHyphenatedLabel>(KUICHyphenatedLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setNumberOfLines(0);
    // The plain style matches the attributes, for whoever reads the label's own.
    titleLabel_->setFont(UIFont::systemFontOfSize(15));
    titleLabel_->setTextColor(UIColor::whiteColor());
    titleLabel_->setAttributedText(std::make_shared<QFAttributedString>(FLLocalizedString("This Week's Goal"), titleAttributes_));
    goalSettingPlatterView_->addSubview(titleLabel_);
}

void FLWeeklyGoalSettingView::_populateWeeklyGoalText() {
    recommendationAttributes_ = {{QFFontAttributeName, UIFont::systemFontOfSize(15)},
                                 {QFForegroundColorAttributeName, UIColor::grayColor()}};
    // The label is created on the first call and reused afterwards, because a unit change runs
    // this method again just to replace the sentence.
    if (!recommendedGoalLabel_) {
        recommendedGoalLabel_ = make<KUICHyphenatedLabel>(KUICHyphenatedLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        recommendedGoalLabel_->setNumberOfLines(0);
        recommendedGoalLabel_->setFont(UIFont::systemFontOfSize(15));
        recommendedGoalLabel_->setTextColor(UIColor::grayColor());
        goalSettingPlatterView_->addSubview(recommendedGoalLabel_);
    }
    auto unit = _energyUnit();
    std::string sentence;
    // The unit check comes before the value is read in that unit. A missing goal takes the same
    // path as an incompatible one: it is logged and the sentence without a number is shown.
    if (weeklyGoal_ && weeklyGoal_->isCompatibleWithUnit(unit)) {
        if (showRecommendationInSummary_) {
            // The manager turns the base key into one for the current energy unit, and the same
            // key then selects the English wording, which keeps "KJ." or "CAL." in step with the
            // number.
            std::string key = formattingManager_->localizationKeyForEnergyBaseKey("THIS_WEEKS_GOAL_RECOMMENDATION");
            sentence = FLFormatCheckedIntegers(FLLocalizedString(key), englishRecommendation(key),
                                               {FLTruncated(FLValueIn(weeklyGoal_, unit))});
        } else {
            sentence = FLLocalizedString("THIS_WEEKS_GOAL_NO_RECOMMENDATION");
        }
    } else {
        platform::health::VKLogCoaching().error(
            "Cannot display weekly goal recommendation because user active energy burned unit %{public}@ is not compatible with "
            "weekly goal unit %{public}@",
            unit ? unit->unitString() : std::string("(null)"),
            weeklyGoal_ && weeklyGoal_->_unit() ? weeklyGoal_->_unit()->unitString() : std::string("(null)"));
        sentence = FLLocalizedString("THIS_WEEKS_GOAL_NO_RECOMMENDATION");
    }
    recommendedGoalLabel_->setAttributedText(std::make_shared<QFAttributedString>(sentence, recommendationAttributes_));
}

// A missing goal, or one that is infinite or not a number, is displayed as zero in the user's
// unit. Just the label is affected: weeklyGoal_ keeps its value, so the host may still read null
// while zero is on screen.
void FLWeeklyGoalSettingView::showGoal() {
    auto shown = weeklyGoal_ && std::isfinite(weeklyGoal_->doubleValueForUnit(_energyUnit()))
                     ? weeklyGoal_
                     : VKQuantity::quantityWithUnitDoubleValue(_energyUnit(), 0);
    energyLabel_->setText(formattingManager_->localizedStringWithActiveEnergy(shown));
}

void FLWeeklyGoalSettingView::_setupGoalEditor() {
    energyView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    energyLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    energyLabel_->setFont(UIFont::systemFontOfSize(24));
    energyLabel_->setTextColor(UIColor::whiteColor());
    energyLabel_->setTextAlignment(QFTextAlignmentCenter);
    // Needs energyLabel_, weeklyGoal_ and formattingManager_ to be in place, so the label is made
    // first and the initializer calls this method last.
    showGoal();
    auto button = [](const std::string &image) {
        auto b = UIButton::buttonWithType(1);
        auto glyph = KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant(image, nullptr, true, true);
        b->setBackgroundColor(UIColor::colorWithRedGreenBlueAlpha(81 / 255.0f, 81 / 255.0f, 82 / 255.0f, 1));
        // Half of the 30-point side that layoutSubviews gives the buttons, which makes them
        // circles; change both together.
        b->layer()->setCornerRadius(15);
        // If the image cannot be found the button gets no picture but still has its background and
        // its action.
        b->setImageForState(glyph ? glyph->imageWithRenderingMode(2) : nullptr, UIControlStateNormal);
        b->setTintColor(UIColor::whiteColor());
        return b;
    };
    minusButton_ = button("Minus-Glyph");
    plusButton_ = button("Plus-Glyph");
    energyView_->addSubview(minusButton_);
    energyView_->addSubview(energyLabel_);
    energyView_->addSubview(plusButton_);
    Id self = shared_from_this();
    // Touch-down makes the goal change as the finger lands, without waiting for it to lift.
    minusButton_->addTargetActionForControlEvents(self, "decrementEnergy:", UIControlEventTouchDown);
    plusButton_->addTargetActionForControlEvents(self, "incrementEnergy:", UIControlEventTouchDown);
    goalSettingPlatterView_->addSubview(energyView_);
}

// direction is -1 or 1. The current goal is converted to the user's unit, stepped within that
// unit's limits and stored as a new quantity in that unit, even if the goal arrived in a different
// one.
void FLWeeklyGoalSettingView::step(int direction) {
    double value = KWGSteppedGoal(FLValueIn(weeklyGoal_, _energyUnit()), direction, KWGGoalLimitsForUnit(isKilocalories(_energyUnit())));
    // Moves the crown to the stepped value; otherwise the next turn would continue from the old
    // offset and undo the tap.
    inputSequencer_->setOffset(value);
    weeklyGoal_ = VKQuantity::quantityWithUnitDoubleValue(_energyUnit(), value);
    showGoal();
}

void FLWeeklyGoalSettingView::decrementEnergy(const Id &) { step(-1); }
void FLWeeklyGoalSettingView::incrementEnergy(const Id &) { step(1); }

// Derives the goal from the raw offset but does not write the result back, so the crown's own
// position is left alone while it is turning.
void FLWeeklyGoalSettingView::crownInputSequencerOffsetDidChange(const Id &) {
    double value = KWGCrownGoal(inputSequencer_->offset(), KWGGoalLimitsForUnit(isKilocalories(_energyUnit())));
    weeklyGoal_ = VKQuantity::quantityWithUnitDoubleValue(_energyUnit(), value);
    showGoal();
}

// Once the crown rests, its offset is replaced by the goal value derived from it, so the next turn
// starts from the number on screen. While the crown is not idle nothing happens.
void FLWeeklyGoalSettingView::crownInputSequencerIdleDidChange(const Id &) {
    if (inputSequencer_->isIdle())
        inputSequencer_->setOffset(KWGCrownGoal(inputSequencer_->offset(), KWGGoalLimitsForUnit(isKilocalories(_energyUnit()))));
}

// weeklyGoal_ itself is untouched, so switching units back and forth does not make it drift. A
// goal of 500 kcal, for instance, is 2092 kJ, and it is not moved to a step of the new unit until
// the next tap or turn.
void FLWeeklyGoalSettingView::_unitPreferencesDidChange() {
    inputSequencer_->setStart(_minimumAllowedValue());
    inputSequencer_->setEnd(_maximumAllowedValue());
    inputSequencer_->setOffset(FLValueIn(weeklyGoal_, _energyUnit()));
    showGoal();
    _populateWeeklyGoalText();
}

// Also stores the measured heights for layoutSubviews, so it must run before layout. The 18 points
// taken off the width are the 9-point margins on both sides; rounding the heights up keeps the
// last line from being cut.
CGSize FLWeeklyGoalSettingView::sizeThatFits(CGSize size) {
    CGFloat textWidth = size.width - 18;
    titleHeight_ = std::ceil(titleLabel_->sizeThatFits(CGSizeMake(textWidth, 1000)).height);
    recommendationHeight_ = std::ceil(recommendedGoalLabel_->sizeThatFits(CGSizeMake(textWidth, 1000)).height);
    // The 60 points are 20 of spacing above the editor row, 30 for the row and 10 below it. With a
    // title of 18 and a sentence of 54 the height is 132.
    height_ = titleHeight_ + recommendationHeight_ + 60;
    return CGSizeMake(size.width, height_);
}

// Relies on the heights from the last sizeThatFits; before any such call they are zero and the two
// texts get empty frames.
void FLWeeklyGoalSettingView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    CGFloat W = b.size.width;
    goalSettingPlatterView_->setFrame(CGRectMake(0, 0, b.size.width, b.size.height));
    titleLabel_->setFrame(CGRectMake(9, 10, W - 18, titleHeight_));
    recommendedGoalLabel_->setFrame(CGRectMake(9, titleHeight_ + 10, W - 18, recommendationHeight_));
    // With heights 18 and 54 the sentence runs from 28 to 82 and this row from 92 to 122, leaving
    // 10 points on either side of it.
    energyView_->setFrame(CGRectMake(0, titleHeight_ + recommendationHeight_ + 20, W, 30));
    minusButton_->setFrame(CGRectMake(9, 0, 30, 30));
    energyLabel_->setFrame(CGRectMake(30, 0, W - 60, 30));
    // 39 is the 30-point button plus the 9-point margin, so at a width of 150 it spans 111 to 141.
    // Coordinates are relative to energyView_.
    plusButton_->setFrame(CGRectMake(W - 39, 0, 30, 30));
}

}  // namespace apps
