/*
 * Drives the stopwatch app's delegate, face switcher and test sequencer from the outside and
 * checks what a launch, a preference, a notification or a menu press leaves behind. The app tests
 * call launch(), which stores the delegate in app_, and then reach the shown face through
 * switcher(). Stopwatch changes go through the shared model of the fixture, and input::settle()
 * has to run before the delegate's reaction to them is checked. The name mapping and the sequencer
 * tests need no launched app, so they are plain tests without the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/stopwatch/app_delegate.h"
#include "apps/clock/stopwatch/digital_face.h"
#include "apps/clock/stopwatch/switcher.h"
#include "apps/clock/stopwatch/tests/face_fixture.h"
#include "platform/analytics/analytics.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"

using namespace stopwatch_testing;

namespace {

// The app launched as its process launches it, over the served stopwatch.
class StopwatchAppTest : public FaceTestCase {
  protected:
    // Can be called several times in one test: the application is reset first, so each launch
    // builds a new delegate that reads the preferences again. app_ then refers to the new
    // delegate. switcher() reads through app_, so it must not be called before this.
    std::shared_ptr<LapTimerAppAppDelegate> launch() {
        UIApplication::_reset();
        std::string name = LapTimerAppAppDelegate::runtimeClass()->name();
        app_ = platform::runtime::cast<LapTimerAppAppDelegate>(Id(UIApplication::launch(name, name)));
        input::settle();
        return app_;
    }
    std::shared_ptr<LapTimerAppSwitcherViewController> switcher() { return app_->switcher(); }
    // Wraps a list of entries as the dictionary object that runTestOptions takes; an empty list
    // gives a test without options.
    static Id options(platform::runtime::QFDictionary::Entries entries) {
        return std::make_shared<platform::runtime::QFDictionary>(std::move(entries));
    }
    // The delegate is let go before the base class takes down the window, the shared model and the
    // service, so this fixture holds no app object while they are replaced.
    void TearDown() override {
        app_.reset();
        FaceTestCase::TearDown();
    }
    std::shared_ptr<LapTimerAppAppDelegate> app_;
};

// Reads the preference itself rather than asking the switcher, so a test sees what was written and
// not just what is shown.
platform::Value storedStyle() { return platform::prefs::copyValue(kLapTimerAppDomain, kStopwatchStyleKey); }

// The style is read at launch, so each row stores its value first and launches anew. A value that
// names no face falls back to 0 and is written back: a stored 7 shows the analog face and
// afterwards reads as the integer 0. The text "1" is not taken as the number 1 and ends as 0 too.
TEST_F(StopwatchAppTest, TheStoredStyleChoosesTheFaceAndOnlyValidStylesAreKept) {
    struct Case {
        const char *what;
        platform::Value stored;
        uint64_t shown;
    } cases[] = {
        {"absent", platform::Value(), 0},
        {"digital", platform::Value(int64_t{1}), 1},
        {"out of range", platform::Value(int64_t{7}), 0},
        {"negative", platform::Value(int64_t{-1}), 0},
        {"a string", platform::Value("1"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A null value stands for no preference at all, so the key is removed instead of being set
        // to null.
        if (c.stored.isNull()) platform::prefs::removeValue(kLapTimerAppDomain, kStopwatchStyleKey);
        else platform::prefs::setValue(kLapTimerAppDomain, kStopwatchStyleKey, c.stored);
        // The observer is added before the launch because the one expected post happens during it.
        // It is removed right after, which keeps later switches out of the count and drops the
        // lambda before the local it captures by reference goes out of scope.
        int posts = 0;
        platform::notify::Center::defaultCenter().addObserver(
            std::string(TSWSwitcherDidChangeStyle), nullptr, nullptr,
            [&](const platform::notify::Notification &) { ++posts; }, this);
        launch();
        platform::notify::Center::defaultCenter().removeObservers(this);
        ASSERT_TRUE(switcher());
        EXPECT_EQ(switcher()->currentStyle(), c.shown);
        ASSERT_TRUE(switcher()->currentViewController());
        // The style number and the controller could disagree, so the class of the shown controller
        // is compared with the one the style maps to.
        EXPECT_EQ(switcher()->currentViewController()->objectClass()->name(),
                  std::string(LapTimerAppFaceClassForStyle(c.shown)->name()));
        EXPECT_EQ(storedStyle().asInt(), std::optional<int64_t>(int64_t(c.shown)));
        EXPECT_EQ(posts, 1);
        EXPECT_EQ(switcher()->kuic_applicationStatusBarItem()->title(), c.shown == 0 ? "Analog" : "Digital");
        // A style that names no face changes nothing.
        switcher()->switchToStyle(9);
        EXPECT_EQ(switcher()->currentStyle(), c.shown);
        EXPECT_EQ(storedStyle().asInt(), std::optional<int64_t>(int64_t(c.shown)));
    }
}

// Choosing the face already on screen must still add to the analytics counter, yet keep the same
// controller object and post no style change.
TEST_F(StopwatchAppTest, ChoosingTheShownFaceOnlyCounts) {
    launch();
    // Counts still pending from the launch are written out first, so that the later difference of
    // one comes from doAnalog() alone. A counter that does not exist yet is read as 0.
    platform::analytics::flush();
    int64_t before = platform::analytics::scalarValue("com.ovrin.laptimerapp.analog").value_or(0);
    platform::prefs::setValue(kLapTimerAppDomain, kStopwatchStyleKey, platform::Value(int64_t{0}));
    auto face = switcher()->currentViewController();
    int posts = 0;
    platform::notify::Center::defaultCenter().addObserver(
        std::string(TSWSwitcherDidChangeStyle), nullptr, nullptr,
        [&](const platform::notify::Notification &) { ++posts; }, this);
    switcher()->doAnalog();
    platform::notify::Center::defaultCenter().removeObservers(this);
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(switcher()->currentViewController(), face);
    // The count is read through the same flush as before; without it the new count could still be
    // pending.
    platform::analytics::flush();
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.laptimerapp.analog").value_or(0), before + 1);
}

// A menu item that has been tapped is replaced the next time the menu is asked for, while
// untouched ones are reused. The test compares object identity across two requests, before and
// after a tap on "Digital".
TEST_F(StopwatchAppTest, ThePressMenuSwitchesFacesAndRebuildsUsedItems) {
    launch();
    auto menu = platform::runtime::cast<KUICActionController>(input::firmPress());
    ASSERT_TRUE(menu);
    // Holding these items keeps them alive, so a rebuilt item cannot land on the address of an old
    // one and pass for it in the comparisons below.
    auto items = objectsOf(menu->actionGroup()->actionItems());
    ASSERT_EQ(items.size(), 4u);
    std::vector<std::string> titles;
    for (const Id &i : items) titles.push_back(platform::runtime::cast<KUICActionItem>(i)->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Analog", "Digital", "Graph", "Hybrid"}));
    EXPECT_EQ(menu->actionGroup()->actionStyle(), 2);
    // The tap goes through the screen by its text, so it covers the whole path from item to target
    // and action, and closes the menu as well.
    ASSERT_TRUE(input::tapText("Digital"));
    EXPECT_FALSE(menu->isPresented());
    EXPECT_EQ(switcher()->currentStyle(), 1u);
    EXPECT_TRUE(platform::runtime::cast<LapTimerAppDigitalViewController>(Id(switcher()->currentViewController())));
    EXPECT_EQ(storedStyle().asInt(), std::optional<int64_t>(1));

    // Asks the switcher for its menu a second time; this is where the used item is found replaced.
    auto again = platform::runtime::cast<KUICActionController>(switcher()->actionController());
    auto next = objectsOf(again->actionGroup()->actionItems());
    EXPECT_EQ(next[0], items[0]);  // the analog item was not used
    EXPECT_NE(next[1], items[1]);  // the digital item was
    auto digital = platform::runtime::cast<KUICActionItem>(next[1]);
    // A replaced item has to be wired like the first one, or the second tap on "Digital" would do
    // nothing.
    EXPECT_EQ(digital->target(), Id(switcher()));
    EXPECT_EQ(digital->action(), "doDigital");
}

// The titles come from the localized strings, so after the rebuild notification none of the four
// items may be reused, although none of them was tapped. The first list stays alive during the
// comparison, which makes different pointers mean different objects.
TEST_F(StopwatchAppTest, ALocaleRebuildDropsTheMenuItemsAndTheirArtwork) {
    launch();
    auto first = objectsOf(platform::runtime::cast<KUICActionController>(switcher()->actionController())
                               ->actionGroup()
                               ->actionItems());
    platform::notify::Center::defaultCenter().post(TTARebuildLocalizedUI);
    auto second = objectsOf(platform::runtime::cast<KUICActionController>(switcher()->actionController())
                                ->actionGroup()
                                ->actionItems());
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(first[i], second[i]) << i;
}

// Two rounds are needed: the second shows that a stop clears the request and its identifier fully
// enough for the next start to take a new one. With a single round, a delegate that took a request
// just once per launch would pass.
TEST_F(StopwatchAppTest, RunningHoldsOneStayAwakeRequestAndEveryStartAfterAPauseTakesOneAgain) {
    launch();
    EXPECT_EQ(app_->_activeWakeRequests(), 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        model()->start();
        // The delegate hears of the model's change when the pending work runs, so the count is not
        // checked before this.
        input::settle();
        EXPECT_EQ(app_->_activeWakeRequests(), 1u);
        // The identifier is kept to tell an unchanged request from one that was dropped and taken
        // again, since the count would be 1 in both cases.
        std::string token = app_->_appOnWakeWhileActiveIdentifier();
        EXPECT_FALSE(token.empty());
        // Another state change while running takes no second request.
        app_->handleStopwatchModelStateChanged(nullptr);
        EXPECT_EQ(app_->_activeWakeRequests(), 1u);
        EXPECT_EQ(app_->_appOnWakeWhileActiveIdentifier(), token);
        model()->stop();
        input::settle();
        EXPECT_EQ(app_->_activeWakeRequests(), 0u);
        EXPECT_TRUE(app_->_appOnWakeWhileActiveIdentifier().empty());
    }
}

TEST_F(StopwatchAppTest, OnlyItsOwnSchemeIsAccepted) {
    launch();
    struct Case {
        const char *url;
        bool accepted;
    } cases[] = {{"laptimerapp://", true}, {"laptimerapp://face/graph?x=1", true}, {"twc://", false},
                 {"https://laptimerapp", false}};
    for (const Case &c : cases)
        EXPECT_EQ(app_->applicationOpenURLSourceApplicationAnnotation(app_, QFURL::URLWithString(c.url), "", nullptr),
                  c.accepted)
            << c.url;
}

// Starts from a valid snapshot for each action and expects the action to leave an invalid one. The
// rows share one stopwatch and one switcher and build on each other, so their order matters: the
// lap needs the stopwatch started by the first row.
TEST_F(StopwatchAppTest, EveryChangeWorthShowingMakesTheSnapshotStale) {
    launch();
    auto valid = KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(nullptr, nullptr, true);
    // Reads the context anew on each call, because the delegate may replace it. A missing context
    // counts as not stale, so it fails the check instead of passing it.
    auto stale = [&] {
        auto c = platform::runtime::cast<KUICSnapshotContext>(app_->snapshotContext());
        return c && c->isInvalid();
    };
    struct Case {
        const char *what;
        std::function<void()> act;
    } cases[] = {
        {"start", [&] { model()->start(); }},
        {"lap", [&] { model()->lap(); }},
        {"face switch", [&] { switcher()->switchToStyle(1); }},
        {"layout switch",
         [&] {
             // The row before left style 1 on screen, so this goes back to the analog face first.
             // That switch is itself a change worth showing, so the valid context is put back
             // before the layout transition, which then has to make it stale by itself.
             switcher()->switchToStyle(0);
             app_->setSnapshotContext(valid);
             platform::runtime::send<void>(switcher()->currentViewController(), "_doLayoutTransition"_sel);
         }},
    };
    for (const Case &c : cases) {
        app_->setSnapshotContext(valid);
        c.act();
        input::settle();
        EXPECT_TRUE(stale()) << c.what;
    }
    // The snapshot the system asks for never goes stale by date.
    Id context;
    // The result is checked right after the call, so the block has to run before _requestSnapshot
    // returns.
    app_->_requestSnapshot([&](const Id &c) { context = c; });
    auto made = platform::runtime::cast<KUICSnapshotContext>(context);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->atGlanceableUI());
    EXPECT_FALSE(made->isInvalid());
}

// Sixteen steps of 0.25 s make a run of 4 s, with one lap in each step. The stopwatch has to be
// running before the first step and paused after the last, and the events must hold exactly one
// start and one finish.
TEST_F(StopwatchAppTest, TheManyLapsTestsRecordSixteenLapsAQuarterSecondApartAndStop) {
    for (const char *test : {"AnalogManyLaps", "GraphManyLaps"}) {
        SCOPED_TRACE(test);
        launch();
        EXPECT_TRUE(app_->runTestOptions(test, options({})));
        input::settle();
        EXPECT_EQ(model()->state(), platform::timeapps::kStopwatchRunning);
        // The work due in each step is settled before the clock moves on, so laps are taken one by
        // one and not together at the end.
        for (int i = 0; i < 16; ++i) {
            advance(0.25);
            input::settle();
        }
        EXPECT_EQ(model()->lapsCount(), 16u);
        EXPECT_EQ(model()->state(), platform::timeapps::kStopwatchPaused);
        EXPECT_EQ(app_->testEvents(), (std::vector<std::string>{std::string("started ") + test,
                                                                 std::string("finished ") + test}));
        // The model outlives a launch, so the laps of this run are cleared before the next one
        // counts its own sixteen.
        model()->reset();
    }
}

// Follows a run that opens the menu, picks the end face and starts the stopwatch. At first the
// begin face is shown and a sequencer exists; when the run is over, the end face is shown and
// stored, and both sequencer and menu are gone.
TEST_F(StopwatchAppTest, TheFaceSwitchRunUsesThePressMenuThenStartsTheStopwatch) {
    launch();
    const std::string test = "SwitchFacesThenStartSession";
    platform::runtime::QFDictionary::Entries entries;
    // The two names differ in case on purpose, since face names are matched without regard to it.
    entries["beginFace"] = std::make_shared<platform::runtime::QFString>("Analog");
    entries["endFace"] = std::make_shared<platform::runtime::QFString>("digital");
    EXPECT_TRUE(app_->runTestOptions(test, options(std::move(entries))));
    input::settle();
    EXPECT_EQ(switcher()->currentStyle(), 0u);
    EXPECT_TRUE(switcher()->sequencer());
    advance(0.5);
    // The steps of the run follow one another, each leaving work for a later turn, so a single
    // settle is not relied on to reach the end.
    for (int i = 0; i < 4; ++i) input::settle();
    EXPECT_EQ(switcher()->currentStyle(), 1u);
    EXPECT_FALSE(switcher()->sequencer());
    EXPECT_FALSE(KUICActionController::_currentActionController());
    EXPECT_EQ(app_->testEvents(), (std::vector<std::string>{"started " + test, "finished " + test}));
    // Started, then stopped as the test ends.
    EXPECT_EQ(model()->state(), platform::timeapps::kStopwatchPaused);
    EXPECT_EQ(storedStyle().asInt(), std::optional<int64_t>(1));
}

// Case is ignored. An empty or unknown name gives 0, the same as "analog", so a caller cannot tell
// a misspelt name from the analog face.
TEST(StopwatchAppNames, TestFaceNamesMapToStyles) {
    struct Case {
        const char *name;
        uint64_t style;
    } cases[] = {{"analog", 0}, {"Digital", 1}, {"GRAPH", 2}, {"hybrid", 3}, {"", 0}, {"sundial", 0}};
    for (const Case &c : cases) EXPECT_EQ(LapTimerAppAppDelegate::_stopwatchStyleFromPPTFaceName(c.name), c.style);
}

// Each closure set on the sequencer adds one thing to wait for, even when the block given is null.
// Running the returned closure calls the block every time but releases the wait just once.
TEST(SequencerTest, EachClosureReleasesTheWaitOnceAndATimeoutIsLogged) {
    platform::log::MemorySink sink;
    auto sequencer = make<Sequencer>(Sequencer::runtimeClass(), "initWithSequenceName:"_sel, std::string("S PPT"));
    int appeared = 0;
    sequencer->setActionControllerDidAppearBlock([&] { ++appeared; });
    sequencer->setActionControllerDidDisappearBlock(nullptr);
    // The closure runs twice on purpose. If each run released the wait, the second would stand in
    // for the disappearance that has not happened, and the wait below would succeed too early.
    sequencer->actionControllerDidAppearBlock()();
    sequencer->actionControllerDidAppearBlock()();
    EXPECT_EQ(appeared, 2);
    // One of two still to run: the wait times out.
    EXPECT_FALSE(sequencer->waitForSequenceWithTimeout(0.01));
    EXPECT_EQ(sink.count("Timed out waiting for S PPT sequence."), 1u);
    // The closure made from a null block still has to be run; it is the last release, so the same
    // wait now succeeds.
    sequencer->actionControllerDidDisappearBlock()();
    EXPECT_TRUE(sequencer->waitForSequenceWithTimeout(0.01));
}

TEST(SequencerTest, ATimeoutPastTheClocksRangeStillWaitsForTheSequence) {
    // Both wait at once, so one interval shows that neither gave up.
    using SequencerPtr = decltype(make<Sequencer>(Sequencer::runtimeClass(), "initWithSequenceName:"_sel, std::string()));
    // Keeps each sequencer beside its pending result, so that its closure can be run later to end
    // the wait.
    struct Row {
        double timeout;
        SequencerPtr sequencer;
        std::future<bool> waited;
    };
    std::vector<Row> rows;
    for (double timeout : {1e300, HUGE_VAL}) {
        auto sequencer = make<Sequencer>(Sequencer::runtimeClass(), "initWithSequenceName:"_sel, std::string("S PPT"));
        sequencer->setActionControllerDidAppearBlock(nullptr);
        // The async policy forces a real thread; a deferred task would not start until get(). The
        // lambda copies the pointer, so the sequencer lives as long as the wait.
        auto waited = std::async(std::launch::async, [sequencer, timeout] { return sequencer->waitForSequenceWithTimeout(timeout); });
        rows.push_back({timeout, sequencer, std::move(waited)});
    }
    // One deadline serves both rows, so the check takes about 200 ms in all and not 200 ms per
    // row.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (auto &row : rows) {
        SCOPED_TRACE(row.timeout);
        // Still waiting: the closure has not run.
        EXPECT_EQ(row.waited.wait_until(until), std::future_status::timeout);
    }
    for (auto &row : rows) {
        SCOPED_TRACE(row.timeout);
        // Ends the wait on the other thread. This has to happen for each row before the futures
        // are destroyed, because the future of an async task blocks in its destructor until the
        // task returns.
        row.sequencer->actionControllerDidAppearBlock()();
        EXPECT_TRUE(row.waited.get());
    }
    // No time at all: a sequence still to run is not waited for.
    auto sequencer = make<Sequencer>(Sequencer::runtimeClass(), "initWithSequenceName:"_sel, std::string("S PPT"));
    sequencer->setActionControllerDidAppearBlock(nullptr);
    // Not a number is neither above nor below zero, so it is tried beside zero and a negative
    // value; all three count as no time to wait.
    for (double timeout : {0.0, -1.0, std::nan("")}) EXPECT_FALSE(sequencer->waitForSequenceWithTimeout(timeout)) << timeout;
    // The closure is run at the end so that the sequencer is not destroyed with a sequence still
    // outstanding.
    sequencer->actionControllerDidAppearBlock()();
}

}  // namespace
