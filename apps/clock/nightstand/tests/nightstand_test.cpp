// The nightstand screen and its provider, in process: the time-app service
// served here, the shell's alert host showing the screen, the test clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/clock/nightstand/nightstand_face.h"
#include "platform/accessibility/accessibility_settings.h"
#include "platform/clock/clock.h"
#include "platform/runtime/key_value.h"
#include "platform/shell/plugin_host.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace apps {
namespace {

using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;
namespace shell = platform::shell;
using platform::runtime::QFDate;
using timeapps::TKSFiringAlertManager;

// The shell's delegate, counting what the provider asks of it.
class CountingDelegate : public QFObject {
  public:
    // The provider holds its delegate as a plain Id and knows nothing of this class, so the
    // counters are reached through the runtime by selector.
    PLATFORM_RUNTIME_CLASS(CountingDelegate, QFObject)
    void activate(const Id &, const Id &, bool) { ++activations; }
    void deactivate(const Id &, const Id &, bool) { ++deactivations; }
    int activations = 0, deactivations = 0;
};
// These strings must match the messages the provider sends. With a different spelling the code
// would still compile, but the counts would not rise.
PLATFORM_RUNTIME_REGISTER(CountingDelegate) {
    c.method<&CountingDelegate::activate>("alertProvider:requestActivate:animated:");
    c.method<&CountingDelegate::deactivate>("alertProvider:requestDeactivate:animated:");
}

// Each test gets its own service, provider and screen, but the firing-alert managers, the shell
// state and the cached fonts are shared by the whole process. SetUp and TearDown therefore both
// reset them, so a test neither inherits nor leaves firing alerts or a docked device.
class NightstandTest : public UITestCase {
  protected:
    void SetUp() override {
        // Set before anything formats a time. The expected texts and golden files are in UTC, and
        // tzset makes the C library read the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        UITestCase::SetUp();
        shell::resetShell();
        BedclockViewController::_resetFontsForTesting();
        platform::Error error;
        service_ = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        // A fatal failure here keeps the test body from running, so the tests can use service_
        // without checking it. TearDown still runs.
        ASSERT_TRUE(service_);
        timeapps::serveInProcessForTesting(service_);
        TKSFiringAlertManager::_resetShared();
    }
    void TearDown() override {
        // The screen goes first, then the provider and its host, while the alert managers and the
        // served service are still in place. Taking the service away earlier would leave live
        // objects without the thing they talk to.
        screen_.reset();
        provider_.reset();
        host_.reset();
        shell::WHLSUITriggerRegistration::sharedInstance()->_reset();
        TKSFiringAlertManager::_resetShared();
        timeapps::serveInProcessForTesting(nullptr);
        shell::resetShell();
        BedclockViewController::_resetFontsForTesting();
        UITestCase::TearDown();
    }
    // The provider with the shell's alert host, docked: the screen shows.
    std::shared_ptr<BedclockViewController> showScreen() {
        // The provider is adopted before the device is docked, so the docking reaches it as a
        // change. The controller is made only then, which is why bedclockVC() is read after the
        // settle; read earlier it could still be null.
        host_ = std::make_shared<shell::ShellPluginHost>();
        provider_ = platform::runtime::cast<NightstandFace>(host_->adopt(NightstandFace::runtimeClass()));
        shell::WHLPIDock::_setDocked(true);
        input::settle();
        screen_ = provider_->bedclockVC();
        return screen_;
    }
    // Builds an alarm that is already firing, without going through the service. The fired date,
    // in seconds since the reference date, is what the tests vary to decide which alert comes
    // first.
    static std::shared_ptr<timeapps::QZMutableAlarm> alarmAt(double fired, bool snooze = true, std::string title = "Swim") {
        auto a = make<timeapps::QZMutableAlarm>(timeapps::QZMutableAlarm::runtimeClass(), "init"_sel);
        a->setFiring(true);
        a->setAllowsSnooze(snooze);
        a->setTitle(title);
        a->setFiredDate(std::make_shared<QFDate>(fired));
        return a;
    }
    static std::shared_ptr<timeapps::QZMutableTimer> timerAt(double fired) {
        // The duration plays no part in these tests; the fired date set below places the timer
        // before or after an alarm.
        auto t = make<timeapps::QZMutableTimer>(timeapps::QZMutableTimer::runtimeClass(), "initWithState:duration:"_sel,
                                                int64_t{3}, 0.0);
        t->setFiredDate(std::make_shared<QFDate>(fired));
        return t;
    }
    // Wraps the alarm or timer in an alert with no bulletin and no provider, and adds it to the
    // shared manager of its kind. The settle lets the screen react, so callers can read its mode
    // on the next line.
    static void hand(const Id &alertable, bool timer) {
        auto alert = make<timeapps::TKSFiringAlert>(timeapps::TKSFiringAlert::runtimeClass(),
                                                    "initWithAlertable:bulletin:alertProvider:"_sel, alertable, Id(), Id());
        (timer ? TKSFiringAlertManager::sharedTimerManager() : TKSFiringAlertManager::sharedAlarmManager())->addAlert(alert);
        input::settle();
    }
    static double now() { return platform::dispatch::currentDateSinceReferenceDate(); }
    // An alarm stored in the service, enabled; its next fire date.
    double storeAlarm(int64_t hour, int64_t minute) {
        auto manager = make<timeapps::QZAlarmManager>(timeapps::QZAlarmManager::runtimeClass(), "init"_sel);
        auto a = make<timeapps::QZMutableAlarm>(timeapps::QZMutableAlarm::runtimeClass(), "init"_sel);
        a->setHour(hour);
        a->setMinute(minute);
        manager->addAlarm(a);
        // The add must have reached the service before the next alarm is asked for, or the answer
        // could miss it.
        input::settle();
        auto next = platform::runtime::cast<timeapps::QZAlarm>(manager->nextAlarmSync());
        auto d = next ? platform::runtime::cast<QFDate>(next->nextFireDate()) : nullptr;
        // Zero means that no next alarm or no fire date came back. Callers check for it before
        // they do arithmetic on the result.
        return d ? d->timeIntervalSinceReferenceDate() : 0;
    }
    // Takes seconds since the reference date and shifts them to the Unix epoch of the system
    // clock. For example, 820000000 becomes 1798307200, which is 17:46:40 UTC on 26 December 2026.
    void setNow(double seconds) {
        clock_->setCurrentDate(platform::dispatch::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds + platform::Value::Date::kUnixOffset))));
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    corvel::testing::TempRoot root_;
    std::shared_ptr<timeapps::TimeAppsService> service_;
    std::shared_ptr<shell::ShellPluginHost> host_;
    std::shared_ptr<NightstandFace> provider_;
    // A second strong reference beside the provider's own. A test that wants the controller
    // destroyed has to reset this one as well as its local copy.
    std::shared_ptr<BedclockViewController> screen_;
};

