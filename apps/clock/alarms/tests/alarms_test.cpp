// The alarm app in process: its application launched as the process's,
// the time-app service served here, the test clock for the transitions.
// Changes of "another process" go straight to the service; the app's
// manager then reads the store as it does on the change notification.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "apps/clock/alarms/app_delegate.h"
#include "apps/clock/alarms/detail_view_controller.h"
#include "apps/clock/alarms/list_cells.h"
#include "apps/clock/alarms/wot_view_controller.h"
#include "apps/clock/shared/support.h"
#include "platform/base/format.h"
#include "platform/kdebug/kdebug.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace apps {
namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;
using platform::Value;
using timeapps::AlarmRecord;
using timeapps::QZAlarm;
using timeapps::QZMutableAlarm;

// The tests work from two sides: the app is driven by touches, crown turns and selectors, and the
// result is read from service_, which holds what was really written. Alarms added before launch()
// are in the list from the start; later ones arrive through a refresh of the manager.
class AlarmsTest : public UITestCase {
  protected:
    void SetUp() override {
        // Zone and locale are set before the base fixture starts, and tzset makes the C library
        // take up the new zone. With en_US the times have the 12-hour form, such as 8:15AM.
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("LC_ALL", "en_US", 1);
        UITestCase::SetUp();
        // The temporary root is made before the service opens its store and is released after the
        // service in TearDown.
        root_ = std::make_unique<corvel::testing::TempRoot>();
        setMainBundlePath(WAKEALARMSAPP_RESOURCES_DIR);
        // These measures are static and would carry over from one test to the next, so they are
        // cleared here and again in TearDown.
        KUICResetDeviceIsCompactForTesting();
        WakeAlarmsAppMainListCell::_resetMeasuresForTesting();
        platform::Error error;
        service_ = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        // A fatal failure in SetUp makes gtest skip the test body, so the helpers can use service_
        // without checking it.
        ASSERT_TRUE(service_);
        timeapps::serveInProcessForTesting(service_);
        // Tests compare trace counts with absolute numbers, so the recording has to start empty.
        platform::kdebug::clearRecordedEvents();
    }
    void TearDown() override {
        // The app goes first, while its service can still answer. The in-process hook is then
        // cleared before service_ lets go of the object it was serving.
        app_.reset();
        UITestCase::TearDown();
        timeapps::serveInProcessForTesting(nullptr);
        service_.reset();
        root_.reset();
        unsetenv("LC_ALL");
        KUICResetDeviceIsCompactForTesting();
        WakeAlarmsAppMainListCell::_resetMeasuresForTesting();
    }

