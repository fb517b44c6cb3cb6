/*
 * Builds the table screens that edit one alarm, the detail editor and the repeat picker it pushes,
 * plus the helper that turns an hour and minute into text. The editor keeps the mutable alarm it
 * is given and hands that same object to its pickers, so a choice in the repeat picker lands in it
 * directly and a delegate call reports the change upward. A modified flag gathers those reports,
 * and when the editor is popped it decides whether the delegate is asked to save. Both screens
 * observe alarm notifications from appearing to disappearing, and pop to the list when their alarm
 * is removed or the manager's state is reset. The registration blocks bind the C++ methods to the
 * selector names through which the runtime reaches them.
 */
#include "apps/clock/alarms/detail_view_controller.h"

#include "apps/clock/alarms/edit_delegate.h"
#include "apps/clock/alarms/wot_view_controller.h"
#include "platform/locale/locale.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZAlarmManager;
using platform::timeapps::QZMutableAlarm;

namespace {

// Passed as plain integers to the cell initializer and accessory setter; the numbers agree with
// UIKit's enumerations, where subtitle style and checkmark accessory both happen to be 3.
constexpr int64_t kCellStyleDefault = 0, kCellStyleSubtitle = 3;
constexpr int64_t kAccessoryCheckmark = 3;

// The factor travels as a paragraph style attribute, so the label must be given attributed text
// for it to count. The snooze row passes 1.0 and the repeat rows 0.25.
std::shared_ptr<QFAttributedString> hyphenated(const std::string &text, CGFloat factor) {
    auto style = std::make_shared<QFParagraphStyle>();
    style->setHyphenationFactor(factor);
    return std::make_shared<QFAttributedString>(text, std::map<std::string, Id>{{QFParagraphStyleAttributeName, style}});
}

// At most the store's number of characters, cut between characters.
std::string boundedTitle(const std::string &text) {
    // Counts UTF-8 code points rather than bytes, so a letter followed by a separate combining
    // mark counts as two.
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character already counted. For "é", stored as C3
        // A9, C3 is counted and A9 is skipped.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Tested before counting, at the first byte of the character that would go over the limit.
        // The cut therefore falls on a character boundary, and a text of exactly the maximum
        // length runs through the loop and comes back whole.
        if (characters == platform::timeapps::kMaxTitleCharacters) return text.substr(0, i);
        ++characters;
    }
    return text;
}

// Gives null when the object is not an index path; callers test for that before using it.
std::shared_ptr<QFIndexPath> pathOf(const Id &o) { return platform::runtime::cast<QFIndexPath>(o); }

// Compares identifiers, not pointers, because a notification may carry another object for the same
// alarm. A null on either side, or an object of another class, counts as no match.
bool sameAlarm(const Id &o, const std::shared_ptr<QZAlarm> &alarm) {
    auto a = platform::runtime::cast<QZAlarm>(o);
    return a && alarm && a->alarmIDString() == alarm->alarmIDString();
}

}  // namespace

// ---- the time text ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppUtility) {
    c.classMethod<&WakeAlarmsAppUtility::timeStringForHourMinutesCalendarFormatter>(
        "timeStringForHour:minutes:calendar:formatter:");
}

// Builds a date from the hour and minute in the given calendar and lets the formatter write it, so
// the locale's own time style applies. Without a usable formatter the result is empty text.
std::string WakeAlarmsAppUtility::timeStringForHourMinutesCalendarFormatter(int32_t hour, int32_t minutes,
                                                                            const Id &calendar, const Id &formatter) {
    auto f = platform::runtime::cast<QFDateFormatter>(formatter);
    if (!f) return "";
    return f->stringFromDate(
        WakeAlarmsAppDateForHourMinute(platform::runtime::cast<platform::runtime::QFCalendar>(calendar), hour, minutes));
}

