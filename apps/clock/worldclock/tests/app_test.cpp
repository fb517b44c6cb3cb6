// The world clock's entry: launch, "twc" URLs, the remembered city,
// snapshots, and the scripted test sequence its performance tests run on.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/list_view_controller.h"
#include "apps/clock/worldclock/ui_sequence.h"
#include "apps/clock/worldclock/tests/worldclock_test_support.h"
#include "platform/dispatch/runloop.h"
#include "platform/prefs/prefs.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::cast;
namespace worldclock = platform::worldclock;
using worldclock_testing::asDate;
using worldclock_testing::city;
using worldclock_testing::utc;
using worldclock_testing::WorldClockTestCase;

namespace {

// The identifier is looked up by zone, so the tests hold no fixed numbers for cities.
std::string cityURL(const char *zone) { return "twc://id/" + std::to_string(city(zone)->identifier()); }

// Runs the main run loop until the condition holds (at most 10 s of real time).
bool pumpUntil(const std::function<bool()> &condition) {
    // Uses the steady clock, so the limit runs in real time whatever date the test case has set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the loop runs anything, so one that already holds returns at
    // once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
    }
    return true;
}

// A root object with one observable property, for the sequence tests that wait on the key path
// "value".
class Holder : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Holder, QFObject)
    Id value() const { return value_; }
    void setValue(const Id &v) {
        // The pair of calls around the assignment is what announces the change to key-value
        // observers; a bare assignment would pass unnoticed.
        platform::runtime::willChangeValueForKey(this, "value");
        value_ = v;
        platform::runtime::didChangeValueForKey(this, "value");
    }
    Id value_;
};
PLATFORM_RUNTIME_REGISTER(Holder) { c.property<&Holder::value, &Holder::setValue>("value"); }

// Adapts a selector-based notification to a std::function, so that a test can react with a lambda.
// Without a function set, the notification is ignored.
class Listener : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Listener, QFObject)
    void heard(const Id &) {
        if (onHeard) onHeard();
    }
    std::function<void()> onHeard;
};
PLATFORM_RUNTIME_REGISTER(Listener) { c.method<&Listener::heard>("heard:"); }

class CityClocksAppTest : public WorldClockTestCase {
  protected:
    // The odd start time matters: the snapshot test derives its expected stale date from these
    // minutes and seconds.
    CityClocksAppTest() : WorldClockTestCase(utc(2026, 6, 1, 14, 43, 27)) {}  // 10:43:27 in New York
    // Launched as the app's main does, with a launch URL when given.
    std::shared_ptr<CityClocksAppAppDelegate> launch(const std::string &url = "") {
        // Stays null without a URL, so a plain launch passes no options at all.
        Id options;
        if (!url.empty())
            options = std::make_shared<platform::runtime::QFDictionary>(
                platform::runtime::QFDictionary::Entries{{"UIApplicationLaunchOptionsURLKey", QFURL::URLWithString(url)}});
        UIApplication::launch("KUICApplication", "CityClocksAppAppDelegate", options);
        input::settle();
        return CityClocksAppAppDelegate::current();
    }
    // Null when the top page is not a city page. Tests check the depth before using the result, so
    // that a missing page fails as an expectation and not as a null dereference.
    static std::shared_ptr<WorldClockCity> shownCity(const std::shared_ptr<CityClocksAppAppDelegate> &app) {
        auto page = cast<WorldClockCityViewController>(app->navigationController()->topViewController());
        return page ? page->_getViewedCity() : nullptr;
    }
    // A depth of 1 is the list alone; 2 is the list with a city page above it.
    static size_t depth(const std::shared_ptr<CityClocksAppAppDelegate> &app) {
        return app->navigationController()->stack().size();
    }
    // Returns whether the app accepted the URL, after the navigation it started has been given
    // time to settle.
    bool openURL(const std::string &url) {
        bool answer = UIApplication::sharedApplication()->_openURLFromSystem(QFURL::URLWithString(url), "");
        input::settle();
        return answer;
    }
    corvel::testing::TempRoot root_;
};

// ---- launch and URLs ----