    void launch() {
        app_ = platform::runtime::cast<WakeAlarmsAppAppDelegate>(
            Id(UIApplication::launch("WakeAlarmsAppAppDelegate", "WakeAlarmsAppAppDelegate")));
        ASSERT_TRUE(app_);
        settle();
    }
    // Through the layout pass and past the transitions.
    void settle() {
        // The first pass handles pending input and layout, the clock then moves one second so that
        // running transitions end, and the second pass handles what their ending set off. Each
        // call therefore costs a second of test time, which the tests with delays count on.
        input::settle();
        advance(1);
        input::settle();
    }
    // Another process's change, read by the app as on the change notification.
    Value other(const char *command, const Value &payload, const char *key = "Alarm") {
        // The payload goes under "Alarm" when it is a whole record and under "ID" when a removal
        // names the alarm. The request goes to the service directly, so the app's manager learns
        // of it only through the _refresh below, which is left out as long as no app has been
        // launched.
        Value r(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value(command)}});
        r.set(key, payload);
        Value reply = service_->handle(r, timeapps::PeerRights{true, false});
        if (app_) app_->alarmManager()->_refresh();
        settle();
        return reply;
    }
    AlarmRecord record(const std::string &id, int64_t hour, int64_t minute, const std::string &title = "",
                       bool enabled = true) {
        AlarmRecord r;
        r.alarmID = id;
        r.hour = hour;
        r.minute = minute;
        r.title = title;
        r.enabled = enabled;
        return r;
    }
    void add(const AlarmRecord &r) { other("add", r.toValue()); }
    // Returns a copy of the service's record, not the app's view of it, so a check on it shows
    // that a change reached the store. It is empty for an unknown ID; test that first where the
    // alarm may be gone.
    std::optional<AlarmRecord> stored(const std::string &id) {
        for (const auto &a : service_->alarms())
            if (a.alarmID == id) return a;
        return std::nullopt;
    }
    std::shared_ptr<WakeAlarmsAppNavigationController> nav() { return app_->navigationController(); }
    Id visible() { return nav()->visibleViewController(); }
    // Looks the cell up again at every call, because a reload can put a different cell in the row.
    // A pointer kept from before a change may no longer be the cell on screen.
    std::shared_ptr<WakeAlarmsAppMainListCell> rowCell(int64_t row) {
        return platform::runtime::cast<WakeAlarmsAppMainListCell>(
            app_->alarmViewController()->tableView()->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(row, 0)));
    }
    // Sends the delegate's selector to the controller instead of tapping, so the row's position on
    // screen does not matter. The new screen is in place on return because of the settle.
    void select(const Id &controller, const std::shared_ptr<UITableView> &table, int64_t section, int64_t row) {
        platform::runtime::send<void(Id, Id)>(controller, "tableView:didSelectRowAtIndexPath:"_sel, Id(table),
                                             Id(QFIndexPath::indexPathForRowInSection(row, section)));
        settle();
    }
    // The list's row opened in the detail editor.
    std::shared_ptr<WakeAlarmsAppDetailViewController> openDetail(int64_t row) {
        select(app_->alarmViewController(), app_->alarmViewController()->tableView(), 0, row);
        // The cast gives null when some other screen came up, so callers assert the result before
        // they use it.
        return platform::runtime::cast<WakeAlarmsAppDetailViewController>(visible());
    }
    std::shared_ptr<WakeAlarmsAppWOTViewController> picker() {
        return platform::runtime::cast<WakeAlarmsAppWOTViewController>(visible());
    }
    // Turns by steps relative to the time now shown, not to an absolute time. One step takes 10
    // units of crown travel: 7 hours are a turn of 70 and 30 minutes a turn of 300. With 0 the
    // wheel is left alone, though the minutes wheel still gets selected.
    void turnWheels(const std::shared_ptr<WakeAlarmsAppWOTViewController> &p, int64_t hours, int64_t minutes) {
        auto wheels = p->wotViewShown();
        wheels->setHoursSelected(true);
        if (hours) {
            ASSERT_TRUE(input::rotateCrown(static_cast<CGFloat>(hours) * 10));
        }
        // A tap on the minutes wheel selects it.
        auto minuteText = platform::format("%02lld", static_cast<long long>(wheels->minute()));
        // The wheel is found by the text it shows, which has two digits: minute 0 is looked for as
        // "00".
        auto found = input::findViewWithText(minuteText);
        ASSERT_TRUE(found) << dumpScreen();
        ASSERT_TRUE(input::tapText(minuteText)) << found->description() << dumpScreen();
        EXPECT_FALSE(wheels->hoursSelected());
        if (minutes) {
            ASSERT_TRUE(input::rotateCrown(static_cast<CGFloat>(minutes) * 10));
        }
        settle();
    }
    // Counts the updates that the app's own manager posts while work runs. Posts with a different
    // sender are not counted. The block refers to the local count, so the observer must be removed
    // before this returns.
    int updatesPosted(const std::function<void()> &work) {
        int count = 0;
        Id token = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
            timeapps::QZAlarmManagerAlarmsUpdated, app_->alarmManager(), nullptr, [&](const auto &) { ++count; });
        work();
        QFNotificationCenter::defaultCenter()->removeObserver(token);
        return count;
    }

    // Members are destroyed in reverse order, app, service, root, which is the same order that
    // TearDown follows.
    std::unique_ptr<corvel::testing::TempRoot> root_;
    std::shared_ptr<timeapps::TimeAppsService> service_;
    std::shared_ptr<WakeAlarmsAppAppDelegate> app_;
};

// ---- rows ----

TEST_F(AlarmsTest, ADisabledRowIsDimmedAndASwitchTouchTogglesAndWritesOnce) {
    add(record("A1", 7, 0, "Run"));
    add(record("A2", 8, 15, "Swim", false));
    launch();
    auto on = rowCell(0), off = rowCell(1);
    ASSERT_TRUE(on && off);
    EXPECT_TRUE(on->enableSwitch()->isOn());
    EXPECT_EQ(on->titleLabel()->textColor()->description(), UIColor::whiteColor()->description());
    EXPECT_FALSE(off->enableSwitch()->isOn());
    // The time label is cast to UILabel because both entries of the braced list must have one type
    // for the loop to compile.
    for (auto label : {std::static_pointer_cast<UILabel>(off->timeLabel()), off->titleLabel()})
        EXPECT_EQ(label->textColor()->description(), UIColor::colorWithWhiteAlpha(1, 0.3f)->description());
    EXPECT_EQ(off->timeLabel()->attributedText()->string(), "8:15AM");

    // A touch at the row's right edge, beside the switch, is the switch's.
    const CGRect row = on->convertRectToView(on->bounds(), nullptr);
    const int writes = updatesPosted([&] {
        // One point inside the right edge lies beside the switch and still within the row.
        // Converting to a null view gives window coordinates, which is what the tap takes.
        ASSERT_TRUE(input::tap({CGRectGetMaxX(row) - 1, CGRectGetMidY(row)}));
        settle();
    });
    // Two updates would mean that one touch was written twice, none that it missed the switch or
    // opened the row instead.
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(stored("A1")->enabled);
    EXPECT_FALSE(rowCell(0)->enableSwitch()->isOn());
    EXPECT_TRUE(stored("A2") && !stored("A2")->enabled);
}

TEST_F(AlarmsTest, ALongLabelStaysClearOfTheSwitchAndRightToLeftMirrors) {
    // 120 wide letters do not fit even at the smallest scale of 0.75, so the label's frame has to
    // end before the switch and not merely happen to be short.
    add(record("L", 9, 45, std::string(120, 'w')));
    launch();
    auto cell = rowCell(0);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->titleLabel()->minimumScaleFactor(), 0.75f);
    EXPECT_LE(CGRectGetMaxX(cell->titleLabel()->frame()), cell->enableSwitch()->frame().origin.x);
    const CGRect ltrTime = cell->timeLabel()->frame();
    EXPECT_EQ(ltrTime.origin.x, 8);

    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    cell->setNeedsLayout();
    cell->layoutIfNeeded();
    const CGRect K = cell->contentView()->bounds();
    // The 8 points that were on the left are now on the right. With a content width of 150 and a
    // time 60 wide, for example, the time would start at 150 - 60 - 8 = 82.
    EXPECT_EQ(cell->timeLabel()->frame().origin.x, K.size.width - ltrTime.size.width - 8);
    EXPECT_LT(cell->enableSwitch()->frame().origin.x, cell->timeLabel()->frame().origin.x);
}

