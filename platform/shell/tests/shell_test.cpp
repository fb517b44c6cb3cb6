/*
 * Drives the shell's parts in one process: buttons, backlight and its assertions, alerts,
 * plug-ins, persistent timers, screen control and alert views. Many of them are shared instances,
 * so the fixture resets the shell around each of its cases. Small runtime classes stand in for
 * delegates and data sources, and the shell reaches them by the selector names they register, not
 * by C++ overriding. Time moves when a case calls advance(), which lets a case cover a year
 * without waiting for it.
 */
#include "platform/shell/shell.h"
#include "platform/shell/alert_kit.h"
#include "platform/shell/platter.h"
#include "platform/shell/plugin_host.h"
#include "platform/shell/system_app.h"
#include "platform/shell/ui_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "platform/dispatch/runloop.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace platform::shell;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

class Shell : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // The shell's services are shared by the whole process, so state left by an earlier case
        // would show up here. The reset runs inside the UI fixture's lifetime: after its SetUp and
        // before its TearDown.
        resetShell();
    }
    void TearDown() override {
        resetShell();
        UITestCase::TearDown();
    }
};

TEST_F(Shell, AButtonListenerTakesTheEventAwayFromTheShell) {
    auto service = WHLSButtonEventService::sharedInstance();
    // Atomic because the handler adds to it on another queue while this thread polls it.
    std::atomic<int> crown{0};
    Id token = service->beginListeningForButtonEventCodeHandler(kButtonCrown, kEventDoublePress, [&] { ++crown; });
    ASSERT_NE(token, nullptr);
    // _press returns who took the event. Here that is the listener, and the press is then missing
    // from the usual actions checked at the end.
    EXPECT_EQ(service->_press(kButtonCrown, kEventDoublePress), "listener");
    EXPECT_EQ(service->_press(kButtonCrown, kEventPress), "shell") << "no listener for a single press";
    // The handler runs on the service's own queue.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return crown.load() == 1; }));
    service->endListeningWithToken(token);
    // Ending the same token twice is allowed, and the second call must change nothing.
    service->endListeningWithToken(token);
    EXPECT_EQ(service->_press(kButtonCrown, kEventDoublePress), "shell");
    // Just the two presses that reached the shell are listed: first the single press, event 2,
    // then the double press made after the listener ended, event 3. The crown is button 1.
    EXPECT_EQ(service->_usualActions(), (std::vector<std::string>{"button 1 event 2", "button 1 event 3"}));
}

// Keeps each backlight change as a pair of old and new level, in order, so a case can compare the
// whole history.
class Observer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Observer, QFObject)
    void changed(const Id &, int64_t from, int64_t to) { changes.push_back({from, to}); }
    std::vector<std::pair<int64_t, int64_t>> changes;
};
// The backlight finds the observer's method by this selector, so the string must match what it
// sends. The C++ name changed can differ freely.
PLATFORM_RUNTIME_REGISTER(Observer) { c.method<&Observer::changed>("backlightDidChange:from:to:"); }

class HeaderSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(HeaderSource, QFObject)
    Id platterColor(const Id &) const { return UIColor::systemRedColor(); }
};
// The header asks its data source by this selector. A source that does not register it counts as
// having no colour to give.
PLATFORM_RUNTIME_REGISTER(HeaderSource) { c.method<&HeaderSource::platterColor>("longLookPlatterColorForHeaderView:"); }

TEST_F(Shell, TheLongLooksPlatterColourGoesToTheHeadersSourceViewAsItTurnsLongLook) {
    auto header = make<WUISAlertHeaderView>(WUISAlertHeaderView::runtimeClass(), "initWithFrame:"_sel,
                                            CGRectMake(0, 0, 100, 40));
    auto platter = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 80));
    header->setLongLookPlatterSourceView(platter);
    auto source = std::make_shared<HeaderSource>();
    header->setDataSource(source);
    EXPECT_FALSE(platter->backgroundColor()) << "the quick look leaves it";
    header->animateInLongLookWithDurationAdditionalAnimationsCompletion(0, nullptr, nullptr);
    // The colour comes from the source's answer to the selector and lands on the platter view, not
    // on the header itself.
    EXPECT_EQ(platter->backgroundColor(), UIColor::systemRedColor());

    // Without a colour from the source the view keeps its own.
    auto plain = make<WUISAlertHeaderView>(WUISAlertHeaderView::runtimeClass(), "initWithFrame:"_sel,
                                           CGRectMake(0, 0, 100, 40));
    auto other = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 80));
    other->setBackgroundColor(UIColor::blackColor());
    plain->setLongLookPlatterSourceView(other);
    // A bare QFObject answers no header selector, so this covers a source that is set but lacks
    // the method. The view must then keep its black and not have its colour cleared.
    plain->setDataSource(std::make_shared<QFObject>());
    // The second half uses the other way into the long look, the one without a duration, so both
    // entry points are covered.
    plain->animateToLongLookWithAdditionalAnimationsCompletion(nullptr, nullptr);
    EXPECT_EQ(other->backgroundColor(), UIColor::blackColor());
}

