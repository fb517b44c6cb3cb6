/*
 * Runs the alarm list screen in two layers. The base controller fills a table from the alarm
 * manager and follows its notifications while on screen; a reload at each appearance picks up what
 * changed in between. The main controller adds editing: selecting a row or the add row puts a
 * mutable alarm in editedAlarm_ and pushes an editor, which reports back through the delegate
 * methods. editedAlarm_, alarmModified_ and editedAlarmIsNew_ describe that one edit and have to
 * change together. Nothing reaches the manager from an edit until saveEditedAlarm or
 * requestDeleteAlarm runs.
 */
#include "apps/clock/alarms/list_view_controller.h"

#include "apps/clock/alarms/detail_view_controller.h"
#include "apps/clock/alarms/edit_delegate.h"
#include "apps/clock/alarms/list_cells.h"
#include "apps/clock/alarms/wot_view_controller.h"
#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "platform/kdebug/kdebug.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::kdebug::kdebug_trace;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::timeapps::kQZNotFound;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZAlarmManager;
using platform::timeapps::QZMutableAlarm;

namespace {

const platform::log::Handle &alarmLog() { return TTALogForCategory(TTALoggingCategoryWakeAlarmsApp); }

// Alarm rows are in section 0, so a row number from the manager is enough to make a path.
std::shared_ptr<QFIndexPath> rowPath(int64_t row) { return QFIndexPath::indexPathForRowInSection(row, 0); }

// A handler between its two trace points.
struct Traced {
    Traced(uint32_t start, uint32_t end) : end_(end) { kdebug_trace(start, 0, 0, 0, 0); }
    // Runs on every way out of the handler, so the end point is traced after an early return too.
    ~Traced() { kdebug_trace(end_, 0, 0, 0, 0); }
    uint32_t end_;
};

}  // namespace

// ---- the base list ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppBaseListViewController) {
    using C = WakeAlarmsAppBaseListViewController;
    c.method<&C::initWithAlarmManagerPushAlertsMonitor>("initWithAlarmManager:pushAlertsMonitor:");
    c.property<&C::alarmManager>("alarmManager");
    c.property<&C::pushAlertsMonitor>("pushAlertsMonitor");
    c.property<&C::tableView>("tableView");
    c.property<&C::backgroundColor>("backgroundColor");
    c.method<&C::loadView>("loadView");
    c.method<&C::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::preferredStatusBarStyle>("preferredStatusBarStyle");
    c.method<&C::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewWillDisappear>("viewWillDisappear:");
    c.method<&C::viewDidAppear>("viewDidAppear:");
    c.method<&C::willResignActive>("willResignActive");
    c.method<&C::scrollToRowForAlarmID>("scrollToRowForAlarmID:");
    c.method<&C::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&C::tableViewHeightForHeaderInSection>("tableView:heightForHeaderInSection:");
    c.method<&C::tableViewWillDisplayHeaderViewForSection>("tableView:willDisplayHeaderView:forSection:");
    // The observers set up in viewWillAppear send these selectors by name. A name changed here has
    // to change there as well, colon included.
    c.method<&C::_alarmDidUpdate>("_alarmDidUpdate:");
    c.method<&C::_alarmAdded>("_alarmAdded:");
    c.method<&C::_alarmDeleted>("_alarmDeleted:");
    c.method<&C::_alarmStateChanged>("_alarmStateChanged");
    c.method<&C::_timeOrLocaleChanged>("_timeOrLocaleChanged");
    c.ivar<&C::calendar_>("_calendar");
}

Id WakeAlarmsAppBaseListViewController::initWithAlarmManagerPushAlertsMonitor(const Id &manager, const Id &monitor) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    // An object of another class leaves the member null, which is why the methods below test the
    // manager and the monitor before use.
    alarmManager_ = platform::runtime::cast<QZAlarmManager>(manager);
    monitor_ = platform::runtime::cast<platform::timeapps::TKSPushAlertsMonitor>(monitor);
    return self;
}