TEST_F(NightstandTest, WithNothingPendingTheClockShowsAndTheSoftWakeIsCancelled) {
    auto screen = showScreen();
    ASSERT_TRUE(screen && screen->activated());
    EXPECT_EQ(screen->mode(), BedclockModeClock);
    // The accessibility bundle finds these by name and type.
    EXPECT_EQ(*platform::runtime::ivarStorage<uint32_t>(screen.get(), "mode"), BedclockModeClock);
    // The four lookups differ only in the pointer type asked for, because the names belong to
    // views of different classes. One hit is enough for a name to pass.
    for (const char *name : {"battery", "time", "offLabel", "snoozeLabel", "eventLabel", "dateLabel"})
        EXPECT_TRUE(platform::runtime::ivarStorage<std::shared_ptr<UIView>>(screen.get(), name) ||
                    platform::runtime::ivarStorage<std::shared_ptr<UILabel>>(screen.get(), name) ||
                    platform::runtime::ivarStorage<std::shared_ptr<TFKDigitalTimeLabel>>(screen.get(), name) ||
                    platform::runtime::ivarStorage<std::shared_ptr<TFKColoringLabel>>(screen.get(), name))
            << name;
    // The lookup is by string, so renaming a method without keeping its registered selector would
    // compile and fail only here.
    for (const char *sel : {"_updateBatteryLevel:", "_updateDate:", "_updateMode", "_snoozeTick"})
        EXPECT_TRUE(platform::runtime::respondsToSelector(Id(screen), platform::runtime::selector(sel))) << sel;
    EXPECT_FALSE(screen->dateLabel()->isHidden());
    EXPECT_TRUE(screen->eventLabel()->isHidden());
    // No alarm is stored, so there is no moment to wake for. The next alarm test checks the
    // opposite case, where this date equals the alarm's fire date.
    EXPECT_EQ(shell::WHLPISoftWakeScheduler::sharedScheduler()->_scheduledDate(), nullptr);
}

