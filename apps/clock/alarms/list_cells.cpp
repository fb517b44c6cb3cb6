/*
 * Builds the rows of the alarm list and keeps an alarm row, its switch and the alarm manager in
 * step. setAlarm fills a row; a turn of the switch goes through _handleSwitchValueChanged, which
 * hands a changed copy of the alarm to the manager and recolours the row. layoutSubviews then
 * places the labels, shrinks the time where it has to and widens the switch's touch area. The
 * alarm rows share one record of fonts and sizes, guarded by a mutex; the add row works its few
 * sizes out on each call.
 */
#include "apps/clock/alarms/list_cells.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "apps/clock/alarms/alarms_support.h"
#include "apps/clock/shared/support.h"
#include "platform/bundle/bundle.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::complication::DSTUITimeLabel;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZAlarmManager;
using platform::timeapps::QZMutableAlarm;

namespace {

// The rectangle on whole pixels of the main screen.
CGRect integralAtScreenScale(CGRect r) {
    // At least 1, so the divisions below never meet a zero scale.
    const CGFloat s = std::max<CGFloat>(1, UIScreen::mainScreen()->scale());
    // The near edges round down and the far edges up, so the result covers the given rectangle and
    // text isn't clipped. At scale 2, x 8.3 and width 10.1 give edges 8 and 18.5, so a width of
    // 10.5.
    const CGFloat x0 = std::floor(r.origin.x * s) / s, y0 = std::floor(r.origin.y * s) / s;
    const CGFloat x1 = std::ceil((r.origin.x + r.size.width) * s) / s;
    const CGFloat y1 = std::ceil((r.origin.y + r.size.height) * s) / s;
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// The defaults are the sizes for a device that isn't compact; measures() sets them again for
// either kind.
struct CellMeasures {
    std::shared_ptr<UIFont> time, designator, label;
    std::shared_ptr<UIColor> disabled;
    CGFloat inset = 8, height = 57, baseline = 23.5f;
};

std::mutex measuresMutex;
// Hands out the slot itself, not a copy, so the caller must hold measuresMutex for as long as it
// uses the reference.
std::shared_ptr<const CellMeasures> &measuresSlot() {
    static std::shared_ptr<const CellMeasures> slot;
    return slot;
}

// Made once per process, on first use.
std::shared_ptr<const CellMeasures> measures() {
    // Held while the record is built, so two threads can't both make one. The mutex isn't
    // recursive: nothing called from here may come back to measures(). Callers get a shared
    // pointer to a const record, which stays valid for them even after the slot is reset.
    std::lock_guard<std::mutex> lock(measuresMutex);
    auto &slot = measuresSlot();
    if (slot) return slot;
    auto m = std::make_shared<CellMeasures>();
    const bool compact = KUICDeviceIsCompact();
    auto bundle = platform::bundle::Bundle::bundleForClass(WakeAlarmsAppMainListCell::runtimeClass());
    const std::string smaller =
        bundle ? bundle->localizedStringForKeyValueTable("ALARM_CELL_TIME_SMALLER_FONT_FOR_FIT", "0", "Localizable") : "0";
    // The localized string serves as a flag. These four spellings switch it on; anything else,
    // such as "True", leaves the larger font.
    const bool smallerFont = smaller == "1" || smaller == "YES" || smaller == "yes" || smaller == "true";
    const CGFloat timeSize = smallerFont ? (compact ? 19 : 21) : (compact ? 21 : 23);
    m->time = UIFont::systemFontOfSizeWeight(timeSize, UIFontWeightMedium);
    m->designator = platform::complication::DSTFontWithLocalizedSmallCaps(m->time);
    m->label = UIFont::systemFontOfSizeWeight(compact ? 15 : 16, UIFontWeightMedium);
    m->disabled = UIColor::colorWithWhiteAlpha(1, 0.3f);
    m->inset = compact ? 7 : 8;
    m->height = compact ? 50.5f : 57;
    m->baseline = compact ? 22.0f : 23.5f;
    slot = m;
    return slot;
}

struct AddMeasures {
    CGFloat fontSize, labelTop, height;
};

// Not cached, unlike measures(), so there is nothing to reset here.
AddMeasures addMeasures() {
    return KUICDeviceIsCompact() ? AddMeasures{15.0f, 9.0f, 41.5f} : AddMeasures{16.0f, 9.5f, 44.0f};
}

}  // namespace

// ---- the switch ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppAdjustableHitTestAreaSwitch) {
    c.property<&WakeAlarmsAppAdjustableHitTestAreaSwitch::hitTestEdgeInsets,
               &WakeAlarmsAppAdjustableHitTestAreaSwitch::setHitTestEdgeInsets>("hitTestEdgeInsets");
    c.method<&WakeAlarmsAppAdjustableHitTestAreaSwitch::pointInsideWithEvent>("pointInside:withEvent:");
    c.method<&WakeAlarmsAppAdjustableHitTestAreaSwitch::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&WakeAlarmsAppAdjustableHitTestAreaSwitch::touchesEndedWithEvent>("touchesEnded:withEvent:");
}

