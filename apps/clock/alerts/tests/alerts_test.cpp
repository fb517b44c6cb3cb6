// The firing alerts and their provider, in process: the time-app service
// served here, the shell's alert host as the provider's delegate, the test
// clock for the button animations.

#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/clock/alerts/bell_alert_source.h"
#include "apps/clock/shared/support.h"
#include "platform/analytics/analytics.h"
#include "platform/clock/clock.h"
#include "platform/kdebug/kdebug.h"
#include "platform/shell/plugin_host.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace apps {
namespace {

using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;
using platform::shell::WUISAlertHost;
using timeapps::TKSFiringAlert;
using timeapps::TKSFiringAlertManager;

// SetUp starts no provider, so a test can fill the queues before or after startProvider. hand()
// feeds a queue, shown() reads what the shell's host displays, and trigger() calls the provider's
// trigger entry directly.
class AlertsTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        platform::shell::resetShell();
        KUICResetDeviceIsCompactForTesting();
        platform::Error error;
        service_ = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // service without checking it.
        ASSERT_TRUE(service_);
        timeapps::serveInProcessForTesting(service_);
        TKSFiringAlertManager::_resetShared();
        // Comes last, so that events recorded during the set-up do not enter the tests' trace
        // counts.
        platform::kdebug::clearRecordedEvents();
    }
    // Provider and host are let go first, while the service is still being served. The harness
    // variable goes back to 0 because it belongs to the process and would otherwise switch the
    // triggers on for the tests that follow.
    void TearDown() override {
        provider_.reset();
        host_.reset();
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        platform::shell::WHLSUITriggerRegistration::sharedInstance()->_reset();
        TKSFiringAlertManager::_resetShared();
        timeapps::serveInProcessForTesting(nullptr);
        platform::shell::resetShell();
        UITestCase::TearDown();
    }
    std::shared_ptr<BellAlertSource> startProvider() {
        host_ = std::make_shared<platform::shell::ShellPluginHost>();
        provider_ = platform::runtime::cast<BellAlertSource>(host_->adopt(BellAlertSource::runtimeClass()));
        return provider_;
    }
    // The fired date decides which alert comes first, so tests place alarms by passing times
    // around a common t. Snoozing is allowed unless the caller turns it off.
    static std::shared_ptr<timeapps::QZMutableAlarm> alarmAt(double fired, bool snooze = true) {
        auto a = make<timeapps::QZMutableAlarm>(timeapps::QZMutableAlarm::runtimeClass(), "init"_sel);
        a->setFiring(true);
        a->setAllowsSnooze(snooze);
        a->setTitle("Swim");
        a->setFiredDate(std::make_shared<platform::runtime::QFDate>(fired));
        return a;
    }
    static std::shared_ptr<timeapps::QZMutableTimer> timerAt(double fired) {
        auto t = make<timeapps::QZMutableTimer>(timeapps::QZMutableTimer::runtimeClass(), "initWithState:duration:"_sel,
                                                int64_t{3}, 0.0);
        t->setFiredDate(std::make_shared<platform::runtime::QFDate>(fired));
        return t;
    }
    // The flag has to match the kind of alertable, as it alone picks the queue. Settling before
    // the return lets the provider react to the change, so a test can check shown() on its next
    // line.
    static void hand(const Id &alertable, bool timer) {
        auto alert = make<TKSFiringAlert>(TKSFiringAlert::runtimeClass(), "initWithAlertable:bulletin:alertProvider:"_sel,
                                          alertable, Id(), Id());
        (timer ? TKSFiringAlertManager::sharedTimerManager() : TKSFiringAlertManager::sharedAlarmManager())->addAlert(alert);
        input::settle();
    }
    // Null when no alert is up, which is how the tests check that a dismissal went through.
    static Id shown() { return WUISAlertHost::sharedHost()->activeAlert(); }
    // Needs startProvider first. The completion writes to a local by reference, so it has to run
    // before settle returns; the answer is then a dictionary of "ok" and "message".
    platform::Value trigger(const std::string &name, const platform::Value &dictionary = {}) {
        platform::Value answer;
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, name, dictionary, 0, [&](bool ok, const std::string &message) {
                answer = platform::Value(platform::Value::Dictionary{{"ok", ok}, {"message", message}});
            });
        input::settle();
        return answer;
    }

    // Declared first, so it exists before SetUp opens the store and is destroyed after the
    // service, the host and the provider.
    corvel::testing::TempRoot root_;
    std::shared_ptr<timeapps::TimeAppsService> service_;
    std::shared_ptr<platform::shell::ShellPluginHost> host_;
    std::shared_ptr<BellAlertSource> provider_;
};