// The screen is made at the first docking and kept: its battery level
// follows the battery while it charges, and at the next docking.
TEST_F(NightstandTest, TheBatteryLevelFollowsTheBatteryOnTheStand) {
    // The device object is shared by the process. The guard saves level and state before the first
    // change, and its destructor puts them back even when an ASSERT leaves the test early.
    auto *device = UIDevice::currentDevice().get();
    struct Restore {
        UIDevice *device;
        float level;
        int64_t state;
        ~Restore() { device->_setBatteryLevelState(level, state); }
    } restore{device, device->batteryLevel(), device->batteryState()};
    // Set before the screen exists, so the 30% below has to come from reading the battery when the
    // screen is made, not from a change notice.
    device->_setBatteryLevelState(0.3f, UIDeviceBatteryStateCharging);
    input::settle();
    auto screen = showScreen();
    ASSERT_TRUE(screen && screen->activated());
    EXPECT_NE(platform::ui::dumpScreen().find("text=\"30%\""), std::string::npos) << platform::ui::dumpScreen();

    // This time the screen is already showing, so the new text can only come from following the
    // change.
    device->_setBatteryLevelState(0.8f, UIDeviceBatteryStateCharging);
    input::settle();
    EXPECT_NE(platform::ui::dumpScreen().find("text=\"80%\""), std::string::npos) << platform::ui::dumpScreen();
    shell::WHLPIDock::_setDocked(false);
    input::settle();
    // The level changes while the device is off the stand. The kept screen must show 100% after
    // the next docking, not the 80% it last displayed.
    device->_setBatteryLevelState(1.0f, UIDeviceBatteryStateFull);
    shell::WHLPIDock::_setDocked(true);
    input::settle();
    EXPECT_NE(platform::ui::dumpScreen().find("text=\"100%\""), std::string::npos) << platform::ui::dumpScreen();
}

TEST_F(NightstandTest, AnAlarmWithinOneCalendarDayIsShownAndALaterOneIsNot) {
    const double fires = storeAlarm(7, 30);
    ASSERT_GT(fires, 0);
    // Exactly 24 hours before the alarm, 7:30 on the previous day. UTC has no clock changes, so
    // one calendar day is 86400 seconds here, and this limit still counts as within the day.
    setNow(fires - 86400);
    auto screen = showScreen();
    EXPECT_EQ(screen->mode(), BedclockModeAlarmSet);
    EXPECT_FALSE(screen->eventLabel()->isHidden());
    EXPECT_NE(screen->eventLabel()->attributedText()->string().find("Alarm"), std::string::npos);
    auto wake = platform::runtime::cast<QFDate>(shell::WHLPISoftWakeScheduler::sharedScheduler()->_scheduledDate());
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->timeIntervalSinceReferenceDate(), fires);
    // One second further away, 86401 seconds, falls outside the day. The mode is worked out again
    // by a direct call, so the test need not wait for the screen's own update.
    setNow(fires - 86401);
    screen->_updateMode();
    EXPECT_EQ(screen->mode(), BedclockModeClock);
}

