/*
 * Runs a screen that edits one alarm time on two overlaid wheel views, one per dial form, with
 * just one visible. loadView fills both from the alarm, and turning a wheel only sets madeChange_;
 * the time stays in the wheels until _saveAlarm copies it into alarm_ and tells the delegate.
 * Observers live from viewWillAppear to viewWillDisappear and either swap the dial or leave the
 * screen when the alarm is gone. A pop ends in viewDidDisappear, where the delegate drops the
 * edited alarm, so any save has to come before it.
 */
#include "apps/clock/alarms/wot_view_controller.h"

#include "apps/clock/alarms/edit_delegate.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::complication::kDSTUIWheelsOfTimeStyle12Hour;
using platform::complication::kDSTUIWheelsOfTimeStyle24Hour;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZMutableAlarm;

// The strings are the names the runtime dispatches on, so they must match the selectors sent
// elsewhere, such as the one both public initialisers send. Of the properties, only delegate has a
// setter.
PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppWOTViewController) {
    using C = WakeAlarmsAppWOTViewController;
    c.method<&C::initWithAlarm>("initWithAlarm:");
    c.method<&C::initWithAlarmModifyBedtime>("initWithAlarm:modifyBedtime:");
    c.method<&C::_initWithAlarmModifyBedtime>("_initWithAlarm:modifyBedtime:");
    c.property<&C::alarm>("alarm");
    c.property<&C::delegate, &C::setDelegate>("delegate");
    c.property<&C::modifyBedtime>("modifyBedtime");
    c.property<&C::is24HourDial>("is24HourDial");
    c.property<&C::wotView12>("wotView12");
    c.property<&C::wotView24>("wotView24");
    c.property<&C::wotViewShown>("wotViewShown");
    c.property<&C::isHourSelected>("isHourSelected");
    c.method<&C::loadView>("loadView");
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewWillDisappear>("viewWillDisappear:");
    c.method<&C::viewDidDisappear>("viewDidDisappear:");
    c.classMethod<&C::_currentLocaleIs24HourMode>("_currentLocaleIs24HourMode");
    c.method<&C::_updateDialType>("_updateDialType");
    c.method<&C::_significantTimeChange>("_significantTimeChange:");
    c.method<&C::_localeDidChange>("_localeDidChange:");
    c.method<&C::hoursDidChange>("hoursDidChange");
    c.method<&C::minutesDidChange>("minutesDidChange");
    c.method<&C::leftButtonWOTAction>("leftButtonWOTAction");
    c.method<&C::rightButtonWOTAction>("rightButtonWOTAction");
    c.method<&C::dismissWOTView>("dismissWOTView");
    c.method<&C::willResignActive>("willResignActive");
    c.method<&C::_saveAlarm>("_saveAlarm");
    c.method<&C::_alarmDeleted>("_alarmDeleted:");
    c.method<&C::_alarmStateChanged>("_alarmStateChanged");
    c.ivar<&C::alarm_>("_alarm");
    c.ivar<&C::madeChange_>("_madeChange");
    c.ivar<&C::delegate_>("_delegate", kWakeAlarmsAppEditDelegateProtocol);
}

Id WakeAlarmsAppWOTViewController::initWithAlarm(const Id &alarm) {
    return send<Id(Id, bool)>(this, "_initWithAlarm:modifyBedtime:"_sel, alarm, false);
}

Id WakeAlarmsAppWOTViewController::initWithAlarmModifyBedtime(const Id &alarm, bool modifyBedtime) {
    return send<Id(Id, bool)>(this, "_initWithAlarm:modifyBedtime:"_sel, alarm, modifyBedtime);
}

// Both public initialisers end here. alarm_ can be null, and the code that reads or writes it
// checks for that first.
Id WakeAlarmsAppWOTViewController::_initWithAlarmModifyBedtime(const Id &alarm, bool modifyBedtime) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    alarm_ = platform::runtime::cast<QZMutableAlarm>(alarm);
    modifyBedtime_ = modifyBedtime;
    madeChange_ = false;
    return self;
}

// Bedtime is used only when the alarm is a sleep alarm and modifyBedtime_ is set. With an alarm at
// 7:30 and bedtime 22:15 this gives 22; for an ordinary alarm it gives 7 even if modifyBedtime_ is
// true. Without an alarm the wheels start at 0:00.
int64_t WakeAlarmsAppWOTViewController::editedHour() const {
    if (!alarm_) return 0;
    return WakeAlarmsAppClampHour(alarm_->isSleepAlarm() && modifyBedtime_ ? alarm_->bedtimeHour() : alarm_->hour());
}