TEST_F(CityClocksAppTest, LaunchOpensTheRememberedOrFirstCityAboveTheListOrTheListAlone) {
    {
        auto app = launch();
        EXPECT_EQ(depth(app), 1u);  // no cities: the list's empty state
        EXPECT_TRUE(cast<WorldClockListViewController>(app->navigationController()->topViewController()));
        EXPECT_TRUE(app->navigationController()->isNavigationBarHidden());
        EXPECT_EQ(cast<KUICApplication>(UIApplication::sharedApplication())->snapshotDelegate(), Id(app));
        // Ends the first application so that the launch below starts from nothing.
        UIApplication::_reset();
    }
    store({"Europe/London", "Asia/Tokyo", "Europe/Paris"});
    // The first launch already used the shared manager while no cities were stored. Resetting it
    // makes the second launch build one from the three just stored.
    TWCCityListManager::_resetSharedInstanceForTesting();
    auto app = launch();
    ASSERT_EQ(depth(app), 2u);
    // No city has been remembered yet, so the first stored one is shown.
    EXPECT_TRUE(shownCity(app)->isEqual(*city("Europe/London")));
    auto activity = app->_userActivityForTesting();
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->activityType(), "com.ovrin.clock.worldclock");
    // Current while active, resigned when not, gone at the end.
    UIApplication::sharedApplication()->_becomeActive();
    app->_userActivityForTesting();  // the activity queue has run what came before
    EXPECT_EQ(QFUserActivity::currentUserActivity(), activity);
    UIApplication::sharedApplication()->_resignActive();
    app->_userActivityForTesting();
    EXPECT_FALSE(QFUserActivity::currentUserActivity());
    app->applicationWillTerminate(UIApplication::sharedApplication());
    EXPECT_FALSE(activity->isValid());
}

TEST_F(CityClocksAppTest, LaunchURLsNameAListedCityOrFallBackToTheFirst) {
    store({"Europe/London", "Asia/Tokyo", "Europe/Paris"});
    struct Case {
        std::string url;
        const char *shown;
    };
    for (const Case &c : {Case{cityURL("Asia/Tokyo"), "Asia/Tokyo"}, Case{cityURL("Africa/Cairo"), "Europe/London"},
                          Case{"twc://list", "Europe/London"}, Case{"twc://id/abc", "Europe/London"}}) {
        SCOPED_TRACE(c.url);
        // Each case gets its own manager, and its own application through the reset at the end of
        // the loop, so no selection carries over from the case before.
        TWCCityListManager::_resetSharedInstanceForTesting();
        auto app = launch(c.url);
        ASSERT_EQ(depth(app), 2u);
        EXPECT_TRUE(shownCity(app)->isEqual(*city(c.shown)));
        UIApplication::_reset();
    }
}

TEST_F(CityClocksAppTest, RunningURLsPushTheNamedCityPopToTheListOrAreRefused) {
    store({"Europe/London", "Asia/Tokyo"});
    auto app = launch();
    // A city that exists but is not listed opens itself while running.
    EXPECT_TRUE(openURL(cityURL("Africa/Cairo")));
    // The launch had already opened London's page at depth 2. The depth is unchanged, so the page
    // for Cairo took its place instead of piling up on it.
    ASSERT_EQ(depth(app), 2u);
    auto page = cast<WorldClockCityViewController>(app->navigationController()->topViewController());
    // An unlisted city has no position among the pager's listed cities, so the page carries it as
    // its pinned city.
    ASSERT_TRUE(page && page->pinnedCity());
    EXPECT_TRUE(page->pinnedCity()->isEqual(*city("Africa/Cairo")));
    EXPECT_TRUE(openURL(cityURL("Asia/Tokyo")));
    EXPECT_TRUE(shownCity(app)->isEqual(*city("Asia/Tokyo")));
    EXPECT_TRUE(openURL("twc://list"));
    EXPECT_EQ(depth(app), 1u);
    EXPECT_TRUE(openURL("twc://list"));  // already there: nothing moves
    EXPECT_EQ(depth(app), 1u);
    // Covers a missing or empty number, letters, trailing characters, signs, a value too large for
    // 64 bits, zero, an unknown host and another scheme. The test stands on the list at this
    // point, so a page opened by mistake would show as depth 2.
    for (const char *bad : {"twc://id", "twc://id/", "twc://id/abc", "twc://id/12x", "twc://id/-5", "twc://id/+5",
                            "twc://id/99999999999999999999", "twc://id/0", "twc://elsewhere/1", "other://list",
                            "other://id/1"}) {
        EXPECT_FALSE(openURL(bad)) << bad;
        EXPECT_EQ(depth(app), 1u) << bad;
    }
    EXPECT_FALSE(CityClocksAppAppDelegate::cityFromUrl(nullptr));
}