TEST_F(NightstandTest, FiringAlarmsAndTimersPickTheirModeAlarmOnTies) {
    auto screen = showScreen();
    const double t = now();
    // Kept in a variable because the checks below compare object identity, not just the mode.
    auto alarm = alarmAt(t);
    hand(alarm, false);
    EXPECT_EQ(screen->mode(), BedclockModeAlarmFiring);
    // What the criteria line prints of it: its identifier and state, not its title.
    EXPECT_EQ(alarm->description().find("Swim"), std::string::npos);
    EXPECT_NE(alarm->description().find(alarm->alarmIDString()), std::string::npos);
    // Both fired at t, so the fired date cannot decide and the alarm wins, although the timer was
    // added later.
    hand(timerAt(t), true);
    EXPECT_EQ(screen->mode(), BedclockModeAlarmFiring) << "an alarm and a timer of one instant";
    // With a fired date of t - 1 this timer comes before the alarm. The earliest fired date wins
    // over the kind of alert and over the order in which they were added.
    auto early = timerAt(t - 1);
    hand(early, true);
    EXPECT_EQ(screen->mode(), BedclockModeTimerFiring) << "a timer a second earlier";
    // A change that keeps the shown alarm first leaves it and its sound alone.
    EXPECT_EQ(screen->firingAlarm(), alarm);
    // The earlier timer goes first. The tied one was passed as a temporary and has no name here,
    // so it is fetched as the manager's next alert.
    TKSFiringAlertManager::sharedTimerManager()->dismissFiringAlert(early);
    TKSFiringAlertManager::sharedTimerManager()->dismissFiringAlert(
        TKSFiringAlertManager::sharedTimerManager()->nextFiringAlert());
    input::settle();
    EXPECT_EQ(screen->mode(), BedclockModeAlarmFiring);
    // The same object as before the timers came and went, which shows that the alarm was kept and
    // not replaced by an equal one.
    EXPECT_EQ(screen->firingAlarm(), alarm);
}

TEST_F(NightstandTest, ButtonsAndTapsActOnTheFiringAlarmAndTimer) {
    auto screen = showScreen();
    auto alarms = TKSFiringAlertManager::sharedAlarmManager();
    auto timers = TKSFiringAlertManager::sharedTimerManager();
    // A mask of 0 stands for a tap instead of a button. With mask 3, both bits at once, the
    // handler returns false yet the alarm still goes away, so the return value and the effect are
    // checked separately.
    struct Case {
        uint64_t mask;
        bool snooze;  // the alarm allows it
        bool handled;
        bool tapLeft;
    } cases[] = {{2, true, true, false}, {1, true, true, false}, {3, true, false, false}, {0, false, false, true}};
    for (const Case &c : cases) {
        // A fresh alarm for every row. The count must be back at zero at the end of each pass, or
        // the next row would act on a leftover.
        hand(alarmAt(now(), c.snooze), false);
        ASSERT_EQ(screen->mode(), BedclockModeAlarmFiring);
        if (c.mask) EXPECT_EQ(screen->handleButtonEventType(c.mask, 2), c.handled) << c.mask;
        else screen->_tapAtContainerX(1);
        input::settle();
        EXPECT_EQ(alarms->numFiringAlerts(), 0u) << c.mask;
    }
    // Other event types act on nothing, but the bits still count as handled.
    hand(alarmAt(now()), false);
    // The rows above pass event type 2, which acts. Type 1 with the same bit returns true as well,
    // but the alarm stays in the manager.
    EXPECT_TRUE(screen->handleButtonEventType(2, 1));
    EXPECT_EQ(alarms->numFiringAlerts(), 1u);
    // Clears the alarm that the ignored event left behind. Its fired date is no later than the
    // timer's, so it would otherwise keep the screen in alarm mode.
    screen->_dismissAlert();
    input::settle();

    hand(timerAt(now()), true);
    ASSERT_EQ(screen->mode(), BedclockModeTimerFiring);
    // Any tap stops the timer; only bit 2 repeats.
    screen->_tapAtContainerX(screen->containerView()->bounds().size.width - 1);
    input::settle();
    EXPECT_EQ(timers->numFiringAlerts(), 0u);
}

