/*
 * Builds a tile for one ring, writes its header and total lines and lays them out beside the ring.
 * setupForRingType picks title, arrow, colours and format by ring type and makes fresh subviews;
 * setValueGoalPercentageAnimated then drives the ring and turns numbers into attributed text, and
 * layoutSubviews places the result, mirrored for right-to-left. These steps share setupComplete_,
 * which keeps values and layout away from views that do not exist yet, and kUnsetValue, which
 * makes the first values after a setup count as new.
 */
#include "apps/activity/UI/ring_details_view.h"

#include <cmath>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

struct RingInfo {
    const char *titleKey;
    const char *arrow;
    std::shared_ptr<VUZOMetricColors> (*colors)();
};

RingInfo ringInfo(int32_t type) {
    switch (type) {
        case 1: return {"EXERCISE_TITLE", "arrow_exercise_sm", &VUZOMetricColors::briskColors};
        case 2: return {"STAND_TITLE", "arrow_stand_sm", &VUZOMetricColors::sedentaryColors};
        default: return {"MOVE_TITLE", "arrow_move_sm", &VUZOMetricColors::energyColors};
    }
}

std::string formatKeyFor(int32_t type) {
    switch (type) {
        case 1: return "%@_MIN";
        case 2: return "%@_HR";
        default: return VUZOSharedApplication::sharedApplication()->formattingManager()->localizationKeyForEnergyBaseKey("%@");
    }
}

std::shared_ptr<UIFont> caption2Font() {
    auto d = UIFontDescriptor::preferredFontDescriptorWithTextStyle(UIFontTextStyleCaption2);
    return UIFont::fontWithDescriptorSize(d, 0);
}

// Fills the first %@ only: "%@MIN" with "12/30" gives "12/30MIN". The + 2 skips the two characters
// of the placeholder, and a format without one comes back unchanged.
std::string replacePlaceholder(const std::string &format, const std::string &text) {
    size_t at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + text + format.substr(at + 2);
}

CGFloat screenScale() {
    static const CGFloat scale = UIScreen::mainScreen()->scale();
    return scale;
}

// The widest the header and total lines are laid out, and the total's font.
CGFloat totalWidthCap() { return FLByVariant(94.0f, 110.0f); }
CGFloat totalFontSize() { return FLByVariant(17.0f, 18.0f); }

}  // namespace

PLATFORM_RUNTIME_REGISTER(FLActivityRingDetailsView) {
    c.method<&FLActivityRingDetailsView::initWithFrame>("initWithFrame:");
    c.method<&FLActivityRingDetailsView::setupForRingType>("setupForRingType:");
    c.method<&FLActivityRingDetailsView::setValueGoalPercentageAnimated>("setValue:goal:percentage:animated:");
    c.property<&FLActivityRingDetailsView::isWheelchairUser, &FLActivityRingDetailsView::setWheelchairUser>(
        "wheelchairUser", "isWheelchairUser");
    c.property<&FLActivityRingDetailsView::formatString, &FLActivityRingDetailsView::setFormatString>("formatString");
    c.property<&FLActivityRingDetailsView::value, &FLActivityRingDetailsView::setValue>("value");
    c.property<&FLActivityRingDetailsView::goal, &FLActivityRingDetailsView::setGoal>("goal");
    c.property<&FLActivityRingDetailsView::percentage, &FLActivityRingDetailsView::setPercentage>("percentage");
    c.method<&FLActivityRingDetailsView::layoutSubviews>("layoutSubviews");
    c.method<&FLActivityRingDetailsView::_imageView>("_imageView:");
    c.method<&FLActivityRingDetailsView::_setupLabels>("_setupLabels");
    c.method<&FLActivityRingDetailsView::_setupStringAttributes>("_setupStringAttributes");
    c.method<&FLActivityRingDetailsView::_updateTitleLabelWithTitlePercentage>("_updateTitleLabelWithTitle:percentage:");
    c.method<&FLActivityRingDetailsView::_attributedStringForHeaderPercentageColor>(
        "_attributedStringForHeader:percentage:color:");
    c.method<&FLActivityRingDetailsView::_attributedStringWithFormatStringColor>("_attributedStringWithFormat:string:color:");
    c.ivar<&FLActivityRingDetailsView::percentLabel_>("_percentLabel");
    c.ivar<&FLActivityRingDetailsView::totalLabel_>("_totalLabel");
    c.ivar<&FLActivityRingDetailsView::arrowImageView_>("_arrowImageView");
    c.ivar<&FLActivityRingDetailsView::colors_>("_colors");
    c.ivar<&FLActivityRingDetailsView::title_>("_title");
    c.ivar<&FLActivityRingDetailsView::ringView_>("_ringView");
    c.ivar<&FLActivityRingDetailsView::ringType_>("_ringType");
    c.ivar<&FLActivityRingDetailsView::setupComplete_>("_setupComplete");
    c.ivar<&FLActivityRingDetailsView::wheelchair_>("_wheelchairUser");
    c.ivar<&FLActivityRingDetailsView::format_>("_formatString");
    c.ivar<&FLActivityRingDetailsView::value_>("_value");
    c.ivar<&FLActivityRingDetailsView::goal_>("_goal");
    c.ivar<&FLActivityRingDetailsView::percentage_>("_percentage");
}