TEST_F(AlertsTest, TheEarliestAlertShowsAndAnAlarmWinsATie) {
    const double t = platform::clock::absoluteTime();
    auto alarm = alarmAt(t);
    hand(alarm, false);
    hand(timerAt(t), true);
    // Started while both fire: the alarm shows without a queue change.
    startProvider();
    input::settle();
    auto vc = platform::runtime::cast<WakeAlarmsAppAlertViewController>(shown());
    ASSERT_TRUE(vc);
    EXPECT_EQ(vc->alarm(), alarm);
    // A later timer, or a change that keeps the alarm first, leaves alert and sound alone.
    hand(timerAt(t + 5), true);
    // The timer fired at t + 5, behind the alarm at t. Comparing with the same controller also
    // shows that the alert was not rebuilt, which would restart its sound.
    EXPECT_EQ(shown(), vc);
    // An earlier timer replaces it.
    auto early = timerAt(t - 1);
    hand(early, true);
    auto timerVC = platform::runtime::cast<TikoTimerAlertViewController>(shown());
    ASSERT_TRUE(timerVC);
    EXPECT_EQ(timerVC->timer(), early);
    EXPECT_EQ(provider_->alertVC(), timerVC);
    // Dismissed, the timer leaves its queue; the next earliest is the alarm.
    timerVC->performDismissAction();
    input::settle();
    // Of the timers fired at t - 1, t and t + 5, only the first was dismissed, so two remain. The
    // alarm at t again wins its tie with the timer at t.
    EXPECT_EQ(TKSFiringAlertManager::sharedTimerManager()->numFiringAlerts(), 2u);
    auto back = platform::runtime::cast<WakeAlarmsAppAlertViewController>(shown());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->alarm(), alarm);
}

TEST_F(AlertsTest, AnActionOnAReplacedAlertLeavesTheShownOneInPlace) {
    startProvider();
    const double t = platform::clock::absoluteTime();
    // Each case: an alert is replaced by an earlier one, then the user's
    // action on the replaced one arrives (its answer was on its way).
    struct Case {
        // Snooze is tried on a replaced alarm and repeat on a replaced timer, while dismiss is
        // tried on both. In the first case an alarm at t gives way to a timer at t - 1, and then
        // the alarm's dismissal arrives.
        const char *action;
        bool replacedIsTimer;
    } cases[] = {{"dismiss", false}, {"snooze", false}, {"dismiss", true}, {"repeat", true}};
    double at = t;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.replacedIsTimer ? " timer" : " alarm"));
        if (c.replacedIsTimer) hand(timerAt(at), true);
        else hand(alarmAt(at), false);
        auto replaced = provider_->alertVC();
        ASSERT_TRUE(replaced);
        // The earlier one is of the other kind.
        if (c.replacedIsTimer) hand(alarmAt(at - 1), false);
        else hand(timerAt(at - 1), true);
        auto current = provider_->alertVC();
        ASSERT_TRUE(current);
        // Without a real replacement the action below would hit the shown alert, and the case
        // would prove nothing.
        ASSERT_NE(current, replaced);
        ASSERT_EQ(shown(), Id(current));
        // The provider is called directly with the old controller, as a late answer would reach
        // it.
        if (std::string(c.action) == "dismiss") provider_->dismissAlertController(replaced);
        else if (std::string(c.action) == "snooze") provider_->snoozeAlertController(replaced);
        else provider_->repeatAlertController(replaced);
        input::settle();
        // Fails if the provider clears whatever alert it holds without comparing it with the
        // controller it was given.
        EXPECT_EQ(provider_->alertVC(), current);
        EXPECT_EQ(shown(), Id(current));
        // The shown one goes as usual.
        current->performDismissAction();
        input::settle();
        // Also shows that the late action took the replaced alert off its queue; had it stayed
        // there, it would now come back on screen.
        EXPECT_EQ(provider_->alertVC(), nullptr);
        EXPECT_EQ(shown(), nullptr);
        at += 10;
    }
    EXPECT_EQ(TKSFiringAlertManager::sharedAlarmManager()->numFiringAlerts(), 0u);
    EXPECT_EQ(TKSFiringAlertManager::sharedTimerManager()->numFiringAlerts(), 0u);
}