TEST_F(NightstandTest, AFiringAlertHoldsTheBacklightUntilAnAction) {
    auto screen = showScreen();
    hand(alarmAt(now()), false);
    // The local reference keeps the object alive after the screen lets go of it, so isValid() can
    // still be asked below.
    auto assertion = screen->backlightAssertion();
    ASSERT_TRUE(assertion);
    EXPECT_EQ(assertion->reason(), "Alarm firing");
    EXPECT_EQ(assertion->timeout(), 135);
    hand(timerAt(now() + 1), true);
    // A second alert while one is held must reuse the same assertion and extend it with a single
    // tickle. A new object here would mean that the first hold was dropped or doubled.
    EXPECT_EQ(screen->backlightAssertion(), assertion);
    EXPECT_EQ(assertion->_tickles(), 1u);
    screen->handleButtonEventType(2, 2);
    EXPECT_EQ(screen->backlightAssertion(), nullptr);
    EXPECT_FALSE(assertion->isValid());
    // Left alone, it ends after its time.
    hand(alarmAt(now() + 2), false);
    ASSERT_TRUE(screen->backlightAssertion());
    // One second past the 135 second timeout, with no button or tap in between.
    advance(136);
    EXPECT_EQ(screen->backlightAssertion(), nullptr);
    // The screen going away lets it go too.
    for (auto q : {TKSFiringAlertManager::sharedAlarmManager(), TKSFiringAlertManager::sharedTimerManager()})
        while (q->numFiringAlerts()) q->dismissFiringAlert(q->nextFiringAlert());
    input::settle();
    // Both managers were emptied above, so this alarm starts a new hold, and the undocking is the
    // only thing left that can end it.
    hand(alarmAt(now() + 3), false);
    ASSERT_TRUE(screen->backlightAssertion());
    shell::WHLPIDock::_setDocked(false);
    input::settle();
    EXPECT_EQ(screen->backlightAssertion(), nullptr);
}

// With the screen off the time stands still; back on, it is the time again.
TEST_F(NightstandTest, TheTimePausesWhileTheBacklightIsOff) {
    auto screen = showScreen();
    auto label = screen->timeLabel();
    ASSERT_TRUE(label);
    const std::string before = label->text();
    auto center = QFNotificationCenter::defaultCenter();
    // Posted by hand in place of a real backlight change. The check follows without a settle, so
    // the label has to pause within the post itself.
    center->postNotificationNameObject(shell::WHLPIBacklightDidTurnOff, nullptr);
    EXPECT_TRUE(label->paused());
    // Three minutes are enough to change the displayed minute, so an equal text proves that the
    // label stood still.
    advance(3 * 60);
    EXPECT_EQ(label->text(), before);
    center->postNotificationNameObject(shell::WHLPIBacklightWillTurnOn, nullptr);
    EXPECT_FALSE(label->paused());
    // No time has passed since the backlight came back, so the label must refresh on resuming and
    // not wait for its next tick.
    EXPECT_NE(label->text(), before);
    const std::string resumed = label->text();
    // A full minute crosses a minute boundary whatever the current second is.
    advance(60);
    EXPECT_NE(label->text(), resumed);
}