int64_t WakeAlarmsAppWOTViewController::editedMinute() const {
    if (!alarm_) return 0;
    return WakeAlarmsAppClampMinute(alarm_->isSleepAlarm() && modifyBedtime_ ? alarm_->bedtimeMinute() : alarm_->minute());
}

// False as well while no wheels exist, that is before loadView.
bool WakeAlarmsAppWOTViewController::isHourSelected() const {
    auto shown = wotViewShown();
    return shown && shown->hoursSelected();
}

void WakeAlarmsAppWOTViewController::loadView() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    auto v = view();
    v->setBackgroundColor(UIColor::blackColor());
    // Must be set before the wheels are built, as it decides which of the two starts hidden.
    is24HourDial_ = _currentLocaleIs24HourMode();
    auto self = shared_from_this();
    auto wheels = [&](int64_t style, bool hidden) {
        auto w = make<WOTView>(WOTView::runtimeClass(), "initWithFrame:style:"_sel, v->bounds(), style);
        w->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        w->setHidden(hidden);
        // The starting time goes in before the delegate is attached, so loading it cannot come
        // back through the delegate as a user change and set madeChange_.
        w->setHourAndMinute(editedHour(), editedMinute());
        w->setDelegate(self);
        v->addSubview(w);
        return w;
    };
    wotView12_ = wheels(kDSTUIWheelsOfTimeStyle12Hour, is24HourDial_);
    wotView24_ = wheels(kDSTUIWheelsOfTimeStyle24Hour, !is24HourDial_);
    // This is a weak reference; wotView12_ and wotView24_ own the views.
    wotViewShown_ = is24HourDial_ ? wotView24_ : wotView12_;
}

// Makes the system ask prefersStatusBarHidden again, which answers true here.
void WakeAlarmsAppWOTViewController::viewDidLoad() { setNeedsStatusBarAppearanceUpdate(); }

// Looks at the hour letter in the locale's short time pattern: H and k are the 24-hour letters, h
// and K the 12-hour ones. "HH:mm" gives true, "h:mm a" gives false. A new formatter on each call
// picks up the current locale.
bool WakeAlarmsAppWOTViewController::_currentLocaleIs24HourMode() {
    auto formatter = std::make_shared<QFDateFormatter>();
    formatter->setDateStyle(QFDateFormatterNoStyle);
    formatter->setTimeStyle(QFDateFormatterShortStyle);
    const std::string format = formatter->dateFormat();
    return format.find('H') != std::string::npos || format.find('k') != std::string::npos;
}

void WakeAlarmsAppWOTViewController::viewWillAppear(bool animated) {
    // Swipes on the wheels must not leave the screen.
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        nav->interactivePopGestureRecognizer()->setEnabled(false);
    // Catches a change of hour form that happened while no observers were registered, and does so
    // before the shown wheels take first responder below.
    _updateDialType();
    // The handlers hold the controller weakly, so a registration does not keep it alive, and a
    // late call finds null and does nothing.
    std::weak_ptr<WakeAlarmsAppWOTViewController> weak = selfOf(this);
    observers_.observe(platform::timeapps::QZAlarmManagerAlarmsRemoved, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_alarmDeleted(note);
    });
    observers_.observe(platform::timeapps::QZAlarmManagerStateReset, [weak](const auto &) {
        if (auto s = weak.lock()) s->_alarmStateChanged();
    });
    observers_.observe(UIApplicationSignificantTimeChangeNotification, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_significantTimeChange(note);
    });
    observers_.observe(QFCurrentLocaleDidChangeNotification, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_localeDidChange(note);
    });
    if (auto shown = wotViewShown()) shown->becomeFirstResponder();
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
}