std::shared_ptr<UIColor> WakeAlarmsAppBaseListViewController::listBackground() {
    // Sent through the runtime, not called directly, so the getter that a subclass registers under
    // the same name gives the colour.
    return platform::runtime::cast<UIColor>(send<Id>(this, "backgroundColor"_sel));
}

std::shared_ptr<platform::runtime::QFCalendar> WakeAlarmsAppBaseListViewController::calendar() {
    // Made on first use, for callers that come before viewWillAppear has fetched one.
    if (!calendar_) setUpCalendar();
    return calendar_;
}

void WakeAlarmsAppBaseListViewController::setUpCalendar() {
    // The process's calendar is in the system's zone as it stands now.
    calendar_ = platform::runtime::QFCalendar::currentCalendar();
}

void WakeAlarmsAppBaseListViewController::loadView() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    auto background = listBackground();
    view()->setBackgroundColor(background);
    tableView_ = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel, CGRectZero,
                                     int64_t{UITableViewStylePlain});
    tableView_->setBackgroundColor(background);
    tableView_->setShowsVerticalScrollIndicator(false);
    // The table gets its rows and reports its selections through this object, so the selectors
    // registered above are what it calls.
    tableView_->setDelegate(shared_from_this());
    tableView_->setDataSource(shared_from_this());
    // The launch image is the empty screen.
    auto app = UIApplication::sharedApplication();
    // The table is made even when it isn't shown, so the later tests of tableView_ tell whether
    // loadView has run, not whether the table is on screen.
    if (!(app && app->shouldMakeUIForDefaultPNG())) view()->addSubview(tableView_);
}

void WakeAlarmsAppBaseListViewController::viewWillLayoutSubviews() {
    if (tableView_) tableView_->setFrame(view()->bounds());
}

void WakeAlarmsAppBaseListViewController::viewDidLoad() { setNeedsStatusBarAppearanceUpdate(); }

bool WakeAlarmsAppBaseListViewController::prefersStatusBarHidden() const {
    auto app = UIApplication::sharedApplication();
    // The same condition that leaves the table out in loadView, so the launch image has no status
    // bar either.
    return app && app->shouldMakeUIForDefaultPNG();
}

void WakeAlarmsAppBaseListViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    if (auto nav = platform::runtime::cast<UIViewController>(navigationController()))
        nav->setTitle(WakeAlarmsAppLocalizedString("STATUSBAR_ALARMS_TITLE"));
    // Before the reload, because cells made during it take the calendar from calendar().
    setUpCalendar();
    if (tableView_) tableView_->reloadData();
    // The controller owns the observers, so a strong pointer in their handlers would keep it alive
    // for good. Each handler locks the weak one, which holds the controller for the length of the
    // send and skips it once it is gone.
    std::weak_ptr<WakeAlarmsAppBaseListViewController> weak = selfOf(this);
    // Appearing twice without disappearing in between would otherwise register each handler twice.
    observers_.clear();
    // A change of the firing alarm and an update of alarms are handled alike: both reload the rows
    // of the alarms named in the note.
    for (const char *name : {platform::timeapps::QZAlarmManagerFiringAlarmChanged, platform::timeapps::QZAlarmManagerAlarmsUpdated})
        observers_.observe(name, [weak](const auto &note) {
            if (auto s = weak.lock()) send<void(Id)>(s, "_alarmDidUpdate:"_sel, Id(note));
        });
    observers_.observe(platform::timeapps::QZAlarmManagerAlarmsAdded, [weak](const auto &note) {
        if (auto s = weak.lock()) send<void(Id)>(s, "_alarmAdded:"_sel, Id(note));
    });
    observers_.observe(platform::timeapps::QZAlarmManagerAlarmsRemoved, [weak](const auto &note) {
        if (auto s = weak.lock()) send<void(Id)>(s, "_alarmDeleted:"_sel, Id(note));
    });
    observers_.observe(platform::timeapps::QZAlarmManagerStateReset, [weak](const auto &) {
        if (auto s = weak.lock()) send<void>(s, "_alarmStateChanged"_sel);
    });
    for (const char *name : {UIApplicationSignificantTimeChangeNotification, QFCurrentLocaleDidChangeNotification})
        observers_.observe(name, [weak](const auto &) {
            if (auto s = weak.lock()) send<void>(s, "_timeOrLocaleChanged"_sel);
        });
}

