// The passes app in process: launched as its main launches it, on the test
// clock, over a pass store in a fresh root (the real notification broker
// tells of the store's availability).

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "notifications/passes/app/ttk_app_delegate.h"
#include "platform/log/log.h"
#include "platform/notify/tests/test_support.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace passes = platform::passes;
using namespace platform::ui;
using namespace platform::runtime::literals;
using notifications::TTKAppDelegate;
using Selection = passes::TTKPassListViewController::Selection;

namespace {

// Runs the real app delegate over a store that SetUp() fills with one payment card and one ticket.
// A test launches the app, drives it by URL, test hook or change of the store, and then checks the
// list controller's record of calls, the log, the test events or a text dump of the screen. Time
// moves only through advance() or pumpUntil(), so timers fire when the test says, while the
// library's queue works in real time.
class TicketFolderAppTest : public UITestCase {
  protected:
    void SetUp() override {
        // Set before the base SetUp(), so whatever starts from there on finds the broker's path in
        // the environment.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        UITestCase::SetUp();
        setMainBundlePath(TICKETFOLDER_RESOURCES_DIR);
        notifications::registerTicketFolderAppClasses();
        // This library is gone when SetUp() returns; the launched app finds the two passes in the
        // store.
        passes::TTKLibrary library;
        ASSERT_TRUE(library.addPass({.uniqueID = "CARD-1", .localizedDescription = "Sparrow Credit", .paymentPass = true, .peerPaymentAccount = false}));
        ASSERT_TRUE(library.addPass({.uniqueID = "TICKET-1", .localizedDescription = "Harbour Ferry", .paymentPass = false, .peerPaymentAccount = false}));
    }
    void TearDown() override {
        UITestCase::TearDown();
        // The environment outlasts a test, so the hooks are turned off again for the next one.
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        platform::notify::testing::stopBroker();
    }
    // Runs the main queue, a millisecond of the clock at a time, while the
    // library's queue works; false after 20 s of real time.
    bool pumpUntil(const std::function<bool()> &condition) {
        // The limit is real time, while each turn also moves the test clock by 1 ms. A long wait
        // can therefore set off timers of the app: 500 turns are half a second to it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            advance(0.001);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Null when the launch fails or the delegate is of another type, so callers check the result
    // before they use it.
    std::shared_ptr<TTKAppDelegate> launch() {
        auto app = UIApplication::launch("KUICApplication", "TTKAppDelegate");
        return app ? platform::runtime::cast<TTKAppDelegate>(app->delegate()) : nullptr;
    }
    // Goes straight to the delegate's URL method and returns its answer, with an empty source
    // application and no annotation.
    bool open(const std::shared_ptr<TTKAppDelegate> &d, const std::string &url) {
        return d->applicationOpenURLSourceApplicationAnnotation(UIApplication::sharedApplication(),
                                                                QFURL::URLWithString(url), "", nullptr);
    }

    // A member, so the root exists before SetUp() stores passes and is removed only after
    // TearDown().
    corvel::testing::TempRoot root_;
};

TEST_F(TicketFolderAppTest, LaunchShowsThePassListAndReleasesTheAssertionOnceTheStoreIsAvailable) {
    // In place before the launch, because the line about launch options is logged during it.
    platform::log::MemorySink logs;
    auto d = launch();
    ASSERT_TRUE(d);
    auto list = d->passListViewController();
    ASSERT_TRUE(list);
    EXPECT_EQ(d->window()->rootViewController(), d->navigationController());
    EXPECT_EQ(d->navigationController()->stack().front(), list);
    EXPECT_EQ(list->title(), "Passes");
    EXPECT_EQ(KUICApplication::sharedKUICApplication()->snapshotDelegate(), list);
    // The delegate and the list start with the same assertion. The delegate drops its pointer on
    // release, so the list's is the one that can still be asked whether it is held.
    EXPECT_EQ(list->activatingUIAssertion(), d->activatingUIAssertion());
    ASSERT_TRUE(pumpUntil([&] { return !d->activatingUIAssertion() && list->passesHaveLoaded(); }));
    EXPECT_FALSE(list->activatingUIAssertion()->isHeld());
    EXPECT_EQ(list->passes().size(), 2u);
    EXPECT_TRUE(logs.contains("Notice: Application launched with launch options: "));
    // The dump shows what has been laid out, so the loaded passes need a layout pass first.
    runLayoutPass();
    const std::string screen = dumpScreen();
    EXPECT_NE(screen.find("Sparrow Credit"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Harbour Ferry"), std::string::npos) << screen;
}

// A change of the pass set made outside reaches the list; the card of a pass
// that left the store closes, back to the list.
TEST_F(TicketFolderAppTest, TheListFollowsThePassSetAndClosesTheCardOfARemovedPass) {
    auto d = launch();
    ASSERT_TRUE(d);
    auto list = d->passListViewController();
    ASSERT_TRUE(pumpUntil([&] { return list->passesHaveLoaded(); }));
    ASSERT_TRUE(open(d, "ticketfolderapp://pass/TICKET-1"));
    ASSERT_EQ(list->selectedUniqueID(), std::optional<std::string>("TICKET-1"));

    // A second library object plays the outside process: it changes the store, and the app learns
    // of it only from the notification posted next.
    passes::TTKLibrary library;
    ASSERT_TRUE(library.addPass({.uniqueID = "TICKET-2", .localizedDescription = "Night Bus", .paymentPass = false, .peerPaymentAccount = false}));
    ASSERT_TRUE(passes::postPassesChanged());
    ASSERT_TRUE(pumpUntil([&] { return list->passes().size() == 3; }));
    // A pass added elsewhere must leave the open card open.
    EXPECT_EQ(list->selectedUniqueID(), std::optional<std::string>("TICKET-1"));

    ASSERT_TRUE(library.removePass("TICKET-1"));
    ASSERT_TRUE(passes::postPassesChanged());
    ASSERT_TRUE(pumpUntil([&] { return list->passes().size() == 2; }));
    // The list went from 3 passes to 2 and the one that left was selected, so the selection is
    // cleared.
    EXPECT_EQ(list->selectedUniqueID(), std::nullopt);
    runLayoutPass();
    const std::string screen = dumpScreen();
    EXPECT_NE(screen.find("Night Bus"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Card TICKET-1"), std::string::npos) << screen;
}

TEST_F(TicketFolderAppTest, AStoreHeldUnavailableKeepsTheAssertionUntilReleased) {
    // Has to come before the launch, or the app could find the store available and release the
    // assertion at once.
    ASSERT_TRUE(passes::setPassDBAvailable(false));
    auto d = launch();
    ASSERT_TRUE(d);
    // Well under the default bound of 30 s, so an assertion still held here is held for the
    // store's sake.
    advance(5);
    EXPECT_TRUE(d->activatingUIAssertion() && d->activatingUIAssertion()->isHeld());
    EXPECT_FALSE(d->passListViewController()->passesHaveLoaded());
    ASSERT_TRUE(passes::setPassDBAvailable(true));
    EXPECT_TRUE(pumpUntil([&] { return !d->activatingUIAssertion(); }));
    EXPECT_TRUE(pumpUntil([&] { return d->passListViewController()->passesHaveLoaded(); }));
}

TEST_F(TicketFolderAppTest, AStoreThatNeverBecomesAvailableHasTheAssertionReleasedAfterTheBound) {
    ASSERT_TRUE(passes::setPassDBAvailable(false));
    // A null setting means the key is absent and the default of 30 s applies; the number 5
    // replaces it with 5 s.
    for (const auto &[setting, bound] : {std::pair{platform::Value(), 30.0}, std::pair{platform::Value(int64_t{5}), 5.0}}) {
        SCOPED_TRACE(bound);
        if (setting.isNull())
            platform::prefs::removeValue(notifications::kTicketFolderAppPreferencesDomain,
                                         notifications::kActivatingUIAssertionTimeoutKey);
        else
            ASSERT_TRUE(platform::prefs::setValue(notifications::kTicketFolderAppPreferencesDomain,
                                                  notifications::kActivatingUIAssertionTimeoutKey, setting));
        platform::log::MemorySink logs;
        auto d = launch();
        ASSERT_TRUE(d);
        // The delegate lets go of its pointer at the bound, so the test keeps one of its own to
        // see the assertion change from held to released.
        auto assertion = d->activatingUIAssertion();
        // Half a second on either side of the bound: still held at 29.5 s and released at 30.5 s,
        // or 4.5 s and 5.5 s with the setting.
        advance(bound - 0.5);
        EXPECT_TRUE(assertion->isHeld());
        advance(1);
        EXPECT_FALSE(assertion->isHeld());
        EXPECT_FALSE(d->activatingUIAssertion());
        EXPECT_TRUE(logs.contains("did not become available in"));
        // Clears the running application, so the next case can launch a new one in the same
        // process.
        UIApplication::_reset();
    }
}

TEST_F(TicketFolderAppTest, URLsBecomePassListCalls) {
    struct Case {
        const char *url;
        // What the delegate returns, which is not whether it acted: a cratel URL gets false even
        // when it opens a card, and a ticketfolderapp URL gets true even when it is not
        // understood.
        bool answer;
        // The one call the list must get, or no value when it must get none.
        std::optional<Selection> call;
        // A further line to look for in the log; null when nothing more is checked.
        const char *log;
    };
    // Scheme and host are matched with their case, so both "Pass" and "TicketFolderApp" lead to no
    // call. The first flag of a Selection is set for bulletins and the second for
    // persistent_emulation.
    const Case cases[] = {
        {"ticketfolderapp://bulletin/CARD-1", true, Selection{"CARD-1", true, false, false},
         "Notice: Handling bulletin with pass ID CARD-1"},
        {"ticketfolderapp://pass/CARD-1", true, Selection{"CARD-1", false, false, false},
         "Notice: Handling regular pass with pass ID CARD-1"},
        {"ticketfolderapp://baltor/CARD-1", true, Selection{"CARD-1", false, false, false},
         "Notice: Entering quick pay UI with pass ID CARD-1"},
        // The ID is the path less its first character, not decoded.
        {"ticketfolderapp://pass/A%20B/C", true, Selection{"A%20B/C", false, false, false}, nullptr},
        {"ticketfolderapp://baltor/", true, std::nullopt, "Didn't understand URL ticketfolderapp://baltor/"},
        {"ticketfolderapp://bulletin", true, std::nullopt, "Didn't understand URL ticketfolderapp://bulletin"},
        {"ticketfolderapp://relevant/X", true, std::nullopt, "Didn't understand URL ticketfolderapp://relevant/X"},
        {"ticketfolderapp://Pass/X", true, std::nullopt, "Didn't understand URL"},
        {"cratel://card/X", false, Selection{"X", false, false, false}, "Notice: Handling regular pass with pass ID X"},
        {"cratel://card/X/persistent_emulation", false, Selection{"X", false, true, false},
         "Notice: Handling action persistent_emulation for pass ID X"},
        {"cratel://card/X/other", false, std::nullopt, "Notice: Handling action other for pass ID X"},
        {"cratel://card", false, std::nullopt, nullptr},
        {"cratel://card/X/Y/Z", false, std::nullopt, nullptr},
        {"cratel://passlist/anything", false, Selection{std::nullopt, false, false, false}, nullptr},
        {"cratel://other/X", false, std::nullopt, nullptr},
        {"TicketFolderApp://pass/X", false, std::nullopt, nullptr},
        {"https://example.com/pass/X", false, std::nullopt, nullptr},
    };
    auto d = launch();
    ASSERT_TRUE(d);
    auto list = d->passListViewController();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        platform::log::MemorySink logs;
        // One list serves all the cases and keeps its calls, so each case compares with the count
        // before it: exactly one more, or no change.
        const size_t before = list->selections().size();
        EXPECT_EQ(open(d, c.url), c.answer);
        // Both lines are expected for every URL, also for those whose scheme the app does not
        // handle.
        EXPECT_TRUE(logs.contains(std::string("Notice: Application received url: ") + c.url));
        EXPECT_TRUE(logs.contains("Notice: URL scheme is "));
        if (c.call) {
            ASSERT_EQ(list->selections().size(), before + 1);
            EXPECT_EQ(list->selections().back(), *c.call);
        } else {
            EXPECT_EQ(list->selections().size(), before);
        }
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        }
    }
}

TEST_F(TicketFolderAppTest, AnOpenedCardShowsInTheScreenWithItsChangesOrServiceMode) {
    auto d = launch();
    ASSERT_TRUE(d);
    ASSERT_TRUE(pumpUntil([&] { return d->passListViewController()->passesHaveLoaded(); }));
    struct Case {
        const char *url;
        bool changes, serviceMode;
    };
    // The cases open the same card one after another in one app, so the changes shown by the
    // second must be gone again in the third.
    for (const Case &c : {Case{"ticketfolderapp://baltor/CARD-1", false, false},
                          Case{"ticketfolderapp://bulletin/CARD-1", true, false},
                          Case{"cratel://card/CARD-1/persistent_emulation", false, true}}) {
        SCOPED_TRACE(c.url);
        open(d, c.url);
        runLayoutPass();
        const std::string screen = dumpScreen();
        EXPECT_NE(screen.find("Card CARD-1"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("\"Changes\"") != std::string::npos, c.changes) << screen;
        EXPECT_EQ(screen.find("\"Service mode\"") != std::string::npos, c.serviceMode) << screen;
        // The ticket's row is absent while a card is open; the passlist URL at the end brings it
        // back.
        EXPECT_EQ(screen.find("Harbour Ferry"), std::string::npos) << screen;
    }
    open(d, "cratel://passlist/");
    runLayoutPass();
    EXPECT_NE(dumpScreen().find("Harbour Ferry"), std::string::npos);
}

TEST_F(TicketFolderAppTest, TestHooksAnswerOnlyUnderTheHarnessSetting) {
    auto d = launch();
    ASSERT_TRUE(d);
    auto app = UIApplication::sharedApplication();
    auto options = std::make_shared<platform::runtime::QFDictionary>();
    // SetUp() leaves the hooks off, so even names that are known are refused, and no event is
    // recorded.
    for (const char *name : {"ScrollMainView", "GoIntoCard", "ExtendedLaunch"})
        EXPECT_FALSE(d->applicationRunTestOptions(app, name, options)) << name;
    EXPECT_TRUE(app->testEvents().empty());
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    // With the hooks on, an unknown name is still refused.
    EXPECT_FALSE(d->applicationRunTestOptions(app, "ScrollSideways", options));
    EXPECT_TRUE(d->applicationRunTestOptions(app, "GoIntoCard", options));
    ASSERT_TRUE(pumpUntil([&] { return app->testEvents().size() >= 2; }));
    EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started GoIntoCard", "finished GoIntoCard"}));
    auto list = d->passListViewController();
    // Guards the index below: with fewer than two calls, the size less 2 would wrap round.
    ASSERT_GE(list->selections().size(), 2u);
    // The last two calls are the test card opened and then the selection cleared, both with the
    // last flag set, which URLs leave false.
    EXPECT_EQ(list->selections()[list->selections().size() - 2],
              (Selection{notifications::kTTKTestCardUniqueID, false, false, true}));
    EXPECT_EQ(list->selections().back(), (Selection{std::nullopt, false, false, true}));
    EXPECT_FALSE(list->selectedUniqueID());
}

TEST_F(TicketFolderAppTest, CloseCardOpensTheCardThenMeasuresItsCloseASecondLater) {
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    auto d = launch();
    ASSERT_TRUE(d);
    auto app = UIApplication::sharedApplication();
    auto list = d->passListViewController();
    // Null options are accepted. The card is selected within this call, before the clock moves.
    ASSERT_TRUE(d->applicationRunTestOptions(app, "CloseCard", nullptr));
    EXPECT_EQ(list->selectedUniqueID(), std::optional<std::string>(notifications::kTTKTestCardUniqueID));
    // At 0.9 s the measuring has not begun. The pump then supplies the rest of the second, about
    // 100 turns of 1 ms.
    advance(0.9);
    EXPECT_TRUE(app->testEvents().empty());
    ASSERT_TRUE(pumpUntil([&] { return app->testEvents().size() >= 2; }));
    EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started CloseCard", "finished CloseCard"}));
    EXPECT_EQ(list->selections().back(), (Selection{std::nullopt, false, false, true}));
}

TEST_F(TicketFolderAppTest, ExtendedLaunchFinishesOncePassesHaveLoaded) {
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    // Holds the load back, so the test can see the launch started but not finished.
    ASSERT_TRUE(passes::setPassDBAvailable(false));
    auto d = launch();
    ASSERT_TRUE(d);
    auto app = UIApplication::sharedApplication();
    ASSERT_TRUE(d->applicationRunTestOptions(app, "ExtendedLaunch", nullptr));
    // Three seconds alone must not finish it; only the loaded passes may, once the store is
    // available again.
    advance(3);
    EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started ExtendedLaunch"}));
    ASSERT_TRUE(passes::setPassDBAvailable(true));
    EXPECT_TRUE(pumpUntil([&] { return app->testEvents().size() == 2; }));
    EXPECT_EQ(app->testEvents().back(), "finished ExtendedLaunch");
}

TEST_F(TicketFolderAppTest, PreparedScrollTestStaysAtOrBelowTheTopWhenTheContentIsShort) {
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    auto d = launch();
    ASSERT_TRUE(d);
    ASSERT_TRUE(pumpUntil([&] { return d->passListViewController()->passesHaveLoaded(); }));
    auto app = UIApplication::sharedApplication();
    auto collection = d->passListViewController()->passCollectionView();
    // The case under test needs content shorter than the screen. Scrolling to its end by plain
    // subtraction would then go negative: content of 300 on a screen of 600 gives -300.
    ASSERT_LT(collection->contentSize().height, UIScreen::mainScreen()->bounds().size.height);
    auto options = std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
        {"iterations", std::make_shared<platform::runtime::QFNumber>(int64_t{2})},
        {"offset", std::make_shared<platform::runtime::QFNumber>(int64_t{10})}});
    ASSERT_TRUE(d->applicationRunTestOptions(app, "ScrollMainViewPrepFirst", options));
    // Nothing for the first 2 s, then to the end, the top, and the test at 4 s.
    CGFloat lowest = 0;
    // 390 steps of 0.01 s come to 3.9 s, just before the test begins at 4 s. The small steps catch
    // an offset that is negative only for a moment.
    for (int i = 0; i < 390; ++i) {
        advance(0.01);
        lowest = std::min(lowest, collection->contentOffset().y);
    }
    EXPECT_TRUE(app->testEvents().empty());
    ASSERT_TRUE(pumpUntil([&] {
        // Keeps sampling while the scroll test itself runs. The lowest value starts at 0 and can
        // only fall, so finding it at 0 in the end means no sample was negative.
        lowest = std::min(lowest, collection->contentOffset().y);
        return app->testEvents().size() >= 2;
    }));
    EXPECT_EQ(app->testEvents(),
              (std::vector<std::string>{"started ScrollMainViewPrepFirst", "finished ScrollMainViewPrepFirst"}));
    EXPECT_GE(lowest, 0);
}

TEST_F(TicketFolderAppTest, ScrollTestRunsAtOnceWithoutPreparation) {
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    auto d = launch();
    ASSERT_TRUE(d);
    auto app = UIApplication::sharedApplication();
    ASSERT_TRUE(d->applicationRunTestOptions(app, "ScrollMainView", nullptr));
    // The start is recorded before the clock moves at all; only the finish needs time to pass.
    EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started ScrollMainView"}));
    EXPECT_TRUE(pumpUntil([&] { return app->testEvents().size() == 2; }));
}

}  // namespace