TEST_F(CityClocksAppTest, BackgroundWritesOrRemovesTheSelectedCity) {
    store({"Europe/London", "Asia/Tokyo"});
    auto app = launch();
    app->setSelectedCity(city("Asia/Tokyo"));
    UIApplication::sharedApplication()->_enterBackground();
    // The preference holds the city's numeric identifier, not its name or zone.
    EXPECT_EQ(platform::prefs::copyValue(kCityClocksAppDomain, kSelectedCityKey).asInt(),
              std::optional<int64_t>(city("Asia/Tokyo")->identifier()));
    // Back to the foreground first, so that the second move to the background is a real transition
    // that saves again.
    UIApplication::sharedApplication()->_enterForeground();
    app->setSelectedCity(nullptr);
    // Plants a value that did not come from the app. Finding the key gone afterwards shows that it
    // was removed, and not merely left unwritten.
    platform::prefs::setValue(kCityClocksAppDomain, kSelectedCityKey, platform::Value(int64_t{7}));
    UIApplication::sharedApplication()->_enterBackground();
    EXPECT_TRUE(platform::prefs::copyValue(kCityClocksAppDomain, kSelectedCityKey).isNull());
}

// ---- snapshots ----

TEST_F(CityClocksAppTest, SnapshotsReturnToACityPageOnlyWhenAskedAndGoStaleOnTheNextHour) {
    store({"Europe/London", "Asia/Tokyo"});
    auto app = launch("twc://list");
    ASSERT_TRUE(openURL("twc://list"));
    std::shared_ptr<KUICSnapshotContext> context;
    // Asks for a snapshot and lets the app settle, so that the completion has stored its context
    // before the caller looks at it.
    auto take = [&](bool glanceable) {
        app->prepareForSnapshotCompletion(glanceable, [&](Id c) { context = cast<KUICSnapshotContext>(c); });
        input::settle();
        return context;
    };
    ASSERT_TRUE(take(false));
    EXPECT_FALSE(context->atGlanceableUI());
    EXPECT_EQ(depth(app), 1u);
    auto stale = cast<platform::runtime::QFDate>(context->staleDate());
    ASSERT_TRUE(stale);
    // The clock reads 14:43:27 UTC. Dropping the seconds gives 14:43:00, and one hour more gives
    // 15:43:00.
    EXPECT_DOUBLE_EQ(stale->timeIntervalSinceReferenceDate(), utc(2026, 6, 1, 15, 43, 0));  // 11:43:00

    // The app is still on the list, so the rise to depth 2 below comes from the snapshot request
    // itself, which opens the selected city.
    app->setSelectedCity(city("Asia/Tokyo"));
    ASSERT_TRUE(take(true));
    EXPECT_TRUE(context->atGlanceableUI());
    ASSERT_EQ(depth(app), 2u);
    EXPECT_TRUE(shownCity(app)->isEqual(*city("Asia/Tokyo")));
    auto page = cast<WorldClockCityViewController>(app->navigationController()->topViewController());
    // The page was pushed during the preparation, and its tile must have been prepared too, not
    // just the views that were there before.
    EXPECT_TRUE(page->_getViewedTile()->_isPreparedForSnapshot());
}

// ---- the scripted tests ----