UIEdgeInsets WakeAlarmsAppAdjustableHitTestAreaSwitch::hitTestEdgeInsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return insets_;
}

void WakeAlarmsAppAdjustableHitTestAreaSwitch::setHitTestEdgeInsets(UIEdgeInsets insets) {
    std::lock_guard<std::mutex> lock(mutex_);
    insets_ = insets;
}

// Zero insets leave the plain bounds. With bounds 40 by 24 at the origin and insets of top -16,
// left -2, bottom -16, right -4, the area starts at (-2, -16) and is 46 wide and 56 high.
bool WakeAlarmsAppAdjustableHitTestAreaSwitch::pointInsideWithEvent(CGPoint p, const Id &) const {
    const UIEdgeInsets i = hitTestEdgeInsets();
    const CGRect b = bounds();
    const CGRect area = CGRectMake(b.origin.x + i.left, b.origin.y + i.top, b.size.width - i.left - i.right,
                                   b.size.height - i.top - i.bottom);
    return CGRectContainsPoint(area, p);
}

void WakeAlarmsAppAdjustableHitTestAreaSwitch::touchesBeganWithEvent(const Id &touches, const Id &event) {
    // The row's touch-down action turns the switch while the parent handles the touch, so
    // comparing the state before and after shows whether it did. The flag is set anew at each
    // touch-down, so none is left over from an earlier touch.
    const bool before = isOn();
    sendSuper<void(Id, Id)>(UISwitch::runtimeClass(), this, "touchesBegan:withEvent:"_sel, touches, event);
    turnedOnTouchDown_ = isOn() != before;
}

void WakeAlarmsAppAdjustableHitTestAreaSwitch::touchesEndedWithEvent(const Id &touches, const Id &event) {
    if (!turnedOnTouchDown_) {
        sendSuper<void(Id, Id)>(UISwitch::runtimeClass(), this, "touchesEnded:withEvent:"_sel, touches, event);
        return;
    }
    turnedOnTouchDown_ = false;
    // The control's own end of the touch, without the switch's toggle.
    sendSuper<void(Id, Id)>(UIControl::runtimeClass(), this, "touchesEnded:withEvent:"_sel, touches, event);
}

// ---- the alarm row ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppMainListCell) {
    c.method<&WakeAlarmsAppMainListCell::initWithAlarmManagerCalendarReuseIdentifier>(
        "initWithAlarmManager:calendar:reuseIdentifier:");
    c.property<&WakeAlarmsAppMainListCell::alarm>("alarm");
    c.method<&WakeAlarmsAppMainListCell::setAlarm>("setAlarm:");
    c.property<&WakeAlarmsAppMainListCell::alarmManager, &WakeAlarmsAppMainListCell::setAlarmManager>("alarmManager");
    c.property<&WakeAlarmsAppMainListCell::enableSwitch>("enableSwitch");
    c.method<&WakeAlarmsAppMainListCell::_alarmDate>("_alarmDate");
    c.method<&WakeAlarmsAppMainListCell::_refreshCell>("_refreshCell");
    c.method<&WakeAlarmsAppMainListCell::_handleSwitchValueChanged>("_handleSwitchValueChanged");
    c.method<&WakeAlarmsAppMainListCell::_handleSwitchTouchDown>("_handleSwitchTouchDown");
    c.method<&WakeAlarmsAppMainListCell::layoutSubviews>("layoutSubviews");
    c.method<&WakeAlarmsAppMainListCell::_timeFont>("_timeFont");
    c.method<&WakeAlarmsAppMainListCell::_designatorFont>("_designatorFont");
    c.method<&WakeAlarmsAppMainListCell::_alarmLabelFont>("_alarmLabelFont");
    c.method<&WakeAlarmsAppMainListCell::_disabledColor>("_disabledColor");
    c.method<&WakeAlarmsAppMainListCell::_textInset>("_textInset");
    c.classMethod<&WakeAlarmsAppMainListCell::cellHeight>("cellHeight");
    c.ivar<&WakeAlarmsAppMainListCell::timeLabel_>("_timeLabel");
    c.ivar<&WakeAlarmsAppMainListCell::titleLabel_>("_titleLabel");
    c.ivar<&WakeAlarmsAppMainListCell::timeBaseline_>("_timeBaseline");
    c.ivar<&WakeAlarmsAppMainListCell::calendar_>("_calendar");
    c.ivar<&WakeAlarmsAppMainListCell::alarm_>("_alarm");
}

