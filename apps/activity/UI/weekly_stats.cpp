/*
 * Builds the totals panel from figures passed in by the caller, and turns raw dictionary values
 * into bounded numbers. The free functions clean single figures, the row view lays a title over a
 * value, and the block view owns the rows and hairlines inside a platter. Its initialiser creates
 * the rows and then pushes each figure through an update method that formats it into its row. The
 * row list from shownRows drives subviews, separators, layout and height, so these agree on order
 * and count. Energy and distance are also kept unformatted, so that a change of unit preferences
 * can format them again.
 */
#include "apps/activity/UI/weekly_stats.h"

#include <cmath>
#include <limits>

#include "platform/bundle/bundle.h"
#include "platform/locale/date_components_formatter.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

// A null or non-dictionary info, an absent key and a value that is not a number all end as 0, so
// callers cannot tell a missing figure from a real zero.
double FLWeeklySummaryDouble(const Id &info, const char *key) {
    auto dictionary = platform::runtime::cast<QFDictionary>(info);
    auto n = dictionary ? platform::runtime::cast<QFNumber>(dictionary->objectForKey(key)) : nullptr;
    double v = n ? n->doubleValue() : 0;
    return std::isfinite(v) ? v : 0;
}

// Drops the fraction first, then bounds the result: 3.9 gives 3, -2 gives 0 and 5e9 gives
// 2147483647. The upper bound has to be tested before the cast, because converting a double
// outside the int32_t range is undefined behaviour.
int32_t FLWeeklySummaryCount(const Id &info, const char *key) {
    double v = std::trunc(FLWeeklySummaryDouble(info, key));
    if (!(v > 0)) return 0;
    return v >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

// Splits by flooring twice: 135.7 minutes gives floor(2.26) = 2 hours, then floor(135.7 - 120) =
// 15 minutes. Seconds are dropped, so 0.5 gives {0, 0}.
std::pair<int64_t, int64_t> FLHoursAndMinutes(double minutes) {
    if (!std::isfinite(minutes) || !(minutes > 0)) return {0, 0};
    double hours = std::floor(minutes / 60);
    double rest = std::floor(minutes - 60 * hours);
    // Must come before the casts below, since a huge double does not fit the integer type. The
    // minutes are dropped when the hours are capped.
    if (hours > std::numeric_limits<int32_t>::max()) return {std::numeric_limits<int32_t>::max(), 0};
    // The clamp keeps the minutes in 0 to 59 even if floating-point rounding in the subtraction
    // lands just outside.
    return {static_cast<int64_t>(hours), std::clamp<int64_t>(static_cast<int64_t>(rest), 0, 59)};
}

namespace {

std::shared_ptr<UIColor> panelColor() { return UIColor::colorWithRedGreenBlueAlpha(0.149f, 0.149f, 0.149f, 1); }

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters fall outside 'a' to 'z' and
// pass through untouched, so localized text stays validly encoded.
std::string upperCased(const std::string &text) {
    std::string out = text;
    for (char &ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

}  // namespace

// ---- one row ----

PLATFORM_RUNTIME_REGISTER(FLWeeklyGoalStatsItemView) {
    // The selector strings are what callers use: the block view creates its rows through
    // "initWithTitle:", so a renamed string has to change there too.
    c.method<&FLWeeklyGoalStatsItemView::initWithTitle>("initWithTitle:");
    c.method<&FLWeeklyGoalStatsItemView::setTitle>("setTitle:");
    c.property<&FLWeeklyGoalStatsItemView::stringValue, &FLWeeklyGoalStatsItemView::setStringValue>("stringValue");
    c.property<&FLWeeklyGoalStatsItemView::attributedStringValue, &FLWeeklyGoalStatsItemView::setAttributedStringValue>(
        "attributedStringValue");
    c.method<&FLWeeklyGoalStatsItemView::layoutSubviews>("layoutSubviews");
    c.method<&FLWeeklyGoalStatsItemView::sizeThatFits>("sizeThatFits:");
    c.ivar<&FLWeeklyGoalStatsItemView::titleLabel_>("_titleLabel", "KUICHyphenatedLabel");
    c.ivar<&FLWeeklyGoalStatsItemView::valueLabel_>("_valueLabel", "UILabel");
}

// The title label must exist before setTitle runs, as that writes straight into it. The value
// stays without text until the owner sets one.
Id FLWeeklyGoalStatsItemView::initWithTitle(const std::string &title) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    titleLabel_ = make<KUICHyphenatedLabel>(KUICHyphenatedLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setTextColor(VUZOMetricColors::energyColors()->nonGradientTextColor());
    titleLabel_->setFont(UIFont::systemFontOfSize(FLByVariant(12.0f, 13.0f)));
    setTitle(title);
    valueLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    valueLabel_->setTextColor(UIColor::whiteColor());
    // Lower-case letters (the units) as small capitals.
    valueLabel_->setFont(FLFontWithFeature(platform::fitness::fu_sausageFontOfSize(FLByVariant(16.5f, 17.5f)), 37, 1));
    addSubview(titleLabel_);
    addSubview(valueLabel_);
    return self;
}

void FLWeeklyGoalStatsItemView::setTitle(const std::string &title) {
    titleLabel_->setText(upperCased(title));
    // The title's frame is measured from its text, so new text needs a new layout pass. The value
    // label spans the full width and needs none.
    setNeedsLayout();
}

void FLWeeklyGoalStatsItemView::layoutSubviews() {
    CGRect b = bounds();
    auto titleFont = titleLabel_->font();
    // The baseline is scaled with the font and rounded to the view's scale; the label's top is
    // then found by going up from it by the ascender, so the text sits on that line whatever the
    // font's metrics.
    CGFloat baseline = UIRoundToViewScale(titleFont->_scaledValueForValue(FLByVariant(14.5f, 15.5f)), selfOf(this));
    QFAttributedString title(titleLabel_->text(), {{QFFontAttributeName, titleFont}});
    CGRect measured = title.boundingRectWithSizeOptionsContext(CGSizeMake(b.size.width, 0), 0, nullptr);
    // In a right-to-left layout the title is pushed to the right edge: in a row 150 wide, a title
    // 60 wide starts at x = 90.
    CGFloat x = _shouldReverseLayoutDirection() ? b.size.width - measured.size.width : 0;
    titleLabel_->setFrame(CGRectMake(x, baseline - titleFont->ascender(), measured.size.width, measured.size.height));
    CGFloat size = valueLabel_->font()->pointSize();
    // The value is placed from the bottom: its frame is as high as the font's point size and ends
    // 9 points above the row's lower edge. In a row 41 high with a 16.5 point font it starts at
    // 15.5.
    valueLabel_->setFrame(CGRectMake(0, b.size.height - 9 - size, b.size.width, size));
}

// The width is taken as offered and the height is fixed. The same pair of heights appears in the
// block's layoutSubviews and sizeThatFits, so the three must change together.
CGSize FLWeeklyGoalStatsItemView::sizeThatFits(CGSize size) const { return CGSizeMake(size.width, FLByVariant(41.0f, 43.0f)); }

// ---- the block ----

PLATFORM_RUNTIME_REGISTER(FLWeeklyGoalStatsView) {
    c.method<&FLWeeklyGoalStatsView::
                 initWithTotalEnergyBurnTotalBriskMinutesTotalStepsIsWheelchairUserTotalPushCountTotalFlightsTotalDistanceTotalDaysFormattingManager>(
        "initWithTotalEnergyBurn:totalBriskMinutes:totalSteps:isWheelchairUser:totalPushCount:totalFlights:totalDistance:totalDays:"
        "formattingManager:");
    c.method<&FLWeeklyGoalStatsView::sizeThatFits>("sizeThatFits:");
    c.method<&FLWeeklyGoalStatsView::layoutSubviews>("layoutSubviews");
    c.method<&FLWeeklyGoalStatsView::_updateTotalEnergyBurn>("_updateTotalEnergyBurn:");
    c.method<&FLWeeklyGoalStatsView::_updateAverageEnergyBurn>("_updateAverageEnergyBurn:");
    c.method<&FLWeeklyGoalStatsView::_updateTotalBriskMinutes>("_updateTotalBriskMinutes:");
    c.method<&FLWeeklyGoalStatsView::_updateTotalSteps>("_updateTotalSteps:");
    c.method<&FLWeeklyGoalStatsView::_updateTotalDistance>("_updateTotalDistance:");
    c.method<&FLWeeklyGoalStatsView::_updateTotalFlights>("_updateTotalFlights:");
    c.method<&FLWeeklyGoalStatsView::_setupLabels>("_setupLabels");
    c.method<&FLWeeklyGoalStatsView::_setupSeparatorLines>("_setupSeparatorLines");
    // The unit observer sends this selector by name, so the string must match the one used in the
    // initialiser.
    c.method<&FLWeeklyGoalStatsView::_unitPreferencesDidChange>("_unitPreferencesDidChange");
    c.ivar<&FLWeeklyGoalStatsView::statsPlatterView_>("_statsPlatterView", "WUISAlertPlatterView");
    c.ivar<&FLWeeklyGoalStatsView::totalsLabel_>("_totalsLabel", "KUICHyphenatedLabel");
    c.ivar<&FLWeeklyGoalStatsView::energyItemView_>("_energyItemView", "FLWeeklyGoalStatsItemView");
    c.ivar<&FLWeeklyGoalStatsView::averageCaloriesItemView_>("_averageCaloriesItemView", "FLWeeklyGoalStatsItemView");
    c.ivar<&FLWeeklyGoalStatsView::stepsItemView_>("_stepsItemView", "FLWeeklyGoalStatsItemView");
    c.ivar<&FLWeeklyGoalStatsView::distanceItemView_>("_distanceItemView", "FLWeeklyGoalStatsItemView");
    c.ivar<&FLWeeklyGoalStatsView::flightsItemView_>("_flightsItemView", "FLWeeklyGoalStatsItemView");
    c.ivar<&FLWeeklyGoalStatsView::activeTimeItemView_>("_activeTimeItemView", "FLWeeklyGoalStatsItemView");
    c.ivar<&FLWeeklyGoalStatsView::totalEnergyBurnInCalories_>("_totalEnergyBurnInCalories");
    c.ivar<&FLWeeklyGoalStatsView::averageEnergyBurnInCalories_>("_averageEnergyBurnInCalories");
    c.ivar<&FLWeeklyGoalStatsView::totalDistanceInMeters_>("_totalDistanceInMeters");
    c.ivar<&FLWeeklyGoalStatsView::isWheelchairUser_>("_isWheelchairUser");
    c.ivar<&FLWeeklyGoalStatsView::formattingManager_>("_formattingManager", "VUZOFormattingManager");
}

// The token is null if the initialiser never got as far as registering, hence the check.
FLWeeklyGoalStatsView::~FLWeeklyGoalStatsView() {
    if (unitObserver_) QFNotificationCenter::defaultCenter()->removeObserver(unitObserver_);
}

// The order matters: the formatting manager and the wheelchair flag must be set before the labels
// are made, since they choose the row titles and which rows are shown, and the rows must exist
// before the update methods write to them.
Id FLWeeklyGoalStatsView::
    initWithTotalEnergyBurnTotalBriskMinutesTotalStepsIsWheelchairUserTotalPushCountTotalFlightsTotalDistanceTotalDaysFormattingManager(
        double energy, double briskMinutes, int32_t steps, bool wheelchairUser, int32_t pushes, int32_t flights, double distance,
        int32_t days, const std::shared_ptr<VUZOFormattingManager> &manager) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    formattingManager_ = manager ? manager : VUZOSharedApplication::sharedApplication()->formattingManager();
    statsPlatterView_ = make<WUISAlertPlatterView>(WUISAlertPlatterView::runtimeClass(), "initWithFrame:roundedCorners:color:"_sel,
                                                   CGRectZero, platform::shell::kWUISPlatterCornerAll, panelColor());
    addSubview(statsPlatterView_);
    isWheelchairUser_ = wheelchairUser;
    _setupLabels();
    _setupSeparatorLines();
    // With fewer than one day the average is 0 rather than a division by zero; 2100 over 7 days
    // gives 300.
    double average = days >= 1 ? energy / days : 0;
    _updateTotalEnergyBurn(energy);
    _updateAverageEnergyBurn(average);
    _updateTotalBriskMinutes(briskMinutes);
    // A wheelchair user's pushes go into the steps row, which _setupLabels has titled to match.
    // Distance and flights are not filled in, as shownRows leaves those rows out.
    if (isWheelchairUser_) {
        _updateTotalSteps(pushes);
    } else {
        _updateTotalSteps(steps);
        _updateTotalDistance(distance);
        _updateTotalFlights(flights);
    }
    // The block holds the view weakly. A strong capture would keep the view alive as long as the
    // block, and the destructor that removes the observer would then not run.
    std::weak_ptr<QFObject> weak = self;
    unitObserver_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        platform::fitness::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            if (auto me = weak.lock()) send<void>(me, "_unitPreferencesDidChange"_sel);
        });
    return self;
}