void WakeAlarmsAppBaseListViewController::viewWillDisappear(bool animated) {
    // From here on the list hears nothing from the manager. While an editor covers it,
    // saveEditedAlarm and requestDeleteAlarm therefore reload the table themselves.
    observers_.clear();
    if (tableView_) tableView_->resignFirstResponder();
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

void WakeAlarmsAppBaseListViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // The crown scrolls the list.
    if (tableView_) tableView_->becomeFirstResponder();
}

void WakeAlarmsAppBaseListViewController::willResignActive() {
    auto nav = platform::runtime::cast<UINavigationController>(navigationController());
    Id top = nav ? nav->topViewController() : nullptr;
    // Passes the call on to the editor on top of the stack. A controller of this object's own
    // class is left out: with the list itself on top, the send would come back here without end.
    if (top && !top->objectClass()->isSubclassOfClass(objectClass()) &&
        platform::runtime::respondsToSelector(top, "willResignActive"_sel))
        send<void>(top, "willResignActive"_sel);
}

// Does nothing for an alarm the manager has no row for. The table must already know the row, so
// callers reload first.
void WakeAlarmsAppBaseListViewController::scrollToAlarm(const Id &alarm) {
    if (!alarmManager_ || !tableView_ || !alarm) return;
    const int64_t row = alarmManager_->indexForAlarm(alarm);
    if (row == kQZNotFound) return;
    tableView_->scrollToRowAtIndexPathAtScrollPositionAnimated(rowPath(row), 0, false);
}

// Finds the alarm by its ID and then its row; an ID the manager doesn't know leaves the list where
// it is.
void WakeAlarmsAppBaseListViewController::scrollToRowForAlarmID(const std::string &alarmID) {
    if (!alarmManager_ || !tableView_) return;
    Id alarm = alarmManager_->alarmWithIDString(alarmID);
    if (!alarm) return;
    const int64_t row = alarmManager_->indexForAlarm(alarm);
    if (row == kQZNotFound) return;
    alarmLog().debug("Scrolling alarm list to show alarm with ID=%{public}@ at row number %ld", alarmID,
                     static_cast<long>(row));
    tableView_->scrollToRowAtIndexPathAtScrollPositionAnimated(rowPath(row), 0, false);
}

// Section 0 holds the alarms and section 1 the single add row, so an empty list still offers a way
// to add one.
int64_t WakeAlarmsAppBaseListViewController::numberOfSectionsInTableView(const Id &) { return 2; }

int64_t WakeAlarmsAppBaseListViewController::tableViewNumberOfRowsInSection(const Id &, int64_t section) {
    if (section == 0) return alarmManager_ ? static_cast<int64_t>(alarmManager_->alarmCount()) : 0;
    return section == 1 ? 1 : 0;
}

Id WakeAlarmsAppBaseListViewController::tableViewCellForRowAtIndexPath(const Id &tableObject, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableObject);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!table || !path) return nullptr;
    if (path->section() == 0) {
        auto cell = platform::runtime::cast<WakeAlarmsAppMainListCell>(table->dequeueReusableCellWithIdentifier("WakeAlarmsAppCell"));
        // A reused cell keeps the manager it was made with and gets just its alarm replaced.
        if (!cell)
            cell = make<WakeAlarmsAppMainListCell>(WakeAlarmsAppMainListCell::runtimeClass(),
                                                   "initWithAlarmManager:calendar:reuseIdentifier:"_sel, Id(alarmManager_),
                                                   Id(calendar()), std::string("WakeAlarmsAppCell"));
        // The row is tested before the cast, since a negative one would become a huge unsigned
        // index.
        if (Id alarm = alarmManager_ && path->row() >= 0 ? alarmManager_->alarmAtIndex(static_cast<uint64_t>(path->row())) : nullptr)
            cell->setAlarm(alarm);
        return cell;
    }
    auto cell = platform::runtime::cast<WakeAlarmsAppAddCell>(table->dequeueReusableCellWithIdentifier("TikoAddAlarmCell"));
    if (!cell)
        cell = make<WakeAlarmsAppAddCell>(WakeAlarmsAppAddCell::runtimeClass(), "initWithReuseIdentifier:"_sel,
                                          std::string("TikoAddAlarmCell"));
    return cell;
}

