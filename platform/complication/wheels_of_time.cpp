/*
 * Shows a time as an hour wheel and a minute wheel, with a Cancel and a Set button below, and lets
 * the crown turn the selected wheel. Crown offsets become whole steps, which go through
 * setHourAndMinute; this wraps the values and calls refresh, the one place where texts and colours
 * are brought up to date. The delegate hears of crown turns and button presses, but not of times
 * set from code. Refreshing also asks for a new layout, which sizes the row to its texts.
 */
#include "platform/complication/wheels_of_time.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/base/format.h"

namespace platform::complication {

using namespace ui;
using namespace runtime::literals;
using runtime::send;

// Taps and button presses arrive by selector name, so the strings given as actions in the
// initializer must match the names registered here. The hour and minute are read-only properties;
// they are set together.
PLATFORM_RUNTIME_REGISTER(DSTUIWheelsOfTimeView) {
    c.method<&DSTUIWheelsOfTimeView::initWithFrameStyle>("initWithFrame:style:");
    c.property<&DSTUIWheelsOfTimeView::delegate, &DSTUIWheelsOfTimeView::setDelegate>("delegate");
    c.method<&DSTUIWheelsOfTimeView::setHourAndMinute>("setHour:andMinute:");
    c.property<&DSTUIWheelsOfTimeView::hour>("hour");
    c.property<&DSTUIWheelsOfTimeView::minute>("minute");
    c.property<&DSTUIWheelsOfTimeView::hoursSelected, &DSTUIWheelsOfTimeView::setHoursSelected>("hoursSelected");
    c.method<&DSTUIWheelsOfTimeView::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&DSTUIWheelsOfTimeView::crownInputSequencer>("crownInputSequencer");
    c.method<&DSTUIWheelsOfTimeView::crownInputSequencerOffsetDidChange>("crownInputSequencerOffsetDidChange:");
    c.method<&DSTUIWheelsOfTimeView::layoutSubviews>("layoutSubviews");
    c.method<&DSTUIWheelsOfTimeView::_leftPressed>("_leftPressed:");
    c.method<&DSTUIWheelsOfTimeView::_rightPressed>("_rightPressed:");
    c.method<&DSTUIWheelsOfTimeView::_wheelTapped>("_wheelTapped:");
}

namespace {

std::shared_ptr<UILabel> wheelLabel(CGFloat size) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSizeWeight(size, UIFontWeightMedium));
    label->setTextColor(UIColor::whiteColor());
    label->setTextAlignment(QFTextAlignmentCenter);
    return label;
}

std::shared_ptr<UIButton> wheelButton(const std::string &title, const std::shared_ptr<UIColor> &color) {
    auto button = UIButton::buttonWithType(UIButtonTypeSystem);
    button->setTitleForState(title, UIControlStateNormal);
    button->setTitleColorForState(color, UIControlStateNormal);
    return button;
}

}  // namespace

Id DSTUIWheelsOfTimeView::initWithFrameStyle(CGRect frame, int64_t style) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // A style other than the 24-hour one falls back to the 12-hour form.
    style_ = style == kDSTUIWheelsOfTimeStyle24Hour ? kDSTUIWheelsOfTimeStyle24Hour : kDSTUIWheelsOfTimeStyle12Hour;
    hourLabel_ = wheelLabel(40);
    minuteLabel_ = wheelLabel(40);
    separator_ = wheelLabel(40);
    separator_->setText(":");
    designator_ = wheelLabel(16);
    designator_->setHidden(is24Hour());
    for (auto &l : {hourLabel_, minuteLabel_, separator_, designator_}) addSubview(l);
    for (auto &l : {hourLabel_, minuteLabel_}) {
        // Labels take no touches by default, so without this the tap recognizers would never fire.
        l->setUserInteractionEnabled(true);
        auto tap = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                                self, std::string("_wheelTapped:"));
        l->addGestureRecognizer(tap);
    }
    left_ = wheelButton("Cancel", UIColor::whiteColor());
    right_ = wheelButton("Set", UIColor::systemOrangeColor());
    left_->addTargetActionForControlEvents(self, "_leftPressed:", UIControlEventTouchUpInside);
    right_->addTargetActionForControlEvents(self, "_rightPressed:", UIControlEventTouchUpInside);
    addSubview(left_);
    addSubview(right_);
    sequencer_ = std::make_shared<KUICCrownInputSequencer>();
    sequencer_->setDelegate(self);
    // Runs last, when the labels it writes to exist.
    refresh();
    return self;
}

void DSTUIWheelsOfTimeView::setHourAndMinute(int64_t hour, int64_t minute) {
    // The remainder of a negative number is negative or zero in C++, so 24 is added before the
    // second remainder: -1 gives -1, then 23, and 23 stays 23.
    hour_ = ((hour % 24) + 24) % 24;
    minute_ = ((minute % 60) + 60) % 60;
    refresh();
}

void DSTUIWheelsOfTimeView::setHoursSelected(bool h) {
    hoursSelected_ = h;
    refresh();
}

void DSTUIWheelsOfTimeView::refresh() {
    // Before the initializer has made the labels there is nothing to show; the values are kept and
    // appear with its first refresh.
    if (!hourLabel_) return;
    int64_t shownHour = hour_;
    // The 12-hour form has no 0: hours 0 and 12 both show 12, and 13 shows 1.
    if (!is24Hour()) shownHour = hour_ % 12 == 0 ? 12 : hour_ % 12;
    hourLabel_->setText(platform::format(is24Hour() ? "%02lld" : "%lld", static_cast<long long>(shownHour)));
    minuteLabel_->setText(platform::format("%02lld", static_cast<long long>(minute_)));
    designator_->setText(hour_ < 12 ? "AM" : "PM");
    // The selected wheel is the bright one.
    hourLabel_->setTextColor(hoursSelected_ ? UIColor::systemOrangeColor() : UIColor::whiteColor());
    minuteLabel_->setTextColor(hoursSelected_ ? UIColor::whiteColor() : UIColor::systemOrangeColor());
    // New digits can change the width of the row, so the frames must be worked out again.
    setNeedsLayout();
}