Id FLActivityRingDetailsView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    send<void(std::shared_ptr<UIColor>, int64_t)>(this, "setBackgroundColor:forState:"_sel, UIColor::yellowColor(), int64_t{0});
    for (int64_t state : {1, 2})
        send<void(std::shared_ptr<UIColor>, int64_t)>(this, "setBackgroundColor:forState:"_sel,
                                                      UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f), state);
    value_ = goal_ = percentage_ = kUnsetValue;
    setupComplete_ = wheelchair_ = false;
    return self;
}

// A name without an image still gives a view, just an empty one. Rendering mode 2 is UIKit's
// template mode, which draws the shape in the view's tint colour; setupForRingType relies on it to
// colour the arrow.
std::shared_ptr<UIImageView> FLActivityRingDetailsView::_imageView(const std::string &name) const {
    auto image = UIImage::imageNamed(name);
    auto view = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                  image ? image->imageWithRenderingMode(2) : nullptr);
    return view;
}

// A repeated type keeps the views and returns early; a new one replaces them, so labels or a ring
// view fetched before are then no longer on the tile. wheelchair_ is read here for the Stand
// title, and setWheelchairUser corrects that title if it comes later.
void FLActivityRingDetailsView::setupForRingType(int32_t type) {
    if (setupComplete_ && type == ringType_) {
        // Move follows the user's energy unit, which may have changed.
        if (type == 0) format_ = FLLocalizedString(formatKeyFor(0));
        return;
    }
    ringType_ = type;
    // The labels and ring are made anew and show nothing yet: the next
    // values are shown whatever the ones given before.
    value_ = goal_ = percentage_ = kUnsetValue;
    auto darkening = darkeningView();
    // Removing a view changes the list of subviews, so the loop walks a copy. The darkening view
    // comes from the base class and stays.
    for (auto &s : std::vector(subviewList()))
        if (s != darkening) s->removeFromSuperview();
    RingInfo info = ringInfo(type);
    format_ = FLLocalizedString(formatKeyFor(type));
    arrowImageView_ = send<std::shared_ptr<UIImageView>(std::string)>(this, "_imageView:"_sel, std::string(info.arrow));
    colors_ = info.colors();
    title_ = FLLocalizedString(type == 2 && wheelchair_ ? "STAND_TITLE_WHEELCHAIR" : info.titleKey);
    if (arrowImageView_) arrowImageView_->setTintColor(colors_->nonGradientTextColor());
    ringView_ = VKRingsView::ringsViewConfiguredForOneRingOnZidizOfTypeWithIcon(type, false);
    ringView_->setBackgroundColor(UIColor::clearColor());
    ringView_->setOpaque(false);
    ringView_->setMaskView(nullptr);
    // Later subviews lie on top, so the ring goes in before the arrow that is drawn inside it.
    addSubview(ringView_);
    if (arrowImageView_) addSubview(arrowImageView_);
    send<void>(this, "_setupLabels"_sel);
    // Set last, since setValueGoalPercentageAnimated and layoutSubviews use the ring view and the
    // labels without null checks once this is true.
    setupComplete_ = true;
}

void FLActivityRingDetailsView::_setupLabels() {
    auto background = UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f);
    percentLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    percentLabel_->setFont(caption2Font());
    percentLabel_->setTextColor(UIColor::whiteColor());
    percentLabel_->setText(title_);
    percentLabel_->sizeToFit();
    percentLabel_->setBackgroundColor(background);
    totalLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    totalLabel_->setTextColor(UIColor::whiteColor());
    totalLabel_->setAllowsDefaultTighteningForTruncation(true);
    totalLabel_->setText("0");
    totalLabel_->sizeToFit();
    totalLabel_->setBackgroundColor(background);
    addSubview(totalLabel_);
    addSubview(percentLabel_);
    // Comes after the header's font is set, because the fitting starts from percentLabel_->font().
    send<void>(this, "_setupStringAttributes"_sel);
}