TEST(ShellStrings, TheAlertTableKnowsTheChevronsLabelAndOtherKeysGiveTheDefault) {
    EXPECT_EQ(WUISLocalizedString("ALERT_CHEVRON_DISMISS_LABEL", "Alert"), "Dismiss");
    // The key exists in the Alert table alone. Asked of another table with no default given, it
    // yields an empty string and not the key itself.
    EXPECT_EQ(WUISLocalizedString("ALERT_CHEVRON_DISMISS_LABEL", "Other"), "");
    EXPECT_EQ(WUISLocalizedString("NO_SUCH_KEY", "Alert", "fallback"), "fallback");
}

TEST_F(Shell, TheScreenGoesDarkWhenIdleUnlessAnAssertionHoldsIt) {
    auto backlight = WHLSBacklight::sharedBacklight();
    auto observer = std::make_shared<Observer>();
    backlight->addObserver(observer);
    // Activity starts the idle count from a known moment, so one second past the idle time is
    // surely dark.
    backlight->_userActivity();
    advance(WHLSBacklight::kIdleSeconds + 1);
    EXPECT_EQ(backlight->backlightLevel(), kBacklightOff);

    bool timedOut = false;
    auto assertion = make<WHLSBacklightAssertion>(
        WHLSBacklightAssertion::runtimeClass(), "initWithReason:preventsScreenOff:preventsGestures:timeout:timeoutHandler:"_sel,
        std::string("VeyraIsActive"), true, true, 180.0, std::function<void()>([&] { timedOut = true; }));
    EXPECT_EQ(backlight->backlightLevel(), kBacklightOn) << "an assertion lights the screen";
    // The timeout is 180 seconds. After 170 the assertion still holds the screen on, long past the
    // point where idling would darken it; 11 more make 181, so it has timed out and called its
    // handler.
    advance(170);
    EXPECT_EQ(backlight->backlightLevel(), kBacklightOn);
    advance(11);
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(assertion->isValid());
    // With the assertion gone the ordinary idle rule applies again, and one more idle time is
    // enough for the screen to be dark.
    advance(WHLSBacklight::kIdleSeconds + 1);
    EXPECT_EQ(backlight->backlightLevel(), kBacklightOff);
    // Level 3 is on and 1 is off. The pairs are the idle dark, the lighting by the assertion, and
    // the dark after it ran out. A change reported twice, or one sent without a real change, would
    // break the match.
    std::vector<std::pair<int64_t, int64_t>> expected = {{3, 1}, {1, 3}, {3, 1}};
    EXPECT_EQ(observer->changes, expected);
}

// Takes events 2 and 3 of button 2, the side button, and only while activated. It declines the
// crown, which lets the case below see a press pass through the alert to the shell.
class BeepAlert : public WUISAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(BeepAlert, WUISAlertViewController)
    bool handleButtonEventType(uint64_t button, uint64_t event) { return activated() && button == 2 && (event == 2 || event == 3); }
};
// The alert host asks by "handleButton:eventType:", so the method is found under that name
// although its C++ name is different.
PLATFORM_RUNTIME_REGISTER(BeepAlert) { c.method<&BeepAlert::handleButtonEventType>("handleButton:eventType:"); }

class Provider : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Provider, QFObject)
    void didDeactivate(const Id &c) { deactivated.push_back(c); }
    // Holds strong references, so an alert stays alive for the checks after the host has let it
    // go.
    std::vector<Id> deactivated;
};
PLATFORM_RUNTIME_REGISTER(Provider) { c.method<&Provider::didDeactivate>("alertControllerDidDeactivate:"); }