TEST_F(AlertsTest, TraceCodesFollowActivationAndDismissInOrder) {
    startProvider();
    hand(alarmAt(platform::clock::absoluteTime()), false);
    auto vc = platform::runtime::cast<WakeAlarmsAppAlertViewController>(shown());
    ASSERT_TRUE(vc);
    EXPECT_TRUE(vc->handleButtonEventType(1, 2));
    input::settle();
    std::vector<uint32_t> codes;
    // Keeps the alerts' own codes by their upper half: 0x2BCC0038 masks to 0x2BCC0000, while
    // events from other parts of the platform drop out.
    for (const auto &e : platform::kdebug::recordedEvents())
        if ((e.code & 0xFFFF0000) == 0x2BCC0000) codes.push_back(e.code);
    // The content is built between the request and the appearance. No add-bulletin code is
    // expected, since the alarm went straight into the queue and not through a bulletin.
    EXPECT_EQ(codes, (std::vector<uint32_t>{kBellTraceRequestActivate, kBellTraceContentStart, kBellTraceContentEnd,
                                            kBellTraceAppeared, kBellTraceDismissStart, kBellTraceDismissEnd}));
    EXPECT_EQ(shown(), nullptr);
    EXPECT_EQ(TKSFiringAlertManager::sharedAlarmManager()->numFiringAlerts(), 0u);
}

// The controller has no delegate and its view is not loaded, so an accepted press runs the
// dismissal with nobody to tell. Mask 3 with type 2 is refused although it contains bit 1, because
// the mask is compared as a whole.
TEST_F(AlertsTest, OnlyTheCrownPressOrDoublePressIsHandled) {
    auto vc = make<TikoClockAlertViewController>(TikoClockAlertViewController::runtimeClass(), "initWithServiceName:"_sel,
                                                 std::string("test"));
    struct Case {
        uint64_t mask, type;
        bool handled;
    } cases[] = {{1, 2, true}, {1, 3, true}, {1, 1, false}, {2, 2, false}, {3, 2, false}, {0, 2, false}};
    for (const Case &c : cases) EXPECT_EQ(vc->handleButtonEventType(c.mask, c.type), c.handled) << c.mask << " " << c.type;
    EXPECT_FALSE(vc->allowsCrownButtonDismissal());
    EXPECT_FALSE(vc->allowAutoDismissAfterBacklightOff());
}

