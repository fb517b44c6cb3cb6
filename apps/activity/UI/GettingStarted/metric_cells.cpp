/*
 * Builds the table rows that show personal metrics and the editor cells that pick them. A wheel
 * cell acts as its picker's data source and delegate: its initialiser runs the base one, which
 * creates the picker, then settles its options or units, and only then attaches itself and
 * reloads. A preloaded value becomes a row index, the wheel moves there, and the handler that
 * serves a turn of the wheel stores the value for callers to read. Weight and height fall back to
 * a default by sex when given no usable value. The birthday cell works alike, with a date picker
 * and a latest allowed date.
 */
#include "apps/activity/UI/GettingStarted/metric_cells.h"

#include <algorithm>
#include <cmath>

#include "apps/activity/UI/odometer.h"
#include "platform/fitness/settings.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// The title label and preferredHeightForTitleCellWidthShowsBothLabels both use this font. They
// must stay the same, or the measured row height no longer fits the text that is drawn.
std::shared_ptr<UIFont> titleFont() { return UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f)); }
std::shared_ptr<UIFont> valueFont() { return UIFont::systemFontOfSize(FLByVariant(12.0f, 13.0f)); }
std::shared_ptr<UIColor> dimmedBlack() { return UIColor::colorWithRedGreenBlueAlpha(0, 0, 0, 0.5f); }

// Divides pixel counts into points: at a scale of 2, a 3 pixel border is 1.5 points wide.
CGFloat screenScale() { return UIScreen::mainScreen()->scale(); }

// The wide default limit keeps a short word on one line, so the result is its natural width. The
// font travels in the options because the attributed string is built from the bare text.
CGFloat measuredWidth(const std::string &text, const std::shared_ptr<UIFont> &font, CGFloat maxWidth = 1000) {
    TextLayoutOptions o;
    o.font = font;
    o.numberOfLines = 0;
    return measureText(QFAttributedString(text), o, maxWidth).width;
}

// Toward zero, but a value a hair under a whole number (11.8 stones read
// back through kilograms) counts as that number.
int64_t truncatedRow(double v) { return static_cast<int64_t>(std::trunc(v + (v >= 0 ? 1e-9 : -1e-9))); }

std::string numberText(double value, int64_t precision) {
    return VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(value), precision);
}

}  // namespace

// ---- the metric row ----

PLATFORM_RUNTIME_REGISTER(FLGSMenuButtonCell) {
    // The strings are the names under which the runtime finds these members, so they must match
    // the selectors used by senders. setMetricsValue is not registered here and is reached by a
    // direct C++ call.
    c.method<&FLGSMenuButtonCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&FLGSMenuButtonCell::title, &FLGSMenuButtonCell::setTitle>("title");
    c.property<&FLGSMenuButtonCell::showBothLabels, &FLGSMenuButtonCell::setShowBothLabels>("showBothLabels");
    c.property<&FLGSMenuButtonCell::isSet>("isSet");
    c.property<&FLGSMenuButtonCell::titleLabel>("titleLabel");
    c.property<&FLGSMenuButtonCell::backgroundColorLayer>("backgroundColorLayer");
    c.classMethod<&FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels>(
        "preferredHeightForTitle:cellWidth:showsBothLabels:");
    c.method<&FLGSMenuButtonCell::layoutSubviews>("layoutSubviews");
    c.ivar<&FLGSMenuButtonCell::valueLabel_>("_valueLabel", "UILabel");
    c.ivar<&FLGSMenuButtonCell::isSet_>("_isSet");
    c.ivar<&FLGSMenuButtonCell::showBothLabels_>("_showBothLabels");
    c.ivar<&FLGSMenuButtonCell::titleLabel_>("_titleLabel", "UILabel");
    c.ivar<&FLGSMenuButtonCell::title_>("_title");
}

Id FLGSMenuButtonCell::initWithStyleReuseIdentifier(int64_t, const std::string &) {
    // Never reused: every row is a cell of its own.
    Id self = sendSuper<Id(int64_t, std::string)>(UITableViewCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  int64_t{0}, std::string());
    backgroundColorLayer_ = CALayer::layer();
    backgroundColorLayer_->setBackgroundColor(VUZOMetricColors::energyColors()->nonGradientTextColor());
    backgroundColorLayer_->setCornerRadius(5);
    // Sublayers stack in the order they are added, so the plate has to go in before the two labels
    // or it would cover them.
    layer()->addSublayer(backgroundColorLayer_);
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setTextColor(UIColor::whiteColor());
    titleLabel_->setFont(titleFont());
    addSubview(titleLabel_);
    valueLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // The row starts in its unset look: small, dimmed text. setMetricsValue repeats the same text,
    // colour and font when it is given no value, so the two places have to change together.
    valueLabel_->setText(FLLocalizedString("SET"));
    valueLabel_->setTextColor(dimmedBlack());
    valueLabel_->setFont(valueFont());
    addSubview(valueLabel_);
    setBackgroundColor(UIColor::blackColor());
    setSelectionStyle(0);
    showBothLabels_ = true;
    return self;
}

