/*
 * Builds tiles that show a day's figures, plus a plain tile that frames a content view. In the
 * metric tiles a setter formats the value, sizes the label to it and asks for layout;
 * layoutSubviews then only positions the labels, through placeLabel, which trusts the size the
 * label already has. Titles and values sit on two fixed baselines, so the tiles line up whatever
 * their fonts measure. The labels are created in initWithFrame, so no setter may run before it.
 * The workout tile also needs its formatting manager before setWorkout, because setting the
 * manager later does not rebuild the text.
 */
#include "apps/activity/UI/metric_tiles.h"

#include <algorithm>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// Shared by the tile backgrounds and the labels' own backgrounds, so an opaque label does not
// stand out as a box. Changing the colour in one place only would make the labels visible as
// rectangles.
std::shared_ptr<UIColor> tileGray() { return UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f); }

// Formats a whole number in the formatter's decimal style, so digit grouping is left to the
// formatter instead of being written by hand.
std::string decimal(int64_t n) {
    QFNumberFormatter f;
    f.setNumberStyle(QFNumberFormatterDecimalStyle);
    return f.stringFromNumber(FLNumber(n));
}

}  // namespace

// ---- the plain tile ----

PLATFORM_RUNTIME_REGISTER(FLTileView) {
    c.method<&FLTileView::initWithFrame>("initWithFrame:");
    c.property<&FLTileView::contentView, &FLTileView::setContentView>("contentView");
    c.method<&FLTileView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLTileView::contentView_>("_contentView");
}

// Gives state 1 a darker background than states 0 and 2, unlike the metric tiles, which use one
// gray for all three. The content view starts with the tile's frame, but the first layout replaces
// that with the inset bounds.
Id FLTileView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    for (auto [state, white] : {std::pair{0, 0.24f}, std::pair{1, 0.14f}, std::pair{2, 0.24f}})
        send<void(std::shared_ptr<UIColor>, int64_t)>(this, "setBackgroundColor:forState:"_sel,
                                                      UIColor::colorWithWhiteAlpha(white, 0.8f), int64_t(state));
    contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, frame);
    addSubview(contentView_);
    return self;
}

// Takes the old view out before adding the new one, so the two are never shown together; passing
// the current view again just removes and re-adds it. Null leaves the tile empty, which
// layoutSubviews allows for. The layout request is what gives the new view its inset frame.
void FLTileView::setContentView(const std::shared_ptr<UIView> &view) {
    if (contentView_) contentView_->removeFromSuperview();
    contentView_ = view;
    if (view) addSubview(view);
    setNeedsLayout();
}

void FLTileView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    // Leaves a margin of 5 on every side: a tile of 100 by 60 gives the content 90 by 50 at (5,
    // 5).
    if (contentView_) send<void(CGRect)>(contentView_, "setFrame:"_sel, CGRectInset(bounds(), 5, 5));
}

// ---- labels by their baselines ----

std::shared_ptr<UILabel> FLMetricTileBase::makeTitleLabel(const std::string &text) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSize(FLByVariant(12.0f, 13.0f)));
    label->setTextColor(UIColor::colorWithRedGreenBlueAlpha(142 / 255.0f, 142 / 255.0f, 147 / 255.0f, 1.0f));
    label->setText(text);
    // Has to follow the font and the text, since the size depends on both and placeLabel reads it
    // from the frame. Titles get their text only here, so they are not sized again.
    label->sizeToFit();
    label->setBackgroundColor(tileGray());
    return label;
}

std::shared_ptr<UILabel> FLMetricTileBase::makeValueLabel() {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    auto font = platform::fitness::fu_sausageFontOfSize(FLByVariant(27.0f, 28.5f));
    label->setFont(FLFontWithFeature(font, 37, 1));
    label->setTextColor(UIColor::whiteColor());
    // A starting text gives the label a real size, so a tile laid out before its first value shows
    // 0 rather than nothing.
    label->setText("0");
    label->sizeToFit();
    label->setBackgroundColor(tileGray());
    return label;
}

CGFloat FLMetricTileBase::titleBaseline() { return FLByVariant(17.0f, 19.5f); }
// Measured from the top of the tile like the title's, so moving the title moves the value with it:
// 17 + 23 = 40 in the first variant, 19.5 + 26.5 = 46 in the second.
CGFloat FLMetricTileBase::valueBaseline() { return titleBaseline() + FLByVariant(23.0f, 26.5f); }