TEST_F(CityClocksAppTest, ScrollCityDetailRunsThroughTheHarness) {
    store({"Europe/London", "Asia/Tokyo", "Europe/Paris"});
    auto app = launch("twc://list");
    auto ui = UIApplication::sharedApplication();
    EXPECT_TRUE(app->applicationRunTestOptions(ui, "ScrollCityDetail", nullptr));
    // rfind with position 0 is a prefix test. A failure ends the wait as well, so it shows up in
    // the comparison of events below and not as a timeout.
    auto finished = [&] {
        for (auto &e : ui->testEvents())
            if (e.rfind("finished ScrollCityDetail", 0) == 0 || e.rfind("failed ScrollCityDetail", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil(finished));
    std::vector<std::string> events = ui->testEvents();
    // Comparing the whole list also rules out extra or repeated events.
    EXPECT_EQ(events, (std::vector<std::string>{"started ScrollCityDetail", "finished ScrollCityDetail"}));
    // The return to the list may come after the finished event, so it is waited for separately.
    EXPECT_TRUE(pumpUntil([&] { return depth(app) == 1; }));
    // An unknown name is refused by the return value, without a run being started.
    EXPECT_FALSE(app->applicationRunTestOptions(ui, "NoSuchTest", nullptr));

    // The list's scroll test runs on the list's table, from the city page too.
    ASSERT_TRUE(openURL(cityURL("Asia/Tokyo")));
    // One iteration with a small offset keeps the run short; the numbers are boxed because the
    // dictionary holds objects.
    auto options = std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
        {"iterations", std::make_shared<platform::runtime::QFNumber>(int64_t{1})},
        {"offset", std::make_shared<platform::runtime::QFNumber>(int64_t{20})}});
    EXPECT_TRUE(app->applicationRunTestOptions(ui, "ScrollWorldClockList", options));
    // Checked without running the loop, so the pop to the list must already have happened when the
    // call returns.
    EXPECT_EQ(depth(app), 1u);
    // Events of the earlier test are still recorded, so the match has to name this one.
    ASSERT_TRUE(pumpUntil([&] {
        for (auto &e : ui->testEvents())
            if (e.rfind("finished ScrollWorldClockList", 0) == 0 || e.rfind("failed ScrollWorldClockList", 0) == 0)
                return true;
        return false;
    }));
    EXPECT_EQ(ui->testEvents().back(), "finished ScrollWorldClockList");
}

TEST_F(CityClocksAppTest, SequenceWaitsStepsErrorsAndRuns) {
    auto holder = std::make_shared<Holder>();
    auto value = std::make_shared<platform::runtime::QFString>("there");
    holder->setValue(value);
    auto sequence = make<TTAUISequence>(TTAUISequence::runtimeClass(), "initWithName:rootObject:"_sel,
                                        std::string("test"), Id(holder));
    // Shared between the completion handler, the listener and the caller, so it lives as long as
    // the last of them needs it.
    struct Outcome {
        Id context;
        std::shared_ptr<TTAError> error;
        bool done = false, notified = false;
    };
    auto run = [&](const std::shared_ptr<TTAUISequence> &s) {
        auto outcome = std::make_shared<Outcome>();
        auto listener = std::make_shared<Listener>();
        // Copies done instead of setting true, which checks the order: if the notification came
        // before the completion handler, notified would stay false and the wait below would time
        // out.
        listener->onHeard = [outcome] { outcome->notified = outcome->done; };
        // Passing the sequence as the object limits the listener to this sequence's notifications.
        QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
            listener, "heard:", kTTAUISequenceNotificationName_SequenceComplete, s);
        s->runWithCompletionHandler([outcome](const Id &context, const std::shared_ptr<TTAError> &error) {
            outcome->context = context;
            outcome->error = error;
            outcome->done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return outcome->notified; }));
        // The same sequence is run again later, and this run's listener must not hear those
        // completions.
        QFNotificationCenter::defaultCenter()->removeObserver(listener);
        return outcome;
    };

    // Already passing: done at once, the value kept under the key path.
    sequence->awaitValueAtKeyPathTimeoutPassingTest("value", 30, [](const Id &v, const TTAUISequence::Context &) {
        return v != nullptr;
    });
    // Counts step executions over all four runs. It must stay at 1, because the later counting
    // steps each follow an error.
    int stepsRun = 0;
    sequence->addStep([&](TTAUISequence::Context &context) -> std::shared_ptr<TTAError> {
        ++stepsRun;
        context["mine"] = std::make_shared<platform::runtime::QFString>("kept");
        return nullptr;
    });
    const auto start = std::chrono::steady_clock::now();
    auto first = run(sequence);
    // The wait allows 30 seconds, so finishing within 5 shows that it passed on the value already
    // there and did not wait for a change.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(first->error);
    auto context = cast<platform::runtime::QFDictionary>(first->context);
    ASSERT_TRUE(context);
    // Compares object identity: the context keeps the value itself under its key path.
    EXPECT_EQ(context->objectForKey("value"), Id(value));
    EXPECT_TRUE(context->objectForKey("mine"));
    EXPECT_EQ(stepsRun, 1);

    // A second run starts empty; a test that never passes times out.
    holder->setValue(nullptr);
    sequence->addStep([&](TTAUISequence::Context &c) -> std::shared_ptr<TTAError> {
        // "mine" and "value" from the first run must both be gone.
        EXPECT_TRUE(c.empty());
        return nullptr;
    });
    sequence->awaitValueAtKeyPathTimeoutPassingTest("value", 0.05,
                                                    [](const Id &, const TTAUISequence::Context &) { return false; });
    sequence->addStep([&](TTAUISequence::Context &) -> std::shared_ptr<TTAError> {
        ++stepsRun;
        return nullptr;
    });
    auto second = run(sequence);
    ASSERT_TRUE(second->error);
    EXPECT_EQ(second->error->domain(), "TTAUISequence Error");
    // 101 is the code for a key path wait that ran out of time; the polled wait further down gives
    // 100.
    EXPECT_EQ(second->error->code(), 101);
    const auto &info = second->error->userInfoEntries();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info.at("RootObject"), Id(holder));
    EXPECT_EQ(cast<platform::runtime::QFString>(info.at("RootObject.KeyPath"))->string(), "value");
    // The property is null at this point, and the error records that with a TTANull object, so the
    // entry is still present and the size of 3 holds.
    EXPECT_TRUE(cast<TTANull>(info.at("RootObject.KeyPath.Value")));
    // This also shows that the first run used up its steps; a repeat of them would have raised the
    // count to 2.
    EXPECT_EQ(stepsRun, 1);  // skipped after the error

    // A failing step ends the script with its own error; a polled wait that
    // never passes is error 100.
    sequence->addStep([](TTAUISequence::Context &) { return TTAError::errorWithDomainCodeUserInfo("mine", 7, {}); });
    // Follows a failing step, so it must not run.
    sequence->addStep([&](TTAUISequence::Context &) -> std::shared_ptr<TTAError> {
        ++stepsRun;
        return nullptr;
    });
    auto third = run(sequence);
    ASSERT_TRUE(third->error);
    EXPECT_EQ(third->error->domain(), "mine");
    EXPECT_EQ(stepsRun, 1);
    int polls = 0;
    sequence->awaitWithTimeoutPassingTest(0.05, [&] {
        ++polls;
        return false;
    });
    auto fourth = run(sequence);
    ASSERT_TRUE(fourth->error);
    EXPECT_EQ(fourth->error->code(), 100);
    // The number of polls depends on timing, so the test asks only that the condition was tried at
    // all.
    EXPECT_GT(polls, 0);
}