CGFloat WakeAlarmsAppBaseListViewController::tableViewHeightForRowAtIndexPath(const Id &, const Id &indexPath) {
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!path) return 0;
    if (path->section() == 0) return WakeAlarmsAppMainListCell::cellHeight();
    return path->section() == 1 ? WakeAlarmsAppAddCell::cellHeight() : 0;
}

CGFloat WakeAlarmsAppBaseListViewController::tableViewHeightForHeaderInSection(const Id &, int64_t section) {
    // The header is empty space that sets the add row off from the alarms above it.
    if (section != 1) return 0;
    return KUICDeviceIsCompact() ? 6.0f : 7.0f;
}

void WakeAlarmsAppBaseListViewController::tableViewWillDisplayHeaderViewForSection(const Id &, const Id &header, int64_t) {
    // Tinted like the list's background, so the gap doesn't show as a bar.
    if (auto v = platform::runtime::cast<UIView>(header)) v->setTintColor(listBackground());
}

void WakeAlarmsAppBaseListViewController::_alarmDidUpdate(const Id &noteObject) {
    Traced traced(kWakeAlarmsAppTraceAlarmUpdatedStart, kWakeAlarmsAppTraceAlarmUpdatedEnd);
    const auto alarms = WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(noteObject));
    alarmLog().notice("Received QZAlarmManagerAlarmsUpdated notification for %d alarms.", static_cast<int>(alarms.size()));
    if (!tableView_ || !alarmManager_) return;
    // One alarm reloads its own row and leaves the others alone; several reload the whole table,
    // and none leaves it untouched. An alarm without a row in the manager is skipped.
    if (alarms.size() == 1) {
        const int64_t row = alarmManager_->indexForAlarm(alarms[0]);
        if (row != kQZNotFound) tableView_->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(rowPath(row))}), 5);
    } else if (alarms.size() > 1) {
        tableView_->reloadData();
    }
}

void WakeAlarmsAppBaseListViewController::_alarmAdded(const Id &noteObject) {
    Traced traced(kWakeAlarmsAppTraceAlarmAddedStart, kWakeAlarmsAppTraceAlarmAddedEnd);
    const auto alarms = WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(noteObject));
    if (alarms.empty()) return;
    alarmLog().notice("Received QZAlarmManagerAlarmsAdded notification for %d alarms.", static_cast<int>(alarms.size()));
    if (!tableView_) return;
    // The reload comes before the scroll because the table has no row for the new alarm until
    // then. Of several added alarms, the first is scrolled to.
    tableView_->reloadData();
    scrollToAlarm(alarms[0]);
}

void WakeAlarmsAppBaseListViewController::_alarmDeleted(const Id &noteObject) {
    Traced traced(kWakeAlarmsAppTraceAlarmDeletedStart, kWakeAlarmsAppTraceAlarmDeletedEnd);
    const auto alarms = WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(noteObject));
    if (alarms.empty()) return;
    alarmLog().notice("Received QZAlarmManagerAlarmsDeleted notification for %d alarms.", static_cast<int>(alarms.size()));
    if (tableView_) tableView_->reloadData();
}

void WakeAlarmsAppBaseListViewController::_alarmStateChanged() {
    alarmLog().notice("Received QZAlarmManagerStateReset notification.");
    if (tableView_) tableView_->reloadData();
}

void WakeAlarmsAppBaseListViewController::_timeOrLocaleChanged() {
    // The rows turn hour and minute into a date with a calendar, so it is fetched again before
    // they are filled.
    setUpCalendar();
    if (tableView_) tableView_->reloadData();
}