// Moves a label so that its baseline, not its top, lands on the given line. Width and height come
// from the current frame, so a caller that changes the text must call sizeToFit before the next
// layout. A null label is skipped.
void FLMetricTileBase::placeLabel(const std::shared_ptr<UILabel> &label, CGFloat baseline) const {
    if (!label) return;
    CGSize s = label->frame().size;
    CGFloat W = bounds().size.width;
    // Caps the width to keep 5 free on each side. In a tile 150 wide, a label of 200 becomes 140.
    CGFloat w = std::min(s.width, W - 10);
    // Right-to-left layouts align the label with the right margin: 60 wide in a tile of 150 gives
    // x = 150 - 5 - 60 = 85. A capped label starts at 5 in both directions.
    CGFloat x = _shouldReverseLayoutDirection() ? W - 5 - w : 5;
    // The offset is the distance from the label's bottom up to its baseline. With baseline 40,
    // height 32 and offset 7, y is 15, and the text then stands at 15 + 32 - 7 = 40.
    CGFloat y = baseline - s.height + label->_baselineOffsetFromBottom();
    send<void(CGRect)>(label, "setFrame:"_sel, CGRectMake(x, y, w, s.height));
}

// Sets the same gray for states 0, 1 and 2, matching the label backgrounds, so the labels blend in
// whichever of them applies.
void FLMetricTileBase::setTileBackground() {
    for (int64_t state : {0, 1, 2})
        send<void(std::shared_ptr<UIColor>, int64_t)>(this, "setBackgroundColor:forState:"_sel, tileGray(), state);
}

// ---- steps ----

PLATFORM_RUNTIME_REGISTER(FLStepView) {
    c.method<&FLStepView::initWithFrame>("initWithFrame:");
    c.method<&FLStepView::setSteps>("setSteps:");
    c.method<&FLStepView::setPushCount>("setPushCount:");
    c.method<&FLStepView::setWheelchairUser>("setWheelchairUser:");
    c.method<&FLStepView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLStepView::wheelchair_>("_isWheelchairUser");
    c.ivar<&FLStepView::stepsLabel_>("_stepsLabel");
    c.ivar<&FLStepView::stepsValueLabel_>("_stepsValueLabel");
    c.ivar<&FLStepView::pushCountLabel_>("_pushCountLabel");
    c.ivar<&FLStepView::pushCountValueLabel_>("_pushCountValueLabel");
}

Id FLStepView::initWithFrame(CGRect frame) {
    // The super call names VUZOTileView because FLMetricTileBase is a plain C++ class without a
    // runtime class of its own. The other metric tiles do the same.
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setTileBackground();
    stepsLabel_ = makeTitleLabel(FLLocalizedString("TOTAL STEPS"));
    stepsValueLabel_ = makeValueLabel();
    pushCountLabel_ = makeTitleLabel(FLLocalizedString("TOTAL_WHEELCHAIR_COUNT"));
    pushCountValueLabel_ = makeValueLabel();
    // The push labels start hidden to match wheelchair_, which starts as false. Both pairs share
    // the same two baselines, so showing them together would print one over the other.
    pushCountLabel_->setHidden(true);
    pushCountValueLabel_->setHidden(true);
    for (auto &l : {stepsValueLabel_, stepsLabel_, pushCountValueLabel_, pushCountLabel_}) addSubview(l);
    return self;
}

// Updates the label even while it is hidden, as setPushCount does, so a later change of mode shows
// the current number without the value being set again.
void FLStepView::setSteps(int64_t steps) {
    stepsValueLabel_->setText(decimal(steps));
    stepsValueLabel_->sizeToFit();
    setNeedsLayout();
}

void FLStepView::setPushCount(int64_t pushes) {
    pushCountValueLabel_->setText(decimal(pushes));
    pushCountValueLabel_->sizeToFit();
    setNeedsLayout();
}

// Swaps which pair is visible. No layout is requested, because layoutSubviews places hidden and
// visible labels alike and the new pair is already in position.
void FLStepView::setWheelchairUser(bool wheelchair) {
    wheelchair_ = wheelchair;
    pushCountLabel_->setHidden(!wheelchair);
    pushCountValueLabel_->setHidden(!wheelchair);
    stepsLabel_->setHidden(wheelchair);
    stepsValueLabel_->setHidden(wheelchair);
}

// Places both pairs regardless of mode, which is what lets setWheelchairUser only switch
// visibility.
void FLStepView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    placeLabel(stepsLabel_, titleBaseline());
    placeLabel(pushCountLabel_, titleBaseline());
    placeLabel(stepsValueLabel_, valueBaseline());
    placeLabel(pushCountValueLabel_, valueBaseline());
}