void FLGSMenuButtonCell::setTitle(const std::string &title) {
    // title_ starts out empty, so comparing text alone would treat a first empty title as
    // unchanged. hasTitle_ lets that first call through; later calls with the same text skip the
    // layout pass.
    if (hasTitle_ && title == title_) return;
    hasTitle_ = true;
    title_ = title;
    titleLabel_->setText(title);
    setNeedsLayout();
}

// A value is drawn like the title, white and in the title font, while no value brings back the
// small dimmed prompt. Text and font both change the label's size, so a new layout is requested in
// either case.
void FLGSMenuButtonCell::setMetricsValue(const std::optional<std::string> &value) {
    if (value) {
        isSet_ = true;
        valueLabel_->setText(*value);
        valueLabel_->setTextColor(UIColor::whiteColor());
        valueLabel_->setFont(titleFont());
    } else {
        valueLabel_->setText(FLLocalizedString("SET"));
        valueLabel_->setTextColor(dimmedBlack());
        valueLabel_->setFont(valueFont());
    }
    setNeedsLayout();
}

void FLGSMenuButtonCell::setShowBothLabels(bool show) {
    showBothLabels_ = show;
    setNeedsLayout();
}

// Works without a cell, so a table can ask for the height before the row exists. It has no value
// to measure, and reserves the width of the localized "Skip" in the small font plus a gap of 5
// when both labels show.
CGFloat FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels(const std::string &title, CGFloat width, bool both) {
    CGFloat base = FLByVariant(41.5f, 47.5f);
    CGFloat reserved = both ? measuredWidth(FLLocalizedString("Skip"), valueFont()) + 5 : 0;
    auto font = titleFont();
    TextLayoutOptions o;
    o.font = font;
    o.numberOfLines = 0;
    o.lineBreakMode = QFLineBreakByWordWrapping;
    // The 14 is the margin of 7 on each side that layoutSubviews also uses. The lower bound of 1
    // keeps the wrapping width positive when the cell is narrower than the margins and the
    // reserved part.
    CGFloat h = measureText(QFAttributedString(title), o, std::max<CGFloat>(width - 14 - reserved, 1)).height;
    // The base height already holds one line, so only the lines beyond it are added. With a line
    // height of 18 and a base of 41.5, a one-line title of 18 stays at 41.5, while two lines
    // measure 36, pass the threshold of 27 and give 59.5.
    return h > 1.5f * font->lineHeight() ? base + h - font->lineHeight() : base;
}