TEST_F(Shell, TheAlertHostShowsAlertsAboveTheAppAndGivesThemTheButtonsFirst) {
    auto provider = std::make_shared<Provider>();
    auto alert = make<BeepAlert>(BeepAlert::runtimeClass(), "initWithServiceName:"_sel, std::string("com.ovrin.test.alert"));
    bool activated = false;
    // The flag is read on the next line without running a loop, so the completion has to be called
    // before this request returns.
    WUISAlertHost::sharedHost()->alertProviderRequestActivateCompletion(provider, alert, [&](bool ok) { activated = ok; });
    EXPECT_TRUE(activated);
    EXPECT_TRUE(alert->activated());
    input::settle();
    // The alert is shown in a window of its own at level 2000, and that window has become the key
    // one.
    EXPECT_NE(dumpScreen().find("window UIWindow level=2000 key"), std::string::npos);
    auto buttons = WHLSButtonEventService::sharedInstance();
    EXPECT_EQ(buttons->_press(kButtonSide, kEventPress), "alert");
    // The alert is still active here but declines the crown, so the press falls through to the
    // shell.
    EXPECT_EQ(buttons->_press(kButtonCrown, kEventPress), "shell");
    WUISAlertHost::sharedHost()->alertProviderRequestDeactivate(provider, alert);
    EXPECT_FALSE(alert->activated());
    // The provider hears of the deactivation once, even though it asked for it itself.
    ASSERT_EQ(provider->deactivated.size(), 1u);
    EXPECT_EQ(buttons->_press(kButtonSide, kEventPress), "shell");

    {
        // The assertion counts for as long as the object lives. Leaving the block destroys it, and
        // the count must return to zero without a call to release it.
        auto hold = make<WHLSActivatingUIAssertion>(WHLSActivatingUIAssertion::runtimeClass(), "init"_sel);
        EXPECT_EQ(WHLSActivatingUIAssertion::_activeCount(), 1);
    }
    EXPECT_EQ(WHLSActivatingUIAssertion::_activeCount(), 0);
}

}  // namespace

namespace {

// A plug-in's principal class: it asks for an alert as it starts.
class EagerProvider : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(EagerProvider, QFObject)
    Id init() {
        // Copies the delegate at the moment of starting. If the host set it after init, this would
        // stay null and the check in the case below would fail.
        delegateAtInit = delegate.lock();
        return shared_from_this();
    }
    void setAlertProviderDelegate(const Id &d) { delegate = d; }
    // Held weakly, so the provider's delegate link alone does not keep the alert host alive.
    std::weak_ptr<QFObject> delegate;
    Id delegateAtInit;
};
// The host calls both by selector, so an ordinary QFObject subclass can be a plug-in without a
// shared C++ interface.
PLATFORM_RUNTIME_REGISTER(EagerProvider) {
    c.method<&EagerProvider::init>("init");
    c.method<&EagerProvider::setAlertProviderDelegate>("setAlertProviderDelegate:");
}

}  // namespace

TEST_F(Shell, ThePluginHostGivesEachProviderTheAlertHostBeforeItStarts) {
    // A folder that does not exist gives a host with no providers, not a null host or an error, so
    // the shell can start without plug-ins.
    auto host = ShellPluginHost::loadFromFolder("/System/Library/NoSuchPlugins");
    EXPECT_TRUE(host->providers().empty());
    Id provider = host->adopt(EagerProvider::runtimeClass());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(platform::runtime::cast<EagerProvider>(provider)->delegateAtInit, WUISAlertHost::sharedHost());
    // The provider is filed under its runtime class name.
    EXPECT_EQ(host->providerNamed("EagerProvider"), provider);
    // A plug-in that yields no principal class is passed over with a null result.
    EXPECT_EQ(host->adopt(nullptr), nullptr);
}

namespace {

// An alert that lets the shell dismiss it by the crown and by the dark.
class YieldingAlert : public WUISAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(YieldingAlert, WUISAlertViewController)
    bool yes() const { return true; }
};
// One getter serves both properties. The alert host reads them by name, and an alert that does not
// allow them is treated as refusing.
PLATFORM_RUNTIME_REGISTER(YieldingAlert) {
    c.property<&YieldingAlert::yes>("allowsCrownButtonDismissal");
    c.property<&YieldingAlert::yes>("allowAutoDismissAfterBacklightOff");
}

}  // namespace