// ---- the detail editor ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppDetailViewController) {
    using C = WakeAlarmsAppDetailViewController;
    c.method<&C::initWithAlarmIsNewAlarm>("initWithAlarm:isNewAlarm:");
    c.property<&C::alarm, &C::setAlarm>("alarm");
    c.property<&C::isNewAlarm>("isNewAlarm");
    c.property<&C::delegate, &C::setDelegate>("delegate");
    c.property<&C::calendar>("calendar");
    c.property<&C::dateFormatter>("dateFormatter");
    c.method<&C::loadView>("loadView");
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::preferredStatusBarStyle>("preferredStatusBarStyle");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewWillDisappear>("viewWillDisappear:");
    c.method<&C::viewDidDisappear>("viewDidDisappear:");
    c.method<&C::_initDateFormatter>("_initDateFormatter");
    c.method<&C::_setupDictationController>("_setupDictationController");
    c.method<&C::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewEstimatedHeightForFooterInSection>("tableView:estimatedHeightForFooterInSection:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    // The snooze switch names this selector as its action by string, so the two spellings must
    // stay the same or the switch no longer reaches the handler.
    c.method<&C::_handleSnoozeValueChanged>("_handleSnoozeValueChanged:");
    c.method<&C::_handleDeleteButton>("_handleDeleteButton");
    c.method<&C::rapidpadTextEntered>("rapidpad:textEntered:");
    c.method<&C::rapidpadInputCancelled>("rapidpadInputCancelled:");
    c.method<&C::alarmWasModified>("alarmWasModified");
    c.method<&C::saveEditedAlarm>("saveEditedAlarm:");
    c.method<&C::pushAlertsEnabled>("pushAlertsEnabled");
    c.method<&C::_alarmDidUpdate>("_alarmDidUpdate:");
    c.method<&C::_alarmDeleted>("_alarmDeleted:");
    c.method<&C::_alarmStateChanged>("_alarmStateChanged");
    c.method<&C::_timeOrLocaleChanged>("_timeOrLocaleChanged:");
    c.method<&C::_systemTextSizeChanged>("_systemTextSizeChanged");
    c.ivar<&C::alarm_>("_alarm");
    c.ivar<&C::alarmModified_>("_alarmModified");
    c.ivar<&C::dictation_>("_labelDictationController");
    c.ivar<&C::delegate_>("_delegate", kWakeAlarmsAppEditDelegateProtocol);
    // Needed because the editor makes itself the delegate of the dictation screen, whose text and
    // cancel callbacks arrive at the two rapidpad methods above.
    c.conformsTo("KUICRapidpadViewControllerDelegate");
    // The editor is also the edit delegate of its own pickers. It answers their calls itself or
    // passes them on to its own delegate, forming a chain from picker to editor to list.
    c.conformsTo(kWakeAlarmsAppEditDelegateProtocol);
}

Id WakeAlarmsAppDetailViewController::initWithAlarmIsNewAlarm(const Id &alarm, bool isNewAlarm) {
    Id self = sendSuper<Id(int64_t)>(KUICTableViewController::runtimeClass(), this, "initWithStyle:"_sel,
                                     int64_t{UITableViewStyleGrouped});
    // Shares the caller's object instead of copying it, so edits show at once to whoever else
    // holds it. The cast leaves null for anything but a mutable alarm, which is why later methods
    // test alarm_.
    alarm_ = platform::runtime::cast<QZMutableAlarm>(alarm);
    isNewAlarm_ = isNewAlarm;
    // A new alarm starts out as modified, so leaving the editor without touching a row still saves
    // it. An existing alarm starts unmodified and is saved after a change.
    alarmModified_ = isNewAlarm;
    setTitle(titleForState());
    return self;
}

std::string WakeAlarmsAppDetailViewController::titleForState() const {
    return WakeAlarmsAppLocalizedString(isNewAlarm_ ? "STATUSBAR_NEW_ALARM_TITLE" : "STATUSBAR_EDIT_ALARM_TITLE");
}

// Made on first use, then replaced by _initDateFormatter, so fetch it again through this accessor
// rather than holding on to it.
std::shared_ptr<platform::runtime::QFCalendar> WakeAlarmsAppDetailViewController::calendar() {
    if (!calendar_) calendar_ = platform::runtime::QFCalendar::currentCalendar();
    return calendar_;
}

std::shared_ptr<QFDateFormatter> WakeAlarmsAppDetailViewController::dateFormatter() {
    if (!dateFormatter_) _initDateFormatter();
    return dateFormatter_;
}

