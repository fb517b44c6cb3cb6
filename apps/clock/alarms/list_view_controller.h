/*
 * Declares the base alarm list and the main list derived from it. The table asks the base for its
 * sections, rows and heights, while the manager's added, updated and deleted notifications reach
 * the underscore handlers, which bring the table up to date. Manager, monitor, table and calendar
 * are protected state that both classes use. The main list adds an edited alarm with two flags. An
 * edit begins with a selected row or the add action, and once saved or cancelled it leaves no
 * edited alarm behind.
 */
#pragma once
// The alarm list: every alarm with its on/off switch and an add row
// (the base list: table, data source, following the alarm manager), and
// the root screen that owns the editing of one alarm and writes it to the
// manager when the editing ends (the main list).

#include <memory>
#include <string>

#include "apps/clock/alarms/alarms_support.h"
#include "platform/timeapps/alarms.h"
#include "platform/ui/ui.h"

namespace apps {

// Trace points around the list's handlers of the manager's notifications.
inline constexpr uint32_t kWakeAlarmsAppTraceAlarmAddedStart = 0x2BCC0004;
// The codes go up in steps of 4, with an End right after its Start: 0x2BCC0004 and 0x2BCC0008
// enclose the handling of one added notification.
inline constexpr uint32_t kWakeAlarmsAppTraceAlarmAddedEnd = 0x2BCC0008;
inline constexpr uint32_t kWakeAlarmsAppTraceAlarmUpdatedStart = 0x2BCC000C;
inline constexpr uint32_t kWakeAlarmsAppTraceAlarmUpdatedEnd = 0x2BCC0010;
inline constexpr uint32_t kWakeAlarmsAppTraceAlarmDeletedStart = 0x2BCC0014;
inline constexpr uint32_t kWakeAlarmsAppTraceAlarmDeletedEnd = 0x2BCC0018;

class WakeAlarmsAppBaseListViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppBaseListViewController, platform::ui::UIViewController)
    using Id = platform::ui::Id;
    using CGFloat = platform::ui::CGFloat;

    Id initWithAlarmManagerPushAlertsMonitor(const Id &alarmManager, const Id &pushAlertsMonitor);
    std::shared_ptr<platform::timeapps::QZAlarmManager> alarmManager() const { return alarmManager_; }
    std::shared_ptr<platform::timeapps::TKSPushAlertsMonitor> pushAlertsMonitor() const { return monitor_; }
    std::shared_ptr<platform::ui::KUICTableView> tableView() const { return tableView_; }
    // The base has no colour of its own and answers null, so a caller has to allow for that; the
    // main list answers black.
    std::shared_ptr<platform::ui::UIColor> backgroundColor() const { return nullptr; }
    std::shared_ptr<platform::runtime::QFCalendar> calendar();

    void loadView();
    void viewWillLayoutSubviews();
    void viewDidLoad();
    int64_t preferredStatusBarStyle() const { return 1; }
    bool prefersStatusBarHidden() const;
    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);
    void viewDidAppear(bool animated);
    void willResignActive();
    void scrollToRowForAlarmID(const std::string &alarmID);

    // In the main list section 0 has one row per alarm and section 1 the single add row, so three
    // alarms give counts of 3 and 1.
    int64_t numberOfSectionsInTableView(const Id &table);
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForHeaderInSection(const Id &table, int64_t section);
    void tableViewWillDisplayHeaderViewForSection(const Id &table, const Id &view, int64_t section);

    // One known alarm in the notification reloads its row alone, an unknown one changes nothing,
    // and two reload the table.
    void _alarmDidUpdate(const Id &note);
    void _alarmAdded(const Id &note);
    void _alarmDeleted(const Id &note);
    void _alarmStateChanged();
    void _timeOrLocaleChanged();

  protected:
    std::shared_ptr<platform::ui::UIColor> listBackground();
    void setUpCalendar();
    void scrollToAlarm(const Id &alarm);
    std::shared_ptr<platform::timeapps::QZAlarmManager> alarmManager_;
    std::shared_ptr<platform::timeapps::TKSPushAlertsMonitor> monitor_;
    std::shared_ptr<platform::ui::KUICTableView> tableView_;
    std::shared_ptr<platform::runtime::QFCalendar> calendar_;
    WakeAlarmsAppObservers observers_;
};

class WakeAlarmsAppMainViewController : public WakeAlarmsAppBaseListViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppMainViewController, WakeAlarmsAppBaseListViewController)

    Id initWithAlarmManagerPushAlertsMonitor(const Id &alarmManager, const Id &pushAlertsMonitor);
    std::shared_ptr<platform::ui::UIColor> backgroundColor() const { return platform::ui::UIColor::blackColor(); }
    std::shared_ptr<platform::timeapps::QZMutableAlarm> editedAlarm() const { return editedAlarm_; }
    // Keeps the pointer, not a copy, so the list saves the very object that an open editor
    // changes.
    void setEditedAlarm(const std::shared_ptr<platform::timeapps::QZMutableAlarm> &a) { editedAlarm_ = a; }
    bool alarmModified() const { return alarmModified_; }
    void setAlarmModified(bool m) { alarmModified_ = m; }
    bool editedAlarmIsNew() const { return editedAlarmIsNew_; }
    void setEditedAlarmIsNew(bool n) { editedAlarmIsNew_ = n; }
    // Null while the table is in editing mode, even though canProvideActionController answers true
    // at all times.
    Id actionController();
    bool canProvideActionController() const { return true; }

    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);
    void _handleAddAction();
    static std::shared_ptr<platform::ui::UIImage> _presselAddImage();
    void alarmWasModified();
    void saveEditedAlarm(bool forget);
    void dropEditedAlarm();
    void requestDeleteAlarm(const Id &alarm);
    bool pushAlertsEnabled();
    void willResignActive();

  private:
    std::shared_ptr<platform::timeapps::QZMutableAlarm> editedAlarm_;
    // Both flags are needed: a new alarm is added on resign even if its wheels never moved, when
    // nothing has marked it as modified.
    bool alarmModified_ = false, editedAlarmIsNew_ = false;
    std::shared_ptr<platform::ui::KUICActionController> actionController_;
};

}  // namespace apps