TEST_F(Shell, TheCrownAndTheDarkDismissOnlyAlertsThatAllowIt) {
    auto host = WUISAlertHost::sharedHost();
    auto buttons = WHLSButtonEventService::sharedInstance();
    auto provider = std::make_shared<QFObject>();
    auto stays = make<WUISAlertViewController>(WUISAlertViewController::runtimeClass(), "initWithServiceName:"_sel,
                                               std::string("a"));
    // The completion may be null, for a provider that does not need the answer.
    host->alertProviderRequestActivateCompletion(provider, stays, nullptr);
    // A plain alert does not let the crown dismiss it, so the press counts as an ordinary one for
    // the shell. The check after the screen goes dark shows that neither event removed the alert.
    EXPECT_EQ(buttons->_press(kButtonCrown, kEventPress), "shell");
    WHLSBacklight::sharedBacklight()->_setBacklightLevel(kBacklightOff);
    EXPECT_EQ(host->activeAlert(), stays);
    host->alertProviderRequestDeactivate(provider, stays);

    for (bool byCrown : {true, false}) {
        auto goes = make<YieldingAlert>(YieldingAlert::runtimeClass(), "initWithServiceName:"_sel, std::string("b"));
        // The screen was left dark above, and setting it to off again would be no change. Lighting
        // it first makes the later switch to off a real one.
        WHLSBacklight::sharedBacklight()->_setBacklightLevel(kBacklightOn);
        host->alertProviderRequestActivateCompletion(provider, goes, nullptr);
        ASSERT_EQ(host->activeAlert(), goes);
        // The shell takes the press and spends it on the dismissal, and the answer says so.
        // Compare the plain "shell" for the alert that stays.
        if (byCrown) EXPECT_EQ(buttons->_press(kButtonCrown, kEventPress), "shell dismissed the alert");
        else WHLSBacklight::sharedBacklight()->_setBacklightLevel(kBacklightOff);
        EXPECT_EQ(host->activeAlert(), nullptr);
    }
}

TEST_F(Shell, ATickleStartsAnAssertionsTimeOutAgain) {
    bool ended = false;
    auto a = std::make_shared<WHLSBacklightAssertion>();
    a->initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock(
        "test", kWHLSMainDisplayBacklight, true, false, 10, [&] { ended = true; });
    advance(8);
    // The timeout is 10 seconds. The tickle at 8 moves the end from 10 to 18, so the assertion is
    // still valid at 16 and has ended at 19.
    a->tickle();
    advance(8);
    EXPECT_TRUE(a->isValid());
    advance(3);
    EXPECT_FALSE(a->isValid());
    EXPECT_TRUE(ended);
}

TEST_F(Shell, TimeOutsOfAgesAreWaitedOutNotTakenAsDueAtOnce) {
    // Infinity and 1e300 do not fit a clock's integer count of time. Each must be waited out as a
    // very long time and not wrap into a deadline already past.
    for (double ages : {std::numeric_limits<double>::infinity(), 1e300}) {
        bool ended = false;
        auto plain = make<WHLSBacklightAssertion>(
            WHLSBacklightAssertion::runtimeClass(), "initWithReason:preventsScreenOff:preventsGestures:timeout:timeoutHandler:"_sel,
            std::string("ages"), true, false, ages, std::function<void()>([&] { ended = true; }));
        // The second assertion goes through the longer initialiser, so the two ways of giving a
        // timeout are both tried with the same value.
        auto tickled = std::make_shared<WHLSBacklightAssertion>();
        tickled->initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock(
            "ages", kWHLSMainDisplayBacklight, true, false, ages, [&] { ended = true; });
        auto &hid = BDSHIDServices::sharedInstance();
        hid.resetUserEventTimerWithModeDuration(2, ages);
        advance(365.0 * 24 * 3600);
        EXPECT_TRUE(plain->isValid()) << ages;
        EXPECT_TRUE(tickled->isValid()) << ages;
        EXPECT_FALSE(ended) << ages;
        // The user event timer was given the same huge duration, so a year later it must not
        // report idle.
        EXPECT_FALSE(hid._idle()) << ages;
        // The handlers refer to `ended`, which lives for this pass alone, so both assertions are
        // ended before it goes. The event timer is shared by the process and is reset too.
        plain->invalidate();
        tickled->invalidate();
        hid.resetUserEventTimerWithModeDuration(0, -1);
    }
}

namespace {

class TimerTarget : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TimerTarget, platform::runtime::QFObject)
    void fired(const platform::runtime::Id &) { ++count; }
    int count = 0;
};

