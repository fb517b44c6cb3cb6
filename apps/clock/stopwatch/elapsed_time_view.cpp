/*
 * Draws the stopwatch time as a label that is scaled rather than laid out again when its view
 * changes height, and offers a second label that centres itself. In the first, the initialiser
 * fixes the label's frame at full size, and layoutSubviews then derives scale, font and rule from
 * the current height. In the second, each text change runs in a set order: size to the text, cap
 * the width, then recentre if the length changed.
 */
#include "apps/clock/stopwatch/elapsed_time_view.h"

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/lap_cell.h"
#include "platform/complication/complication.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(LapTimerAppElapsedTimeView) {
    c.method<&LapTimerAppElapsedTimeView::initWithFrameWithMinLabelHeightAndMaxLabelHeightAndBackgroundColor>(
        "initWithFrame:withMinLabelHeight:andMaxLabelHeight:andBackgroundColor:");
    c.method<&LapTimerAppElapsedTimeView::initWithFrame>("initWithFrame:");
    c.property<&LapTimerAppElapsedTimeView::text, &LapTimerAppElapsedTimeView::setText>("text");
    c.property<&LapTimerAppElapsedTimeView::elapsedTimeLabel, &LapTimerAppElapsedTimeView::setElapsedTimeLabel>(
        "elapsedTimeLabel");
    c.property<&LapTimerAppElapsedTimeView::separatorView, &LapTimerAppElapsedTimeView::setSeparatorView>(
        "separatorView");
    c.property<&LapTimerAppElapsedTimeView::minLabelHeight, &LapTimerAppElapsedTimeView::setMinLabelHeight>(
        "minLabelHeight");
    c.property<&LapTimerAppElapsedTimeView::maxLabelHeight, &LapTimerAppElapsedTimeView::setMaxLabelHeight>(
        "maxLabelHeight");
    c.classMethod<&LapTimerAppElapsedTimeView::_thinFont>("_thinFont");
    c.classMethod<&LapTimerAppElapsedTimeView::_regularFont>("_regularFont");
    c.method<&LapTimerAppElapsedTimeView::_calculateSeparatorFrame>("_calculateSeparatorFrame");
    c.method<&LapTimerAppElapsedTimeView::layoutSubviews>("layoutSubviews");
}

std::shared_ptr<UIFont> LapTimerAppElapsedTimeView::_thinFont() {
    // Made on the first call and kept for the life of the process, so the size is chosen once; the
    // pointer is never deleted, which avoids destruction at exit. Monospaced digits keep the time
    // from shifting sideways as it counts.
    static auto *font = new std::shared_ptr<UIFont>(platform::complication::DSTFontWithMonospacedNumbers(
        UIFont::systemFontOfSizeWeight(KUICDeviceIsCompact() ? 35.0f : 40.0f, UIFontWeightThin)));
    return *font;
}

std::shared_ptr<UIFont> LapTimerAppElapsedTimeView::_regularFont() {
    static auto *font = new std::shared_ptr<UIFont>(platform::complication::DSTFontWithMonospacedNumbers(
        UIFont::systemFontOfSizeWeight(KUICDeviceIsCompact() ? 35.0f : 40.0f, UIFontWeightRegular)));
    return *font;
}

Id LapTimerAppElapsedTimeView::initWithFrame(CGRect frame) {
    // The frame's own height becomes the maximum, so a view made this way starts at scale 1.
    return initWithFrameWithMinLabelHeightAndMaxLabelHeightAndBackgroundColor(frame, 0, frame.size.height,
                                                                              UIColor::blackColor());
}

Id LapTimerAppElapsedTimeView::initWithFrameWithMinLabelHeightAndMaxLabelHeightAndBackgroundColor(
    CGRect frame, CGFloat minLabelHeight, CGFloat maxLabelHeight, const std::shared_ptr<UIColor> &background) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(background);
    minLabelHeight_ = minLabelHeight;
    maxLabelHeight_ = maxLabelHeight;
    elapsedTimeLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    elapsedTimeLabel_->setFont(_thinFont());
    elapsedTimeLabel_->setTextAlignment(QFTextAlignmentCenter);
    elapsedTimeLabel_->setBackgroundColor(background);
    elapsedTimeLabel_->setTextColor(UIColor::whiteColor());
    elapsedTimeLabel_->setLineBreakMode(QFLineBreakByClipping);
    // Past ten minutes the text engine's digits run wider than the screen.
    elapsedTimeLabel_->setAdjustsFontSizeToFitWidth(true);
    elapsedTimeLabel_->setMinimumScaleFactor(kTimeMinimumScale);
    elapsedTimeLabel_->setText(TSWFormatStopwatchTime(0));
    // With the anchor at the top centre, the scale in layoutSubviews shrinks the label towards the
    // top edge. It is set before the frame because moving the anchor afterwards would shift the
    // label.
    elapsedTimeLabel_->layer()->setAnchorPoint({0.5f, 0.0f});
    elapsedTimeLabel_->setFrame(bounds());
    addSubview(elapsedTimeLabel_);
    separatorView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, _calculateSeparatorFrame());
    separatorView_->setBackgroundColor(LapTimerAppGreyColor());
    addSubview(separatorView_);
    return self;
}