void DSTUIWheelsOfTimeView::crownInputSequencerOffsetDidChange(const Id &) {
    const double offset = sequencer_->offset();
    // consumed_ is the part of the offset already turned into steps. Rounding down keeps the
    // remainder between zero and one step in both directions. With a step of 10 and 20 consumed,
    // an offset of 25 gives no step and 38 gives one; an offset of 19 gives -1 and leaves 10
    // consumed.
    const auto steps = static_cast<int64_t>(std::floor((offset - consumed_) / kDSTUIWheelsOfTimeCrownStep));
    if (steps == 0) return;
    consumed_ += static_cast<double>(steps) * kDSTUIWheelsOfTimeCrownStep;
    if (hoursSelected_) {
        // The new value is stored before the delegate is told, so it can read the current time
        // from the call. Minutes wrap within their hour: 59 plus one step is 0 and the hour stays.
        setHourAndMinute(hour_ + steps, minute_);
        tell("hoursDidChange");
    } else {
        setHourAndMinute(hour_, minute_ + steps);
        tell("minutesDidChange");
    }
}

// Delegate methods are optional: one that the delegate does not respond to is skipped.
void DSTUIWheelsOfTimeView::tell(const char *selector) {
    Id d = delegate();
    runtime::Sel sel = runtime::selector(selector);
    if (runtime::respondsToSelector(d, sel)) send<void>(d, sel);
}

void DSTUIWheelsOfTimeView::_leftPressed(const Id &) { tell("leftButtonWOTAction"); }
void DSTUIWheelsOfTimeView::_rightPressed(const Id &) { tell("rightButtonWOTAction"); }

void DSTUIWheelsOfTimeView::_wheelTapped(const Id &recognizer) {
    auto g = runtime::cast<UIGestureRecognizer>(recognizer);
    if (!g) return;
    // The two wheels share this action, so a view that is not the hour label counts as the
    // minutes.
    setHoursSelected(g->view() == hourLabel_);
}

void DSTUIWheelsOfTimeView::layoutSubviews() {
    runtime::sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGRect b = bounds();
    const CGFloat buttonHeight = 36, wheelHeight = 48, margin = 2, gap = 2;
    // The row (hours, separator, minutes and, in 12-hour form, the
    // designator) is laid out at its texts' own widths, centred; where the
    // text engine's wide digits would take it past the edges, the wheels'
    // font and the designator's shrink together until it fits.
    CGFloat wheel = 0, separator = 0, designator = 0;
    // Does more than measure: it sets the fonts and leaves the three widths in the variables
    // above, which the frames below use. The last call must therefore be made with the final size.
    auto rowWidth = [&](CGFloat size) {
        for (auto &l : {hourLabel_, minuteLabel_, separator_})
            l->setFont(UIFont::systemFontOfSizeWeight(size, UIFontWeightMedium));
        // Rounds to half points: 40 gives 16, the size the designator was created with, and 33
        // gives 26 / 2 = 13.
        designator_->setFont(UIFont::systemFontOfSizeWeight(std::round(size * 0.8) / 2, UIFontWeightMedium));
        // Both wheels take the wider text's width, so the separator keeps equal space on both
        // sides.
        wheel = std::ceil(std::max(hourLabel_->intrinsicContentSize().width, minuteLabel_->intrinsicContentSize().width));
        separator = std::ceil(separator_->intrinsicContentSize().width);
        designator = is24Hour() ? 0 : std::ceil(designator_->intrinsicContentSize().width);
        return 2 * wheel + separator + (is24Hour() ? 0 : gap + designator);
    };
    const CGFloat full = 40, room = b.size.width - 2 * margin;
    CGFloat size = full;
    // Straight to the half point the row's width scales to, then down until it fits.
    if (const CGFloat wide = rowWidth(full); wide > room) {
        // With 150 points of room and a row of 170, 40 * 150 / 170 is 35.29, rounded down to 35.
        // Rounded-up widths and the fixed gap do not shrink in proportion, so the loop may still
        // take off half points. It stops at 10 even if the row is wider than the room.
        size = std::max<CGFloat>(10, std::floor(full * room / wide * 2) / 2);
        while (size > 10 && rowWidth(size) > room) size -= 0.5;
    }
    const CGFloat wheelTop = std::floor((b.size.height - buttonHeight - wheelHeight) / 2);
    // Measures once more because the loop can end at 10 without having tried that size.
    CGFloat x = std::floor((b.size.width - rowWidth(size)) / 2);
    hourLabel_->setFrame(CGRectMake(x, wheelTop, wheel, wheelHeight));
    x += wheel;
    separator_->setFrame(CGRectMake(x, wheelTop, separator, wheelHeight));
    x += separator;
    minuteLabel_->setFrame(CGRectMake(x, wheelTop, wheel, wheelHeight));
    x += wheel + gap;
    // The 14 centres the 20-point designator in the 48-point wheel height. In the 24-hour form its
    // width is 0.
    designator_->setFrame(CGRectMake(x, wheelTop + 14, designator, 20));
    const CGFloat half = std::floor(b.size.width / 2);
    left_->setFrame(CGRectMake(0, b.size.height - buttonHeight, half, buttonHeight));
    // The right button takes what rounding left over: a width of 205 splits into 102 and 103.
    right_->setFrame(CGRectMake(half, b.size.height - buttonHeight, b.size.width - half, buttonHeight));
}

}  // namespace platform::complication