TEST_F(AlertsTest, SwipeAndTheDoNotDisturbGestureDismissOnceAndOnlyTheGestureIsCounted) {
    startProvider();
    hand(timerAt(platform::clock::absoluteTime()), true);
    ASSERT_TRUE(platform::runtime::cast<TikoTimerAlertViewController>(shown()));
    EXPECT_TRUE(WUISAlertHost::sharedHost()->_doNotDisturbGesture());
    input::settle();
    EXPECT_EQ(shown(), nullptr);
    // Flushed before each reading, so that the value includes what was just counted.
    platform::analytics::flush();
    EXPECT_EQ(platform::analytics::scalarValue(AD_KEY_DISMISSED_WITH_DND_GESTURE), std::optional<int64_t>(1));

    hand(timerAt(platform::clock::absoluteTime()), true);
    EXPECT_TRUE(WUISAlertHost::sharedHost()->_swipeDownActiveAlert());
    input::settle();
    EXPECT_EQ(shown(), nullptr);
    platform::analytics::flush();
    // Still 1 after the swipe, which goes straight to performDismissAction and bypasses the
    // gesture's handler.
    EXPECT_EQ(platform::analytics::scalarValue(AD_KEY_DISMISSED_WITH_DND_GESTURE), std::optional<int64_t>(1));
    // One start from the gesture and one from the swipe: both share the same dismissal.
    EXPECT_EQ(platform::kdebug::countOfCode(kBellTraceDismissStart), 2u);

    // The pair's buttons count their presses; repeat goes to the timer queue.
    hand(timerAt(platform::clock::absoluteTime()), true);
    auto vc = platform::runtime::cast<TikoTimerAlertViewController>(shown());
    ASSERT_TRUE(vc);
    // Calls the button's handler itself, so neither a touch nor its hit area plays a part here.
    vc->_repeatButtonTapped();
    input::settle();
    EXPECT_EQ(shown(), nullptr);
    platform::analytics::flush();
    EXPECT_EQ(platform::analytics::scalarValue(AD_KEY_REPEAT_BUTTON_PRESSED), std::optional<int64_t>(1));
    hand(timerAt(platform::clock::absoluteTime()), true);
    auto stop = platform::runtime::cast<TikoTimerAlertViewController>(shown());
    ASSERT_TRUE(stop);
    stop->_dismissButtonTapped();
    input::settle();
    EXPECT_EQ(shown(), nullptr);
    platform::analytics::flush();
    // The gesture and the swipe also dismissed alerts in this test, yet the count is 1: it covers
    // presses of the button alone.
    EXPECT_EQ(platform::analytics::scalarValue(AD_KEY_DISMISS_BUTTON_PRESSED), std::optional<int64_t>(1));
    EXPECT_EQ(platform::kdebug::countOfCode(kBellTraceRepeatEnd), 1u);
}

TEST_F(AlertsTest, SnoozeIsOfferedOnlyWhenTheAlarmAllowsItAndReachesTheQueue) {
    startProvider();
    hand(alarmAt(platform::clock::absoluteTime(), false), false);
    auto single = platform::runtime::cast<WakeAlarmsAppAlertViewController>(shown());
    ASSERT_TRUE(single);
    // With snoozing off there is no second button, and the one left is wider than 100 points
    // instead of a small circle.
    EXPECT_EQ(single->snoozeButton(), nullptr);
    EXPECT_EQ(single->dismissButton()->titleLabel()->font()->pointSize(), 19);  // the large screen
    EXPECT_GT(single->dismissButton()->frame().size.width, 100);
    // Clears the first alarm, so that the next one is shown at once and does not wait behind it.
    single->performDismissAction();
    input::settle();

    auto alarm = alarmAt(platform::clock::absoluteTime());
    hand(alarm, false);
    auto vc = platform::runtime::cast<WakeAlarmsAppAlertViewController>(shown());
    ASSERT_TRUE(vc && vc->snoozeButton());
    // A tap 25 points above the 60-point circle still hits it; 31 does not.
    auto button = platform::runtime::cast<TikoClockAlertButton>(Id(vc->snoozeButton()));
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->pointInsideWithEvent({30, -25}, nullptr));
    EXPECT_FALSE(button->pointInsideWithEvent({30, -31}, nullptr));
    ASSERT_TRUE(input::tapView(button));
    // The animation lasts 0.1 + 0.2 = 0.3 s on the test clock, so 0.5 s runs past its end. Without
    // this step the snooze would not have been sent yet.
    advance(0.5);  // the press animation, then the action
    input::settle();
    EXPECT_EQ(shown(), nullptr);
    EXPECT_EQ(TKSFiringAlertManager::sharedAlarmManager()->numFiringAlerts(), 0u);
    EXPECT_EQ(platform::kdebug::countOfCode(kBellTraceSnoozeEnd), 1u);
}