// The wheelchair flag is tested first, so the pedometer is asked only for other users.
bool FLWeeklyGoalStatsView::showsFlights() const { return !isWheelchairUser_ && CMPedometer::isFloorCountingAvailable(); }

// All six rows are created, but only those in shownRows join the platter. The hidden ones still
// exist, so _updateTotalDistance can write to its row after a unit change even for a wheelchair
// user.
void FLWeeklyGoalStatsView::_setupLabels() {
    totalsLabel_ = make<KUICHyphenatedLabel>(KUICHyphenatedLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    totalsLabel_->setTextColor(UIColor::whiteColor());
    totalsLabel_->setText(FLLocalizedString("Totals"));
    totalsLabel_->setFont(UIFont::systemFontOfSize(15));
    auto row = [](const std::string &title) {
        return make<FLWeeklyGoalStatsItemView>(FLWeeklyGoalStatsItemView::runtimeClass(), "initWithTitle:"_sel, title);
    };
    energyItemView_ = row(FLLocalizedString(formattingManager_->localizationKeyForEnergyBaseKey("ENERGY_UNIT")));
    averageCaloriesItemView_ = row(FLLocalizedString(formattingManager_->localizationKeyForEnergyBaseKey("AVG_ENERGY_UNIT")));
    stepsItemView_ = row(FLLocalizedString(isWheelchairUser_ ? "PUSH_COUNT" : "STEPS"));
    distanceItemView_ = row(FLLocalizedString("DISTANCE"));
    flightsItemView_ = row(FLLocalizedString("FLIGHTS", "Localizable-flights"));
    activeTimeItemView_ = row(FLLocalizedString("ACTIVE TIME"));
    statsPlatterView_->addSubview(totalsLabel_);
    for (const auto &r : shownRows()) statsPlatterView_->addSubview(r);
}

// Gives 4 rows for a wheelchair user, 5 without floor counting and 6 with it. sizeThatFits chooses
// its height from these counts, so a new row needs a change there as well.
std::vector<std::shared_ptr<FLWeeklyGoalStatsItemView>> FLWeeklyGoalStatsView::shownRows() const {
    std::vector<std::shared_ptr<FLWeeklyGoalStatsItemView>> rows{energyItemView_, averageCaloriesItemView_, stepsItemView_};
    if (!isWheelchairUser_) rows.push_back(distanceItemView_);
    if (showsFlights()) rows.push_back(flightsItemView_);
    rows.push_back(activeTimeItemView_);
    return rows;
}

// Adds one line per shown row and is meant to run once: a second call would append another set.
// The number of lines is fixed here, while layoutSubviews asks for the rows afresh.
void FLWeeklyGoalStatsView::_setupSeparatorLines() {
    auto colour = UIColor::colorWithWhiteAlpha(1, 0.2f);
    size_t count = shownRows().size();
    for (size_t i = 0; i < count; ++i) {
        auto line = CALayer::layer();
        line->setBackgroundColor(colour);
        statsPlatterView_->layer()->addSublayer(line);
        separators_.push_back(line);
    }
}

void FLWeeklyGoalStatsView::_updateTotalEnergyBurn(double kilocalories) {
    // Kept unformatted so that _unitPreferencesDidChange can pass the same figure in again.
    totalEnergyBurnInCalories_ = kilocalories;
    energyItemView_->setStringValue(formattingManager_->localizedStringWithEnergyInCaloriesEnergyTypeUnitStyle(kilocalories, 1, 0));
}

void FLWeeklyGoalStatsView::_updateAverageEnergyBurn(double kilocalories) {
    averageEnergyBurnInCalories_ = kilocalories;
    averageCaloriesItemView_->setStringValue(
        formattingManager_->localizedStringWithEnergyInCaloriesEnergyTypeUnitStyle(kilocalories, 1, 0));
}

// Takes a double, which holds any int32_t count of steps or pushes exactly. The count has no unit,
// so it is not stored for later formatting.
void FLWeeklyGoalStatsView::_updateTotalSteps(double steps) {
    stepsItemView_->setStringValue(VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(steps), 1));
}