// The text engine's digits are wider than the row's time font was chosen
// for: a wide time shrinks until it shows whole, its designator too, clear of
// the switch on either screen, and one narrow enough keeps the full size.
TEST_F(AlarmsTest, AWideTimeShrinksToShowWholeBesideTheSwitch) {
    const struct {
        int64_t hour, minute;
        const char *text;
    } times[] = {{23, 58, "11:58PM"}, {10, 8, "10:08AM"}, {12, 0, "12:00PM"}, {1, 11, "1:11AM"}};
    for (int64_t variant : {int64_t{0}, int64_t{1}}) {
        SCOPED_TRACE(variant ? "large" : "compact");
        // Each size gets an application of its own. The variant is set before the cached measures
        // are cleared, and both before launch(), so that no row is measured for the previous
        // screen.
        app_.reset();
        UIApplication::_reset();
        setDeviceVariant(variant);
        KUICResetDeviceIsCompactForTesting();
        WakeAlarmsAppMainListCell::_resetMeasuresForTesting();
        // The text of a time is also its alarm's ID. The first round has nothing to remove; the
        // second clears the four alarms of the first, which are still in the service, before they
        // are added again.
        for (const auto &t : times) other("remove", Value(std::string(t.text)), "ID");
        for (const auto &t : times) add(record(t.text, t.hour, t.minute));
        launch();
        for (int64_t row = 0; row < 4; ++row) {
            auto cell = rowCell(row);
            ASSERT_TRUE(cell);
            auto time = cell->timeLabel();
            SCOPED_TRACE(time->attributedText()->string());
            const CGRect f = time->convertRectToView(time->bounds(), cell);
            // sizeThatFits with a zero size gives the width the text wants at its present font. If
            // that is no more than the frame's width, nothing is cut off; the 0.01 allows for
            // rounding.
            EXPECT_LE(time->sizeThatFits(CGSizeZero).width, f.size.width + 0.01) << "cut short";
            EXPECT_LE(CGRectGetMaxX(f), cell->enableSwitch()->frame().origin.x + 0.01) << "under the switch";
            EXPECT_LE(time->font()->pointSize(), cell->_timeFont()->pointSize());
            // The row is recognised by its text, so the check does not depend on the order of the
            // list. Without it, a cell that shrank every time would pass as well.
            if (variant == 1 && time->attributedText()->string() == "1:11AM") {
                EXPECT_EQ(time->font()->pointSize(), cell->_timeFont()->pointSize());
            }
        }
    }
}

// ---- the list ----

TEST_F(AlarmsTest, TheListReloadsOnlyTheUpdatedRowAndFollowsAddsAndRemovals) {
    // Gives R0 at 6:00, R1 at 7:00 and R2 at 8:00. The update below moves R1 to 7:05, which keeps
    // it in row 1, so a reload of any other row cannot be put down to a change of order.
    for (int i = 0; i < 3; ++i) add(record("R" + std::to_string(i), 6 + i, 0));
    launch();
    auto table = app_->alarmViewController()->tableView();
    EXPECT_EQ(table->numberOfRowsInSection(0), 3);
    EXPECT_EQ(table->numberOfRowsInSection(1), 1);
    // A row not made again keeps what was written on it here.
    auto mark = [&] {
        for (int64_t r = 0; r < 3; ++r) rowCell(r)->titleLabel()->setText("untouched");
    };
    auto untouched = [&](int64_t r) { return rowCell(r)->titleLabel()->text() == "untouched"; };
    mark();
    other("update", record("R1", 7, 5).toValue());
    EXPECT_EQ(platform::kdebug::countOfCode(kWakeAlarmsAppTraceAlarmUpdatedStart), 1u);
    EXPECT_EQ(platform::kdebug::countOfCode(kWakeAlarmsAppTraceAlarmUpdatedEnd), 1u);
    EXPECT_TRUE(untouched(0));
    EXPECT_TRUE(untouched(2));
    EXPECT_FALSE(untouched(1));
    EXPECT_EQ(rowCell(1)->alarm()->minute(), 5);

    // An update naming an alarm the list does not have changes nothing; one
    // naming two reloads the table.
    auto stray = std::make_shared<QZAlarm>();
    // An alarm object filled by hand with an ID the store does not hold. The notification can then
    // name an alarm that is missing from the list.
    stray->_setRecord(record("elsewhere", 1, 1));
    // Builds the same kind of user info the handlers read: the alarms as an array under the
    // manager's alarms key.
    auto infoOf = [](std::vector<Id> alarms) {
        return std::make_shared<platform::runtime::QFDictionary>(
            platform::runtime::QFDictionary::Entries{{timeapps::QZAlarmManagerAlarmsKey, arrayOf(std::move(alarms))}});
    };
    auto center = QFNotificationCenter::defaultCenter();
    mark();
    center->postNotificationNameObjectUserInfo(timeapps::QZAlarmManagerAlarmsUpdated, nullptr, infoOf({stray}));
    EXPECT_TRUE(untouched(0) && untouched(1) && untouched(2));
    // An empty added list is not even a reload.
    center->postNotificationNameObjectUserInfo(timeapps::QZAlarmManagerAlarmsAdded, nullptr, infoOf({}));
    EXPECT_TRUE(untouched(0) && untouched(1) && untouched(2));
    // This post must have an effect, and it is sent without a sender just like the two before it.
    // That shows the earlier ones were quiet because of what they named, not because they failed
    // to reach the list.
    center->postNotificationNameObjectUserInfo(timeapps::QZAlarmManagerAlarmsUpdated, nullptr,
                                               infoOf({rowCell(0)->alarm(), rowCell(2)->alarm()}));
    EXPECT_FALSE(untouched(0) || untouched(1) || untouched(2));

    other("remove", Value("R0"), "ID");
    EXPECT_EQ(table->numberOfRowsInSection(0), 2);
    EXPECT_EQ(table->numberOfRowsInSection(1), 1);
    EXPECT_EQ(platform::kdebug::countOfCode(kWakeAlarmsAppTraceAlarmDeletedEnd), 1u);
    // The add row keeps its own gap above it.
    EXPECT_EQ(platform::runtime::send<CGFloat(Id, int64_t)>(app_->alarmViewController(), "tableView:heightForHeaderInSection:"_sel,
                                                         Id(table), int64_t{1}),
              7.0f);
}