// A title of one line, of two, or longer than two (cut at the end of the
// second): its last shown line sits on the title's baseline and its first
// below the time's. (The alerts' fonts are made once per process, so the
// fixture's large screen is the one tried.)
TEST_F(AlertsTest, TheTitleStaysBelowTheTimeHoweverLong) {
    const struct {
        const char *title;
        bool multiLine;
    } titles[] = {{"Swim", false},
                  {"Take the blue medicine", true},
                  {"Take the very important medicine now please, then go", true}};
    startProvider();
    for (const auto &t : titles) {
        SCOPED_TRACE(t.title);
        auto alarm = alarmAt(platform::clock::absoluteTime());
        // Set before the alarm is handed over, so that the alert is built with this title.
        alarm->setTitle(t.title);
        hand(alarm, false);
        auto vc = platform::runtime::cast<WakeAlarmsAppAlertViewController>(shown());
        ASSERT_TRUE(vc);
        // Forces any waiting layout now; the frames read below could otherwise be out of date.
        vc->view()->layoutIfNeeded();
        auto time = vc->alarmTime();
        auto label = vc->alarmLabel();
        // Both labels are converted to the controller's view, so their positions compare even if
        // they have different parents.
        const CGRect tf = time->convertRectToView(time->bounds(), vc->view());
        const CGRect lf = label->convertRectToView(label->bounds(), vc->view());
        const CGFloat timeBaseline = tf.origin.y + time->font()->ascender();
        // The descender is negative, so adding it moves up from the label's bottom edge: a bottom
        // at 100 with a descender of -5 gives a baseline at 95.
        const CGFloat lastBaseline = CGRectGetMaxY(lf) + label->font()->descender();
        // A single line rests at 88 and the last of two at 95. The third title is too long for two
        // lines and still has to end at 95, which shows that it is cut and does not grow.
        EXPECT_NEAR(lastBaseline, t.multiLine ? 95 : 88, 0.5);
        EXPECT_GE(lf.origin.y, timeBaseline) << "over the time";
        vc->performDismissAction();
        input::settle();
        // Fatal, because an alert left on screen would be measured again under the next title.
        ASSERT_EQ(shown(), nullptr);
    }
}

// The timer's text is two lines; the text engine's lines are taller than
// the font's, so the label holds both from its first baseline on, above the
// buttons, rather than the one its font's metrics leave room for.
TEST_F(AlertsTest, TheTimerTextHasRoomForBothItsLines) {
    startProvider();
    hand(timerAt(platform::clock::absoluteTime()), true);
    auto vc = platform::runtime::cast<TikoTimerAlertViewController>(shown());
    ASSERT_TRUE(vc);
    auto label = vc->timerLabel();
    // The text the plug-in's string table gives, which this process has not loaded.
    auto paragraph = std::make_shared<QFParagraphStyle>();
    paragraph->setAlignment(QFTextAlignmentCenter);
    paragraph->setLineBreakMode(QFLineBreakByTruncatingTail);
    label->setAttributedText(std::make_shared<QFAttributedString>(
        "Timer Done",
        std::map<std::string, Id>{{QFFontAttributeName, label->font()}, {QFParagraphStyleAttributeName, paragraph}}));
    // Asks for a new layout pass explicitly, since the text was changed after the alert had been
    // laid out.
    vc->view()->setNeedsLayout();
    vc->view()->layoutIfNeeded();
    const CGRect f = label->frame();
    // Measured at the width the label really has, so the text wraps as it does on screen.
    const CGFloat needed = label->sizeThatFits({f.size.width, 0}).height;
    TextLayoutOptions one = label->layoutOptions();
    one.numberOfLines = 1;
    // Guards the test itself: if the text fitted on one line, the height check below would pass
    // without showing anything about the second.
    ASSERT_GT(needed, measureText(*label->attributedText(), one, 0).height) << "the text takes two lines";
    // The 0.01 allows for rounding in the layout arithmetic.
    EXPECT_GE(f.size.height + 0.01, needed);
    EXPECT_NEAR(f.origin.y + label->font()->ascender(), 70, 0.01) << "the first baseline";
    EXPECT_LE(CGRectGetMaxY(f), vc->buttonView()->frame().origin.y);
}