// ---- the main list ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppMainViewController) {
    using C = WakeAlarmsAppMainViewController;
    c.method<&C::initWithAlarmManagerPushAlertsMonitor>("initWithAlarmManager:pushAlertsMonitor:");
    c.property<&C::backgroundColor>("backgroundColor");
    c.property<&C::editedAlarm, &C::setEditedAlarm>("editedAlarm");
    c.property<&C::alarmModified, &C::setAlarmModified>("alarmModified");
    c.property<&C::editedAlarmIsNew, &C::setEditedAlarmIsNew>("editedAlarmIsNew");
    c.method<&C::actionController>("actionController");
    c.method<&C::canProvideActionController>("canProvideActionController");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&C::_handleAddAction>("_handleAddAction");
    c.classMethod<&C::_presselAddImage>("_presselAddImage");
    c.method<&C::alarmWasModified>("alarmWasModified");
    // Editors test for these selectors before each send, so a method missing from this table would
    // be passed over in silence.
    c.method<&C::saveEditedAlarm>("saveEditedAlarm:");
    c.method<&C::dropEditedAlarm>("dropEditedAlarm");
    c.method<&C::requestDeleteAlarm>("requestDeleteAlarm:");
    c.method<&C::pushAlertsEnabled>("pushAlertsEnabled");
    c.method<&C::willResignActive>("willResignActive");
    c.conformsTo(kWakeAlarmsAppEditDelegateProtocol);
}

Id WakeAlarmsAppMainViewController::initWithAlarmManagerPushAlertsMonitor(const Id &manager, const Id &monitor) {
    Id self = sendSuper<Id(Id, Id)>(WakeAlarmsAppBaseListViewController::runtimeClass(), this,
                                    "initWithAlarmManager:pushAlertsMonitor:"_sel, manager, monitor);
    alarmModified_ = false;
    return self;
}

void WakeAlarmsAppMainViewController::tableViewDidSelectRowAtIndexPath(const Id &tableObject, const Id &indexPath) {
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    // Comes before the checks below, so the row loses its highlight even when the selection leads
    // nowhere.
    if (auto table = platform::runtime::cast<UITableView>(tableObject)) table->deselectRowAtIndexPathAnimated(indexPath, true);
    if (!path) return;
    if (path->section() == 1) return _handleAddAction();
    if (path->section() != 0 || !alarmManager_ || path->row() < 0) return;
    Id alarm = alarmManager_->alarmAtIndex(static_cast<uint64_t>(path->row()));
    if (!alarm) return;
    // The editor works on a copy, so leaving it without saving keeps the manager's alarm as it
    // was.
    editedAlarm_ = make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), "initWithAlarm:"_sel, alarm);
    alarmModified_ = false;
    editedAlarmIsNew_ = false;
    auto detail = make<WakeAlarmsAppDetailViewController>(WakeAlarmsAppDetailViewController::runtimeClass(),
                                                          "initWithAlarm:isNewAlarm:"_sel, Id(editedAlarm_), false);
    // Set before the push, so the editor can already reach the list when its view appears. The
    // editor holds it weakly, and the navigation controller is what holds the editor.
    detail->setDelegate(shared_from_this());
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        nav->pushViewControllerAnimated(detail, true);
}

void WakeAlarmsAppMainViewController::_handleAddAction() {
    editedAlarm_ = make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), "init"_sel);
    // A new alarm counts as modified from the start: if the app resigns active while the picker is
    // open, willResignActive saves it even when no time was picked, unless it was saved or dropped
    // before. An existing alarm starts out as unmodified.
    alarmModified_ = true;
    editedAlarmIsNew_ = true;
    auto picker = make<WakeAlarmsAppWOTViewController>(WakeAlarmsAppWOTViewController::runtimeClass(), "initWithAlarm:"_sel,
                                                       Id(editedAlarm_));
    picker->setDelegate(shared_from_this());
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        nav->pushViewControllerAnimated(picker, true);
}

std::shared_ptr<UIImage> WakeAlarmsAppMainViewController::_presselAddImage() {
    // Loaded on the first call and shared from then on.
    static const std::shared_ptr<UIImage> image = UIImage::imageNamed("add_pressel");
    return image;
}