TEST_F(AlarmsTest, AddingSetsTheTimeOnTheWheelsAndTheStoreHoldsTheAlarm) {
    launch();
    ASSERT_TRUE(input::tapText("Add Alarm"));
    settle();
    auto p = picker();
    ASSERT_TRUE(p);
    // No swipe back off the wheels.
    EXPECT_FALSE(nav()->_interactivePop());
    // A new alarm starts at 0:00, so turning by 7 and 30 steps gives 7:30.
    turnWheels(p, 7, 30);
    ASSERT_TRUE(input::tapText("Set"));
    settle();
    // Asserted, not just expected, because the next line takes element 0 and an empty list would
    // have none.
    ASSERT_EQ(service_->alarms().size(), 1u);
    const AlarmRecord r = service_->alarms()[0];
    EXPECT_EQ(r.hour, 7);
    EXPECT_EQ(r.minute, 30);
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(platform::runtime::cast<WakeAlarmsAppMainViewController>(visible()));
    // The row must carry the ID that the service holds, which shows that the list displays the
    // stored alarm and not a leftover of the editing.
    EXPECT_EQ(rowCell(0)->alarm()->alarmIDString(), r.alarmID);
    EXPECT_FALSE(app_->alarmViewController()->editedAlarm());
    // The picker had the swipe back turned off; the setting belongs to the navigation controller,
    // so it has to be restored once the picker is gone.
    EXPECT_TRUE(nav()->interactivePopGestureRecognizer()->isEnabled());
}

TEST_F(AlarmsTest, ThePickerCancelsSavesOnResignAndKeepsItsTimeAcrossTheClockForm) {
    // Cancel after turning: nothing is written, nothing added.
    launch();
    ASSERT_TRUE(input::tapText("Add Alarm"));
    settle();
    // Moves only the hours, yet the picker now holds a changed time, so Cancel has something to
    // throw away.
    turnWheels(picker(), 3, 0);
    ASSERT_TRUE(input::tapText("Cancel"));
    settle();
    EXPECT_TRUE(service_->alarms().empty());
    EXPECT_FALSE(app_->alarmViewController()->editedAlarm());

    // A new alarm whose wheels never moved is added on resign, at its default time.
    ASSERT_TRUE(input::tapText("Add Alarm"));
    settle();
    app_->_resignActive();
    settle();
    ASSERT_EQ(service_->alarms().size(), 1u);
    EXPECT_EQ(service_->alarms()[0].hour, 0);
    // The app is made active again before the next part, which goes on with the alarm just added.
    app_->_becomeActive();

    // An existing alarm's time picker: the form follows the locale and keeps the time;
    // resigning with moved wheels writes it.
    auto detail = openDetail(0);
    ASSERT_TRUE(detail);
    select(detail, detail->tableView(), 0, 0);
    auto p = picker();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->is24HourDial());
    // The alarm stands at 0:00, so 15 steps pass noon on the 12-hour wheels and end at 3 PM, held
    // as hour 15. An hour above 12 shows whether the change of form keeps the half of the day.
    turnWheels(p, 15, 20);
    // Changing the variable alone tells the app nothing; the call after it stands in for the
    // system's notice that the locale has changed.
    setenv("LC_ALL", "en_GB", 1);
    app_->_currentLocaleChanged();
    settle();
    EXPECT_TRUE(p->is24HourDial());
    // Both forms have their own wheel view, and the time has to be carried from one to the other.
    // The checks on hour and minute therefore read the 24-hour view, which was not the one turned.
    EXPECT_EQ(p->wotViewShown(), p->wotView24());
    EXPECT_TRUE(p->wotView12()->isHidden());
    EXPECT_EQ(p->wotViewShown()->hour(), 15);
    EXPECT_EQ(p->wotViewShown()->minute(), 20);
    app_->_resignActive();
    settle();
    EXPECT_EQ(service_->alarms()[0].hour, 15);
    EXPECT_EQ(service_->alarms()[0].minute, 20);
    EXPECT_TRUE(platform::runtime::cast<WakeAlarmsAppMainViewController>(visible()));
}