void WakeAlarmsAppDetailViewController::loadView() {
    sendSuper<void()>(KUICTableViewController::runtimeClass(), this, "loadView"_sel);
    view()->setBackgroundColor(UIColor::blackColor());
    auto table = tableView();
    table->setShowsVerticalScrollIndicator(false);
    table->setSectionHeaderHeight(0);
}

void WakeAlarmsAppDetailViewController::viewDidLoad() {
    tableView()->reloadData();
    setNeedsStatusBarAppearanceUpdate();
    _setupDictationController();
}

// Makes a new dictation screen and drops the previous one. It runs again after text is entered or
// cancelled, so the next visit starts with a fresh controller.
void WakeAlarmsAppDetailViewController::_setupDictationController() {
    dictation_ = make<KUICDictationViewController>(KUICDictationViewController::runtimeClass(), "init"_sel);
    dictation_->setDelegate(shared_from_this());
}

void WakeAlarmsAppDetailViewController::_initDateFormatter() {
    // The process's zone is the system's; a new calendar takes it up again.
    calendar_ = platform::runtime::QFCalendar::currentCalendar();
    // The formatter object is kept once made; its locale and style are set again on every call,
    // which is how a changed locale takes effect.
    if (!dateFormatter_) dateFormatter_ = std::make_shared<QFDateFormatter>();
    dateFormatter_->setLocaleIdentifier(platform::locale::currentLocaleIdentifier());
    dateFormatter_->setTimeStyle(QFDateFormatterShortStyle);
}

void WakeAlarmsAppDetailViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    if (auto nav = platform::runtime::cast<UIViewController>(navigationController())) nav->setTitle(titleForState());
    // Must come before the reload, since the time row is drawn with this calendar and formatter.
    // The reload then also shows what a picker changed in the shared alarm while it covered this
    // screen.
    _initDateFormatter();
    tableView()->reloadData();
    // The observers capture a weak pointer, so a registration does not keep the editor alive, and
    // a notification that comes after its release does nothing.
    std::weak_ptr<WakeAlarmsAppDetailViewController> weak = selfOf(this);
    // Dropping old registrations first keeps one handler per notification even if the screen
    // appears twice without a disappearance between.
    observers_.clear();
    observers_.observe(platform::timeapps::QZAlarmManagerAlarmsUpdated, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_alarmDidUpdate(note);
    });
    observers_.observe(platform::timeapps::QZAlarmManagerAlarmsRemoved, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_alarmDeleted(note);
    });
    observers_.observe(platform::timeapps::QZAlarmManagerStateReset, [weak](const auto &) {
        if (auto s = weak.lock()) s->_alarmStateChanged();
    });
    // Both a significant time change and a locale change can alter how the time reads, so they
    // share one handler.
    for (const char *name : {UIApplicationSignificantTimeChangeNotification, QFCurrentLocaleDidChangeNotification})
        observers_.observe(name, [weak](const auto &note) {
            if (auto s = weak.lock()) s->_timeOrLocaleChanged(note);
        });
    observers_.observe(UIContentSizeCategoryDidChangeNotification, [weak](const auto &) {
        if (auto s = weak.lock()) s->_systemTextSizeChanged();
    });
}