TEST_F(CityClocksAppTest, SequenceKeyPathWaitPassesOnlyOnItsOwnValue) {
    auto holder = std::make_shared<Holder>();
    holder->setValue(std::make_shared<platform::runtime::QFString>("first"));
    auto sequence = make<TTAUISequence>(TTAUISequence::runtimeClass(), "initWithName:rootObject:"_sel,
                                        std::string("again"), Id(holder));
    // The first wait passes at once; while it ends, the value changes and
    // passes its test a second time.
    sequence->awaitValueAtKeyPathTimeoutPassingTest("value", 30, [holder](const Id &v, const TTAUISequence::Context &) {
        // The change is queued on the main queue and not made inside the test block, so it arrives
        // after this evaluation has returned true, while the wait is being finished.
        if (cast<platform::runtime::QFString>(v)->string() == "first")
            platform::dispatch::Queue::main()->async(
                [holder] { holder->setValue(std::make_shared<platform::runtime::QFString>("second")); });
        // Passes for any value, so the later change to "second" passes this test too and produces
        // the surplus pass that the next wait must ignore.
        return true;
    });
    // The next wait's test never passes: it must run out, not take the
    // first wait's spare pass.
    sequence->awaitValueAtKeyPathTimeoutPassingTest("value", 0.05,
                                                    [](const Id &, const TTAUISequence::Context &) { return false; });
    std::shared_ptr<TTAError> error;
    bool done = false;
    sequence->runWithCompletionHandler([&](const Id &, const std::shared_ptr<TTAError> &e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    // Confirms that the queued change did take place; otherwise the timeout below would prove
    // nothing.
    EXPECT_EQ(cast<platform::runtime::QFString>(holder->value())->string(), "second");
    ASSERT_TRUE(error);
    // A timeout of the second wait: it judged the value by its own test, and the first wait's pass
    // did not complete it.
    EXPECT_EQ(error->code(), 101);
}

}  // namespace