// ---- distance ----

PLATFORM_RUNTIME_REGISTER(FLDistanceView) {
    c.method<&FLDistanceView::initWithFrame>("initWithFrame:");
    c.method<&FLDistanceView::setDistance>("setDistance:");
    c.method<&FLDistanceView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLDistanceView::distanceLabel_>("_distanceLabel");
    c.ivar<&FLDistanceView::distanceValueLabel_>("_distanceValueLabel");
    c.ivar<&FLDistanceView::distance_>("_distance");
}

Id FLDistanceView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setTileBackground();
    distanceLabel_ = makeTitleLabel(FLLocalizedString("TOTAL DISTANCE"));
    distanceValueLabel_ = makeValueLabel();
    addSubview(distanceValueLabel_);
    addSubview(distanceLabel_);
    return self;
}

// Keeps the quantity for the getter and shows it as text. The value is handed over in meters, as
// the formatting method's name asks, and the method returns the finished localized string. The
// manager comes from the shared application, whereas the workout tile is given its own.
void FLDistanceView::setDistance(const std::shared_ptr<VKQuantity> &distance) {
    distance_ = distance;
    auto fm = VUZOSharedApplication::sharedApplication()->formattingManager();
    distanceValueLabel_->setText(fm->localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(
        FLValueIn(distance, VKUnit::meterUnit()), 1, 2, nullptr));
    distanceValueLabel_->sizeToFit();
    setNeedsLayout();
}

void FLDistanceView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    placeLabel(distanceLabel_, titleBaseline());
    placeLabel(distanceValueLabel_, valueBaseline());
}

// ---- flights ----

PLATFORM_RUNTIME_REGISTER(FLFlightsClimbedView) {
    c.method<&FLFlightsClimbedView::initWithFrame>("initWithFrame:");
    c.method<&FLFlightsClimbedView::setFlightsClimbed>("setFlightsClimbed:");
    c.method<&FLFlightsClimbedView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLFlightsClimbedView::flightsClimbedLabel_>("_flightsClimbedLabel");
    c.ivar<&FLFlightsClimbedView::flightsClimbedValueLabel_>("_flightsClimbedValueLabel");
}

Id FLFlightsClimbedView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setTileBackground();
    flightsClimbedLabel_ = makeTitleLabel(FLLocalizedString("FLIGHTS CLIMBED", "Localizable-flights"));
    flightsClimbedValueLabel_ = makeValueLabel();
    addSubview(flightsClimbedValueLabel_);
    addSubview(flightsClimbedLabel_);
    return self;
}

void FLFlightsClimbedView::setFlightsClimbed(const std::shared_ptr<VKQuantity> &flights) {
    // The quantity is read as a count and cut to a whole number, since decimal takes an integer.
    flightsClimbedValueLabel_->setText(decimal(FLTruncated(FLValueIn(flights, VKUnit::countUnit()))));
    flightsClimbedValueLabel_->sizeToFit();
    setNeedsLayout();
}

void FLFlightsClimbedView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    placeLabel(flightsClimbedLabel_, titleBaseline());
    placeLabel(flightsClimbedValueLabel_, valueBaseline());
}

// ---- workouts ----

PLATFORM_RUNTIME_REGISTER(FLWorkoutView) {
    c.method<&FLWorkoutView::initWithFrame>("initWithFrame:");
    c.property<&FLWorkoutView::formattingManager, &FLWorkoutView::setFormattingManager>("formattingManager");
    c.method<&FLWorkoutView::setWorkout>("setWorkout:");
    c.method<&FLWorkoutView::_goalStringForWorkout>("_goalStringForWorkout:");
    c.method<&FLWorkoutView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLWorkoutView::workoutTypeLabel_>("_workoutTypeLabel");
    c.ivar<&FLWorkoutView::workoutValueLabel_>("_workoutValueLabel");
    c.ivar<&FLWorkoutView::font_>("_font");
    c.ivar<&FLWorkoutView::smallFont_>("_smallFont");
    c.ivar<&FLWorkoutView::formattingManager_>("_formattingManager");
}