void WakeAlarmsAppWOTViewController::viewWillDisappear(bool animated) {
    // The recogniser belongs to the navigation controller, which other screens share, so it has to
    // be turned on again here. The parent is tried when navigationController gives nothing.
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        nav->interactivePopGestureRecognizer()->setEnabled(true);
    else if (auto parent = platform::runtime::cast<UINavigationController>(parentViewController()))
        parent->interactivePopGestureRecognizer()->setEnabled(true);
    // Pairs with the registrations in viewWillAppear; without it, every return to this screen
    // would add a second set.
    observers_.clear();
    if (auto shown = wotViewShown()) shown->resignFirstResponder();
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

void WakeAlarmsAppWOTViewController::viewDidDisappear(bool animated) {
    // True when the controller is being popped, not when another screen merely covers it, so a
    // covered edit keeps its alarm.
    if (isMovingFromParentViewController()) WakeAlarmsAppDelegateDropEditedAlarm(delegate());
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidDisappear:"_sel, animated);
}

void WakeAlarmsAppWOTViewController::_significantTimeChange(const Id &) { _updateDialType(); }
void WakeAlarmsAppWOTViewController::_localeDidChange(const Id &) { _updateDialType(); }

// Does nothing if the form is unchanged or the wheels are not built yet; loadView reads the form
// itself. The time is taken from the old wheels, not from alarm_, because an unsaved turn exists
// only there: 18:05 on the 24-hour wheels is passed on as 18 and 5.
void WakeAlarmsAppWOTViewController::_updateDialType() {
    const bool mode = _currentLocaleIs24HourMode();
    if (mode == is24HourDial_ || !wotView12_ || !wotView24_) return;
    auto old = wotViewShown();
    if (old) old->resignFirstResponder();
    is24HourDial_ = mode;
    auto next = mode ? wotView24_ : wotView12_;
    // The time being set carries over to the other form.
    if (old) next->setHourAndMinute(old->hour(), old->minute());
    next->setHidden(false);
    if (old) old->setHidden(true);
    wotViewShown_ = next;
    next->becomeFirstResponder();
}

void WakeAlarmsAppWOTViewController::hoursDidChange() { madeChange_ = true; }
void WakeAlarmsAppWOTViewController::minutesDidChange() { madeChange_ = true; }
void WakeAlarmsAppWOTViewController::leftButtonWOTAction() { dismissWOTView(); }

void WakeAlarmsAppWOTViewController::rightButtonWOTAction() {
    // Saves even when no wheel was turned, unlike willResignActive.
    _saveAlarm();
    dismissWOTView();
}

void WakeAlarmsAppWOTViewController::dismissWOTView() {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        send<Id(bool)>(nav, "popViewControllerAnimated:"_sel, true);
}

void WakeAlarmsAppWOTViewController::willResignActive() {
    // The screen stays open, and an untouched alarm is not written.
    if (madeChange_) _saveAlarm();
}

void WakeAlarmsAppWOTViewController::_saveAlarm() {
    auto shown = wotViewShown();
    if (!alarm_ || !shown) return;
    // Must be the same test as in editedHour and editedMinute, so the time goes back to the pair
    // it came from. Moving a bedtime from 22:15 to 22:45 leaves the alarm's own hour and minute
    // alone.
    if (alarm_->isSleepAlarm() && modifyBedtime_) {
        alarm_->setBedtimeHour(shown->hour());
        alarm_->setBedtimeMinute(shown->minute());
    } else {
        alarm_->setHour(shown->hour());
        alarm_->setMinute(shown->minute());
    }
    // Comes after the setters, so the delegate sees the new time.
    WakeAlarmsAppDelegateSaveEditedAlarm(delegate(), true);
}

// Skips any screens between this one and the root, where dismissWOTView goes back just one.
void WakeAlarmsAppWOTViewController::popToRoot() {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        send<Id(bool)>(nav, "popToRootViewControllerAnimated:"_sel, false);
}

// Matches by ID string, so the removed object need not be the same instance as alarm_. Removal of
// other alarms leaves the screen open.
void WakeAlarmsAppWOTViewController::_alarmDeleted(const Id &note) {
    if (!alarm_) return;
    for (const Id &o : WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(note)))
        if (auto a = platform::runtime::cast<QZAlarm>(o); a && a->alarmIDString() == alarm_->alarmIDString()) {
            // Cleared before leaving, so a later willResignActive does not save an alarm that was
            // removed.
            madeChange_ = false;
            popToRoot();
            return;
        }
}

// Leaves whichever alarm is being edited, dropping unsaved turns of the wheels.
void WakeAlarmsAppWOTViewController::_alarmStateChanged() {
    madeChange_ = false;
    popToRoot();
}

}  // namespace apps