TEST_F(NightstandTest, TheProviderAsksOncePerDockingAndAnswersItsTriggers) {
    // The provider keeps only a weak reference to its delegate, so this variable has to live as
    // long as the counts are needed.
    auto delegate = std::make_shared<CountingDelegate>();
    auto face = make<NightstandFace>(NightstandFace::runtimeClass(), "init"_sel);
    face->setAlertProviderDelegate(delegate);
    shell::WHLPIDock::_setDocked(false);
    input::settle();
    face->_deactivate();
    EXPECT_EQ(delegate->deactivations, 0) << "nothing to hide before a screen exists";
    bool ok = false;
    // The completion writes to a local by reference and is checked on the next line, so it must
    // run before the call returns. Hiding succeeds even though there is no screen to hide.
    face->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, kNightstandHideTrigger, {}, 0, [&](bool s, const std::string &) { ok = s; });
    EXPECT_TRUE(ok);
    EXPECT_EQ(delegate->deactivations, 0);
    // ok is still true from the trigger before, so this passes only if the completion really runs
    // and reports false for an unknown name.
    face->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, "com.example.other", {}, 0, [&](bool s, const std::string &) { ok = s; });
    EXPECT_FALSE(ok);
    shell::WHLPIDock::_setDocked(true);
    input::settle();
    EXPECT_EQ(delegate->activations, 1);
    // Made active by the shell, a second docking asks nothing.
    face->bedclockVC()->activate();
    // Leaving the stand makes the single deactivation request. The delegate only counts and hides
    // nothing, so the controller is still active on the second docking and no activation is added.
    shell::WHLPIDock::_setDocked(false);
    shell::WHLPIDock::_setDocked(true);
    input::settle();
    EXPECT_EQ(delegate->activations, 1);
    EXPECT_EQ(delegate->deactivations, 1);

    // Made while docked, a provider asks at once.
    auto other = std::make_shared<CountingDelegate>();
    // Made without init, because init is where a docked provider asks. The delegate has to be set
    // before that call, or the request would have nobody to go to.
    auto docked = platform::runtime::cast<NightstandFace>(NightstandFace::runtimeClass()->createInstance());
    docked->setAlertProviderDelegate(other);
    docked->init();
    EXPECT_EQ(other->activations, 1);
}

TEST_F(NightstandTest, ASnoozedAlarmCountsDownAndAFreedScreenStopsItsTicks) {
    const double fires = storeAlarm(7, 30);
    // A minute before the alarm, so the screen starts with it pending.
    setNow(fires - 60);
    auto screen = showScreen();
    // Fires the alarm in the service for the given moment, without moving the clock.
    ASSERT_TRUE(service_->fireDueAlarms(fires));
    const std::string id = service_->alarms()[0].alarmID;
    service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Alarms")},
                                                                 {"Command", platform::Value("snooze")},
                                                                 {"ID", platform::Value(id)}}),
                     {true, false});
    ASSERT_TRUE(service_->alarms()[0].snoozed);
    // The snooze went straight to the service, not through the manager, so the manager's store is
    // refreshed by hand before the screen is told of the change.
    TKSFiringAlertManager::sharedAlarmManager()->_store()->_refresh();
    input::settle();
    screen->_alarmsChange();
    EXPECT_EQ(screen->mode(), BedclockModeAlarmSnoozing);
    EXPECT_NE(screen->eventLabel()->text().find("Snoozing"), std::string::npos);
    auto ticks = timeapps::TKSAlarmSnoozeTimer::sharedAlarmSnoozeTimer();
    EXPECT_EQ(ticks->_subscriberCount(), 1u);
    // Every strong reference the test can reach is dropped: provider, host, the local and the
    // fixture's copy. If one were left, the controller would live on and its subscription could
    // not be shown to end with it.
    shell::WHLPIDock::_setDocked(false);
    input::settle();
    provider_.reset();
    host_.reset();
    screen.reset();
    screen_.reset();
    EXPECT_EQ(ticks->_subscriberCount(), 0u);
}

TEST_F(NightstandTest, LayoutFollowsTheSizesBoldTextAndLongTitles) {
    for (int64_t variant : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE(variant);
        setDeviceVariant(variant);
        // Fonts are cached, so each change of size or text setting needs a reset before timeFont()
        // gives the new value.
        BedclockViewController::_resetFontsForTesting();
        EXPECT_EQ(BedclockViewController::timeFont()->pointSize(), variant ? 82.5f : 72);
    }
    // The loop ended on variant 0, so bold text takes the time font from 72 to 70 points.
    platform::accessibility::_AXSAccessibilitySetMelistoPreference("EnhancedTextLegibilityEnabled", platform::Value(true));
    BedclockViewController::_resetFontsForTesting();
    EXPECT_EQ(BedclockViewController::timeFont()->pointSize(), 70);
    // The setting goes back to empty and the larger size is chosen before the screen is made. The
    // layout checks below depend on both.
    platform::accessibility::_AXSAccessibilitySetMelistoPreference("EnhancedTextLegibilityEnabled", platform::Value());
    setDeviceVariant(1);
    BedclockViewController::_resetFontsForTesting();

    auto screen = showScreen();
    hand(alarmAt(now(), true, std::string(120, 'W')), false);
    input::settle();
    // A title too long for one line shrinks to 12 points, then wraps.
    EXPECT_EQ(screen->eventLabel()->font()->pointSize(), 12);
    EXPECT_EQ(screen->eventLabel()->numberOfLines(), 3);
    // A pair that fits keeps its size on the first layout.
    EXPECT_EQ(screen->offLabel()->font()->pointSize(), 16);
    // Turned a quarter the other way when worn the other way up.
    const double before = screen->containerView()->transform().b;
    shell::WHLSDeviceOrientation::sharedDeviceOrientation()->_setInverted(true);
    input::settle();
    EXPECT_EQ(screen->containerView()->transform().b, -before);
}