void FLWeeklyGoalStatsView::_updateTotalFlights(int32_t flights) {
    flightsItemView_->setStringValue(VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(int64_t{flights}), 1));
}

void FLWeeklyGoalStatsView::_updateTotalDistance(double meters) {
    totalDistanceInMeters_ = meters;
    // The formatter picks the unit that suits the distance and reports it through this pointer.
    // The unit's text must be looked up from it afterwards, or number and unit could disagree.
    std::shared_ptr<VKUnit> used;
    std::string value = formattingManager_->localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(
        std::isfinite(meters) ? meters : 0, 1, 0, &used);
    std::string unit = formattingManager_->localizedShortUnitStringForDistanceUnit(used);
    distanceItemView_->setStringValue(FLFormatChecked(FLLocalizedString("DISTANCE_FORMAT"), "%@ %@", {value, unit}));
}

void FLWeeklyGoalStatsView::_updateTotalBriskMinutes(double minutes) {
    platform::locale::QFDateComponentsFormatter formatter;
    formatter.setZeroFormattingBehavior(platform::locale::QFDateComponentsFormatterZeroFormattingBehaviorPad);
    formatter.setUnitsStyle(platform::locale::QFDateComponentsFormatterUnitsStyleShort);
    auto languages = platform::bundle::preferredLanguages();
    // The first preferred language decides: if its identifier contains "en", as "en-US" does, the
    // abbreviated style replaces the short one set above. An empty list keeps the short style.
    if (!languages.empty() && languages.front().find("en") != std::string::npos)
        formatter.setUnitsStyle(platform::locale::QFDateComponentsFormatterUnitsStyleAbbreviated);
    auto [hours, rest] = FLHoursAndMinutes(minutes);
    // If the formatter returns no string, the row shows an empty value.
    activeTimeItemView_->setStringValue(formatter.stringFromHoursMinutes(hours, rest).value_or(""));
}

