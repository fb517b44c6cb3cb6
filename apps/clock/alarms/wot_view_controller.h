#pragma once
// The time picker: an alarm's time (or a sleep alarm's bedtime) on the
// hour-and-minute wheels, in 12- or 24-hour form as the locale writes
// time, with cancel and set. It writes into the alarm it was given and
// tells its edit delegate; the delegate decides what that means.

#include <memory>

#include "apps/clock/alarms/alarms_support.h"
#include "platform/complication/wheels_of_time.h"
#include "platform/timeapps/alarms.h"
#include "platform/ui/ui.h"

namespace apps {

class WakeAlarmsAppWOTViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppWOTViewController, platform::ui::UIViewController)
    using Id = platform::ui::Id;
    using WOTView = platform::complication::DSTUIWheelsOfTimeView;

    Id initWithAlarm(const Id &alarm);
    Id initWithAlarmModifyBedtime(const Id &alarm, bool modifyBedtime);
    Id _initWithAlarmModifyBedtime(const Id &alarm, bool modifyBedtime);

    std::shared_ptr<platform::timeapps::QZMutableAlarm> alarm() const { return alarm_; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    bool modifyBedtime() const { return modifyBedtime_; }
    bool is24HourDial() const { return is24HourDial_; }
    std::shared_ptr<WOTView> wotView12() const { return wotView12_; }
    std::shared_ptr<WOTView> wotView24() const { return wotView24_; }
    std::shared_ptr<WOTView> wotViewShown() const { return wotViewShown_.lock(); }
    bool isHourSelected() const;
    bool madeChange() const { return madeChange_; }

    void loadView();
    void viewDidLoad();
    bool prefersStatusBarHidden() const { return true; }
    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);
    void viewDidDisappear(bool animated);
    static bool _currentLocaleIs24HourMode();
    void _updateDialType();
    void _significantTimeChange(const Id &note);
    void _localeDidChange(const Id &note);
    void hoursDidChange();
    void minutesDidChange();
    void leftButtonWOTAction();
    void rightButtonWOTAction();
    void dismissWOTView();
    void willResignActive();
    void _saveAlarm();
    void _alarmDeleted(const Id &note);
    void _alarmStateChanged();

  private:
    int64_t editedHour() const;
    int64_t editedMinute() const;
    void popToRoot();
    std::shared_ptr<platform::timeapps::QZMutableAlarm> alarm_;
    std::weak_ptr<platform::runtime::QFObject> delegate_;
    bool modifyBedtime_ = false, is24HourDial_ = false, madeChange_ = false;
    std::shared_ptr<WOTView> wotView12_, wotView24_;
    std::weak_ptr<WOTView> wotViewShown_;
    WakeAlarmsAppObservers observers_;
};

}  // namespace apps