void WakeAlarmsAppDetailViewController::viewWillDisappear(bool animated) {
    observers_.clear();
    // Being covered by a pushed picker also makes this view disappear, but then it is not moving
    // from its parent. Testing that keeps the save for the real exit, when the editor is popped.
    if (isMovingFromParentViewController() && alarmModified_) {
        WakeAlarmsAppDelegateSaveEditedAlarm(delegate(), false);
        // Cleared after the save so that a second disappearance does not save the same edit again.
        alarmModified_ = false;
    }
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

void WakeAlarmsAppDetailViewController::viewDidDisappear(bool animated) {
    // Comes after viewWillDisappear, so the delegate has been asked to save before it is asked to
    // drop the edited alarm. Swapping the two would drop an alarm still waiting to be saved.
    if (isMovingFromParentViewController()) WakeAlarmsAppDelegateDropEditedAlarm(delegate());
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewDidDisappear:"_sel, animated);
}

int64_t WakeAlarmsAppDetailViewController::numberOfSectionsInTableView(const Id &) { return 2; }

int64_t WakeAlarmsAppDetailViewController::tableViewNumberOfRowsInSection(const Id &, int64_t section) {
    // Section 0 holds time, repeat, label and snooze in that order, and section 1 holds the delete
    // button. The cell and selection methods rely on the same row numbers.
    return section == 0 ? 4 : section == 1 ? 1 : 0;
}

CGFloat WakeAlarmsAppDetailViewController::tableViewEstimatedHeightForFooterInSection(const Id &, int64_t) { return 0; }

Id WakeAlarmsAppDetailViewController::tableViewCellForRowAtIndexPath(const Id &tableObject, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableObject);
    auto path = pathOf(indexPath);
    if (!table || !path) return nullptr;
    // Reuses a waiting cell or makes one in the wanted style. A cell keeps the style it was made
    // with, so each layout has an identifier of its own; sharing one could put the snooze switch
    // on a text row.
    auto dequeue = [&](const std::string &identifier, int64_t style) {
        auto cell = platform::runtime::cast<UITableViewCell>(table->dequeueReusableCellWithIdentifier(identifier));
        if (!cell)
            cell = make<UITableViewCell>(KUICTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, style, identifier);
        return cell;
    };
    if (path->section() == 1) {
        auto cell = dequeue("WakeAlarmsAppDeleteDetailCell", kCellStyleDefault);
        cell->textLabel()->setText(WakeAlarmsAppLocalizedString("DELETE_BUTTON"));
        cell->textLabel()->setTextAlignment(QFTextAlignmentCenter);
        cell->textLabel()->setTextColor(UIColor::systemRedColor());
        return cell;
    }
    if (path->row() == 3) {
        auto cell = dequeue("WakeAlarmsAppSnoozeDetailCell", kCellStyleDefault);
        cell->textLabel()->setAttributedText(hyphenated(WakeAlarmsAppLocalizedString("SNOOZE_TEXT"), 1.0f));
        cell->textLabel()->setTextColor(UIColor::whiteColor());
        cell->setSelectionStyle(0);
        // A reused snooze cell already carries its switch. Making one just when it is absent also
        // means the target is added once per switch, so one flip gives one callback.
        auto sw = platform::runtime::cast<KUICSwitch>(Id(cell->accessoryView()));
        if (!sw) {
            sw = make<KUICSwitch>(KUICSwitch::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
            sw->sizeToFit();
            sw->addTargetActionForControlEvents(shared_from_this(), "_handleSnoozeValueChanged:", UIControlEventValueChanged);
            cell->setAccessoryView(sw);
        }
        // Set on every pass, because a reused switch may still show an older state. Without an
        // alarm it shows off.
        sw->setOn(alarm_ && alarm_->allowsSnooze());
        return cell;
    }
    auto cell = dequeue("WakeAlarmsAppDetailCell", kCellStyleSubtitle);
    std::string main, secondary;
    if (path->row() == 0) {
        // The stored hour and minute pass through the clamp helpers before being narrowed to 32
        // bits and formatted.
        main = alarm_ ? WakeAlarmsAppUtility::timeStringForHourMinutesCalendarFormatter(
                            static_cast<int32_t>(WakeAlarmsAppClampHour(alarm_->hour())),
                            static_cast<int32_t>(WakeAlarmsAppClampMinute(alarm_->minute())), calendar(), dateFormatter())
                      : "";
        secondary = WakeAlarmsAppLocalizedString("CHANGE_TIME_TEXT");
    } else if (path->row() == 1) {
        // The flags follow the order of the words in the method's name: long version off,
        // every-weekday version on, show-never on. A missing alarm is shown as schedule 0, the
        // same as no repeat.
        main = QZAlarmManager::daySettingToStringLongVersionEveryWeekdayVersionShowNever(alarm_ ? alarm_->repeatSchedule() : 0,
                                                                                        false, true, true);
        secondary = WakeAlarmsAppLocalizedString("REPEAT_TEXT");
    } else {
        main = alarm_ ? alarm_->displayTitle() : "";
        secondary = WakeAlarmsAppLocalizedString("LABEL_TEXT");
    }
    cell->textLabel()->setText(main);
    cell->textLabel()->setTextColor(UIColor::whiteColor());
    cell->textLabel()->setBackgroundColor(UIColor::clearColor());
    cell->detailTextLabel()->setText(secondary);
    cell->detailTextLabel()->setTextColor(UIColor::lightGrayColor());
    cell->detailTextLabel()->setBackgroundColor(UIColor::clearColor());
    return cell;
}

void WakeAlarmsAppDetailViewController::tableViewDidSelectRowAtIndexPath(const Id &tableObject, const Id &indexPath) {
    auto path = pathOf(indexPath);
    auto nav = platform::runtime::cast<UINavigationController>(navigationController());
    if (!path) return;
    auto self = shared_from_this();
    // The navigation controller is needed for pushing a screen, not for deleting, so the delete
    // row below works without it. Row 3, snooze, has no branch here because its switch does the
    // work.
    if (path->section() == 0 && nav) {
        if (path->row() == 0) {
            auto picker = make<WakeAlarmsAppWOTViewController>(WakeAlarmsAppWOTViewController::runtimeClass(),
                                                               "initWithAlarm:"_sel, Id(alarm_));
            picker->setDelegate(self);
            nav->pushViewControllerAnimated(picker, true);
        } else if (path->row() == 1) {
            // The picker gets alarm_ itself and writes each choice straight into it. Nothing has
            // to be copied back on return; the delegate set below tells the editor that the alarm
            // changed.
            auto picker = make<WakeAlarmsAppRepeatViewController>(WakeAlarmsAppRepeatViewController::runtimeClass(),
                                                                  "initWithAlarm:"_sel, Id(alarm_));
            picker->setDelegate(self);
            nav->pushViewControllerAnimated(picker, true);
        } else if (path->row() == 2) {
            if (!dictation_) _setupDictationController();
            nav->pushViewControllerAnimated(dictation_, true);
        }
    } else if (path->section() == 1) {
        _handleDeleteButton();
    }
    // Runs for the rows that push a screen too, so the row is no longer highlighted when the user
    // comes back.
    if (auto table = platform::runtime::cast<UITableView>(tableObject)) table->deselectRowAtIndexPathAnimated(indexPath, true);
}

void WakeAlarmsAppDetailViewController::_handleSnoozeValueChanged(const Id &sender) {
    auto sw = platform::runtime::cast<UISwitch>(sender);
    if (!sw || !alarm_) return;
    // The alarm is changed before the report, so a delegate that reads it on being told sees the
    // new value.
    alarm_->setAllowsSnooze(sw->isOn());
    alarmWasModified();
}

// Pops whatever is on top of the navigation stack. That is the editor after a delete, but the
// dictation screen when called from the rapidpad callbacks.
void WakeAlarmsAppDetailViewController::popSelf() {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        send<Id(bool)>(nav, "popViewControllerAnimated:"_sel, true);
}

// Not animated, unlike popSelf, and it takes away any screens stacked above the list in one step.
void WakeAlarmsAppDetailViewController::popToRoot() {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        send<Id(bool)>(nav, "popToRootViewControllerAnimated:"_sel, false);
}

void WakeAlarmsAppDetailViewController::_handleDeleteButton() {
    // The request has to come first, as it passes the alarm that the next line lets go.
    WakeAlarmsAppDelegateRequestDeleteAlarm(delegate(), alarm_);
    // With alarm_ null, sameAlarm matches nothing, so a removal notification arriving from here on
    // does not pop to the root as well.
    alarm_ = nullptr;
    // Deleted: leaving saves nothing.
    alarmModified_ = false;
    // The modified flag must be cleared by now: the pop leads to viewWillDisappear, which would
    // otherwise ask the delegate to save the alarm just deleted.
    popSelf();
}

void WakeAlarmsAppDetailViewController::rapidpadTextEntered(const Id &, const Id &text) {
    auto attributed = platform::runtime::cast<QFAttributedString>(text);
    // An object that is not an attributed string is treated like empty input. Either one leaves
    // the old title in place, so a label cannot be erased by entering nothing.
    const std::string entered = attributed ? attributed->string() : std::string();
    if (!entered.empty() && alarm_) {
        alarmWasModified();
        alarm_->setTitle(boundedTitle(entered));
        if (auto table = tableView())
            table->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(QFIndexPath::indexPathForRowInSection(2, 0))}), 5);
    }
    // Done for empty input as well, so a used dictation screen is not pushed again.
    _setupDictationController();
    popSelf();
}