Id WakeAlarmsAppMainViewController::actionController() {
    // No add action is offered while the table is being edited. Otherwise the controller is built
    // once and handed out again, and its item runs _handleAddAction just as the add row does.
    if (tableView_ && tableView_->isEditing()) return nullptr;
    if (!actionController_) {
        auto item = KUICActionItem::actionItemWithImageTitleTargetAction(
            _presselAddImage(), WakeAlarmsAppLocalizedString("NEW_ALARM"), shared_from_this(), "_handleAddAction");
        auto group = KUICActionGroup::actionGroupWithActionItemsActionStyle(arrayOf({Id(item)}), 2);
        actionController_ = make<KUICActionController>(KUICActionController::runtimeClass(), "initWithActionGroup:"_sel, group);
    }
    return actionController_;
}

void WakeAlarmsAppMainViewController::alarmWasModified() { alarmModified_ = true; }

void WakeAlarmsAppMainViewController::saveEditedAlarm(bool forget) {
    // After a save with forget, or a drop, there is no edited alarm, so a second save is harmless
    // and writes nothing.
    if (!editedAlarm_) return;
    // A pointer of its own: the scroll below still has the alarm if editedAlarm_ is cleared during
    // the calls to the manager.
    auto alarm = editedAlarm_;
    // Saving always switches the alarm on.
    alarm->setEnabled(true);
    // An alarm that is active somewhere keeps that status; one active nowhere gets the default.
    if (!alarm->isActiveAnywhere()) alarm->setActive(QZAlarm::defaultActiveStatus());
    if (alarmManager_) {
        if (editedAlarmIsNew_) alarmManager_->addAlarm(alarm);
        else alarmManager_->updateAlarm(alarm);
    }
    alarmModified_ = false;
    // Cleared so that a later save updates the alarm instead of adding it again. A new alarm saved
    // with forget false goes to addAlarm, and after another change the same alarm goes to
    // updateAlarm.
    editedAlarmIsNew_ = false;
    // The list's observers are off while an editor covers it, and the scroll needs the alarm's row
    // in the table.
    if (tableView_) tableView_->reloadData();
    scrollToAlarm(alarm);
    if (forget) editedAlarm_ = nullptr;
}

// Forgets the edit without telling the manager. With alarmModified_ false, willResignActive has
// nothing left to save.
void WakeAlarmsAppMainViewController::dropEditedAlarm() {
    editedAlarm_ = nullptr;
    alarmModified_ = false;
    editedAlarmIsNew_ = false;
}

void WakeAlarmsAppMainViewController::requestDeleteAlarm(const Id &object) {
    auto alarm = platform::runtime::cast<QZAlarm>(object);
    if (!alarm) return;
    // Compared by ID, because the caller may pass another object for the same alarm. The new-alarm
    // test has to come before dropEditedAlarm, which clears that flag. Dropping the edit also
    // keeps a later save from writing the deleted alarm back.
    if (editedAlarm_ && alarm->alarmID() == editedAlarm_->alarmID()) {
        // A new alarm was never in the manager: it is only dropped.
        if (!editedAlarmIsNew_ && alarmManager_) {
            alarmManager_->removeAlarm(alarm);
            if (tableView_) tableView_->reloadData();
        }
        dropEditedAlarm();
        return;
    }
    // Another alarm than the edited one: it is removed and the edit in progress stays.
    if (alarmManager_) alarmManager_->removeAlarm(alarm);
    if (tableView_) tableView_->reloadData();
}

// Without a monitor the answer is false.
bool WakeAlarmsAppMainViewController::pushAlertsEnabled() { return monitor_ && monitor_->pushAlertsEnabled(); }

void WakeAlarmsAppMainViewController::willResignActive() {
    // The editor on top is told first and may save through the delegate. That save clears
    // alarmModified_, so the test below writes just what is still pending and doesn't write the
    // alarm twice.
    sendSuper<void()>(WakeAlarmsAppBaseListViewController::runtimeClass(), this, "willResignActive"_sel);
    if (alarmModified_) saveEditedAlarm(true);
}

}  // namespace apps