// The timer is given its target and the string "fired:" and looks the method up by it, so the two
// spellings must agree.
PLATFORM_RUNTIME_REGISTER(TimerTarget) { c.method<&TimerTarget::fired>("fired:"); }

}  // namespace

TEST_F(Shell, APersistentTimerFiresAtItsDateAndOneOfAgesFromNowNotAtOnce) {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    auto target = std::make_shared<TimerTarget>();
    // Makes a one-shot timer for a date in seconds and schedules it on the main queue. Both timers
    // share one target, so its count would also show the far one firing early.
    auto timerAt = [&](double date) {
        auto t = make<WHLSPersistentTimer>(WHLSPersistentTimer::runtimeClass(),
                                           "initWithFireDate:serviceIdentifier:target:selector:userInfo:"_sel,
                                           platform::runtime::Id(std::make_shared<platform::runtime::QFDate>(date)),
                                           std::string("com.ovrin.test.timer"), platform::runtime::Id(target),
                                           std::string("fired:"), platform::runtime::Id());
        t->scheduleInQueue(platform::dispatch::Queue::main());
        return t;
    };
    auto soon = timerAt(now + 30);
    // Adding 1e300 swamps the present date, so the sum is simply 1e300, a date no clock reaches.
    // It is finite, so a check for infinity alone would miss it.
    auto ages = timerAt(now + 1e300);
    advance(29);
    EXPECT_EQ(target->count, 0);
    // The near timer is due at 30 seconds: nothing at 29, one call at 31. It is invalid after
    // firing and adds no more calls during the year that follows.
    advance(2);
    EXPECT_EQ(target->count, 1);
    EXPECT_FALSE(soon->isValid());
    advance(365.0 * 24 * 3600);
    EXPECT_EQ(target->count, 1);
    EXPECT_TRUE(ages->isValid());
}

namespace {

class PressTarget : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PressTarget, QFObject)
    void pressed(const Id &) { ++count; }
    // Counts the taps that reached the button, so a refused request can be shown to have touched
    // nothing.
    int count = 0;
};
PLATFORM_RUNTIME_REGISTER(PressTarget) { c.method<&PressTarget::pressed>("pressed:"); }

// One screen-control request, answered on the main queue.
platform::Value control(platform::Value::Dictionary request) {
    platform::Value reply;
    bool answered = false;
    performUIControl(platform::Value(std::move(request)), [&](platform::Value r) {
        reply = std::move(r);
        answered = true;
    });
    // Turns the main run loop without waiting, at most 16 times, until the answer comes. With no
    // answer the default Value goes back, which the caller's result() reads as false, so a lost
    // reply fails a case and does not hang it.
    for (int i = 0; i < 16 && !answered; ++i) platform::dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
    return reply;
}

// A peer's numbers that are no point, or past what a screen point holds,
// touch nothing and are refused; points on the screen still tap and drag.
TEST_F(Shell, TheScreenControlTapsAndDragsOnlyAtPointsThatAreNumbers) {
    UIApplication::launch("", "");
    // A real key window over the whole screen is needed, since the control request names a screen
    // point and not a view.
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto button = UIButton::buttonWithType(UIButtonTypeSystem);
    button->setFrame({{10, 10}, {60, 40}});
    window->addSubview(button);
    auto target = std::make_shared<PressTarget>();
    button->addTargetActionForControlEvents(Id(target), "pressed:", UIControlEventTouchUpInside);
    // The scroll view covers y from 60 to 160, clear of the button, which ends at 50, so a tap and
    // a drag cannot reach the same view.
    auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 60, 100, 100));
    scroll->setContentSize(CGSizeMake(100, 300));
    window->addSubview(scroll);

    // A reply without a "result" entry counts as a refusal, the same as a false one.
    auto result = [](const platform::Value &reply) {
        const platform::Value *r = reply.get("result");
        return r && r->boolValue(false);
    };
    // The point 40, 30 lies inside the button, which spans 10 to 70 across and 10 to 50 down.
    EXPECT_TRUE(result(control({{"action", "tap"}, {"x", 40.0}, {"y", 30.0}})));
    EXPECT_EQ(target->count, 1);
    // The finger moves up from 140 to 80, so the content scrolls by 60. The furthest offset is 300
    // - 100 = 200, so the drag is not cut short.
    EXPECT_TRUE(result(control({{"action", "drag"}, {"x", 50.0}, {"y", 140.0}, {"toX", 50.0}, {"toY", 80.0}})));
    const CGPoint moved = scroll->contentOffset();
    EXPECT_EQ(moved, CGPointMake(0, 60));

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The finite values are ordinary doubles, but 4e38 already lies past the largest float, about
    // 3.4e38, so a check for finiteness on the double alone would let it through.
    for (double bad : {nan, inf, -inf, 1e300, -1e39, 4e38}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(result(control({{"action", "tap"}, {"x", bad}, {"y", 30.0}})));
        EXPECT_FALSE(result(control({{"action", "tap"}, {"x", 40.0}, {"y", bad}})));
        // Spoils one coordinate at a time and keeps the other three good, so a check left out for
        // a single key is caught and named.
        for (const char *key : {"x", "y", "toX", "toY"}) {
            platform::Value::Dictionary drag{{"action", "drag"}, {"x", 50.0}, {"y", 140.0}, {"toX", 50.0}, {"toY", 80.0}};
            drag[key] = bad;
            EXPECT_FALSE(result(control(std::move(drag)))) << key;
        }
    }
    // The counts are still those of the one good tap and the one good drag, so the refused
    // requests had no part effect.
    EXPECT_EQ(target->count, 1);
    EXPECT_EQ(scroll->contentOffset(), moved);
}

