/*
 * Declares the detail editor and the repeat picker as table view controllers, plus a stateless
 * helper that turns an hour and a minute into text. Each controller keeps a shared pointer to the
 * mutable alarm it edits; the detail editor's is the object the list also holds as its edited
 * alarm, so a change made through it is what the list later writes. The way back is a weak
 * delegate pointer. The detail editor declares the edit delegate's methods as well, which lets it
 * stand between a picker and the list.
 */
#pragma once
// The detail editor of one alarm (time, repeat days, label by dictation,
// snooze, delete), the repeat picker it opens, and the time text of its
// first row. Nothing is written to the alarm manager here: every change is
// made in place on the alarm the list handed out and reported to the edit
// delegate, which saves when the editor is left.

#include <memory>
#include <string>

#include "apps/clock/alarms/alarms_support.h"
#include "platform/timeapps/alarms.h"
#include "platform/ui/ui.h"

namespace apps {

class WakeAlarmsAppUtility : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppUtility, platform::runtime::QFObject)
    // Today at the hour and minute (brought into range), in the formatter.
    static std::string timeStringForHourMinutesCalendarFormatter(int32_t hour, int32_t minutes, const platform::ui::Id &calendar,
                                                                 const platform::ui::Id &formatter);
};

class WakeAlarmsAppDetailViewController : public platform::ui::KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppDetailViewController, platform::ui::KUICTableViewController)
    using Id = platform::ui::Id;

    Id initWithAlarmIsNewAlarm(const Id &alarm, bool isNewAlarm);
    std::shared_ptr<platform::timeapps::QZMutableAlarm> alarm() const { return alarm_; }
    // Swaps the pointer and nothing more: alarmModified_, isNewAlarm_ and the rows on screen stay
    // as they were.
    void setAlarm(const std::shared_ptr<platform::timeapps::QZMutableAlarm> &a) { alarm_ = a; }
    bool isNewAlarm() const { return isNewAlarm_; }
    // Locks the weak pointer, so the result is empty once the delegate is gone; while the returned
    // Id is held, the delegate can't be destroyed in the middle of a send.
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<platform::runtime::QFCalendar> calendar();
    std::shared_ptr<platform::ui::QFDateFormatter> dateFormatter();
    bool alarmModified() const { return alarmModified_; }
    std::shared_ptr<platform::ui::KUICDictationViewController> labelDictationController() const { return dictation_; }

    void loadView();
    void viewDidLoad();
    int64_t preferredStatusBarStyle() const { return 1; }
    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);
    void viewDidDisappear(bool animated);
    void _initDateFormatter();
    void _setupDictationController();

    int64_t numberOfSectionsInTableView(const Id &table);
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    platform::ui::CGFloat tableViewEstimatedHeightForFooterInSection(const Id &table, int64_t section);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);

    void _handleSnoozeValueChanged(const Id &sender);
    void _handleDeleteButton();
    void rapidpadTextEntered(const Id &rapidpad, const Id &text);
    void rapidpadInputCancelled(const Id &rapidpad);

    // As the pickers' edit delegate.
    void alarmWasModified();
    // The flag is the one the list's saveEditedAlarm takes: there true lets go of the edited alarm
    // after writing it, and false keeps it for further changes.
    void saveEditedAlarm(bool forget);
    bool pushAlertsEnabled();

    void _alarmDidUpdate(const Id &note);
    void _alarmDeleted(const Id &note);
    void _alarmStateChanged();
    void _timeOrLocaleChanged(const Id &note);
    void _systemTextSizeChanged();

  private:
    std::string titleForState() const;
    void popToRoot();
    void popSelf();
    std::shared_ptr<platform::timeapps::QZMutableAlarm> alarm_;
    bool isNewAlarm_ = false, alarmModified_ = false;
    // Weak, so an open editor doesn't keep the list alive.
    std::weak_ptr<platform::runtime::QFObject> delegate_;
    std::shared_ptr<platform::runtime::QFCalendar> calendar_;
    std::shared_ptr<platform::ui::QFDateFormatter> dateFormatter_;
    std::shared_ptr<platform::ui::KUICDictationViewController> dictation_;
    // Declared last and so destroyed first: the observers end before the alarm, the delegate
    // pointer and the formatter above are gone.
    WakeAlarmsAppObservers observers_;
};

class WakeAlarmsAppRepeatViewController : public platform::ui::KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppRepeatViewController, platform::ui::KUICTableViewController)
    using Id = platform::ui::Id;

    Id initWithAlarm(const Id &alarm);
    std::shared_ptr<platform::timeapps::QZMutableAlarm> alarm() const { return alarm_; }
    Id delegate() const { return delegate_.lock(); }
    // Stored weakly: the caller has to keep the delegate alive by other means.
    void setDelegate(const Id &d) { delegate_ = d; }
    uint32_t repeatMask() const { return repeatMask_; }
    uint32_t firstWeekday() const { return firstWeekday_; }

    void loadView();
    void viewDidLoad();
    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);
    void _updateFirstWeekday();
    void _localeChanged(const Id &note);
    void _alarmDeleted(const Id &note);
    void _alarmStateChanged();
    uint32_t maskForIndexPath(const Id &indexPath) const;

    int64_t numberOfSectionsInTableView(const Id &table);
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);

  private:
    bool ticked(int64_t section, uint32_t mask) const;
    void popToRoot();
    std::shared_ptr<platform::timeapps::QZMutableAlarm> alarm_;
    std::weak_ptr<platform::runtime::QFObject> delegate_;
    // Start values before initWithAlarm: runs: no bit of the mask is set, and firstWeekday_ is 1,
    // not 0.
    uint32_t repeatMask_ = 0, firstWeekday_ = 1;
    // As in the detail editor, the last member is destroyed first, while alarm_ and delegate_
    // still exist.
    WakeAlarmsAppObservers observers_;
};

}  // namespace apps