// The energy titles are looked up again because their localization key comes from the formatting
// manager. Steps, flights and active time have no unit preference and stay as they are.
void FLWeeklyGoalStatsView::_unitPreferencesDidChange() {
    energyItemView_->setTitle(FLLocalizedString(formattingManager_->localizationKeyForEnergyBaseKey("ENERGY_UNIT")));
    averageCaloriesItemView_->setTitle(FLLocalizedString(formattingManager_->localizationKeyForEnergyBaseKey("AVG_ENERGY_UNIT")));
    _updateAverageEnergyBurn(averageEnergyBurnInCalories_);
    _updateTotalEnergyBurn(totalEnergyBurnInCalories_);
    _updateTotalDistance(totalDistanceInMeters_);
}

void FLWeeklyGoalStatsView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    statsPlatterView_->setFrame(CGRectMake(0, 0, b.size.width, b.size.height));
    auto me = selfOf(this);
    CGFloat contentWidth = UIRoundToViewScale(b.size.width - 12, me);
    CGFloat rowHeight = UIRoundToViewScale(FLByVariant(41.0f, 43.0f), me);
    CGFloat line = UIRoundToViewScale(1, me);
    // The label has to be fitted first, as its height is read below.
    totalsLabel_->sizeToFit();
    auto font = totalsLabel_->font();
    CGFloat baseline = UIRoundToViewScale(font->_scaledValueForValue(FLByVariant(22.0f, 23.0f)), me);
    CGFloat fitted = totalsLabel_->frame().size.height;
    // The descender is negative in UIKit, so adding it shortens the frame by the part below the
    // baseline.
    totalsLabel_->setFrame(CGRectMake(6, baseline - font->ascender(), contentWidth, fitted + font->descender()));
    CGFloat top = CGRectGetMaxY(totalsLabel_->frame()) + 8;
    // Lines and rows are walked separately with this one step, which keeps them aligned. With rows
    // of 41 and a line of 1 the step is 42: lines lie at top, top + 42 and so on, rows at top + 1,
    // top + 43, each row ending where the next line begins.
    CGFloat advance = UIRoundToViewScale(rowHeight + line, me);
    CGFloat y = top;
    for (const auto &s : separators_) {
        s->setFrame(CGRectMake(6, y, contentWidth, line));
        y += advance;
    }
    y = UIRoundToViewScale(top + line, me);
    for (const auto &r : shownRows()) {
        r->setFrame(CGRectMake(6, y, contentWidth, rowHeight));
        y += advance;
    }
}

// Starts from a fixed height for five rows and takes off or adds one row: 245 becomes 204 for four
// rows and 286 for six, or 257 becomes 214 and 300. The numbers are not derived from
// layoutSubviews, so a change of spacing there must be carried over by hand.
CGSize FLWeeklyGoalStatsView::sizeThatFits(CGSize size) const {
    CGFloat row = FLByVariant(41.0f, 43.0f);
    CGFloat five = FLByVariant(245.0f, 257.0f);
    size_t rows = shownRows().size();
    return CGSizeMake(size.width, rows <= 4 ? five - row : rows >= 6 ? five + row : five);
}

}  // namespace apps