// Asks for one set of attributes that suits the headers of all three rings, so tiles of different
// types get the same header size. The font may shrink to 2 points below Caption 2, and the width
// allowed is totalWidthCap, 94 or 110.
void FLActivityRingDetailsView::_setupStringAttributes() {
    std::string full = VUZOFormattingManager::percentStringWithNumber(FLNumber(1.0));
    std::vector<std::string> samples;
    for (const char *key : {"MOVE_TITLE", "EXERCISE_TITLE", "STAND_TITLE"}) samples.push_back(FLLocalizedString(key) + full);
    CGFloat minimum = UIFontDescriptor::preferredFontDescriptorWithTextStyle(UIFontTextStyleCaption2)->pointSize() - 2.0f;
    headerStringAttributes_ = platform::fitness::VUZOComputeAttributesToFitStringsOnSingleLineWithMaximumWidthAndMinimumFontSize(
        samples, percentLabel_->font(), minimum, totalWidthCap());
}

// Does nothing if all three numbers equal the stored ones. Values given before the first setup are
// stored but not drawn, and setupForRingType then resets them to unset, so they have to be given
// again after it.
void FLActivityRingDetailsView::setValueGoalPercentageAnimated(double value, double goal, double percentage, bool animated) {
    if (value == value_ && goal == goal_ && percentage == percentage_) return;
    value_ = value;
    goal_ = goal;
    percentage_ = percentage;
    if (!setupComplete_) return;
    auto groups = objectsOf(send<Id>(ringView_, "ringGroups"_sel));
    if (!groups.empty())
        send<void(float, int64_t, bool)>(groups.front(), "setPercentage:ofRingAtIndex:animated:"_sel,
                                         static_cast<float>(percentage), int64_t{0}, animated);
    send<void(std::string, double)>(this, "_updateTitleLabelWithTitle:percentage:"_sel, title_, percentage);
    // Rounds down so that a goal is not shown as reached too early: 29.9 of 30 is formatted as 29
    // and 30. Infinite and NaN values become 0 before formatting.
    auto number = [](double v) {
        return VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(std::isfinite(v) ? std::floor(v) : 0.0), 1);
    };
    std::string slash = number(value) + "/" + number(goal);
    totalLabel_->setAttributedText(send<std::shared_ptr<QFAttributedString>(std::string, std::string, std::shared_ptr<UIColor>)>(
        this, "_attributedStringWithFormat:string:color:"_sel, format_, slash, colors_->nonGradientTextColor()));
    // A total wider than the line (six-digit values) takes smaller fonts
    // rather than being cut off after its value.
    const CGFloat cap = totalWidthCap(), base = totalFontSize(), smallest = std::floor(base / 2);
    CGFloat width = totalLabel_->sizeThatFits(CGSizeZero).width;
    // The first size is an estimate by proportion: with a cap of 94, a base of 17 and a width of
    // 120, 17 * 94 / 120 is 13.3, rounded down to 13. The text is then measured again and loses
    // half a point at a time until it fits or would drop below 8 (9 for a base of 18).
    for (CGFloat size = std::floor(base * cap / std::max(width, cap)); width > cap && size >= smallest; size -= 0.5f) {
        totalLabel_->setAttributedText(totalText(format_, slash, colors_->nonGradientTextColor(), size));
        width = totalLabel_->sizeThatFits(CGSizeZero).width;
    }
    totalLabel_->sizeToFit();
}

void FLActivityRingDetailsView::_updateTitleLabelWithTitlePercentage(const std::string &title, double percentage) {
    if (!percentLabel_) return;
    percentLabel_->setAttributedText(_attributedStringForHeaderPercentageColor(title, percentage, colors_->nonGradientTextColor()));
    percentLabel_->sizeToFit();
}

std::shared_ptr<QFAttributedString> FLActivityRingDetailsView::_attributedStringForHeaderPercentageColor(
    const std::string &title, double percentage, const std::shared_ptr<UIColor> &color) const {
    auto text = std::make_shared<QFMutableAttributedString>(title + " ", std::map<std::string, Id>{{QFForegroundColorAttributeName, UIColor::whiteColor()}});
    text->appendAttributedString(std::make_shared<QFAttributedString>(
        VUZOFormattingManager::percentStringWithNumber(FLNumber(percentage)),
        std::map<std::string, Id>{{QFForegroundColorAttributeName, color}}));
    // Added after both parts are joined, so the range covers title and percentage and they share
    // one font size.
    if (!headerStringAttributes_.empty()) text->addAttributesRange(headerStringAttributes_, 0, text->length());
    return text;
}

std::shared_ptr<QFAttributedString> FLActivityRingDetailsView::_attributedStringWithFormatStringColor(
    const std::string &format, const std::string &text, const std::shared_ptr<UIColor> &color) const {
    return totalText(format, text, color, totalFontSize());
}