std::shared_ptr<UIFont> WakeAlarmsAppMainListCell::_timeFont() const { return measures()->time; }
std::shared_ptr<UIFont> WakeAlarmsAppMainListCell::_designatorFont() const { return measures()->designator; }
std::shared_ptr<UIFont> WakeAlarmsAppMainListCell::_alarmLabelFont() const { return measures()->label; }
std::shared_ptr<UIColor> WakeAlarmsAppMainListCell::_disabledColor() const { return measures()->disabled; }
CGFloat WakeAlarmsAppMainListCell::_textInset() const { return measures()->inset; }
CGFloat WakeAlarmsAppMainListCell::cellHeight() { return measures()->height; }

void WakeAlarmsAppMainListCell::_resetMeasuresForTesting() {
    std::lock_guard<std::mutex> lock(measuresMutex);
    measuresSlot().reset();
}

Id WakeAlarmsAppMainListCell::initWithAlarmManagerCalendarReuseIdentifier(const Id &manager, const Id &calendar,
                                                                           const std::string &reuseIdentifier) {
    // Subtitle style (3).
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                   "initWithStyle:reuseIdentifier:"_sel, int64_t{3}, reuseIdentifier);
    alarmManager_ = platform::runtime::cast<QZAlarmManager>(manager);
    calendar_ = platform::runtime::cast<platform::runtime::QFCalendar>(calendar);
    // Copied once here, while inset, fonts and height are read from measures() at each use; a row
    // made before a reset keeps its old baseline.
    timeBaseline_ = measures()->baseline;
    contentView()->setBackgroundColor(UIColor::clearColor());
    setAccessoryType(0);

    timeLabel_ = DSTUITimeLabel::labelWithOptions(2);
    timeLabel_->timeFormatter()->setSuppressesDesignatorWhitespaces(true);
    timeLabel_->timeFormatter()->setUseNarrowDesignatorTextForGerman(true);
    // The label shows the override date that setAlarm gives it, not the running clock, and
    // setAlarm asks for the new text itself.
    timeLabel_->setPaused(true);
    timeLabel_->setFont(_timeFont());
    timeLabel_->setDesignatorFont(_designatorFont());
    timeLabel_->setClipsToBounds(true);
    contentView()->addSubview(timeLabel_);

    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setFont(_alarmLabelFont());
    titleLabel_->setTextAlignment(QFTextAlignmentLeft);
    titleLabel_->setNumberOfLines(1);
    titleLabel_->setAdjustsFontSizeToFitWidth(true);
    // A long title first shrinks to as little as three quarters of its size, then ends in an
    // ellipsis.
    titleLabel_->setMinimumScaleFactor(0.75f);
    titleLabel_->setLineBreakMode(QFLineBreakByTruncatingTail);
    titleLabel_->setClipsToBounds(true);
    contentView()->addSubview(titleLabel_);

    switch_ = make<WakeAlarmsAppAdjustableHitTestAreaSwitch>(WakeAlarmsAppAdjustableHitTestAreaSwitch::runtimeClass(),
                                                             "initWithFrame:"_sel, CGRectZero);
    switch_->sizeToFit();
    switch_->addTargetActionForControlEvents(self, "_handleSwitchValueChanged", UIControlEventValueChanged);
    switch_->addTargetActionForControlEvents(self, "_handleSwitchTouchDown", UIControlEventTouchDown);
    setAccessoryView(switch_);
    return self;
}