TEST_F(AlertsTest, TriggersMakeUpAlertsOnlyUnderTheTestHarness) {
    startProvider();
    // The harness variable is not 1 yet, so the trigger must be refused, and the queue is checked
    // too in case it answered no but still added an alarm.
    EXPECT_FALSE(trigger(kBellAlarmTrigger).get("ok")->boolValue());
    EXPECT_EQ(TKSFiringAlertManager::sharedAlarmManager()->numFiringAlerts(), 0u);
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    // With the harness on, an unknown name is answered with a message that repeats it, and not
    // with silence.
    EXPECT_EQ(trigger("com.example.other").get("message")->stringValue(), "Unhandled trigger name: com.example.other");

    // No dictionary: the defaults, and a fired date of now.
    EXPECT_TRUE(trigger(kBellAlarmTrigger).get("ok")->boolValue());
    auto first = platform::runtime::cast<timeapps::QZAlarm>(TKSFiringAlertManager::sharedAlarmManager()->nextFiringAlert());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title(), "");
    EXPECT_TRUE(first->allowsSnooze());
    EXPECT_GT(first->_record().firedDate, 0);

    using platform::Value;
    // Values of the wrong type count as absent. The text "7:00" is no date and leaves the fired
    // date at 0, the number 3 gives an empty title, and the text "no" leaves snoozing on. A title
    // of 300 characters is cut to the store's limit.
    struct Case {
        Value dictionary;
        std::string title;
        bool snooze;
        double fired;  // 0: stamped with now
    } cases[] = {
        {Value(Value::Dictionary{{"label", Value("Run")}, {"time", Value("7:00")}, {"snoozeEnabled", Value(false)}}),
         "Run", false, 0},
        {Value(Value::Dictionary{{"label", Value(int64_t{3})}, {"time", Value(Value::Date{100})}, {"snoozeEnabled", Value("no")}}),
         "", true, 100},
        {Value(Value::Dictionary{{"label", Value(std::string(300, 'x'))}}), std::string(timeapps::kMaxTitleCharacters, 'x'),
         true, 0},
    };
    for (const Case &c : cases) {
        auto alarm = BellAlertSource::_alarmFromTriggerDictionary(c.dictionary);
        EXPECT_EQ(alarm->title(), c.title);
        EXPECT_EQ(alarm->allowsSnooze(), c.snooze);
        EXPECT_TRUE(alarm->isFiring());
        // The conversion alone leaves a missing date at 0. The stamp of now is added on the
        // trigger's path, which is why the alarm made by the trigger above had a date greater than
        // 0.
        EXPECT_EQ(alarm->_record().firedDate, c.fired);
    }
    EXPECT_TRUE(BellAlertSource::_alarmFromTriggerDictionary(Value(Value::Dictionary{{"soundEnabled", Value(true)}}))->sound());
    EXPECT_FALSE(BellAlertSource::_alarmFromTriggerDictionary(Value(Value::Dictionary{{"soundEnabled", Value(false)}}))->sound());

    EXPECT_TRUE(trigger(kBellTimerTrigger).get("ok")->boolValue());
    // The timer trigger fills the timer queue; the alarm made earlier in this test is in the other
    // one.
    EXPECT_EQ(TKSFiringAlertManager::sharedTimerManager()->numFiringAlerts(), 1u);
    // A bulletin of neither section is not wanted.
    EXPECT_FALSE(provider_->wantsAlertForBulletin(std::make_shared<platform::runtime::QFObject>()));
}

// A responder that refuses each request and counts them, so that the retry runs to its limit.
class Stubborn : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(Stubborn, UIResponder)
    bool become() {
        ++tries;
        return false;
    }
    int tries = 0;
};
// Registered under the selector that the retry sends; the C++ name of the method plays no part.
PLATFORM_RUNTIME_REGISTER(Stubborn) { c.method<&Stubborn::become>("becomeFirstResponder"); }

TEST_F(AlertsTest, BecomingFirstResponderIsTriedFourTimesAtMost) {
    auto r = std::make_shared<Stubborn>();
    EXPECT_FALSE(_tikoClockAlert_becomeFirstResponder(r));
    // One first try and three more. A loop without a limit would hang on this responder.
    EXPECT_EQ(r->tries, 4);
}

}  // namespace
}  // namespace apps