TEST_F(AlarmsTest, ASleepAlarmsBedtimeIsWhatTheWheelsSetWhenAsked) {
    // No app is launched here: the picker is made directly on an alarm in memory, and _saveAlarm
    // writes back to that object.
    auto alarm = make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), "init"_sel);
    alarm->setSleepAlarm(true);
    alarm->setHour(6);
    alarm->setBedtimeHour(22);
    alarm->setBedtimeMinute(99);  // out of range from a store: clamped before the wheels
    auto p = make<WakeAlarmsAppWOTViewController>(WakeAlarmsAppWOTViewController::runtimeClass(), "initWithAlarm:modifyBedtime:"_sel,
                                                  Id(alarm), true);
    // Asking for the view loads it; the wheels have to be there before their time can be read.
    p->view();
    EXPECT_EQ(p->wotViewShown()->hour(), 22);
    EXPECT_EQ(p->wotViewShown()->minute(), 59);
    p->wotViewShown()->setHourAndMinute(23, 10);
    p->_saveAlarm();
    EXPECT_EQ(alarm->bedtimeHour(), 23);
    EXPECT_EQ(alarm->bedtimeMinute(), 10);
    // The bedtime is saved on its own and the wake hour stays at 6. Hours written to the wrong
    // pair of fields would show here as 23.
    EXPECT_EQ(alarm->hour(), 6);
}

// ---- the detail editor ----

TEST_F(AlarmsTest, SnoozeLabelAndDeleteInTheDetailEditor) {
    // D starts switched off, so that the check for enabled after the save can tell a real change
    // from the value it had before.
    add(record("D", 7, 0, "Gym", false));
    add(record("E", 9, 0, "Work"));
    launch();
    auto detail = openDetail(0);
    ASSERT_TRUE(detail);
    // Toggling snooze and going back saves, and saving switches the alarm on.
    auto snooze = platform::runtime::cast<UISwitch>(
        Id(platform::runtime::cast<UITableViewCell>(detail->tableView()->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(3, 0)))
               ->accessoryView()));
    ASSERT_TRUE(snooze);
    // Setting a UISwitch from code sends no action, so the value-changed event is sent by hand, as
    // a touch would cause it.
    snooze->setOn(false);
    snooze->sendActionsForControlEvents(UIControlEventValueChanged);
    ASSERT_TRUE(app_->_statusBarBackButtonPressed());
    settle();
    EXPECT_FALSE(stored("D")->allowsSnooze);
    EXPECT_TRUE(stored("D")->enabled);
    EXPECT_FALSE(app_->alarmViewController()->editedAlarm());

    // An empty dictation changes nothing; a long one is held to the store's bound.
    detail = openDetail(0);
    select(detail, detail->tableView(), 0, 2);
    auto dictation = KUICDictationViewController::_visible();
    ASSERT_TRUE(dictation);
    dictation->_enterText("");
    settle();
    EXPECT_FALSE(detail->alarmModified());
    EXPECT_EQ(detail->alarm()->title(), "Gym");
    select(detail, detail->tableView(), 0, 2);
    // 300 characters are more than the bound, so the title must come back cut to exactly
    // kMaxTitleCharacters, first in the editor and then in the store.
    KUICDictationViewController::_visible()->_enterText(std::string(300, 'z'));
    settle();
    EXPECT_EQ(detail->alarm()->title().size(), timeapps::kMaxTitleCharacters);
    ASSERT_TRUE(app_->_statusBarBackButtonPressed());
    settle();
    EXPECT_EQ(stored("D")->title, std::string(timeapps::kMaxTitleCharacters, 'z'));

    // Delete removes the shown alarm.
    detail = openDetail(1);
    // Section 1 row 0 of the editor is the delete row. Row 1 of the list was E, since 9:00 comes
    // after 7:00.
    select(detail, detail->tableView(), 1, 0);
    EXPECT_FALSE(stored("E"));
    EXPECT_TRUE(platform::runtime::cast<WakeAlarmsAppMainViewController>(visible()));
    EXPECT_EQ(app_->alarmViewController()->tableView()->numberOfRowsInSection(0), 1);
}