// alarm_ is set first because _alarmDate and _refreshCell read it. Without an alarm the row shows
// hour 0, minute 0, an empty title and a switch that is off. The new text may need another width,
// hence the layout at the end, which also picks the time's font size again.
void WakeAlarmsAppMainListCell::setAlarm(const Id &object) {
    alarm_ = platform::runtime::cast<QZAlarm>(object);
    timeLabel_->timeFormatter()->setOverrideDate(_alarmDate());
    timeLabel_->updateText();
    titleLabel_->setText(alarm_ ? alarm_->displayTitle() : std::string());
    _refreshCell();
    setNeedsLayout();
}

Id WakeAlarmsAppMainListCell::_alarmDate() const {
    return WakeAlarmsAppDateForHourMinute(calendar_, alarm_ ? alarm_->hour() : 0, alarm_ ? alarm_->minute() : 0);
}

// The colour follows the switch, so it is set after the switch has taken the alarm's state.
void WakeAlarmsAppMainListCell::_refreshCell() {
    switch_->setOn(alarm_ && alarm_->isEnabled());
    auto color = switch_->isOn() ? UIColor::whiteColor() : _disabledColor();
    timeLabel_->setTextColor(color);
    titleLabel_->setTextColor(color);
}

void WakeAlarmsAppMainListCell::_handleSwitchValueChanged() {
    if (!alarm_) return;
    // The alarm the row was given may be shared with others, so the change goes into a mutable
    // copy. The copy becomes the row's alarm before the manager hears of it, and _refreshCell
    // would otherwise set the switch back to the old state. Without a manager the change stays in
    // the row.
    auto copy = make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), "initWithAlarm:"_sel, alarm_);
    copy->setEnabled(switch_->isOn());
    alarm_ = copy;
    if (alarmManager_) alarmManager_->updateAlarm(copy);
    _refreshCell();
}

void WakeAlarmsAppMainListCell::_handleSwitchTouchDown() {
    // The switch turns at once, not when the touch ends.
    switch_->setOnAnimated(!switch_->isOn(), true);
    // Called directly so that the change is saved at touch-down. The switch then skips its own
    // toggle at touch-up, since touchesBeganWithEvent saw the state change.
    _handleSwitchValueChanged();
}

void WakeAlarmsAppMainListCell::layoutSubviews() {
    // Goes first: the frames of the switch and the content view are read right after it.
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    const CGRect B = bounds();
    const CGRect K = contentView()->bounds();
    const bool mirrored = UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
    const CGRect sw = switch_->frame();
    const CGFloat centreX = sw.origin.x + sw.size.width / 2;
    // The switch takes touches over the row's full height and out to its edge.
    const CGFloat d = mirrored ? B.size.width - centreX : centreX;
    // Half the height the switch leaves free, negative to widen. In an unmirrored row 160 by 57
    // with a 40 by 25 switch at x 112, the centre is at 132 and the insets come to top -16, left
    // -2, bottom -16 and right -(160 - 20 - 132) = -8.
    const CGFloat vertical = -(B.size.height - sw.size.height) / 2;
    switch_->setHitTestEdgeInsets({vertical, -2, vertical, -(B.size.width - sw.size.width / 2 - d)});

    const CGFloat inset = _textInset();
    const CGFloat w = B.size.width - inset - switch_->bounds().size.width - 2;
    // Fits a label and sets its frame; a size already measured can be passed in to spare a second
    // measurement. The width is held at 0 or more for very narrow rows. When mirrored, the
    // rectangle is flipped within the content view: 50 wide at x 8 in a width of 120 moves to x
    // 62.
    auto place = [&](const std::shared_ptr<UILabel> &label, CGFloat maxWidth, CGFloat y, std::optional<CGSize> measured = {}) {
        const CGSize fitted = measured ? *measured : label->sizeThatFits(CGSizeZero);
        CGRect r = integralAtScreenScale(CGRectMake(inset, y, std::min(fitted.width, std::max<CGFloat>(0, maxWidth)), fitted.height));
        if (mirrored) r.origin.x = K.size.width - r.size.width - r.origin.x;
        label->setFrame(r);
    };
    // The time stays clear of the switch, where the content view ends. The
    // text engine's digits are wider than its font was chosen for, so a time
    // that would be cut shrinks with its designator, down to three quarters
    // of its size: to the half point its width scales to, then by half
    // points until it fits. A narrower time grows back the same way, never
    // past the full size.
    const CGFloat timeWidth = std::min(w, K.size.width - inset);
    const auto timeFont = _timeFont();
    const CGFloat full = timeFont->pointSize(), smallest = full * 0.75f;
    // Read from the label, because a reused row still has the size its last alarm needed.
    CGFloat size = timeLabel_->font()->pointSize();
    CGSize time = timeLabel_->sizeThatFits(CGSizeZero);
    if (size != full || time.width > timeWidth) {
        // Sets both fonts together and measures again, so the loop below tests the width of the
        // new size.
        auto setTimeSize = [&](CGFloat s) {
            size = s;
            auto font = timeFont->fontWithSize(s);
            timeLabel_->setTimeFontDesignatorFont(font, platform::complication::DSTFontWithLocalizedSmallCaps(font));
            time = timeLabel_->sizeThatFits(CGSizeZero);
        };
        // At size 23, a time 110 wide with room for 100 scales to 20.9 and rounds down to 20.5;
        // the least size is 17.25. If the next time is 60 wide at 20.5, the result of 34 is
        // clamped to 23. A width of 0 takes the full size and avoids the division. Stepping down
        // from 20.5 ends at 17.5 at the latest, as 17 would be below the least.
        const CGFloat scaled = time.width > 0 ? std::floor(size * timeWidth / time.width * 2) / 2 : full;
        if (const CGFloat wanted = std::clamp(scaled, smallest, full); wanted != size) setTimeSize(wanted);
        while (time.width > timeWidth && size - 0.5f >= smallest) setTimeSize(size - 0.5f);
    }
    // Measured from the baseline, so a shrunken time still stands on the same line as those of
    // other rows, up to the rounding to pixels.
    place(timeLabel_, timeWidth, timeBaseline_ - timeLabel_->font()->ascender(), time);
    timeLabel_->setMaxWidth(timeWidth);
    auto titleFont = _alarmLabelFont();
    place(titleLabel_, w - 2 * inset, timeBaseline_ + titleFont->_scaledValueForValue(16.5f) - titleFont->ascender());
}