// The data source of a swipe-to-dismiss view: one content view.
class ContentSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ContentSource, QFObject)
    Id contentFor(const Id &) const { return content; }
    // Set by the case before the view asks for it. The view asks by selector, during layout or
    // before.
    std::shared_ptr<UIView> content;
};
PLATFORM_RUNTIME_REGISTER(ContentSource) { c.method<&ContentSource::contentFor>("contentViewForAlertView:"); }

TEST_F(Shell, TheSwipeToDismissViewScrollsOverContentTallerThanItself) {
    const CGRect bounds{{0, 0}, {156, 195}};
    struct Case {
        CGFloat contentHeight;
        CGFloat scrollHeight;
    } cases[] = {{300, 300}, {195, 195}, {120, 195}};
    // The scroll height is the larger of the content's and the view's own 195. Content of 300
    // stays 300 and can scroll by 300 - 195 = 105; content of 195 or 120 gives 195 and cannot
    // scroll.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contentHeight);
        auto source = std::make_shared<ContentSource>();
        source->content =
            make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, {156, c.contentHeight}});
        auto view = make<WUISAlertSwipeToDismissView>(WUISAlertSwipeToDismissView::runtimeClass(),
                                                      "initWithFrame:"_sel, bounds);
        view->setDataSource(source);
        // Forces the layout now, so the content size can be read without turning the run loop.
        view->layoutIfNeeded();
        EXPECT_EQ(view->scrollView()->contentSize().width, 156);
        EXPECT_EQ(view->scrollView()->contentSize().height, c.scrollHeight);
        EXPECT_EQ(view->scrollView()->maximumContentOffset().y, c.scrollHeight - 195);
    }
}

}  // namespace

TEST_F(Shell, AnAlertThatGoesLeavesTheKeyWithTheAlertStillShown) {
    auto app = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    // The app's window is key before any alert comes, which gives the last check a window for the
    // key to return to.
    app->makeKeyAndVisible();
    auto host = WUISAlertHost::sharedHost();
    auto provider = std::make_shared<Provider>();
    auto first = make<WUISAlertViewController>(WUISAlertViewController::runtimeClass(), "initWithServiceName:"_sel,
                                               std::string("a"));
    auto second = make<WUISAlertViewController>(WUISAlertViewController::runtimeClass(), "initWithServiceName:"_sel,
                                                std::string("b"));
    host->alertProviderRequestActivateCompletion(provider, first, nullptr);
    host->alertProviderRequestActivateCompletion(provider, second, nullptr);
    // Either one going: the other, still over the app, keeps the key.
    host->alertProviderRequestDeactivate(provider, first);
    auto key = UIWindow::keyWindow();
    ASSERT_NE(key, nullptr);
    // The first alert went while the second was still shown. The key must stay with the second and
    // not fall back to the app, which lies beneath it.
    EXPECT_EQ(key->rootViewController(), Id(second));
    host->alertProviderRequestDeactivate(provider, second);
    // With the last alert gone the key returns to the window that had it before, not to nothing.
    EXPECT_EQ(UIWindow::keyWindow(), app);
}