TEST_F(NightstandTest, TheTimeStaysOnTheScreenAtEveryWidthAndKeepsItsSizeThroughTheBlink) {
    // The offsets are 5 h 25 min later and 6 h 51 min earlier than 17:46:40. Three digits fit at
    // the full size, while four need a smaller font, on both device sizes.
    const struct {
        double at;
        const char *text;
        bool shrunk;
    } cases[] = {
        {820000000, "5:46", false},      // 17:46 UTC
        {820000000 + 19500, "11:11", true},  // 23:11
        {820000000 - 24660, "10:55", true},  // 10:55
    };
    for (int64_t variant : {int64_t{1}, int64_t{0}}) {
        setDeviceVariant(variant);
        BedclockViewController::_resetFontsForTesting();
        // Read after the reset, so it is the full size for this variant and a fair base for the
        // shrunk check.
        const CGFloat full = BedclockViewController::timeFont()->pointSize();
        auto screen = showScreen();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.text) + (variant ? " regular" : " compact"));
            setNow(c.at);
            screen->timeLabel()->updateText();
            input::settle();
            ASSERT_EQ(screen->timeLabel()->_timeText(), c.text);
            const CGFloat size = screen->timeLabel()->font()->pointSize();
            EXPECT_EQ(size < full, c.shrunk) << size;
            // Two passes a second apart catch the label with the separator in both phases. The
            // frame must stay inside the container and the font must not jump between them.
            for (int blink = 0; blink < 2; ++blink) {
                const CGRect f = screen->timeLabel()->frame();
                const CGFloat Wc = screen->containerView()->bounds().size.width;
                EXPECT_GE(f.origin.x, 0) << dumpScreen();
                EXPECT_LE(f.origin.x + f.size.width, Wc) << dumpScreen();
                EXPECT_EQ(screen->timeLabel()->font()->pointSize(), size) << "the separator's blink";
                advance(1);
                input::settle();
            }
        }
        shell::WHLPIDock::_setDocked(false);
        input::settle();
        // With the provider and host gone too, the next pass makes a new controller. A kept one
        // would still carry the fonts of the size before.
        screen_.reset();
        provider_.reset();
        host_.reset();
    }
}

// The golden file, or, with CORVEL_UPDATE_GOLDEN=1, its new contents.
void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(NIGHTSTAND_GOLDEN_DIR) + "/" + name;
    // Updating writes the file and returns without comparing, so such a run passes whatever the
    // screen shows.
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    // A missing file leaves the expected text empty, so the comparison fails and does not pass
    // unnoticed.
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