// ---- the add row ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppAddCell) {
    c.method<&WakeAlarmsAppAddCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&WakeAlarmsAppAddCell::addLabel, &WakeAlarmsAppAddCell::setAddLabel>("addLabel");
    c.property<&WakeAlarmsAppAddCell::platterView, &WakeAlarmsAppAddCell::setPlatterView>("platterView");
    c.method<&WakeAlarmsAppAddCell::prepareForReuse>("prepareForReuse");
    c.method<&WakeAlarmsAppAddCell::layoutSubviews>("layoutSubviews");
    c.classMethod<&WakeAlarmsAppAddCell::cellHeight>("cellHeight");
}

CGFloat WakeAlarmsAppAddCell::cellHeight() { return addMeasures().height; }

Id WakeAlarmsAppAddCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                   "initWithStyle:reuseIdentifier:"_sel, style, reuseIdentifier);
    // The app's tint, the colour its own controls are drawn in.
    auto primary = UIColor::systemOrangeColor();
    addLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    addLabel_->setFont(UIFont::systemFontOfSizeWeight(addMeasures().fontSize, UIFontWeightMedium));
    addLabel_->setTextColor(primary);
    addLabel_->setTextAlignment(QFTextAlignmentCenter);
    addLabel_->setText(WakeAlarmsAppLocalizedString("NEW_ALARM"));
    contentView()->addSubview(addLabel_);
    platterView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    platterView_->setBackgroundColor(primary->colorWithAlphaComponent(0.2f));
    platterView_->layer()->setCornerRadius(6);
    setBackgroundView(platterView_);
    return self;
}

// Puts the platter back in case the background was replaced while the row was in use.
void WakeAlarmsAppAddCell::prepareForReuse() { setBackgroundView(platterView_); }

void WakeAlarmsAppAddCell::layoutSubviews() {
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    addLabel_->sizeToFit();
    const CGRect K = contentView()->bounds();
    const CGRect L = addLabel_->bounds();
    // Centres on whole points, not on pixels as the alarm row does. A label 61 wide in a content
    // view 150 wide starts at 75 - 30.5 = 44.5, which CGRectIntegral turns into x 44 and width 62.
    addLabel_->setFrame(CGRectIntegral(CGRectMake(CGRectGetMidX(K) - CGRectGetMidX(L), addMeasures().labelTop,
                                                  L.size.width, L.size.height)));
}

}  // namespace apps