TEST_F(AlarmsTest, OutsideChangesWhileTheEditorIsOpen) {
    add(record("U", 7, 0, "Old"));
    launch();
    auto list = app_->alarmViewController();
    auto detail = openDetail(0);
    ASSERT_TRUE(detail);
    // Before any local change an update refreshes the editor, and the list
    // saves the same fresh alarm: the update is not overwritten.
    other("update", record("U", 11, 45, "New").toValue());
    EXPECT_EQ(detail->alarm()->title(), "New");
    // Compares pointers, not contents. Had the list kept its earlier object, going back would save
    // "Old" over the update.
    EXPECT_EQ(list->editedAlarm(), detail->alarm());
    // Only marks the alarm as changed, with its fields as they are. From here on the editor's
    // 11:45 "New" counts as the user's own and wins over the outside 12:00 "Newer" when it is
    // saved.
    detail->alarmWasModified();
    other("update", record("U", 12, 0, "Newer").toValue());
    EXPECT_EQ(detail->alarm()->title(), "New");  // after a local change: ignored
    ASSERT_TRUE(app_->_statusBarBackButtonPressed());
    settle();
    EXPECT_EQ(stored("U")->hour, 11);
    EXPECT_EQ(stored("U")->title, "New");

    // An outside removal pops to the list, and a later save does not bring it back.
    detail = openDetail(0);
    // Marked as changed so that there would be something to save when the alarm is removed from
    // under the editor.
    detail->alarmWasModified();
    other("remove", Value("U"), "ID");
    EXPECT_TRUE(platform::runtime::cast<WakeAlarmsAppMainViewController>(visible()));
    // Resigning is a point at which an open edit gets saved, so an edited alarm still held by the
    // list would be stored again here.
    app_->_resignActive();
    settle();
    EXPECT_TRUE(service_->alarms().empty());
}

TEST_F(AlarmsTest, TheRepeatPickerTicksDaysAndPresets) {
    add(record("W", 7, 0));
    launch();
    struct Case {
        const char *locale;
        uint32_t firstDayBit;
    };
    // Bit 0 is Monday and bit 6 Sunday. The mask does not depend on the locale, only the order of
    // the rows does: the first row is Monday for en_GB and Sunday for en_US.
    for (const Case &c : {Case{"en_GB", 1u << 0}, Case{"en_US", 1u << 6}}) {
        SCOPED_TRACE(c.locale);
        setenv("LC_ALL", c.locale, 1);
        auto detail = openDetail(0);
        select(detail, detail->tableView(), 0, 1);
        auto repeat = platform::runtime::cast<WakeAlarmsAppRepeatViewController>(visible());
        ASSERT_TRUE(repeat);
        auto table = repeat->tableView();
        EXPECT_EQ(repeat->maskForIndexPath(QFIndexPath::indexPathForRowInSection(0, 1)), c.firstDayBit);
        // Searches for the row by its bit, because the same day sits in different rows in the two
        // locales. It gives -1 when no row has the bit.
        auto dayRow = [&](uint32_t bit) {
            for (int64_t r = 0; r < 7; ++r)
                if (repeat->maskForIndexPath(QFIndexPath::indexPathForRowInSection(r, 1)) == bit) return r;
            return int64_t{-1};
        };
        auto checked = [&](int64_t section, int64_t row) {
            return platform::runtime::cast<UITableViewCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(row, section)))
                       ->accessoryType() == 3;
        };
        select(repeat, table, 0, 1);             // weekdays
        select(repeat, table, 1, dayRow(1u << 4));  // Friday off
        // Weekdays are bits 0 to 4, together 31. Taking off Friday's 16 leaves 15, which no longer
        // equals the preset's mask, so the preset loses its tick.
        EXPECT_EQ(repeat->repeatMask(), 15u);
        EXPECT_FALSE(checked(0, 1));
        select(repeat, table, 0, 1);  // weekdays again: ticked now? no: its mask is not 15
        EXPECT_EQ(repeat->repeatMask(), 31u);
        select(repeat, table, 0, 1);  // ticked: no repeat
        EXPECT_EQ(repeat->repeatMask(), 0u);
        select(repeat, table, 1, dayRow(1u << 5));
        select(repeat, table, 1, dayRow(1u << 6));
        // 32 for Saturday and 64 for Sunday make 96, the weekend preset's mask. Its row is ticked
        // although the days were picked one by one, so the tick follows from the mask and not from
        // which row was touched.
        EXPECT_EQ(repeat->repeatMask(), 96u);
        EXPECT_TRUE(checked(0, 2));
        // The choice is in the editor's alarm at once, before the picker is left.
        EXPECT_EQ(detail->alarm()->repeatSchedule(), 96);
        // Resigning closes the open screens, so the second locale again starts from the list with
        // a new picker.
        app_->_resignActive();
        settle();
        app_->_becomeActive();
    }
}

// ---- the app ----