// Builds its type label by hand instead of with makeTitleLabel, because it is white and may
// tighten its letters before it is truncated. The value label gets no font, as its attributed text
// carries the fonts.
Id FLWorkoutView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setTileBackground();
    workoutTypeLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    workoutTypeLabel_->setFont(UIFont::systemFontOfSize(FLByVariant(12.0f, 13.0f)));
    workoutTypeLabel_->setTextColor(UIColor::whiteColor());
    workoutTypeLabel_->setAllowsDefaultTighteningForTruncation(true);
    workoutTypeLabel_->setBackgroundColor(tileGray());
    workoutValueLabel_ = make<UILabel>(UILabel::runtimeClass(), "init"_sel);
    workoutValueLabel_->setBackgroundColor(tileGray());
    addSubview(workoutTypeLabel_);
    addSubview(workoutValueLabel_);
    // The value label was added last and would lie on top; this keeps the workout's name in front
    // where the two frames overlap.
    bringSubviewToFront(workoutTypeLabel_);
    // Both fonts must exist before setWorkout runs, because _goalStringForWorkout puts them into
    // the text's attributes. The small one is derived from the large one, so the two parts of the
    // goal keep a matching face.
    font_ = platform::fitness::fu_sausageFontOfSize(FLByVariant(27.0f, 28.5f));
    smallFont_ = FLFontWithFeature(font_, 38, 1);
    return self;
}

// Fills both lines from one workout. An object that is not a VKWorkout gives an empty name, but
// the goal text is still requested for it.
void FLWorkoutView::setWorkout(const Id &workout) {
    auto w = platform::runtime::cast<VKWorkout>(workout);
    // Stays false when the metadata has no indoor entry or the entry is not a number, so the
    // workout is then named as one not marked indoor.
    bool indoor = false;
    if (w)
        if (auto flag = platform::runtime::cast<QFNumber>(
                platform::runtime::cast<QFDictionary>(w->metadata())->objectForKey(platform::health::VKMetadataKeyIndoorWorkout)))
            indoor = flag->boolValue();
    std::string name = w ? platform::fitness::VUZOLocalizedNameForActivityType(
                               w->workoutActivityType(), platform::fitness::vuzo_swimmingLocationType(workout), indoor)
                         : "";
    std::string upper = name;
    // The parameter is an unsigned char because toupper is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    workoutTypeLabel_->setText(upper);
    workoutTypeLabel_->sizeToFit();
    // Goes through the runtime by selector, which is why the method is registered above. The size
    // can only be fitted once this text is set.
    workoutValueLabel_->setAttributedText(
        send<std::shared_ptr<QFAttributedString>(Id)>(this, "_goalStringForWorkout:"_sel, workout));
    workoutValueLabel_->sizeToFit();
    setNeedsLayout();
}

// Builds the goal line with the value in the large font and the rest in the small one. The
// formatting manager returns the whole description and writes the value part into value; without a
// manager both stay empty and so does the result.
std::shared_ptr<QFAttributedString> FLWorkoutView::_goalStringForWorkout(const Id &workout) const {
    std::string value;
    std::string description =
        formattingManager_ ? formattingManager_->localizedGoalDescriptionForWorkoutWithValueAppendActivityType(workout, &value, false)
                           : "";
    if (!value.empty()) {
        size_t at = description.find(value);
        if (at != std::string::npos) {
            // Sets the value apart from its unit, on the side where the unit stands. Left to
            // right, "30MIN" with value "30" becomes "30 MIN"; right to left, the space goes
            // before the value, so "MIN30" becomes "MIN 30".
            if (_shouldReverseLayoutDirection()) description.insert(at, " ");
            else description.insert(at + value.size(), " ");
        }
    }
    auto w = platform::runtime::cast<VKWorkout>(workout);
    // The colour follows the workout's goal type, with 0 used when the object is not a workout.
    auto colors = VUZOMetricColors::metricColorsForGoalTypeIdentifier(w ? w->_goalType() : 0);
    // The small font covers the whole text first, so a value that cannot be found in the
    // description simply leaves everything small.
    auto text = std::make_shared<QFMutableAttributedString>(
        description, std::map<std::string, Id>{{QFForegroundColorAttributeName, colors->nonGradientTextColor()},
                                                {QFFontAttributeName, smallFont_}});
    if (!value.empty())
        if (size_t at = description.find(value); at != std::string::npos)
            text->addAttributeValueRange(QFFontAttributeName, font_, at, value.size());
    return text;
}

// Uses the same two baselines as the other metric tiles, so workout tiles line up with them. The
// value line stands on one baseline although it mixes two fonts.
void FLWorkoutView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    placeLabel(workoutTypeLabel_, titleBaseline());
    placeLabel(workoutValueLabel_, valueBaseline());
}

}  // namespace apps