void WakeAlarmsAppDetailViewController::rapidpadInputCancelled(const Id &) {
    _setupDictationController();
    popSelf();
}

// Sets the flag that leads to a save on exit and that makes _alarmDidUpdate ignore outside
// changes, then passes the news up. Pickers reach it through the delegate call, the editor's own
// handlers directly.
void WakeAlarmsAppDetailViewController::alarmWasModified() {
    alarmModified_ = true;
    WakeAlarmsAppDelegateAlarmWasModified(delegate());
}

void WakeAlarmsAppDetailViewController::saveEditedAlarm(bool) {
    // The detail editor never saves itself: its own exit does.
    alarmWasModified();
}

// The editor has no answer of its own; a picker's question goes through it to the next delegate
// up.
bool WakeAlarmsAppDetailViewController::pushAlertsEnabled() { return WakeAlarmsAppDelegatePushAlertsEnabled(delegate()); }

void WakeAlarmsAppDetailViewController::_alarmDidUpdate(const Id &note) {
    // Once the user has changed something, the local edit wins and outside updates are left aside.
    // Taking one up would overwrite choices not yet saved.
    if (alarmModified_ || !alarm_) return;
    for (const Id &o : WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(note))) {
        if (!sameAlarm(o, alarm_)) continue;
        // Taken up in place: the list holds this same object, so its later
        // save carries the update instead of the stale copy.
        alarm_->_setRecord(platform::runtime::cast<QZAlarm>(o)->_record());
        tableView()->reloadData();
        return;
    }
}