TEST_F(AlarmsTest, TheAppURLPopsAndScrollsOnlyToAnAlarmItKnows) {
    // Twenty alarms, one for each hour from 0 to 19, are more than fit on the screen. N19 is the
    // last, so bringing it into view has to move the table.
    for (int i = 0; i < 20; ++i) add(record("N" + std::to_string(i), i, 0));
    launch();
    auto table = app_->alarmViewController()->tableView();
    auto open = [&](const std::string &text) {
        // The editor is opened first so that a pop to the list can be seen; with the list already
        // on top it would make no difference.
        openDetail(0);
        auto url = QFURL::URLWithString(text);
        const bool answer = platform::runtime::send<bool(Id, Id, std::string, Id)>(
            app_, "application:openURL:sourceApplication:annotation:"_sel, Id(app_), Id(url), std::string(), Id());
        settle();
        return answer;
    };
    // The three outcomes are separate. A URL with the app's own scheme is answered with true and
    // pops to the list even if it names no known alarm, and only a known one scrolls. With a
    // foreign scheme all three are false.
    struct Case {
        std::string url;
        bool answer, pops, scrolls;
    };
    const Case cases[] = {
        {"wakealarmsapp://list/N19", true, true, true},
        {"wakealarmsapp://list/", true, true, false},
        {"wakealarmsapp://list", true, true, false},
        {"wakealarmsapp://other/N19", true, true, false},
        {"wakealarmsapp://list/" + std::string(200, 'N'), true, true, false},
        {"wakealarmsapp://list/%25s%25n../N19", true, true, false},
        {"otherapp://list/N19", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // Starts at the top, so an offset above 0 afterwards comes from this URL and not from an
        // earlier case.
        table->setContentOffset({0, 0});
        EXPECT_EQ(open(c.url), c.answer);
        EXPECT_EQ(platform::runtime::cast<WakeAlarmsAppMainViewController>(visible()) != nullptr, c.pops);
        EXPECT_EQ(table->contentOffset().y > 0, c.scrolls);
        // The foreign scheme leaves the editor open; going back to the root lets any case be
        // followed by another.
        send<Id(bool)>(nav(), "popToRootViewControllerAnimated:"_sel, false);
        settle();
    }
}

TEST_F(AlarmsTest, SnapshotsTellTheStaleDateAndWhetherTheListShows) {
    launch();
    // The handoff activity is current while the app is active.
    auto activity = app_->_userActivityForTesting();
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->activityType(), kWakeAlarmsAppActivityType);
    EXPECT_EQ(QFUserActivity::currentUserActivity(), activity);
    app_->_resignActive();
    app_->_userActivityForTesting();  // after the resign on its queue
    EXPECT_NE(QFUserActivity::currentUserActivity(), activity);
    app_->_becomeActive();
    settle();
    // The firm press offers the add action, except while the table edits.
    EXPECT_TRUE(input::firmPress());
    KUICActionController::dismissCurrentActionController();
    // The action would add an alarm, and the list withholds it by answering null for as long as
    // the table is being edited.
    app_->alarmViewController()->tableView()->setEditing(true);
    EXPECT_FALSE(app_->alarmViewController()->actionController());
    app_->alarmViewController()->tableView()->setEditing(false);

    auto snapshot = [&](bool returnToList) {
        std::shared_ptr<KUICSnapshotContext> context;
        // The context is read as soon as the call returns, so this relies on the completion having
        // run by then; otherwise the result is null.
        app_->prepareForSnapshotCompletion(returnToList, [&](Id c) { context = platform::runtime::cast<KUICSnapshotContext>(c); });
        return context;
    };
    auto empty = snapshot(false);
    ASSERT_TRUE(empty);
    // Without alarms there is no coming change that would make the snapshot out of date, so its
    // stale date is the distant future.
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFDate>(empty->staleDate())->timeIntervalSinceReferenceDate(),
              kWakeAlarmsAppDistantFuture);
    EXPECT_TRUE(empty->atGlanceableUI());

    add(record("S", 7, 0));
    const double fires = stored("S")->nextFireDate;
    openDetail(0);
    auto onEditor = snapshot(false);
    EXPECT_FALSE(onEditor->atGlanceableUI());
    // The snapshot goes stale one second after the next alarm fires, so the expected time is the
    // stored fire date plus 1.
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFDate>(onEditor->staleDate())->timeIntervalSinceReferenceDate(), fires + 1);
    // The same open editor gives the opposite answer when the return to the list is asked for,
    // since the snapshot then shows the list.
    EXPECT_TRUE(snapshot(true)->atGlanceableUI());
}

TEST_F(AlarmsTest, TheNavigationTestWalksEightScreensAndTheScrollTestNeedsATable) {
    add(record("T1", 6, 0));
    add(record("T2", 7, 0));
    launch();
    // A plain object set as delegate beforehand. The run may put its own delegate in place to
    // follow the transitions, and the check further down wants this one back at the end.
    auto saved = std::make_shared<platform::runtime::QFObject>();
    nav()->setDelegate(saved);
    auto options = std::make_shared<platform::runtime::QFDictionary>(
        platform::runtime::QFDictionary::Entries{{"iterations", std::make_shared<platform::runtime::QFNumber>(int64_t{2})}});
    ASSERT_TRUE(app_->applicationRunTestOptions(app_, "NavigateAlarmScreens", options));
    const std::string done = "finished NavigateAlarmScreens";
    // The run goes on by itself as the clock moves, so the loop settles until the closing event
    // appears. The limit of 200 rounds turns a run that hangs into a failed comparison instead of
    // an endless loop.
    for (int i = 0; i < 200 && std::find(app_->testEvents().begin(), app_->testEvents().end(), done) == app_->testEvents().end(); ++i)
        settle();
    std::vector<std::string> expected{"started NavigateAlarmScreens"};
    const char *names[] = {"1 Navigate Alarm From Main To Detail",   "2 Navigate Alarm From Detail To Repeat",
                           "3 Navigate Alarm From Repeat To Detail", "4 Navigate Alarm From Detail To WOT",
                           "5 Navigate Alarm From WOT To Detail",    "6 Navigate Alarm From Detail To Label",
                           "7 Navigate Alarm From Label To Detail",  "8 Navigate Alarm Detail To Main"};
    // Two iterations of eight steps with a start and a finish each make 32 events; with the
    // opening and the closing one the list has 34, compared in order.
    for (int iteration = 0; iteration < 2; ++iteration)
        for (const char *n : names) {
            expected.push_back(std::string("started subtest ") + n + " of NavigateAlarmScreens");
            expected.push_back(std::string("finished subtest ") + n + " of NavigateAlarmScreens");
        }
    expected.push_back(done);
    EXPECT_EQ(app_->testEvents(), expected);
    EXPECT_EQ(nav()->delegate(), Id(saved));
    // The walk visits the editing screens without leaving an alarm added or removed.
    EXPECT_TRUE(service_->alarms().size() == 2u);

    // Drawing the launch image, the list has no table on screen to scroll.
    app_->_setShouldMakeUIForDefaultPNG(true);
    auto bare = make<WakeAlarmsAppMainViewController>(WakeAlarmsAppMainViewController::runtimeClass(),
                                                      "initWithAlarmManager:pushAlertsMonitor:"_sel, Id(app_->alarmManager()), Id());
    nav()->setViewControllers(arrayOf({Id(bare)}));
    settle();
    // The table object exists all the same; it just has not been put into a view.
    EXPECT_FALSE(bare->tableView()->superview());
}