// Chooses one of three layouts: title and value at opposite edges, the value alone in the title's
// place, or the title alone. Right-to-left layout swaps the edges. The superclass runs first
// because the plate's frame is derived from the content view's frame.
void FLGSMenuButtonCell::layoutSubviews() {
    sendSuper<void()>(UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat W = bounds().size.width, H = bounds().size.height;
    bool rtl = _shouldReverseLayoutDirection();
    CGRect content = contentView()->frame();
    backgroundColorLayer_->setFrame(CGRectMake(content.origin.x + 1, content.origin.y + 2, content.size.width - 2,
                                               content.size.height - 4));
    // The value-only layout hides the title. Showing it again on each pass lets a row return to
    // the other layouts after showBothLabels_ changes.
    titleLabel_->setHidden(false);
    if (showBothLabels_) {
        // The value is sized first because the title wraps in what is left. With a cell 150 wide
        // and a value 30 wide, the value starts at 113 and the title gets 101, ending at 108 at
        // most, which leaves the gap of 5.
        valueLabel_->sizeToFit();
        CGSize v = valueLabel_->frame().size;
        valueLabel_->setFrame(CGRectIntegral(CGRectMake(rtl ? 7 : W - v.width - 7, H / 2 - v.height / 2, v.width, v.height)));
        CGSize t = titleLabel_->sizeThatFits(CGSizeMake(W - 14 - 5 - v.width, 1000));
        titleLabel_->setFrame(CGRectIntegral(CGRectMake(rtl ? W - t.width - 7 : 7, H / 2 - t.height / 2 - 1, t.width, t.height)));
    } else if (isSet_) {
        valueLabel_->sizeToFit();
        CGSize v = valueLabel_->frame().size;
        valueLabel_->setFrame(CGRectIntegral(CGRectMake(rtl ? W - v.width - 7 : 7, H / 2 - v.height / 2 - 1, v.width, v.height)));
        titleLabel_->setHidden(true);
    } else {
        titleLabel_->sizeToFit();
        CGSize t = titleLabel_->frame().size;
        titleLabel_->setFrame(CGRectMake(rtl ? W - t.width - 7 : 7, H / 2 - t.height / 2 - 1, t.width, t.height));
        titleLabel_->setTextColor(dimmedBlack());
    }
}

// ---- the continue row ----

PLATFORM_RUNTIME_REGISTER(FLGSSetGoalButtonCell) {
    c.method<&FLGSSetGoalButtonCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&FLGSSetGoalButtonCell::setGoalButton, &FLGSSetGoalButtonCell::setSetGoalButton>("setGoalButton");
    c.method<&FLGSSetGoalButtonCell::setEnabled>("setEnabled:");
    c.method<&FLGSSetGoalButtonCell::layoutSubviews>("layoutSubviews");
    c.ivar<&FLGSSetGoalButtonCell::setGoalButton_>("_setGoalButton", "UIButton");
}

Id FLGSSetGoalButtonCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(UITableViewCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    setBackgroundColor(UIColor::blackColor());
    setGoalButton_ = buttonWithTitle(FLLocalizedString("Continue"));
    setGoalButton_->titleLabel()->setFont(platform::fitness::fu_bodyEmphasizeFont());
    addSubview(setGoalButton_);
    setSelectionStyle(0);
    // The row starts disabled and waits for its owner to enable it. This has to follow the
    // creation of the button, which setEnabled dereferences.
    setEnabled(false);
    return self;
}

void FLGSSetGoalButtonCell::setEnabled(bool enabled) {
    setGoalButton_->setEnabled(enabled);
    setGoalButton_->setUserInteractionEnabled(enabled);
}

void FLGSSetGoalButtonCell::layoutSubviews() {
    sendSuper<void()>(UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    // One point is taken off every side, then five more off the top only. A cell 50 high gives a
    // button at y 6 with a height of 43, so its bottom edge stays one point above the cell's.
    CGRect r = CGRectInset(bounds(), 1, 1);
    r.origin.y += 5;
    r.size.height -= 5;
    setGoalButton_->setFrame(r);
}

// ---- the picker cells ----

PLATFORM_RUNTIME_REGISTER(FLGSMetricsCell) {
    c.method<&FLGSMetricsCell::init>("init");
    c.method<&FLGSMetricsCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&FLGSMetricsCell::picker>("picker");
    c.property<&FLGSMetricsCell::titleLabel>("titleLabel");
    c.method<&FLGSMetricsCell::setTitle>("setTitle:");
    c.method<&FLGSMetricsCell::layoutSubviews>("layoutSubviews");
    c.ivar<&FLGSMetricsCell::picker_>("_picker", "FUScrollWheel");
    c.ivar<&FLGSMetricsCell::titleLabel_>("_titleLabel", "UILabel");
    c.ivar<&FLGSMetricsCell::greenBorderLayer_>("_greenBorderLayer", "CALayer");
}

Id FLGSMetricsCell::init() {
    return send<Id(int64_t, std::string)>(this, "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, std::string());
}

// Creates the picker without a data source or delegate. Subclasses must call this before they
// touch picker_, then attach themselves once the data behind their rows is ready.
Id FLGSMetricsCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(UITableViewCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    setBackgroundColor(UIColor::clearColor());
    picker_ = make<FUScrollWheel>(FUScrollWheel::runtimeClass(), "init"_sel);
    picker_->scrollView()->setCrownInputScrollDirection(2);
    addSubview(picker_);
    picker_->scrollView()->becomeFirstResponder();
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setTextAlignment(QFTextAlignmentCenter);
    titleLabel_->setFont(UIFont::systemFontOfSizeWeight(FLByVariant(9.0f, 10.0f), UIFontWeightHeavy));
    titleLabel_->layer()->setBackgroundColor(UIColor::systemGreenColor());
    // Radii and border width are given in pixels and divided by the scale, so they cover the same
    // number of pixels at any scale. On a scale of 2 the pill's radius is 3 points.
    titleLabel_->layer()->setCornerRadius(6 / screenScale());
    titleLabel_->setTextColor(UIColor::blackColor());
    addSubview(titleLabel_);
    greenBorderLayer_ = CALayer::layer();
    greenBorderLayer_->setCornerRadius(12 / screenScale());
    greenBorderLayer_->setBorderColor(UIColor::systemGreenColor());
    greenBorderLayer_->setBorderWidth(3 / screenScale());
    // Added last, so the border is drawn above the picker. The layer gets no fill colour, which
    // leaves the wheel visible through it.
    layer()->addSublayer(greenBorderLayer_);
    return self;
}

void FLGSMetricsCell::setTitle(const std::string &title) {
    titleLabel_->setText(title);
    setNeedsLayout();
}

// The title pill is fitted to its text, widened by 3 on each side and centred at the top. A text
// 30 wide in a cell 150 wide gives a pill 36 wide at x 57.
void FLGSMetricsCell::layoutSubviews() {
    sendSuper<void()>(UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat W = bounds().size.width;
    titleLabel_->sizeToFit();
    CGRect t = CGRectInset(titleLabel_->frame(), -3, FLByVariant(-1.0f, -1.5f));
    titleLabel_->setFrame(CGRectIntegral(CGRectMake(W / 2 - t.size.width / 2, 0, t.size.width, t.size.height)));
    // Read back from the label because CGRectIntegral may have enlarged the pill. The border and
    // the wheel both start 2 points below its real height, and the wheel is inset by 2 at each
    // side to stay inside the border.
    CGFloat top = titleLabel_->frame().size.height + 2;
    greenBorderLayer_->setFrame(CGRectMake(0, top, W, FLByVariant(66.0f, 77.0f)));
    picker_->setFrame(CGRectMake(2, top, W - 4, FLByVariant(66.0f, 75.0f)));
}

// Sends the change message to the cell itself, so the subclass's handler stores the value. The
// base class has no such handler, so this is for subclasses that register one. The index is read
// back from the picker, which makes the stored value follow the row the wheel reports.
void FLGSMetricsCell::moveToRow(int64_t row) {
    picker_->setCurrentIndex(row);
    send<void(Id, int64_t)>(this, "scrollWheel:didChangeCurrentIndexTo:"_sel, Id(picker_), picker_->currentIndex());
}

PLATFORM_RUNTIME_REGISTER(_FLGSBiologicalSexChoice) {
    c.property<&_FLGSBiologicalSexChoice::sex>("sex");
    c.property<&_FLGSBiologicalSexChoice::localizedString>("localizedString");
}

PLATFORM_RUNTIME_REGISTER(_FLGSWheelchairUse) {
    c.property<&_FLGSWheelchairUse::wheelchairUse>("wheelchairUse");
    c.property<&_FLGSWheelchairUse::localizedString>("localizedString");
}

// Registers what a wheel cell needs, and expects the registration variable c in scope. The
// initialiser must be registered per class for the inherited init to reach it, and the change
// selector for moveToRow to find its handler. The last line has no semicolon because the place of
// use supplies it.
#define FLGS_WHEEL_METHODS(Cls)                                                                          \
    c.method<&Cls::numberOfRowsInScrollWheel>("numberOfRowsInScrollWheel:");                             \
    c.method<&Cls::scrollWheelTitleForItemAtIndex>("scrollWheel:titleForItemAtIndex:");                  \
    c.method<&Cls::scrollWheelDidChangeCurrentIndexTo>("scrollWheel:didChangeCurrentIndexTo:");          \
    c.method<&Cls::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");                      \
    c.conformsTo("FUScrollWheelDataSource");                                                              \
    c.conformsTo("FUScrollWheelDelegate")

PLATFORM_RUNTIME_REGISTER(FLGSMetricsSexCell) {
    FLGS_WHEEL_METHODS(FLGSMetricsSexCell);
    c.property<&FLGSMetricsSexCell::biologicalSex, &FLGSMetricsSexCell::setBiologicalSex>("biologicalSex");
    c.method<&FLGSMetricsSexCell::setPreloadedSex>("setPreloadedSex:");
}

Id FLGSMetricsSexCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(FLGSMetricsCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    // The order here is the order on the wheel, and the codes are what biologicalSex returns. The
    // list is filled before reloadData, since the row count and the titles are read from it.
    options_ = {std::make_shared<_FLGSBiologicalSexChoice>(1, FLLocalizedString("Female")),
                std::make_shared<_FLGSBiologicalSexChoice>(2, FLLocalizedString("Male")),
                std::make_shared<_FLGSBiologicalSexChoice>(3, FLLocalizedString("Other"))};
    picker_->setDataSource(self);
    picker_->setDelegate(self);
    picker_->reloadData();
    setTitle(FLLocalizedString("SEX"));
    return self;
}

int64_t FLGSMetricsSexCell::numberOfRowsInScrollWheel(const Id &) { return static_cast<int64_t>(options_.size()); }
std::string FLGSMetricsSexCell::scrollWheelTitleForItemAtIndex(const Id &, int64_t i) {
    // An index outside the list gives an empty title and never reaches the vector.
    return i >= 0 && i < static_cast<int64_t>(options_.size()) ? options_[i]->localizedString() : "";
}
void FLGSMetricsSexCell::scrollWheelDidChangeCurrentIndexTo(const Id &, int64_t i) {
    // An index outside the list leaves the earlier choice in place.
    if (i >= 0 && i < static_cast<int64_t>(options_.size())) biologicalSex_ = options_[i]->sex();
}

// Looks the code up among the options, stores the choice through the change handler and then moves
// the wheel. Code 2 selects row 1, and 0 selects row 0 and is stored as 1. A code with no option
// changes neither the wheel nor the stored choice.
void FLGSMetricsSexCell::setPreloadedSex(int64_t sex) {
    std::vector<int64_t> codes;
    for (const auto &o : options_) codes.push_back(o->sex());
    if (auto i = FLGSChoiceIndex(codes, sex)) {
        scrollWheelDidChangeCurrentIndexTo(picker_, static_cast<int64_t>(*i));
        picker_->setCurrentIndex(static_cast<int64_t>(*i));
    }
}

PLATFORM_RUNTIME_REGISTER(FLGSMetricsWheelchairUseCell) {
    FLGS_WHEEL_METHODS(FLGSMetricsWheelchairUseCell);
    c.property<&FLGSMetricsWheelchairUseCell::wheelchairUse, &FLGSMetricsWheelchairUseCell::setWheelchairUse>("wheelchairUse");
    c.method<&FLGSMetricsWheelchairUseCell::setPreloadedWheelchairUse>("setPreloadedWheelchairUse:");
}

Id FLGSMetricsWheelchairUseCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(FLGSMetricsCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    // Code 1 comes first, and it is also what FLGSChoiceIndex substitutes for 0, so a person with
    // no stored answer starts on the "no" row.
    options_ = {std::make_shared<_FLGSWheelchairUse>(1, FLLocalizedString("WHEELCHAIR_NO")),
                std::make_shared<_FLGSWheelchairUse>(2, FLLocalizedString("WHEELCHAIR_YES"))};
    picker_->setDataSource(self);
    picker_->setDelegate(self);
    picker_->reloadData();
    setTitle(FLLocalizedString("WHEELCHAIR_USE"));
    return self;
}

int64_t FLGSMetricsWheelchairUseCell::numberOfRowsInScrollWheel(const Id &) { return static_cast<int64_t>(options_.size()); }
std::string FLGSMetricsWheelchairUseCell::scrollWheelTitleForItemAtIndex(const Id &, int64_t i) {
    return i >= 0 && i < static_cast<int64_t>(options_.size()) ? options_[i]->localizedString() : "";
}
void FLGSMetricsWheelchairUseCell::scrollWheelDidChangeCurrentIndexTo(const Id &, int64_t i) {
    if (i >= 0 && i < static_cast<int64_t>(options_.size())) wheelchairUse_ = options_[i]->wheelchairUse();
}

// Follows the same path as setPreloadedSex: a known code is stored and shown, and an unknown one
// leaves the cell as it was.
void FLGSMetricsWheelchairUseCell::setPreloadedWheelchairUse(int64_t use) {
    std::vector<int64_t> codes;
    for (const auto &o : options_) codes.push_back(o->wheelchairUse());
    if (auto i = FLGSChoiceIndex(codes, use)) {
        scrollWheelDidChangeCurrentIndexTo(picker_, static_cast<int64_t>(*i));
        picker_->setCurrentIndex(static_cast<int64_t>(*i));
    }
}

// Weight wheels by the locale's unit: rows, first value, step, precision, key.
struct WeightWheel {
    // Row r stands for first + r * step, so the last value on the wheel is first + (rows - 1) *
    // step.
    int64_t rows;
    double first, step;
    int64_t precision;
    // Looked up as a localized string and placed after the number in the row's title.
    const char *key;
};

// Stones run from 2 to 71.9, pounds from 30 to 999 and kilograms from 13 to 449. Any unit other
// than stone or pound gets the kilogram wheel, and the choice of massUnit_ in the weight cell
// falls back the same way.
static WeightWheel weightWheelFor(int64_t unit) {
    if (unit == QFMassFormatterUnitStone) return {700, 2, 0.1, 2, "st"};
    if (unit == QFMassFormatterUnitPound) return {970, 30, 1, 1, "lb"};
    return {437, 13, 1, 1, "kg"};
}

int64_t FLGSWeightRows(int64_t unit) { return weightWheelFor(unit).rows; }

std::optional<int64_t> FLGSWeightRow(int64_t unit, double v) {
    // This check has to come before the clamps: a NaN passes through std::clamp unchanged, and
    // converting it to an integer is undefined. Infinities give no row either.
    if (!std::isfinite(v)) return std::nullopt;
    WeightWheel w = weightWheelFor(unit);
    // The stone wheel's start of 2 and step of 0.1 are written here as 20 and 10, so they must
    // change along with weightWheelFor. 11.8 stones give row 98, even if rounding leaves the
    // product a hair below. Fractions are cut off: 75.9 kilograms give row 62, which is 75.
    double row = unit == QFMassFormatterUnitStone ? v * 10 - 20 : v - w.first;
    // Outside the wheel: its nearest end.
    return std::clamp<int64_t>(truncatedRow(std::clamp(row, -1.0, 1e6)), 0, w.rows - 1);
}

// One row per inch from 24 to 106, or one per centimetre from 60 to 269.
int64_t FLGSHeightRows(bool imperial) { return imperial ? 83 : 210; }

std::optional<int64_t> FLGSHeightRow(bool imperial, double v) {
    if (!std::isfinite(v)) return std::nullopt;
    // The starting values 24 and 60 appear again in quantityAtRow and in the height cell's change
    // handler; all of them must agree, or a preloaded height would land on the wrong row.
    double row = v - (imperial ? 24 : 60);
    // The inner clamp keeps the double in a range that converts to an integer, since a huge value
    // would otherwise overflow the cast. The outer one picks the end row: 300 centimetres give
    // 240, which becomes 209, and 50 give -1, which becomes 0.
    return std::clamp<int64_t>(truncatedRow(std::clamp(row, -1.0, 1e6)), 0, FLGSHeightRows(imperial) - 1);
}

std::optional<size_t> FLGSChoiceIndex(const std::vector<int64_t> &codes, int64_t code) {
    // With codes 1, 2 and 3, both 0 and 1 give index 0, and 7 gives none. The substitute is the
    // literal code 1, not whatever code stands first, so a list without a 1 has no match for 0.
    if (code == 0) code = 1;
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == code) return i;
    return std::nullopt;
}

PLATFORM_RUNTIME_REGISTER(FLGSMetricsWeightCell) {
    FLGS_WHEEL_METHODS(FLGSMetricsWeightCell);
    c.property<&FLGSMetricsWeightCell::weight, &FLGSMetricsWeightCell::setWeight>("weight");
    c.method<&FLGSMetricsWeightCell::setPreloadedWeightForBiologicalSex>("setPreloadedWeight:forBiologicalSex:");
    c.method<&FLGSMetricsWeightCell::stringFromScrollIndex>("stringFromScrollIndex:");
    c.ivar<&FLGSMetricsWeightCell::localWeightUnit_>("_localWeightUnit");
}

void FLGSMetricsWeightCell::_commonInit() {
    massFormatter_ = std::make_shared<QFMassFormatter>();
    massFormatter_->setForPersonMassUse(true);
    // The formatter is asked about 60 kilograms just to learn which unit the locale uses for a
    // person's weight; the returned string is dropped. The person setting has to be made first
    // because it can affect that unit.
    massFormatter_->unitStringFromKilogramsUsedUnit(60.0, &localWeightUnit_);
}

Id FLGSMetricsWeightCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(FLGSMetricsCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    // Sets localWeightUnit_, on which the unit choice below, the row count and the titles all
    // depend, so it must run before the picker reloads.
    _commonInit();
    massUnit_ = localWeightUnit_ == QFMassFormatterUnitStone   ? VKUnit::stoneUnit()
                : localWeightUnit_ == QFMassFormatterUnitPound ? VKUnit::poundUnit()
                                                               : VKUnit::unitFromString("kg");
    picker_->setDataSource(self);
    picker_->setDelegate(self);
    picker_->reloadData();
    setTitle(FLLocalizedString("WEIGHT"));
    return self;
}

// The inverse of FLGSWeightRow: stone row 98 gives 2 + 98 * 0.1, which is 11.8. The row is not
// checked against the wheel's range.
double FLGSMetricsWeightCell::valueAtRow(int64_t row) const {
    WeightWheel w = weightWheelFor(localWeightUnit_);
    return w.first + static_cast<double>(row) * w.step;
}

std::optional<int64_t> FLGSMetricsWeightCell::rowForWeight(double v) const { return FLGSWeightRow(localWeightUnit_, v); }

int64_t FLGSMetricsWeightCell::numberOfRowsInScrollWheel(const Id &) { return weightWheelFor(localWeightUnit_).rows; }
std::string FLGSMetricsWeightCell::scrollWheelTitleForItemAtIndex(const Id &, int64_t i) { return stringFromScrollIndex(i); }

std::string FLGSMetricsWeightCell::stringFromScrollIndex(int64_t index) const {
    WeightWheel w = weightWheelFor(localWeightUnit_);
    return numberText(valueAtRow(index), w.precision) + " " + FLLocalizedString(w.key);
}

void FLGSMetricsWeightCell::scrollWheelDidChangeCurrentIndexTo(const Id &, int64_t i) {
    // massUnit_ matches the unit that valueAtRow counts in, so the stored quantity is the weight
    // shown on the row.
    weight_ = VKQuantity::quantityWithUnitDoubleValue(massUnit_, valueAtRow(i));
}

void FLGSMetricsWeightCell::setPreloadedWeightForBiologicalSex(const std::shared_ptr<VKQuantity> &weight, int64_t sex) {
    // A weight that is not a number counts as none.
    std::optional<int64_t> row = weight ? rowForWeight(weight->doubleValueForUnit(massUnit_)) : std::nullopt;
    if (!row) {
        // Code 1 is the one the sex cell labels Female. Every other code, including 0 for not set,
        // takes the second default of each pair.
        bool female = sex == 1;
        double v = localWeightUnit_ == QFMassFormatterUnitStone   ? (female ? 11.8 : 13.9)
                   : localWeightUnit_ == QFMassFormatterUnitPound ? (female ? 166.0 : 195.0)
                                                                  : (female ? 75.0 : 88.0);
        // The defaults are finite numbers, so this always yields a row and the dereference below
        // is valid. For code 1 the rows are 98 in stones, 136 in pounds and 62 in kilograms.
        row = rowForWeight(v);
    }
    moveToRow(*row);
}

PLATFORM_RUNTIME_REGISTER(FLGSMetricsHeightCell) {
    FLGS_WHEEL_METHODS(FLGSMetricsHeightCell);
    c.property<&FLGSMetricsHeightCell::height, &FLGSMetricsHeightCell::setHeight>("height");
    c.method<&FLGSMetricsHeightCell::setPreloadedHeightForBiologicalSex>("setPreloadedHeight:forBiologicalSex:");
    c.method<&FLGSMetricsHeightCell::stringFromScrollIndex>("stringFromScrollIndex:");
    c.ivar<&FLGSMetricsHeightCell::useImperialUnits_>("_useImperialUnits");
}

Id FLGSMetricsHeightCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(FLGSMetricsCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    // Must be settled before reloadData, because the number of rows and their titles both depend
    // on it.
    useImperialUnits_ = !platform::fitness::VUZOCurrentLocaleUsesMetricSystem();
    picker_->setDataSource(self);
    picker_->setDelegate(self);
    picker_->reloadData();
    setTitle(FLLocalizedString("HEIGHT"));
    return self;
}

int64_t FLGSMetricsHeightCell::numberOfRowsInScrollWheel(const Id &) { return FLGSHeightRows(useImperialUnits_); }
std::string FLGSMetricsHeightCell::scrollWheelTitleForItemAtIndex(const Id &, int64_t i) { return stringFromScrollIndex(i); }

// Turns a row back into a height, as the counterpart of FLGSHeightRow: row 40 is 64 inches on the
// imperial wheel. It serves the titles on both wheels and the stored value on the imperial one.
std::shared_ptr<VKQuantity> FLGSMetricsHeightCell::quantityAtRow(int64_t row) const {
    if (useImperialUnits_) return VKQuantity::quantityWithUnitDoubleValue(VKUnit::inchUnit(), static_cast<double>(row + 24));
    return VKQuantity::quantityWithUnitDoubleValue(VKUnit::meterUnitWithMetricPrefix(5), static_cast<double>(row + 60));
}

std::string FLGSMetricsHeightCell::stringFromScrollIndex(int64_t index) const {
    return VUZOSharedApplication::sharedApplication()->formattingManager()->localizedStringWithPersonHeightUnitStyle(
        quantityAtRow(index), useImperialUnits_ ? 1 : 2);
}

void FLGSMetricsHeightCell::scrollWheelDidChangeCurrentIndexTo(const Id &, int64_t i) {
    // The metric value is stored in "cm", the same unit in which
    // setPreloadedHeightForBiologicalSex reads a height, so a stored height leads back to its own
    // row.
    height_ = useImperialUnits_ ? quantityAtRow(i)
                                : VKQuantity::quantityWithUnitDoubleValue(VKUnit::unitFromString("cm"), static_cast<double>(i + 60));
}

std::optional<int64_t> FLGSMetricsHeightCell::rowForHeight(double v) const { return FLGSHeightRow(useImperialUnits_, v); }

void FLGSMetricsHeightCell::setPreloadedHeightForBiologicalSex(const std::shared_ptr<VKQuantity> &height, int64_t sex) {
    // rowForHeight expects inches or centimetres to match the wheel, so the quantity is converted
    // first. 175.4 centimetres give row 115, which is stored as 175.
    auto unit = useImperialUnits_ ? VKUnit::inchUnit() : VKUnit::unitFromString("cm");
    std::optional<int64_t> row = height ? rowForHeight(height->doubleValueForUnit(unit)) : std::nullopt;
    if (!row) {
        bool female = sex == 1;
        // These defaults lie on the wheel and so always give a row: 40 or 45 in inches, 102 or 115
        // in centimetres. As with weight, any code other than 1 takes the second of each pair.
        row = rowForHeight(useImperialUnits_ ? (female ? 64.0 : 69.0) : (female ? 162.0 : 175.0));
    }
    moveToRow(*row);
}

// ---- the birthday cell ----

Id FLGSDefaultBirthday() {
    auto calendar = QFCalendar::currentCalendar();
    auto c = calendar->componentsFromDate(currentDate());
    // Falls back to the present moment when the calendar gives no components, and again below when
    // it cannot build the date.
    if (!c) return currentDate();
    c->setYear(c->year() - 30);
    Id date = calendar->dateFromComponents(c);
    return date ? date : currentDate();
}

bool FLGSBirthdayAllowed(const Id &date, const Id &maxDate) {
    auto d = platform::runtime::cast<QFDate>(date), m = platform::runtime::cast<QFDate>(maxDate);
    // A null date, or an object that is not a QFDate, is refused. A missing limit allows any date,
    // and a date equal to the limit is allowed.
    return d && (!m || d->timeIntervalSinceReferenceDate() <= m->timeIntervalSinceReferenceDate());
}

PLATFORM_RUNTIME_REGISTER(FLGSMetricsBirthdayCell) {
    c.method<&FLGSMetricsBirthdayCell::init>("init");
    c.method<&FLGSMetricsBirthdayCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&FLGSMetricsBirthdayCell::birthday, &FLGSMetricsBirthdayCell::setBirthday>("birthday");
    c.property<&FLGSMetricsBirthdayCell::datePicker>("datePicker");
    c.property<&FLGSMetricsBirthdayCell::titleLabel, &FLGSMetricsBirthdayCell::setTitleLabel>("titleLabel");
    c.method<&FLGSMetricsBirthdayCell::setTitle>("setTitle:");
    c.method<&FLGSMetricsBirthdayCell::setPreloadedBirthday>("setPreloadedBirthday:");
    c.method<&FLGSMetricsBirthdayCell::datePickerDidSelectDate>("datePicker:didSelectDate:");
    c.method<&FLGSMetricsBirthdayCell::layoutSubviews>("layoutSubviews");
    c.conformsTo("FUDatePickerDelegate");
}

Id FLGSMetricsBirthdayCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(UITableViewCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    setBackgroundColor(UIColor::clearColor());
    setTitle(FLLocalizedString("Age"));
    datePicker_ = make<FUDatePicker>(FUDatePicker::runtimeClass(), "init"_sel);
    datePicker_->setDelegate(self);
    // The limit is taken once, when the cell is built, and does not move on while the cell stays
    // alive.
    maxDate_ = currentDate();
    for (const auto &w : {datePicker_->monthWheel(), datePicker_->dateWheel(), datePicker_->yearWheel()})
        w->scrollView()->setCrownInputScrollDirection(2);
    datePicker_->monthWheel()->scrollView()->becomeFirstResponder();
    addSubview(datePicker_);
    return self;
}

void FLGSMetricsBirthdayCell::setTitle(const std::string &title) {
    // titleLabel_ stays null until setTitleLabel supplies a label, which is why this method and
    // layoutSubviews both check it.
    if (titleLabel_) titleLabel_->setText(title);
}

void FLGSMetricsBirthdayCell::setPreloadedBirthday(const Id &birthday) {
    Id date = birthday ? birthday : FLGSDefaultBirthday();
    // The picker moves first and the date is then checked as if it had been picked. In this order
    // a refused date can be undone by moving the picker back to the last accepted birthday; the
    // other way round, the picker would end on the refused date.
    datePicker_->setDate(date);
    datePickerDidSelectDate(datePicker_, date);
}

void FLGSMetricsBirthdayCell::datePickerDidSelectDate(const Id &, const Id &date) {
    if (!FLGSBirthdayAllowed(date, maxDate_)) {
        // A refused date leaves birthday_ untouched and returns the picker to it. Before any date
        // has been accepted there is nothing to return to, so the picker stays where it is and
        // birthday_ remains null.
        if (birthday_) datePicker_->setDate(birthday_);
        return;
    }
    birthday_ = date;
}

void FLGSMetricsBirthdayCell::layoutSubviews() {
    sendSuper<void()>(UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGSize b = bounds().size;
    if (titleLabel_) {
        titleLabel_->sizeToFit();
        CGSize t = titleLabel_->frame().size;
        // The title sits at the left, 4 points above the vertical centre. The picker spans the
        // full width and keeps 4 points free above and below, so a cell 100 high gives it 92.
        titleLabel_->setFrame(CGRectMake(7, b.height / 2 - t.height / 2 - 4, t.width, t.height));
    }
    datePicker_->setFrame(CGRectMake(0, 4, b.width, b.height - 8));
}

}  // namespace apps