void WakeAlarmsAppDetailViewController::_alarmDeleted(const Id &note) {
    for (const Id &o : WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(note)))
        if (sameAlarm(o, alarm_)) {
            // Cleared before the pop, because leaving with the flag set would ask the delegate to
            // save an alarm that has just been removed.
            alarmModified_ = false;
            popToRoot();
            return;
        }
}

// A reset pops the editor whichever alarm it shows, since the notification is not matched against
// alarm_. Pending edits are given up in the same way as for a deletion.
void WakeAlarmsAppDetailViewController::_alarmStateChanged() {
    alarmModified_ = false;
    popToRoot();
}

void WakeAlarmsAppDetailViewController::_timeOrLocaleChanged(const Id &) {
    // The formatter has to be renewed before the time row is reloaded, or the row would be drawn
    // with the old locale or zone.
    _initDateFormatter();
    if (auto table = tableView())
        table->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(QFIndexPath::indexPathForRowInSection(0, 0))}), 5);
}

void WakeAlarmsAppDetailViewController::_systemTextSizeChanged() {
    if (auto table = tableView()) table->reloadData();
}

// ---- the repeat picker ----

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppRepeatViewController) {
    using C = WakeAlarmsAppRepeatViewController;
    c.method<&C::initWithAlarm>("initWithAlarm:");
    c.property<&C::alarm>("alarm");
    c.property<&C::delegate, &C::setDelegate>("delegate");
    c.method<&C::loadView>("loadView");
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewWillDisappear>("viewWillDisappear:");
    c.method<&C::_updateFirstWeekday>("_updateFirstWeekday");
    c.method<&C::_localeChanged>("_localeChanged:");
    c.method<&C::_alarmDeleted>("_alarmDeleted:");
    c.method<&C::_alarmStateChanged>("_alarmStateChanged");
    c.method<&C::maskForIndexPath>("maskForIndexPath:");
    c.method<&C::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.ivar<&C::alarm_>("_alarm");
    c.ivar<&C::repeatMask_>("_repeatMask");
    c.ivar<&C::firstWeekday_>("_firstWeekday");
    c.ivar<&C::delegate_>("_delegate", kWakeAlarmsAppEditDelegateProtocol);
}

Id WakeAlarmsAppRepeatViewController::initWithAlarm(const Id &alarm) {
    Id self = sendSuper<Id(int64_t)>(KUICTableViewController::runtimeClass(), this, "initWithStyle:"_sel,
                                     int64_t{UITableViewStyleGrouped});
    alarm_ = platform::runtime::cast<QZMutableAlarm>(alarm);
    // Bits outside the seven days are masked off, because a preset is ticked on exact equality and
    // a stray bit would keep it from matching. Without an alarm the picker starts with no day
    // chosen.
    repeatMask_ = alarm_ ? static_cast<uint32_t>(alarm_->repeatSchedule() & platform::timeapps::kRepeatEveryDay) : 0;
    // Row-to-day mapping depends on this value, so it is set before the table can ask for cells.
    _updateFirstWeekday();
    return self;
}