// Builds the total line in two fonts of one size, one for the number with its slash and one for
// the unit.
std::shared_ptr<QFAttributedString> FLActivityRingDetailsView::totalText(const std::string &format, const std::string &text,
                                                                       const std::shared_ptr<UIColor> &color, CGFloat size) const {
    auto base = platform::fitness::fu_sausageFontOfSize(size);
    auto unitFont = FLFontWithFeature(base, 37, 1);
    auto numberFont = platform::fitness::fu_shortSlashFont(base);
    std::string full = replacePlaceholder(format, text);
    auto out = std::make_shared<QFMutableAttributedString>(full, std::map<std::string, Id>{{QFForegroundColorAttributeName, color}});
    size_t numberAt = full.find(text);
    if (numberAt != std::string::npos) {
        out->addAttributeValueRange(QFFontAttributeName, numberFont, numberAt, text.size());
        // The unit is what remains once the number is cut out. In "12/30MIN" the number is at 0
        // with length 5, and the unit "MIN" is found at 5 with length 3. The search expects the
        // unit in one piece, so a format has its placeholder at the start or the end.
        std::string unit = full.substr(0, numberAt) + full.substr(numberAt + text.size());
        // Searching for an empty string succeeds at position 0, so a format of the bare
        // placeholder is ruled out first.
        size_t unitAt = unit.empty() ? std::string::npos : full.find(unit);
        if (unitAt != std::string::npos) out->addAttributeValueRange(QFFontAttributeName, unitFont, unitAt, unit.size());
    }
    return out;
}

// The flag is stored for any ring, since setupForRingType reads it later, but only a finished
// Stand tile has a title that depends on it. Just the header is rebuilt; the total stays.
void FLActivityRingDetailsView::setWheelchairUser(bool wheelchair) {
    wheelchair_ = wheelchair;
    if (ringType_ != 2 || !setupComplete_) return;
    title_ = FLLocalizedString(wheelchair ? "STAND_TITLE_WHEELCHAIR" : "STAND_TITLE");
    // kUnsetValue is a marker and not a percentage, so the header shows 0 until a real one is
    // known.
    send<void(std::string, double)>(this, "_updateTitleLabelWithTitle:percentage:"_sel, title_,
                                    percentage_ == kUnsetValue ? 0.0 : percentage_);
}

// Puts the ring at the leading edge, centred in height. In a tile 150 wide with a lead of 2.5, the
// 30-point ring starts at 2.5, or at 150 - 2.5 - 30 = 117.5 in right-to-left.
void FLActivityRingDetailsView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    if (!setupComplete_) return;
    CGRect b = bounds();
    CGFloat W = b.size.width, H = b.size.height;
    bool rtl = _shouldReverseLayoutDirection();
    CGFloat lead = FLByVariant(2.5f, 3.5f), gap = FLByVariant(3.5f, 4.5f), cap = totalWidthCap();
    CGFloat ringX = rtl ? W - lead - 30 : lead, ringY = H * 0.5f - 15;
    send<void(CGRect)>(ringView_, "setFrame:"_sel, CGRectMake(ringX, ringY, 30, 30));
    auto groups = objectsOf(send<Id>(ringView_, "ringGroups"_sel));
    if (!groups.empty()) {
        CGFloat scale = screenScale();
        // Rounds the diameter down to whole pixels: at scale 2 it stays 25.5, at scale 3 it
        // becomes 76 / 3, about 25.33.
        send<void(CGFloat)>(groups.front(), "setRingDiameter:"_sel, std::floor(25.5f * scale) / scale);
        send<void(CGFloat)>(groups.front(), "setRingInterspacing:"_sel, 2.0f);
        send<void(CGFloat)>(groups.front(), "setRingThickness:"_sel, 3.0f);
        send<void(CGPoint)>(groups.front(), "setCenter:"_sel, CGPointMake(0, 0));
    }
    auto self = selfOf(this);
    // 8.75 is half of 30 - 12.5, which centres the arrow in the ring before rounding.
    if (arrowImageView_)
        send<void(CGRect)>(arrowImageView_, "setFrame:"_sel,
                           CGRectMake(UIRoundToViewScale(ringX + 8.75f, self), UIRoundToViewScale(ringY + 8.75f, self), 12.5f, 12.5f));
    // Sets a label by its bottom edge and keeps it within the cap. With lead 2.5, gap 3.5 and an
    // 80-point text, x is 36; in a 150-wide right-to-left tile it is 117.5 - 3.5 - 80 = 34, so the
    // text ends 3.5 before the ring.
    auto place = [&](const std::shared_ptr<UILabel> &label, CGFloat bottom) {
        CGSize s = label->sizeThatFits(CGSizeZero);
        CGFloat w = std::min(s.width, cap);
        CGFloat x = rtl ? ringX - gap - w : ringX + 30 + gap;
        send<void(CGRect)>(label, "setFrame:"_sel, CGRectMake(x, bottom - s.height, w, s.height));
    };
    place(percentLabel_, FLByVariant(23.0f, 27.0f));
    place(totalLabel_, FLByVariant(39.5f, 44.5f));
}

}  // namespace apps