TEST_F(NightstandTest, TheClockAndTheFiringScreensOnBothSizesMatchTheirGoldens) {
    // A fixed moment, so the time and the date read the same on every run.
    setNow(820000000);  // 2026-12-26 17:46:40 UTC
    for (int64_t variant : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE(variant);
        setDeviceVariant(variant);
        BedclockViewController::_resetFontsForTesting();
        auto screen = showScreen();
        const std::string size = variant ? "regular" : "compact";
        auto capture = [&](const char *mode) {
            input::settle();
            advance(1);  // the mode's animations end
            input::settle();
            expectGolden(std::string("mode") + mode + "_" + size + ".txt", dumpScreen());
            // The picture is only checked to be more than 100 bytes long; the text dump is what
            // gets compared.
            const std::vector<uint8_t> png = renderScreenPNG();
            EXPECT_GT(png.size(), 100u);
            // To look at them: NIGHTSTAND_PNG_DIR=<folder>.
            if (const char *dir = std::getenv("NIGHTSTAND_PNG_DIR"))
                writeScreenPNG(std::string(dir) + "/mode" + mode + "_" + size + ".png");
        };
        EXPECT_EQ(screen->mode(), BedclockModeClock);
        capture("1");
        auto alarm = alarmAt(now() - 30, true, "Swim");
        hand(alarm, false);
        EXPECT_EQ(screen->mode(), BedclockModeAlarmFiring);
        capture("3");
        // Fired 60 seconds ago against the alarm's 30, so the timer takes over although it is
        // handed in second.
        auto timer = timerAt(now() - 60);
        hand(timer, true);
        EXPECT_EQ(screen->mode(), BedclockModeTimerFiring);
        capture("5");
        // The managers outlive the screen. An alert left here would make the next size start in a
        // firing mode instead of the clock.
        TKSFiringAlertManager::sharedTimerManager()->dismissFiringAlert(timer);
        TKSFiringAlertManager::sharedAlarmManager()->dismissFiringAlert(alarm);
        shell::WHLPIDock::_setDocked(false);
        input::settle();
        screen_.reset();
        provider_.reset();
        host_.reset();
    }
}

TEST_F(NightstandTest, TheAlarmSetAndSnoozingScreensOnBothSizesMatchTheirGoldens) {
    // The service's clock and the screen's at one fixed moment, so the
    // alarm's date and the texts read the same on every run.
    const double moment = 820000000;  // 2026-12-26 17:46:40 UTC
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(moment + platform::Value::Date::kUnixOffset);
    ASSERT_EQ(platform::clock::setTimeOfDay(&tv), 0);
    for (int64_t variant : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE(variant);
        setDeviceVariant(variant);
        BedclockViewController::_resetFontsForTesting();
        // Repeated for each size, because the pass before left the screen's clock close to the
        // snoozed ring.
        setNow(moment);
        // 19:00 is 4400 seconds after 17:46:40, well within a day, so the screen opens in the
        // alarm mode.
        const double fires = storeAlarm(19, 0);
        ASSERT_GT(fires, moment);
        auto screen = showScreen();
        const std::string size = variant ? "regular" : "compact";
        // Nothing advances the clock here, unlike in the other golden test, because that would
        // change the count-down text.
        auto capture = [&](const char *mode) {
            input::settle();
            expectGolden(std::string("mode") + mode + "_" + size + ".txt", dumpScreen());
            if (const char *dir = std::getenv("NIGHTSTAND_PNG_DIR"))
                writeScreenPNG(std::string(dir) + "/mode" + mode + "_" + size + ".png");
        };
        EXPECT_EQ(screen->mode(), BedclockModeAlarmSet);
        capture("2");
        ASSERT_TRUE(service_->fireDueAlarms(fires));
        const std::string id = service_->alarms()[0].alarmID;
        service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Alarms")},
                                                                     {"Command", platform::Value("snooze")},
                                                                     {"ID", platform::Value(id)}}),
                         {true, false});
        TKSFiringAlertManager::sharedAlarmManager()->_store()->_refresh();
        input::settle();
        // Half a second past a whole number of seconds before the snoozed ring.
        setNow(service_->alarms()[0].nextFireDate - 300.5);
        // With 300.5 seconds left, a tiny rounding error in the dates cannot push the count to a
        // neighbouring second.
        screen->_alarmsChange();
        EXPECT_EQ(screen->mode(), BedclockModeAlarmSnoozing);
        capture("4");
        // Without the removal, the next size would find this alarm still stored, and alarms()[0]
        // might not be the one it adds.
        service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Alarms")},
                                                                     {"Command", platform::Value("remove")},
                                                                     {"ID", platform::Value(id)}}),
                         {true, false});
        shell::WHLPIDock::_setDocked(false);
        input::settle();
        screen_.reset();
        provider_.reset();
        host_.reset();
    }
}

}  // namespace
}  // namespace apps