void WakeAlarmsAppRepeatViewController::loadView() {
    sendSuper<void()>(KUICTableViewController::runtimeClass(), this, "loadView"_sel);
    view()->setBackgroundColor(UIColor::blackColor());
    tableView()->setTintColor(UIColor::systemGreenColor());
}

void WakeAlarmsAppRepeatViewController::viewDidLoad() { setNeedsStatusBarAppearanceUpdate(); }

void WakeAlarmsAppRepeatViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    if (auto nav = platform::runtime::cast<UIViewController>(navigationController()))
        nav->setTitle(WakeAlarmsAppLocalizedString("STATUSBAR_REPEAT_ALARM_TITLE"));
    _updateFirstWeekday();
    std::weak_ptr<WakeAlarmsAppRepeatViewController> weak = selfOf(this);
    // Clears first for the same reason as in the editor: appearing twice must not register the
    // handlers twice.
    observers_.clear();
    observers_.observe(platform::timeapps::QZAlarmManagerAlarmsRemoved, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_alarmDeleted(note);
    });
    observers_.observe(platform::timeapps::QZAlarmManagerStateReset, [weak](const auto &) {
        if (auto s = weak.lock()) s->_alarmStateChanged();
    });
    observers_.observe(QFCurrentLocaleDidChangeNotification, [weak](const auto &note) {
        if (auto s = weak.lock()) s->_localeChanged(note);
    });
}

void WakeAlarmsAppRepeatViewController::viewWillDisappear(bool animated) {
    observers_.clear();
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

// Decides which day stands in the first row. The repeat mask is tied to days, not rows, so a new
// first weekday moves the rows and their ticks without altering the schedule.
void WakeAlarmsAppRepeatViewController::_updateFirstWeekday() {
    firstWeekday_ = static_cast<uint32_t>(platform::locale::firstWeekdayForLocale(platform::locale::currentLocaleIdentifier()));
}

void WakeAlarmsAppRepeatViewController::_localeChanged(const Id &) {
    _updateFirstWeekday();
    // Asking for the table could load the view, so a screen not yet loaded is left alone; it will
    // use the new weekday when its cells are made.
    if (isViewLoaded()) tableView()->reloadData();
}

// Leaves the editor beneath the picker as well, since neither has an alarm to edit after a removal
// or reset.
void WakeAlarmsAppRepeatViewController::popToRoot() {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        send<Id(bool)>(nav, "popToRootViewControllerAnimated:"_sel, false);
}

void WakeAlarmsAppRepeatViewController::_alarmDeleted(const Id &note) {
    for (const Id &o : WakeAlarmsAppAlarmsOfNotification(platform::runtime::cast<QFNotification>(note)))
        if (sameAlarm(o, alarm_)) return popToRoot();
}

void WakeAlarmsAppRepeatViewController::_alarmStateChanged() { popToRoot(); }

// Translates a row into the schedule bits it stands for. A missing path or a row out of range
// gives 0, which names no day.
uint32_t WakeAlarmsAppRepeatViewController::maskForIndexPath(const Id &indexPath) const {
    auto path = pathOf(indexPath);
    if (!path) return 0;
    if (path->section() == 0) {
        // The presets do not depend on the first weekday: 127 is all seven bits, 31 is bits 0 to
        // 4, and 96 is 32 + 64, bits 5 and 6. The last two share no bit and together make 127.
        static const uint32_t kPresets[] = {127, 31, 96};
        return path->row() >= 0 && path->row() < 3 ? kPresets[path->row()] : 0;
    }
    if (path->row() < 0 || path->row() > 6) return 0;
    // Row offset plus first weekday, wrapped around seven, gives the bit. With firstWeekday_ 2,
    // row 0 gives (2 + 0 + 5) % 7 = 0 and the rows run through bits 0 to 6; with 1, row 0 gives
    // bit 6 and row 1 bit 0. Seven rows in sequence cover seven different bits.
    return 1u << ((firstWeekday_ + static_cast<uint32_t>(path->row()) + 5) % 7);
}

// A preset is ticked when it equals the whole mask, a day when its bit is in it. Mask 31 ticks the
// second preset and five days; adding bit 5 makes 63, which ticks six days and no preset.
bool WakeAlarmsAppRepeatViewController::ticked(int64_t section, uint32_t mask) const {
    return section == 0 ? mask == repeatMask_ : (repeatMask_ & mask) != 0;
}

int64_t WakeAlarmsAppRepeatViewController::numberOfSectionsInTableView(const Id &) { return 2; }

int64_t WakeAlarmsAppRepeatViewController::tableViewNumberOfRowsInSection(const Id &, int64_t section) {
    // These counts must agree with the row limits in maskForIndexPath; a further row would get
    // mask 0.
    return section == 0 ? 3 : section == 1 ? 7 : 0;
}

Id WakeAlarmsAppRepeatViewController::tableViewCellForRowAtIndexPath(const Id &tableObject, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableObject);
    auto path = pathOf(indexPath);
    if (!table || !path) return nullptr;
    auto cell = platform::runtime::cast<UITableViewCell>(table->dequeueReusableCellWithIdentifier("WakeAlarmsAppRepeatCell"));
    if (!cell) {
        cell = make<UITableViewCell>(KUICTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                     kCellStyleDefault, std::string("WakeAlarmsAppRepeatCell"));
        // Set once at creation, as the colour is the same in both sections. Text and tick depend
        // on the row and are set below on every pass, because presets and days share one reuse
        // identifier.
        cell->textLabel()->setTextColor(UIColor::whiteColor());
    }
    const uint32_t mask = maskForIndexPath(indexPath);
    cell->textLabel()->setAttributedText(
        hyphenated(QZAlarmManager::daySettingToStringLongVersionEveryWeekdayVersionShowNever(mask, true, false, true), 0.25f));
    cell->setAccessoryType(ticked(path->section(), mask) ? kAccessoryCheckmark : 0);
    return cell;
}