void LapTimerAppElapsedTimeView::setText(const std::string &text) {
    elapsedTimeLabel_->setText(text);
    text_ = text;
}

CGRect LapTimerAppElapsedTimeView::_calculateSeparatorFrame() const {
    CGRect f = frame();
    // A view 156 wide and 60 high gets a rule at x 4, y 58.5, 148 wide and 1.5 high, flush with
    // the bottom edge.
    return {{4.0f, f.size.height - 1.5f}, {f.size.width - 8.0f, 1.5f}};
}

void LapTimerAppElapsedTimeView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    // A view made with no height has no scale to follow: it stays at full size.
    double s = maxLabelHeight_ > 0 ? double(frame().size.height) / double(maxLabelHeight_) : 1.0;
    // A view 40 high with a maximum of 60 gives 0.67 and the thin font; at 30 it gives 0.5 and the
    // regular one, the change coming at 36. minLabelHeight_ is not applied here, so whoever sets
    // the frame must keep to it.
    elapsedTimeLabel_->setTransform(CGAffineTransformMakeScale(CGFloat(s), CGFloat(s)));
    elapsedTimeLabel_->setFont(s >= 0.6 ? _thinFont() : _regularFont());
    separatorView_->setFrame(_calculateSeparatorFrame());
}

// ---- the centring label ----

PLATFORM_RUNTIME_REGISTER(LapTimerAppCenteringLabel) {
    c.method<&LapTimerAppCenteringLabel::setText>("setText:");
    c.method<&LapTimerAppCenteringLabel::setAttributedText>("setAttributedText:");
    c.method<&LapTimerAppCenteringLabel::recenter>("recenter");
    c.property<&LapTimerAppCenteringLabel::maxFrame, &LapTimerAppCenteringLabel::setMaxFrame>("maxFrame");
    c.property<&LapTimerAppCenteringLabel::animated, &LapTimerAppCenteringLabel::setAnimated>("animated");
}

void LapTimerAppCenteringLabel::setText(const std::string &text) {
    size_t before = UILabel::text().size();
    UILabel::setText(text);
    sizeToFit();
    fitMaxFrame();
    // Only a change in length moves the label: going from 9:59.99 to 10:00.00 recentres it, while
    // ticks of equal length leave it where it is instead of starting an animation each time.
    if (UILabel::text().size() != before) recenter();
}

void LapTimerAppCenteringLabel::setAttributedText(const std::shared_ptr<QFAttributedString> &text) {
    size_t before = UILabel::text().size();
    UILabel::setAttributedText(text);
    // The natural size comes first and the cap second, so that recenter works from the final
    // width.
    sizeToFit();
    fitMaxFrame();
    if (UILabel::text().size() != before) recenter();
}

void LapTimerAppCenteringLabel::fitMaxFrame() {
    // A text wider than the frame it is centred in (past ten minutes the
    // text engine's digits are) keeps to that width and shrinks to fit.
    if (maxFrame_.size.width <= 0 || frame().size.width <= maxFrame_.size.width) return;
    // With a maxFrame 150 wide, a text 170 wide is held to 150 and its font shrinks, to half size
    // at the least. A maxFrame without width sets no limit.
    setAdjustsFontSizeToFitWidth(true);
    setMinimumScaleFactor(kTimeMinimumScale);
    CGRect f = frame();
    f.size.width = maxFrame_.size.width;
    setFrame(f);
}

void LapTimerAppCenteringLabel::recenter() {
    // An invisible label is left alone, and animated_ with it, so its first move once visible can
    // still be immediate.
    if (alpha() <= 0) return;
    CGRect target = UIRectCenteredXInRectScale(frame(), maxFrame_, 0.0f);
    std::weak_ptr<LapTimerAppCenteringLabel> weak = selfOf(this);
    UIView::animateWithDurationAnimations(animated_ ? 0.15 : 0.0, [weak, target] {
        if (auto self = weak.lock()) self->setFrame(target);
    });
    // The first move jumps into place and later ones take 0.15 seconds; setAnimated(false)
    // therefore holds for the next move only.
    animated_ = true;
}

}  // namespace apps