TEST_F(AlarmsTest, TheDetailScrollTestWaitsTheDelayItIsGivenHoweverLarge) {
    // The test opens the row the navigation test left off at (up to 2 here).
    for (const char *id : {"T1", "T2", "T3"}) add(record(id, 6, 0));
    launch();
    // Counts the start events over the life of the app, so the numbers below add up across both
    // runs.
    auto started = [&] {
        const auto &events = app_->testEvents();
        return std::count(events.begin(), events.end(), "started ScrollAlarmDetailList");
    };
    // Opening the editor happens right away and only the scrolling waits, which is why the editor
    // is expected after a single settle.
    auto run = [&](int64_t delay) {
        auto options = std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
            {"delayInSeconds", std::make_shared<platform::runtime::QFNumber>(delay)}});
        ASSERT_TRUE(app_->applicationRunTestOptions(app_, "ScrollAlarmDetailList", options));
        settle();  // a second on
        ASSERT_TRUE(platform::runtime::cast<WakeAlarmsAppDetailViewController>(visible()));
    };
    // Seconds past what a wait can count are no reason to run at once.
    run(std::numeric_limits<int64_t>::max());
    advance(3600);
    input::settle();
    EXPECT_EQ(started(), 0);

    // The settle inside run uses up the first of the two seconds, so nothing has started yet. The
    // advance by 1 completes the delay, and the count becomes 1, with the endless wait of the
    // first run adding nothing.
    run(2);
    EXPECT_EQ(started(), 0);
    advance(1);
    input::settle();
    EXPECT_EQ(started(), 1);
}

TEST_F(AlarmsTest, TheScrollTestWithoutATableStartsAndFails) {
    // The delegate is made by hand below, without a launch, so the application left by the fixture
    // is cleared first.
    UIApplication::_reset();
    // The launch image: the list is left empty.
    auto app = make<WakeAlarmsAppAppDelegate>(WakeAlarmsAppAppDelegate::runtimeClass(), "init"_sel);
    app->_setShouldMakeUIForDefaultPNG(true);
    // True means that the name of the test was accepted, not that it succeeded; the failure is
    // told by the events alone. Null options are allowed.
    ASSERT_TRUE(app->applicationRunTestOptions(app, "ScrollAlarmList", nullptr));
    EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started ScrollAlarmList", "failed ScrollAlarmList: no alarm list"}));
}

// ---- golden screens ----

void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(ALARMS_GOLDEN_DIR) + "/" + name;
    // With the variable set to 1 the file is written and nothing is compared, so such a run passes
    // whatever the screen shows. Look through the changed files before keeping them.
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    // A golden that cannot be opened reads as empty text, so a missing file fails the comparison
    // instead of being passed over.
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

TEST_F(AlarmsTest, TheListOnBothSizesAndRightToLeftMatchesItsGoldens) {
    // Added once for all three cases: the service keeps them while the application is made anew.
    // One alarm is on and one off, so both looks of a row are in each golden.
    add(record("G1", 6, 30, "Wake up"));
    add(record("G2", 18, 5, "Call home", false));
    struct Case {
        int64_t variant;
        bool rtl;
        const char *name;
    };
    for (const Case &c : {Case{1, false, "list_regular.txt"}, Case{0, false, "list_compact.txt"}, Case{1, true, "list_regular_rtl.txt"}}) {
        SCOPED_TRACE(c.name);
        UIApplication::_reset();
        // The variant comes before the cleared measures and the launch, because the row measures
        // are worked out for the current screen.
        setDeviceVariant(c.variant);
        KUICResetDeviceIsCompactForTesting();
        WakeAlarmsAppMainListCell::_resetMeasuresForTesting();
        launch();
        // The direction is set after the launch, when rows already exist, so the table is reloaded
        // to lay them out for it.
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(c.rtl);
        app_->alarmViewController()->tableView()->reloadData();
        settle();
        expectGolden(c.name, dumpScreen());
        // The golden compares the text dump. Of the picture it is only checked that it holds more
        // than 100 bytes, so a change in drawing alone can go unnoticed here.
        EXPECT_GT(renderScreenPNG().size(), 100u);
        // Writes the pictures for viewing when a directory is given; it has no influence on the
        // result.
        if (const char *dir = std::getenv("ALARMS_PNG_DIR")) writeScreenPNG(std::string(dir) + "/" + c.name + ".png");
    }
}

}  // namespace
}  // namespace apps