void WakeAlarmsAppRepeatViewController::tableViewDidSelectRowAtIndexPath(const Id &tableObject, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableObject);
    auto path = pathOf(indexPath);
    if (!path || path->section() < 0 || path->section() > 1) return;
    const uint32_t m = maskForIndexPath(indexPath);
    auto cell = table ? platform::runtime::cast<UITableViewCell>(table->cellForRowAtIndexPath(indexPath)) : nullptr;
    // The tick the user sees decides the direction of the toggle. If the table has no cell for the
    // row, the same answer is worked out from the mask.
    const bool isTicked = cell ? cell->accessoryType() == kAccessoryCheckmark : ticked(path->section(), m);
    // A day switches its own bit and leaves the others: with mask 31, tapping the ticked day of
    // bit 2 gives 31 & ~4 = 27. A preset replaces the whole mask, so tapping 96 while 31 is set
    // gives 96, and tapping a ticked preset gives 0, no repeat.
    if (path->section() == 1) repeatMask_ = isTicked ? repeatMask_ & ~m : repeatMask_ | m;
    else repeatMask_ = isTicked ? 0 : m;
    if (table) table->deselectRowAtIndexPathAnimated(indexPath, true);
    // Written on every tap, not on leaving, so the shared alarm is up to date however the picker
    // is closed. It comes before the delegate call, which may read the schedule.
    if (alarm_) alarm_->setRepeatSchedule(repeatMask_);
    WakeAlarmsAppDelegateAlarmWasModified(delegate());
    if (!table) return;
    // One tap can change ticks in both sections: clearing bit 0 from 31 leaves 30, which unticks
    // that day and the second preset. The visible rows are therefore all set again; rows out of
    // sight get their tick when their cell is made.
    for (const Id &p : objectsOf(table->indexPathsForVisibleRows())) {
        auto visiblePath = pathOf(p);
        auto c = platform::runtime::cast<UITableViewCell>(table->cellForRowAtIndexPath(p));
        if (visiblePath && c) c->setAccessoryType(ticked(visiblePath->section(), maskForIndexPath(p)) ? kAccessoryCheckmark : 0);
    }
}

}  // namespace apps
