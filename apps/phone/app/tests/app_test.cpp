// The phone app in process: its shell and root menu, the remote in-call
// page over calls played on the in-process telephony service, URLs and
// user activities, on the test clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include "apps/phone/app/carrier_info.h"
#include "apps/phone/app/pages.h"
#include "apps/phone/app/phone_app.h"
#include "apps/phone/app/recents.h"
#include "apps/phone/app/utilities.h"
#include "apps/phone/app/voicemail_list.h"
#include "apps/phone/app/voicemail_page.h"
#include "apps/phone/voicemail/playback_controls.h"
#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/companionsync/sy_service.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/ui/auto_layout.h"
#include "telephony/voicemail/voicemail_service.h"
#include "platform/kdebug/kdebug.h"
#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/log/log.h"
#include "platform/runtime/key_value.h"
#include "platform/telephony/call_center.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::cast;
namespace telephony = platform::telephony;

// A function-local static is built on first use, so it exists whenever another initialiser or the
// carrier reader asks for it. Tests assign to it through the returned reference, and the reader
// registered once below follows each new path without being registered again.
std::string &pairingStore() {
    static std::string store;
    return store;
}

// The program plays the phone app: its resources are the app's.
const bool kActsAsTheApp = [] {
    // This lambda runs while the program's globals are initialised, before any test body, so the
    // bundle path and the carrier reader are in place even for the plain TEST cases that have no
    // fixture.
    setMainBundlePath(CALLSAPP_RESOURCES_DIR);
    // The reader is a closure that looks up the path at the moment it is called. Passing the
    // string itself would fix it at its empty starting value, before SetUp has chosen a folder.
    TPHCarrierInfoQuibReplication::setDataStoreSourceForTesting(
        []() -> std::optional<std::string> { return pairingStore(); });
    return true;
}();

// Builds a request for the in-process telephony service. The name is set after the other entries,
// so it wins over an "Operation" already in them. For instance op("End", {{"ID", id}}) carries two
// keys, ID and Operation.
Value op(const char *name, Value::Dictionary more = {}) {
    Value v(std::move(more));
    v.set("Operation", name);
    return v;
}

// Runs the whole app against an in-process call service. A test first writes any carrier settings,
// then calls launch(), then plays calls with ring() and control() and reads the result from
// stack(), titles() and log(). The file root is shared by every test of the program, so SetUp has
// to empty whatever an earlier test may have left in it.
class CallsAppTest : public UITestCase {
  protected:
    // The call service is put in place last here, but still before a test calls launch(), because
    // the app's call centre registers during launch and has to find this test's service rather
    // than none.
    void SetUp() override {
        UITestCase::SetUp();
        ASSERT_TRUE(kActsAsTheApp);
        // The trailing slash matters: setCarrier() and subscribe() append "Library/Preferences"
        // straight to this string.
        pairingStore() = root_.path() + "/pairing/";
        // The root outlives each test, so a carrier file from an earlier one would still be read.
        // A leftover setting that hides voicemail, for example, would take that item out of the
        // next test's menu.
        std::filesystem::remove_all(pairingStore());
        clearCallHistory();
        service_ = std::make_shared<telephony::CallService>();
        telephony::serveCallsInProcessForTesting(service_);
    }
    // The interface goes first, then the shared call centre, then the service they talked to. The
    // centre is shared by the process, so one left behind would carry into the next test and stay
    // tied to a service that is being replaced.
    void TearDown() override {
        UITestCase::TearDown();
        TPHStateManager::clearSharedCallCenter();
        telephony::serveCallsInProcessForTesting(nullptr);
    }
    // Each call writes the whole carrier file with this one key, so a second call with another key
    // drops the first. The stream is a temporary that closes at the end of its statement, which
    // means the file is complete on disk when the method returns.
    void setCarrier(const char *key, Value value) {
        std::filesystem::create_directories(pairingStore() + "Library/Preferences");
        Value domain(Value::Dictionary{{key, std::move(value)}});
        auto xml = platform::plist::serialize(domain, platform::plist::Format::Xml);
        std::ofstream(pairingStore() + "Library/Preferences/" + kTPHCarrierDomain + ".plist")
            << std::string(xml->begin(), xml->end());
    }
    // The harness's steps are seconds of test time: the clock moves on in
    // frames, checked after each, many of them between two real polls.
    bool frames(const std::function<bool()> &condition) {
        // One poll covers up to 20 frames of 0.05, that is one second of test time. The condition
        // is checked after each frame and the loop leaves at the first match, so a state that
        // lasts just a few frames is caught and the clock stops there. Use this for animations and
        // timers on the test clock; until() in the voicemail fixture suits work done on other
        // queues.
        return corvel::testing::waitUntil([&] {
            for (int i = 0; i < 20; ++i) {
                advance(0.05);
                input::settle();
                if (condition()) return true;
            }
            return false;
        }, std::chrono::seconds(20));
    }
    // Carrier and subscription files that should shape the first screen must be written before
    // this call. A test that launches twice has to call UIApplication::_reset() in between, as the
    // root menu test does.
    std::shared_ptr<TPHApplication> launch() {
        UIApplication::launch("TPHApplication", "TPHApplication");
        auto app = TPHApplication::sharedApp();
        // The centre registers on the main queue.
        advance(0.1);
        input::settle();
        return app;
    }
    // Plays an incoming call from Ada and returns the ID the service gave it, which control()
    // needs to connect or end that call. The clock moves 0.1 before returning, so the app has
    // already reacted and a test may check the stack at once. With relay false the call can't be
    // pulled to the wrist.
    std::string ring(bool relay = true) {
        Value reply = telephony::controlInProcessForTesting(
            op("Ring", {{"Handle", telephony::TUHandle{2, "+15550100"}.toValue()},
                        {"Name", Value("Ada")},
                        {"SupportsRelay", Value(relay)}}));
        advance(0.1);
        return reply.get("Call")->get("ID")->stringValue();
    }
    // Sends a command about one call, such as "Connect" or "End", and lets the app take in the
    // change before returning. The ID is the one ring() returned.
    void control(const char *name, const std::string &id) {
        telephony::controlInProcessForTesting(op(name, {{"ID", Value(id)}}));
        advance(0.1);
    }
    // Class names from the bottom of the navigation stack to the top, so front() is the root menu
    // and back() is the page on screen.
    std::vector<std::string> stack(const std::shared_ptr<TPHApplication> &app) {
        std::vector<std::string> out;
        for (const auto &vc : objectsOf(app->navigationController()->viewControllers()))
            out.push_back(vc->objectClass()->name());
        return out;
    }
    // Titles come from the menu's current item list in row order, not from the cells, so this
    // works while another page covers the menu.
    std::vector<std::string> titles(const std::shared_ptr<TPHApplication> &app) {
        std::vector<std::string> out;
        for (const auto &item : app->_rootMenuViewController()->currentMenuItems()) out.push_back(item->title());
        return out;
    }
    // Fetches the service's record of what the app asked of it. Tests read its Pulls, Disconnects
    // and Dials entries, and must fetch it again after each action, since the returned value is a
    // copy of that moment.
    Value log() { return telephony::controlInProcessForTesting(op("Log")); }
    std::string golden(const char *name) {
        // With CALLSAPP_WRITE_GOLDEN in the environment, even set to nothing, the current screen
        // is written first and then read back, so the comparison passes and the file is renewed.
        // Without it the stored file is just read. A changed golden file therefore has to be
        // looked at by eye before it is kept.
        const std::string path = std::string(CALLSAPP_GOLDEN_DIR) + "/" + name;
        if (std::getenv("CALLSAPP_WRITE_GOLDEN")) std::ofstream(path) << dumpScreen();
        return corvel::testing::readFile(path);
    }

    // The root outlives the case (below), and so would the calls an
    // earlier case stored: each case starts with none.
    void clearCallHistory() {
        // Each call is deleted with the save flag off and the store is saved once at the end, then
        // counted to prove it is empty. The ASSERT macros return from the function they stand in,
        // which is why this helper returns void.
        auto db = platform::callhistory::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db);
        for (const auto &call : db->fetchAllCalls()) db->deleteCallWithUniqueIdErrorSave(call->uniqueId(), nullptr, false);
        ASSERT_TRUE(db->saveDatabase());
        ASSERT_EQ(db->callCount(), 0u);
    }

    // One root for the whole program: the call history's manager is made
    // once per process and keeps the store it opened.
    static corvel::testing::TempRoot &sharedRoot() {
        // Built when the first fixture is constructed and kept through all later ones. A root per
        // test would leave the call history's manager working on a store in a folder that is gone.
        static corvel::testing::TempRoot root;  // removed at exit
        return root;
    }
    // A reference, so destroying a fixture leaves the folder alone. It is bound during
    // construction, before SetUp asks for the path.
    corvel::testing::TempRoot &root_ = sharedRoot();
    std::shared_ptr<telephony::CallService> service_;
};

TEST(CallsAppRulesTest, URLsTabTypesAndColours) {
    // The columns are scheme, host and the page class expected. The voicemail and recents schemes
    // choose the page alone, whatever the host, while "phone" goes by its host, compared with
    // case: "favorites" opens a page and "Favorites" gives an empty name. An empty name means no
    // page, and callers refuse such a URL.
    const std::tuple<const char *, const char *, const char *> urls[] = {
        {"vocarra-voicemails", "x", "TPHVoicemailViewController"}, {"vm", "", "TPHVoicemailViewController"},
        {"recents", "anything", "TPHRecentViewController"},       {"phone", "recents", "TPHRecentViewController"},
        {"phone", "voicemails", "TPHVoicemailViewController"},    {"phone", "favorites", "TPHFavoritesListViewController"},
        {"phone", "contacts", "TPHContactListViewController"},    {"phone", "settings", ""},
        {"phone", "Favorites", ""},                               {"tel", "recents", ""}};
    for (auto [scheme, host, page] : urls) EXPECT_EQ(TPHPageClassForURL(scheme, host), page) << scheme << "://" << host;

    // These numbers are what the phone activity stores as its last tab type, so later tests expect
    // 1 after Favorites, 2 after Recents, 3 after Contacts and 5 after Voicemail. The keypad and
    // the root menu have no number, and a caller must handle that absence.
    const std::pair<const char *, std::optional<int64_t>> tabs[] = {
        {"TPHFavoritesListViewController", 1}, {"TPHRecentViewController", 2}, {"TPHContactListViewController", 3},
        {"TPHVoicemailViewController", 5},     {"TPHDialerViewController", std::nullopt},
        {"TPHRootMenuViewController", std::nullopt}};
    for (auto [cls, tab] : tabs) EXPECT_EQ(TPHTabTypeForPageClass(cls), tab) << cls;

    // Two hex digits per channel: 00, FF and 7F give 0, 255 and 127. The second value shows that
    // lower-case digits count as well: a0 is 160, b1 is 177 and c2 is 194.
    EXPECT_EQ(TPHParsePrimaryColor("00FF7F"), (std::array<int, 3>{0, 255, 127}));
    EXPECT_EQ(TPHParsePrimaryColor("a0b1c2"), (std::array<int, 3>{160, 177, 194}));
    // Length alone does not decide. The last two strings have six characters, but a number parser
    // in the manner of strtol would skip the blank in " F" and accept the sign in "+0", so the
    // parser has to check that every character is a hex digit.
    for (const char *bad : {"00FF", "00FF7F0", "", "GG0000", "00 F7F", "+0FF7F"})
        EXPECT_FALSE(TPHParsePrimaryColor(bad)) << bad;
}

TEST_F(CallsAppTest, TheRootMenuListsItsItemsAndHidesVoicemailForTheCarrier) {
    auto app = launch();
    ASSERT_TRUE(app);
    EXPECT_EQ(titles(app), (std::vector<std::string>{"Favorites", "Recents", "Contacts", "Keypad", "Voicemail"}));
    EXPECT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
    EXPECT_EQ(dumpScreen(), golden("root-menu.golden.txt"));
    auto colour = app->primaryApplicationColor();
    ASSERT_TRUE(colour);
    // The first app must be taken down before another is launched in the same process, and the
    // carrier file is then written before the second launch so that the new menu is built from it.
    UIApplication::_reset();

    setCarrier(kTPHShouldHideAllVoicemailUIKey, Value("YES"));
    app = launch();
    EXPECT_EQ(titles(app), (std::vector<std::string>{"Favorites", "Recents", "Contacts", "Keypad"}));
    EXPECT_EQ(dumpScreen(), golden("root-menu-without-voicemail.golden.txt"));
    // The same shared instance is asked after each rewrite of the file, with no relaunch in
    // between, so it must answer from the file as it stands now. A number 1 counts as yes just as
    // the text "YES" does above.
    setCarrier(kTPHShouldHideAllVoicemailUIKey, Value(1));
    EXPECT_TRUE(TPHCarrierInfoQuibReplication::sharedInstance().shouldHideVoicemailUI());
    // A value that is neither text nor number counts as no, so a malformed setting leaves
    // voicemail visible.
    setCarrier(kTPHShouldHideAllVoicemailUIKey, Value(Value::Dictionary{}));
    EXPECT_FALSE(TPHCarrierInfoQuibReplication::sharedInstance().shouldHideVoicemailUI());
    // No subscription setting has been written in this test, and visual voicemail then counts as
    // subscribed. The voicemail tests write the setting themselves through subscribe().
    EXPECT_TRUE(TPHCarrierInfoQuibReplication::sharedInstance().isVisualVoicemailServiceSubscribed());
}

TEST_F(CallsAppTest, ACallOnThePhoneShowsItsItemAndPageUntilItEnds) {
    auto app = launch();
    auto menu = app->_rootMenuViewController();
    // Taken before the call so that reloads can be counted from here. The in-call row appearing
    // costs one reload; the change from ringing to connected must cost none, because a reload
    // twice a second or on each status change would rebuild every row.
    const uint64_t reloads = menu->_reloadCount();
    const std::string id = ring();
    EXPECT_EQ(titles(app).front(), "In Call");
    EXPECT_EQ(stack(app), (std::vector<std::string>{"TPHRootMenuViewController", "TPHRemoteInCallController"}));
    EXPECT_EQ(menu->_reloadCount(), reloads + 1);
    // The pointer is kept and compared again after the call connects, which proves that the page
    // is updated in place and not replaced by a second one.
    auto page = cast<TPHRemoteInCallController>(app->navigationController()->topViewController());
    ASSERT_TRUE(page);
    input::settle();
    EXPECT_EQ(page->inCallView()->displayLabel()->text(), "Ada");
    EXPECT_EQ(page->inCallView()->descriptionLabel()->text(), "Ringing…");
    // The runtime finds what accessibility looks up.
    EXPECT_TRUE(platform::runtime::valueForKey(page->inCallView(), "delegate"));
    EXPECT_TRUE(cast<TPHRoundButton>(platform::runtime::valueForKey(page->inCallView(), "_hangupButton")));

    // Connected: the same page stays, the menu does not reload, the status counts up.
    control("Connect", id);
    EXPECT_EQ(stack(app), (std::vector<std::string>{"TPHRootMenuViewController", "TPHRemoteInCallController"}));
    EXPECT_EQ(app->navigationController()->topViewController(), page);
    EXPECT_EQ(menu->_reloadCount(), reloads + 1);
    // The 0.1 that control() already let pass and this 3.5 make about 3.6 seconds since the call
    // connected, shown in whole seconds as "0:03". The half second to spare gives the timer, which
    // fires twice a second, room to refresh the text after the third second.
    advance(3.5);
    EXPECT_EQ(page->inCallView()->descriptionLabel()->text(), "0:03");
    // Row 0 is the in-call item, since it is put before Favorites while the call can be shown. The
    // cell sits under the page and must still keep its time, as the menu's timer updates it.
    auto cell = cast<TPHRemoteCallMenuItemCell>(menu->tableView()->cellForRowAtIndexPath(
        QFIndexPath::indexPathForRowInSection(0, 0)));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->statusText(), "0:03");

    // Pull, then end: reason 0 once connected.
    page->inCallView()->pullCallButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    // Read before the clock moves, so the pull request must leave with the tap itself. The stack
    // is checked after the clock has moved, as the page goes when the changed call comes back to
    // the app.
    EXPECT_EQ(log().get("Pulls")->intValue(), 1);
    advance(0.1);
    // Pulled to the wrist: no call on the phone any more, the page goes.
    EXPECT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
    // Pulling moved the call off the phone but did not end it, so a fresh configuration still
    // lists it. It is ended from there, since the in-call page with its hang-up button is gone by
    // now.
    auto ended = TPHStateManager::currentCallConfigurationWithSource(nullptr);
    ASSERT_EQ(ended->calls().size(), 1u);
    ended->calls()[0]->disconnectWithReasonFromSource(0, "test");
    advance(0.1);
    EXPECT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
    EXPECT_EQ(titles(app).front(), "Favorites");
    // With no call to time, the menu must let its repeating timer go, or it would keep firing
    // twice a second for nothing.
    EXPECT_FALSE(menu->durationUpdater());
}

// The call's row comes and goes at the top, so every menu cell is reused for
// another item: each title is laid out anew, not left at the width of the
// one before (which shrank or stretched its font).
TEST_F(CallsAppTest, TheRootMenuLooksTheSameAfterACallAsBefore) {
    auto app = launch();
    // The reference is this run's own first screen and not a golden file, so the test keeps its
    // meaning when the look of the menu is changed on purpose.
    const std::string before = dumpScreen();
    const std::string id = ring();
    control("Connect", id);
    input::settle();
    control("End", id);
    input::settle();
    // Checked before the screens are compared: with the in-call page still on top the dump would
    // differ for a reason that has nothing to do with the cells.
    ASSERT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
    EXPECT_EQ(dumpScreen(), before);
}

TEST_F(CallsAppTest, ACallThatLeavesThePhoneForTheWristIsHandingOff) {
    auto app = launch();
    auto menu = app->_rootMenuViewController();
    // Both calls carry the ID "h" and differ just in whether they are on the paired phone. The
    // shared ID is what lets the menu see one call that has moved, not one that ended and another
    // that began.
    auto call = [](bool paired) {
        return TPHCall::callsFromTUCalls({telephony::TUCall::fromValue(Value(Value::Dictionary{
            {"ID", Value("h")}, {"Status", Value(1)}, {"OnPairedDevice", Value(paired)}}))});
    };
    menu->setCallConfiguration(std::make_shared<TPHCallConfiguration>(TPHCalls{}, call(true), nullptr));
    EXPECT_FALSE(menu->callConfiguration()->callHandingOffToQuib());
    // The menu compares the new configuration with the one it holds. The call was in the phone's
    // list (the second argument) and is now in the first one, so it is marked as handing off on
    // the new configuration.
    menu->setCallConfiguration(std::make_shared<TPHCallConfiguration>(call(false), TPHCalls{}, nullptr));
    ASSERT_TRUE(menu->callConfiguration()->callHandingOffToQuib());
    EXPECT_EQ(menu->callConfiguration()->callHandingOffToQuib()->primary().uniqueProxyIdentifier(), "h");
    // The handing-off call is still shown until the next snapshot.
    EXPECT_EQ(stack(app), (std::vector<std::string>{"TPHRootMenuViewController", "TPHRemoteInCallController"}));
    // The same lists once more, but this time the configuration being replaced had no call on the
    // phone. Nothing has moved between the two, so no call is marked and the in-call page is taken
    // away.
    menu->setCallConfiguration(std::make_shared<TPHCallConfiguration>(call(false), TPHCalls{}, nullptr));
    EXPECT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
}

TEST_F(CallsAppTest, EndCallSendsReasonTwoWhileRingingAndZeroAfter) {
    auto app = launch();
    ring(false);
    auto page = cast<TPHRemoteInCallController>(app->navigationController()->topViewController());
    ASSERT_TRUE(page);
    // The answer rests on the call the page is showing and not on the view passed in, so null will
    // do here. This call was played without relay support, which alone is enough to refuse.
    EXPECT_FALSE(page->remoteInCallViewAllowPullCall(nullptr));
    page->inCallView()->hangupButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    advance(0.1);
    EXPECT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
    const std::string id = ring();
    control("Connect", id);
    // The page must be fetched again. The first one left the stack when its call ended, and the
    // second call brought up a page of its own.
    page = cast<TPHRemoteInCallController>(app->navigationController()->topViewController());
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->remoteInCallViewAllowPullCall(nullptr));
    page->inCallView()->hangupButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    advance(0.1);
    // Copied on purpose: log() returns a temporary that is gone at the end of this statement, and
    // a pointer or reference into it would be left dangling.
    const Value disconnects = *log().get("Disconnects");
    ASSERT_EQ(disconnects.asArray()->size(), 2u);
    EXPECT_EQ((*disconnects.asArray())[0].get("Reason")->intValue(), 2);
    EXPECT_EQ((*disconnects.asArray())[1].get("Reason")->intValue(), 0);
}

TEST_F(CallsAppTest, CallsToShowAndPullPermission) {
    // Builds a configuration whose calls are all on the phone, from pairs of status and conference
    // flag. IDs follow position, so the second pair is "p1". Relay support is on unless a test
    // says otherwise, which leaves the conference flag as the one thing that can refuse a pull.
    auto mk = [](std::vector<std::pair<int, bool>> paired, bool relay = true) {
        std::vector<std::shared_ptr<telephony::TUCall>> calls;
        int n = 0;
        for (auto [status, conferenced] : paired)
            calls.push_back(telephony::TUCall::fromValue(Value(Value::Dictionary{
                {"ID", Value("p" + std::to_string(n++))}, {"Status", Value(status)}, {"OnPairedDevice", Value(true)},
                {"Conferenced", Value(conferenced)}, {"SupportsRelay", Value(relay)}})));
        return std::make_shared<TPHCallConfiguration>(TPHCalls{}, TPHCall::callsFromTUCalls(calls), nullptr);
    };
    auto id = [](const std::shared_ptr<TPHCall> &c) { return c ? c->primary().uniqueProxyIdentifier() : "-"; };
    // Which call is shown depends on status first and place second. Status 4 beats 1 though it
    // comes later, and 1 beats 2, so both of those cases show "p1". Between 2 and 3 neither wins,
    // and the first in the list, "p0", is shown. No calls give no call.
    const std::pair<std::vector<std::pair<int, bool>>, const char *> cases[] = {
        {{{1, false}, {4, false}}, "p1"}, {{{2, false}, {1, false}}, "p1"}, {{{2, false}, {3, false}}, "p0"}, {{}, "-"}};
    for (const auto &[calls, shown] : cases)
        EXPECT_EQ(id(TPHRemoteInCallController::callToShowForConfiguration(*mk(calls))), shown);
    // An empty phone list shows the call handing off to the wrist.
    auto handing = mk({});
    // The call is borrowed from another configuration, because this one has no calls of its own.
    // The page can still be displayed for it, which keeps it on screen during a handoff.
    handing->setCallHandingOffToQuib(mk({{1, false}})->callsOnDefaultPairedDevice()[0]);
    EXPECT_EQ(id(TPHRemoteInCallController::callToShowForConfiguration(*handing)), "p0");
    EXPECT_TRUE(TPHRemoteInCallController::canDisplayCallConfiguration(*handing));

    // The page built next is made by hand and not pushed, but it still needs a running app and
    // screen for its size and its views.
    launch();
    auto page = make<TPHRemoteInCallController>(TPHRemoteInCallController::runtimeClass(), "init"_sel);
    auto plain = mk({{1, false}});
    page->setDisplayedCallFromConfiguration(plain->callsOnDefaultPairedDevice()[0], *plain);
    EXPECT_TRUE(page->remoteInCallViewAllowPullCall(nullptr));
    // A conference on the phone may not be pulled.
    auto conference = mk({{1, true}, {1, true}});
    // Both calls support relay, so it is the conference that refuses the pull. The button must be
    // hidden as well as refused, or the user would see a control that does nothing.
    page->setDisplayedCallFromConfiguration(conference->callsOnDefaultPairedDevice()[0], *conference);
    EXPECT_FALSE(page->remoteInCallViewAllowPullCall(nullptr));
    EXPECT_FALSE(page->inCallView()->shouldShowPullCallButton());
}

TEST_F(CallsAppTest, ADragSettlesAtTheTopOrTheBottom) {
    launch();
    auto page = make<TPHRemoteInCallController>(TPHRemoteInCallController::runtimeClass(), "init"_sel);
    auto scroll = page->scrollView();
    const CGFloat height = scroll->bounds().size.height;
    // With content 40 points taller than the page, the furthest offset is 40 and the halfway mark
    // is 20.
    scroll->setContentSize(CGSizeMake(scroll->bounds().size.width, height + 40));
    ASSERT_FLOAT_EQ(page->_maxScrollContentOffsetY(), 40);
    // Each pair is the offset where the drag would stop and the offset it must settle at. Exactly
    // halfway, 20, still goes to the top; 20.1 goes to the bottom; 55, past the end, is held to
    // 40.
    const std::pair<CGFloat, CGFloat> cases[] = {{0, 0}, {19.9f, 0}, {20, 0}, {20.1f, 40}, {55, 40}};
    for (auto [proposed, settled] : cases) {
        CGPoint target{0, proposed};
        // The target is both input and output: the page reads the proposed offset through the
        // pointer and writes the settled one back into it.
        page->scrollViewWillEndDraggingWithVelocityTargetContentOffset(scroll, CGPoint{0, 0}, {&target});
        EXPECT_FLOAT_EQ(target.y, settled) << proposed;
    }
    // Content shorter than the page never settles above the top.
    scroll->setContentSize(CGSizeMake(scroll->bounds().size.width, height - 30));
    EXPECT_FLOAT_EQ(page->_maxScrollContentOffsetY(), 0);
    CGPoint target{0, 5};
    page->scrollViewWillEndDraggingWithVelocityTargetContentOffset(scroll, CGPoint{0, 0}, {&target});
    EXPECT_FLOAT_EQ(target.y, 0);
}

TEST_F(CallsAppTest, URLsOpenPagesOverTheRootMenuAndActivitiesFollow) {
    auto app = launch();
    // A call is playing, so the in-call page is on top when the URL arrives. Opening Favorites
    // must leave it directly above the root menu, with the in-call page no longer between or over
    // them.
    ring();
    auto open = [&](const char *text) { return app->_openURLFromSystem(platform::archive::QFURL::URLWithString(text), ""); };
    EXPECT_TRUE(open("phone://favorites"));
    EXPECT_EQ(stack(app), (std::vector<std::string>{"TPHRootMenuViewController", "TPHFavoritesListViewController"}));
    // A URL with no page is refused and changes nothing, as the unchanged top page shows.
    EXPECT_FALSE(open("phone://settings"));
    EXPECT_EQ(stack(app).back(), "TPHFavoritesListViewController");
    input::settle();
    advance(0.5);
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 1);
    EXPECT_EQ(QFUserActivity::currentUserActivity(), app->currentPhoneUserActivity());
    EXPECT_EQ(app->currentPhoneUserActivity()->activityType(), kTPHPhoneActivityType);
    // The root menu's appearance keeps the last tab type.
    app->syncActivityForViewControllerContactUserActivity(nullptr, Value());
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 1);
    auto contacts = TPHMakePage("TPHContactListViewController");
    // Giving contact data makes the contact activity the current one even though Contacts has tab
    // 3. The phone activity is left as it was, still holding 1.
    app->syncActivityForViewControllerContactUserActivity(contacts, Value(Value::Dictionary{{"n", Value(1)}}));
    EXPECT_EQ(QFUserActivity::currentUserActivity(), app->currentContactUserActivity());
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 1);
}

// The process's store, emptied and filled for a case.
std::string fillContacts() {
    // The contacts store is one per process, so people added by an earlier test are still there.
    // They are removed first; otherwise names would appear twice and taps by text could hit the
    // wrong row.
    const auto &store = TPHRootMenuViewController::contactStore();
    for (const auto &c : store->unifiedContactsWithKeys({})) store->removeContact(c->identifier());
    const std::string ada = store->addContact("Ada", "Lovelace", {{"mobile", "+1 555 0100"}}, "").value_or("");
    store->addContact("Grace", "Hopper", {{"work", "+1 555 0101"}}, "");
    // Ada alone is made a favourite. Grace is there to show that the Favorites page filters and
    // does not list every contact.
    store->addFavorite(ada, 0);
    return ada;
}

TEST_F(CallsAppTest, FavoritesAndContactsSetTheirTabsAndAChosenContactOpensItsCard) {
    const std::string ada = fillContacts();
    auto app = launch();
    auto nav = app->navigationController();
    ASSERT_TRUE(input::tapText("Favorites"));
    advance(0.5);
    auto favorites = cast<TPHFavoritesListViewController>(nav->topViewController());
    ASSERT_TRUE(favorites);
    EXPECT_EQ(favorites->title(), "Favorites");
    EXPECT_EQ(favorites->contactStore(), TPHRootMenuViewController::contactStore());
    EXPECT_TRUE(input::findViewWithText("Ada Lovelace"));
    EXPECT_FALSE(input::findViewWithText("Grace Hopper")) << "not a favourite";
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 1);

    // The menu has to be back and settled before the next tap, because taps look for their text on
    // the screen as it is at that moment.
    nav->popViewControllerAnimated(false);
    advance(0.5);
    ASSERT_TRUE(input::tapText("Contacts"));
    advance(0.5);
    auto contacts = cast<TPHContactListViewController>(nav->topViewController());
    ASSERT_TRUE(contacts);
    EXPECT_EQ(contacts->title(), "Contacts");
    // The page must use the data source that all menus and pages share. One of its own would load
    // the contacts again and could show a different state of them.
    EXPECT_EQ(contacts->dataSource(), TPHRootMenuViewController::contactStoreDataSource());
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 3);
    EXPECT_EQ(QFUserActivity::currentUserActivity(), app->currentPhoneUserActivity());

    // A contact: its card, and the phone continues on it.
    ASSERT_TRUE(input::tapText("Ada Lovelace"));
    advance(0.5);
    auto card = cast<platform::contacts::TCABContactDetailViewController>(nav->topViewController());
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->contact());
    EXPECT_EQ(card->contact()->phoneNumbers().size(), 1u) << "the complete contact";
    EXPECT_EQ(QFUserActivity::currentUserActivity(), app->currentContactUserActivity());
    EXPECT_EQ(app->currentContactUserActivity()->activityType(), kTPHContactActivityType);
    // The activity carries the identifier of the chosen contact, the same one the store returned
    // when Ada was added, so the device that takes over can find the card.
    EXPECT_EQ(app->contactActivityUserInfo().get(platform::contacts::kCNContactActivityIdentifierKey)->stringValue(),
              ada);

    // Back on the list the phone activity returns with its tab.
    nav->popViewControllerAnimated(false);
    advance(0.5);
    EXPECT_EQ(QFUserActivity::currentUserActivity(), app->currentPhoneUserActivity());
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 3);

    // No contact: nothing pushed, the activities as they were.
    contacts->contactListViewControllerDidSelectContact(contacts, nullptr);
    advance(0.5);
    EXPECT_EQ(nav->topViewController(), contacts);
    EXPECT_EQ(QFUserActivity::currentUserActivity(), app->currentPhoneUserActivity());
}

TEST_F(CallsAppTest, PagesOpenedByURLHaveTheirTitlesAndTheContactsDelegate) {
    fillContacts();
    auto app = launch();
    auto open = [&](const char *text) { return app->_openURLFromSystem(platform::archive::QFURL::URLWithString(text), ""); };
    auto nav = app->navigationController();
    ASSERT_TRUE(open("phone://favorites"));
    advance(0.5);
    EXPECT_EQ(cast<UIViewController>(nav->topViewController())->title(), "Favorites");
    ASSERT_TRUE(open("phone://contacts"));
    advance(0.5);
    auto contacts = cast<TPHContactListViewController>(nav->topViewController());
    ASSERT_TRUE(contacts);
    EXPECT_EQ(contacts->title(), "Contacts");
    // The page is its own delegate, and this has to hold when a URL made it as much as when the
    // menu did. Without it the tap on Grace below would select a row and open nothing.
    EXPECT_EQ(contacts->delegate().get(), static_cast<platform::contacts::TCABContactListViewControllerDelegate *>(contacts.get()));
    ASSERT_TRUE(input::tapText("Grace Hopper"));
    advance(0.5);
    EXPECT_TRUE(cast<platform::contacts::TCABContactDetailViewController>(nav->topViewController()));
}

TEST_F(CallsAppTest, ResigningDropsTheCallCentreAndBecomingActiveRegistersAnew) {
    // Created before launch so that it also catches the first centre's start message. That is why
    // the count further down is 2: one from launching and one from becoming active again.
    platform::log::MemorySink sink;
    auto app = launch();
    ASSERT_TRUE(TPHStateManager::sharedCallCenter());
    app->_resignActive();
    EXPECT_FALSE(TPHStateManager::sharedCallCenter());
    EXPECT_TRUE(sink.contains("clearing __sharedCallCenter"));
    // The service takes the call all the same; it is the app that has nobody listening. The call
    // keeps ringing, which is what lets the new centre find it later.
    ring();
    // No centre: the call is not seen.
    EXPECT_EQ(stack(app), std::vector<std::string>{"TPHRootMenuViewController"});
    app->_becomeActive();
    EXPECT_TRUE(TPHStateManager::sharedCallCenter());
    EXPECT_EQ(sink.count("initialized __sharedCallCenter"), 2u);
    // The new centre registers on its own queue, then tells every state manager.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        // Registration runs on another queue in real time, so moving the test clock once is not
        // enough. Each poll gives the main queue a little time and looks again.
        advance(0.01);
        return stack(app).size() == 2;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(stack(app).back(), "TPHRemoteInCallController");
}

namespace ch = platform::callhistory;

TEST(CallsAppMenuCellTest, TheCellsMetricsFollowTheScreenAndTheFactoryKeepsItsPriority) {
    // The expected sizes for each screen variant, in points. The gap is measured from the icon's
    // right edge to the title's left edge, so it does not depend on the width of the icon.
    struct Case {
        int variant;
        CGFloat font, iconLeft, titleGap, height;
    } cases[] = {{0, 17, 8, 10, 37.5}, {1, 19.5f, 9.5f, 11, 40}};
    for (const auto &c : cases) {
        // No fixture resets the interface here, so each variant starts by clearing it. The cell is
        // made after the variant is set, because it takes its fonts and distances from the screen
        // it is built for.
        UIApplication::_reset();
        setDeviceVariant(c.variant);
        auto cell = make<TPHMenuItemCell>(TPHMenuItemCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                          int64_t{0}, std::string("TPHRootMenuCell"));
        cell->primaryLabel()->setText("Favorites");
        cell->iconView()->setImage(platform::phoneui::TPHTheme::pagePickerFavoritesImage());
        const CGFloat width = UIScreen::mainScreen()->bounds().size.width;
        EXPECT_FLOAT_EQ(TPHMenuItemCell::contentHeight(), c.height) << c.variant;
        // The row gets exactly the height it asks for, so the check that icon and title share a
        // middle line also shows that they fit in that height.
        cell->setFrame(CGRectMake(0, 0, width, TPHMenuItemCell::contentHeight()));
        cell->layoutIfNeeded();
        const CGRect icon = cell->iconView()->frame(), title = cell->primaryLabel()->frame();
        EXPECT_FLOAT_EQ(cell->primaryLabel()->font()->pointSize(), c.font) << c.variant;
        EXPECT_FLOAT_EQ(cell->secondaryLabel()->font()->pointSize(), c.font) << c.variant;
        EXPECT_FLOAT_EQ(icon.origin.x, c.iconLeft) << c.variant;
        EXPECT_FLOAT_EQ(title.origin.x - CGRectGetMaxX(icon), c.titleGap) << c.variant;
        EXPECT_FLOAT_EQ(CGRectGetMidY(icon), CGRectGetMidY(title)) << c.variant;
        EXPECT_EQ(cell->secondaryLabel()->textAlignment(), 2);
        EXPECT_FLOAT_EQ(cell->primaryLabel()->minimumScaleFactor(), 0.7f);
    }
    setDeviceVariant(1);
    auto a = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // Top edge, relation 1, no second item, multiplier 1, constant 4, low priority. The constraint
    // must come back inactive, so the caller can still change it and choose when to switch it on,
    // and with its priority kept at 250 rather than the usual required one.
    auto c = tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
        a, UILayoutAttributeTop, 1, nullptr, UILayoutAttributeNotAnAttribute, 1, 4, UILayoutPriorityDefaultLow);
    EXPECT_FALSE(c->isActive());
    EXPECT_FLOAT_EQ(c->priority(), 250);
    EXPECT_EQ(c->relation(), 1);
}

TEST(CallsAppRecentCellTest, GlyphSpacingDimmingAndTheSpokenLabel) {
    struct Case {
        int variant;
        CGFloat padding, glyph;
    } cases[] = {{0, 6, 7.5f}, {1, 7, 8.5f}};
    for (const auto &c : cases) {
        UIApplication::_reset();
        setDeviceVariant(c.variant);
        auto cell = make<TPHRecentTableViewCell>(TPHRecentTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                                 int64_t{0}, std::string("TPHRecentTableViewCellNone"));
        cell->setName("Ada");
        cell->setLabel("mobile");
        cell->setTime(1.8e9);
        const CGFloat width = UIScreen::mainScreen()->bounds().size.width;
        cell->setFrame(CGRectMake(0, 0, width, TPHRecentTableViewCell::contentHeight()));
        cell->layoutIfNeeded();
        EXPECT_LE(CGRectGetMaxY(cell->timeLabel()->frame()), TPHRecentTableViewCell::contentHeight()) << c.variant;
        EXPECT_GT(CGRectGetMinY(cell->timeLabel()->frame()), CGRectGetMinY(cell->labelLabel()->frame())) << c.variant;
        // An incoming audio call: no glyph, the second line at the padding.
        EXPECT_TRUE(cell->glyphImageView()->isHidden()) << c.variant;
        // A hidden glyph must take no room: the second line starts at the padding, level with the
        // name above it, and not after an empty gap where the glyph would be.
        EXPECT_FLOAT_EQ(cell->labelLabel()->frame().origin.x, c.padding) << c.variant;
        EXPECT_FLOAT_EQ(cell->nameLabel()->frame().origin.x, c.padding) << c.variant;
        EXPECT_FALSE(cell->time().empty());
        // An outgoing video call: the glyph, then the padding, then the line.
        cell->setOutgoing(true);
        cell->setVideo(true);
        cell->layoutIfNeeded();
        const CGRect glyph = cell->glyphImageView()->frame();
        EXPECT_FALSE(cell->glyphImageView()->isHidden()) << c.variant;
        EXPECT_FLOAT_EQ(glyph.size.height, c.glyph) << c.variant;
        // With the glyph showing, the line moves right by the glyph's width and one more padding.
        // The same cell is used for both states, as a reused one would be.
        EXPECT_FLOAT_EQ(cell->labelLabel()->frame().origin.x, CGRectGetMaxX(glyph) + c.padding) << c.variant;
        // The baselines follow the text size.
        const CGFloat nameBaseline = CGRectGetMaxY(cell->nameLabel()->frame());
        setContentSizeCategory(UIContentSizeCategoryExtraLarge);
        // Cells listen for this notice, and it is posted here by hand after the size is changed.
        // The cell then has to drop the old baseline distances before the next layout.
        platform::notify::Center::defaultCenter().post(UIContentSizeCategoryDidChangeNotification);
        cell->layoutIfNeeded();
        EXPECT_GT(CGRectGetMaxY(cell->nameLabel()->frame()), nameBaseline) << c.variant;
        // Put back before the next variant. Left at the extra large size, the second pass would
        // measure its baseline there, and setting the same size again could not make it grow.
        setContentSizeCategory(UIContentSizeCategoryLarge);
    }
    setDeviceVariant(1);
    auto cell = make<TPHRecentTableViewCell>(TPHRecentTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                             int64_t{0}, std::string("TPHRecentTableViewCellOutgoing"));
    cell->setRed(true);
    cell->setOutgoing(true);
    cell->setName("+15550100");
    cell->setLabel("mobile");
    // Searching from position 0 and finding the text at 0 means that the label starts with it. The
    // time that follows depends on the clock and the locale, so it is left out of the comparison.
    EXPECT_EQ(cell->accessibilityLabel().rfind("Missed call, +15550100, Outgoing call, mobile", 0), 0u)
        << cell->accessibilityLabel();
    // Dimmed to 0.2 and back; the same value twice changes nothing.
    auto alphaOf = [](const std::shared_ptr<UILabel> &l) { return l->textColor()->alpha(); };
    cell->setCellUserInteractionEnabled(false);
    // The second call guards against dimming what is already dim: multiplying by 0.2 twice would
    // give 0.04, and enabling the cell once would then not bring it back to 1.
    cell->setCellUserInteractionEnabled(false);
    for (const auto &l : {cell->nameLabel(), cell->labelLabel(), std::static_pointer_cast<UILabel>(cell->timeLabel())})
        EXPECT_FLOAT_EQ(alphaOf(l), 0.2f);
    EXPECT_FLOAT_EQ(cell->glyphImageView()->alpha(), 0.2f);
    cell->setCellUserInteractionEnabled(true);
    for (const auto &l : {cell->nameLabel(), cell->labelLabel(), std::static_pointer_cast<UILabel>(cell->timeLabel())})
        EXPECT_FLOAT_EQ(alphaOf(l), 1);
    EXPECT_FLOAT_EQ(cell->glyphImageView()->alpha(), 1);
    // Accessibility and the layout see a label, but the time must be the date label class, which
    // formats the date itself.
    EXPECT_TRUE(platform::runtime::isKindOfClass(cell->timeLabel(), UIDateLabel::runtimeClass()));
}

TEST(CallsAppUtilitiesTest, GapsTouchAreasButtonsAndTracePoints) {
    UIApplication::_reset();
    auto parent = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 195));
    auto a = make<TPHRoundButton>(TPHRoundButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    auto b = make<TPHRoundButton>(TPHRoundButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // Without a superview the parent's width counts as 0, so the gap is minus the view's own right
    // edge.
    EXPECT_FLOAT_EQ(tph_right(*a), -CGRectGetMaxX(a->frame()));
    // In a parent 156 wide, the first button spans 10 to 67 and the second 89 to 146. Each is
    // therefore 10 from its own side, and both end at 157, which leaves 38 below.
    a->setFrame(CGRectMake(10, 100, 57, 57));
    b->setFrame(CGRectMake(156 - 10 - 57, 100, 57, 57));
    parent->addSubview(a);
    parent->addSubview(b);
    EXPECT_FLOAT_EQ(tph_left(*a), 10);
    EXPECT_FLOAT_EQ(tph_top(*a), 100);
    EXPECT_FLOAT_EQ(tph_right(*b), 10);
    EXPECT_FLOAT_EQ(tph_bottom(*b), 195 - 157);
    struct Case {
        bool flag;
        UIEdgeInsets a, b;
    };
    // Insets are top, left, bottom, right, and negative ones enlarge the touch area. With the flag
    // off each button grows 10 toward its own side and 10 down. With it on each grows across the
    // parent instead: the first reaches 89 to the right (156 - 67), the second 89 to the left, and
    // both 89 down.
    const Case cases[] = {
        {false, {0, -10, -10, 0}, {0, 0, -10, -10}},
        {true, {0, 0, -(156 - 67), -(156 - 67)}, {0, -(156 - 67), -(156 - 67), 0}},
    };
    for (const Case &c : cases) {
        TPHExtendHitTestInsets(*a, *b, c.flag);
        EXPECT_EQ(a->hitTestInsets(), c.a) << c.flag;
        EXPECT_EQ(b->hitTestInsets(), c.b) << c.flag;
    }
    // The given value replaces the bottom inset alone; the side still reaches the 10 points to the
    // edge.
    TPHExtendHitTestInsetsWithBottomInset(*a, *b, false, -4);
    EXPECT_EQ(a->hitTestInsets(), (UIEdgeInsets{0, -10, -4, 0}));
    // The enlarged area takes touches out to the edge.
    EXPECT_TRUE(a->pointInsideWithEvent(CGPointMake(-9, 30), nullptr));
    EXPECT_FALSE(a->pointInsideWithEvent(CGPointMake(-11, 30), nullptr));
    // The button is 57 high and the bottom inset adds 4, so touches count down to 61 and one at 62
    // falls outside.
    EXPECT_FALSE(a->pointInsideWithEvent(CGPointMake(30, 62), nullptr));

    a->setGlyph(TPHRoundButtonGlyphEndCall);
    ASSERT_TRUE(a->imageForState(0));
    EXPECT_EQ(a->imageForState(0)->name(), "TPHEndCall");
    EXPECT_TRUE(platform::runtime::valueForKey(a, "_glyph"));

    // Pairs of screen variant and button side. The standard button height is a separate measure:
    // 37.5 for variant 0 and 43 for variant 1.
    const std::pair<int64_t, CGFloat> sides[] = {{0, 52}, {1, 57}};
    for (auto [variant, side] : sides) {
        setDeviceVariant(variant);
        EXPECT_FLOAT_EQ(TPHRoundButton::side(), side);
        EXPECT_FLOAT_EQ(TPHStandardButtonHeight(), variant ? 43 : 37.5f);
    }
    setDeviceVariant(1);

    auto scroll = make<TPHScrollView>(TPHScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    // By default a touch that starts on a button stays with the button and can't turn into a
    // scroll, while one on a plain view can. Setting the flag lets a drag that starts on a button
    // scroll as well.
    EXPECT_FALSE(scroll->touchesShouldCancelInContentView(UIButton::buttonWithType(0)));
    EXPECT_TRUE(scroll->touchesShouldCancelInContentView(parent));
    scroll->setCanCancelContentTouchesOnButtons(true);
    EXPECT_TRUE(scroll->touchesShouldCancelInContentView(UIButton::buttonWithType(0)));

    // A trace code packs the class into the top 8 bits, the subclass into the next 8 and the code
    // into 14 bits above the lowest two, which kdebug uses to mark the start or end of an
    // interval.
    EXPECT_EQ(TPHSignposts::debugIdentifier(5), (0x2bu << 24) | (0xc7u << 16) | (5u << 2));
    // The code has 14 bits, so 0x4001 loses its top bit and becomes 1. Without that mask it would
    // spill into the subclass and the event would be filed under another one.
    EXPECT_EQ(TPHSignposts::debugIdentifier(0x4001), (0x2bu << 24) | (0xc7u << 16) | (1u << 2));
    // Emptied first, so that the single event expected below is the one traced here and not
    // something an earlier test recorded.
    platform::kdebug::clearRecordedEvents();
    TPHSignposts::trace(7);
    auto events = platform::kdebug::recordedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, TPHSignposts::debugIdentifier(7));
}

// The defaults describe an ordinary incoming call that was answered, made once, with its number
// shown, so a test writes just what differs. The tables below fill it by position, and the order
// of the members must therefore stay as it is.
struct Recent {
    const char *id;
    std::optional<std::string> caller;
    uint32_t status = ch::kCHCallStatusConnectedIncoming;
    uint32_t type = ch::kCHCallTypeTelephony;
    uint32_t availability = 0;
    uint32_t occurrences = 1;
};

std::shared_ptr<ch::CHRecentCall> recent(const Recent &r) {
    auto call = std::make_shared<ch::CHRecentCall>();
    call->setUniqueId(r.id);
    call->setCallerId(r.caller);
    call->setCallStatus(r.status);
    call->setCallType(r.type);
    call->setCallerIdAvailability(r.availability);
    call->setNumberOfOccurrences(r.occurrences);
    // Category and provider are both worked out from the type so that they can't contradict it.
    // Video is the one type filed as video, and anything but a telephone call belongs to Vidora.
    call->setCallCategory(r.type == ch::kCHCallTypeVidoraVideo ? ch::kCHCallCategoryVideo : ch::kCHCallCategoryAudio);
    call->setServiceProvider(std::string(r.type == ch::kCHCallTypeTelephony ? ch::kCHServiceProviderTelephony
                                                                            : ch::kCHServiceProviderVidora));
    // Every record gets the same date. Tests that depend on the order of the list set their own
    // afterwards.
    call->setDate(1.7e9);
    return call;
}

TEST(RecentsRulesTest, NamesLabelsIdentifiersAndTheCheckedFormat) {
    setMainBundlePath(CALLSAPP_RESOURCES_DIR);
    using R = TPHRecentViewController;
    struct Case {
        Recent call;
        const char *name, *label;
    };
    // Availability comes before the number: rows "a" and "b" have one and still show "No Caller
    // ID" and "Unknown". A missing number is "Unknown" too. Three occurrences add the count, as in
    // "+15550100 (3)". An empty label here means that the label is not compared.
    const Case cases[] = {
        {{"a", std::string("+15550100"), ch::kCHCallStatusConnectedIncoming, ch::kCHCallTypeTelephony, 1}, "No Caller ID", ""},
        {{"b", std::string("+15550100"), ch::kCHCallStatusConnectedIncoming, ch::kCHCallTypeTelephony, 2}, "Unknown", ""},
        {{"c", std::nullopt}, "Unknown", ""},
        {{"d", std::string("+15550100"), ch::kCHCallStatusMissed, ch::kCHCallTypeTelephony, 0, 3}, "+15550100 (3)", ""},
        {{"e", std::string("ada@example.org"), ch::kCHCallStatusConnectedIncoming, ch::kCHCallTypeVidoraAudio},
         "ada@example.org", "Vidora Audio"},
        {{"f", std::string("ada@example.org"), ch::kCHCallStatusConnectedIncoming, ch::kCHCallTypeVidoraVideo},
         "ada@example.org", "Vidora"},
    };
    for (const Case &c : cases) {
        auto call = recent(c.call);
        EXPECT_EQ(R::_nameForRecentCall(*call), c.name) << c.call.id;
        if (*c.label) {
            EXPECT_EQ(R::_labelForRecentCall(*call), c.label) << c.call.id;
        }
    }
    EXPECT_EQ(R::_handleForRecentCall(*recent(cases[4].call)).type, telephony::TUHandle::kEmailAddress);
    EXPECT_EQ(R::_handleForRecentCall(*recent(cases[3].call)).type, telephony::TUHandle::kPhoneNumber);
    // The format is used if it takes exactly two object arguments, either both plain or both
    // numbered. Numbered ones may swap the order, giving "3 × Ada". One argument, three, another
    // type such as %d or %s, or a mix of plain and numbered yields the bare name, since filling
    // such a format could read an argument that was not passed.
    const std::tuple<const char *, const char *> formats[] = {
        {"%@ (%@)", "Ada (3)"}, {"%2$@ × %1$@", "3 × Ada"}, {"%@ %d", "Ada"}, {"%@", "Ada"},
        {"%@ %@ %@", "Ada"}, {"%1$@ %@", "Ada"}, {"100%% %@ %@", "100% Ada 3"}, {"%s (%@)", "Ada"}};
    for (auto [format, text] : formats) EXPECT_EQ(R::_formatMoreThanOneCaller(format, "Ada", 3), text) << format;
    EXPECT_EQ(R::_cellIdentifierForVideoOutgoing(true, true), "TPHRecentTableViewCellOutgoingVideo");
    EXPECT_EQ(R::_cellIdentifierForVideoOutgoing(false, false), "TPHRecentTableViewCellNone");
    EXPECT_EQ(R::_callServiceForRecentType(ch::kCHCallTypeVidoraVideo), 3);
    EXPECT_EQ(R::_callServiceForRecentType(ch::kCHCallTypeVidoraAudio), 2);
    EXPECT_EQ(R::_callServiceForRecentType(ch::kCHCallTypeTelephony), 1);
    // Video calling is a service of the phone: audio and video both callable.
    EXPECT_EQ(R::_enabledCallTypes(), ch::kCHCallTypeTelephony | ch::kCHCallTypeVidora);
}

// Run alone (or first), nothing has started the warm-up: the first use does.
TEST_F(CallsAppTest, TheFirstUseOfTheHistoryManagerStartsItsWarmUp) {
    EXPECT_TRUE(TPHRecentViewController::sharedCallHistoryManager());
}

TEST_F(CallsAppTest, RecentsShowsTheFirstHundredReloadsOnChangesAndCallsBack) {
    auto app = launch();
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    // 150 calls from distinct callers (so none coalesce), newest first by date.
    for (int i = 0; i < 150; ++i) {
        // The callers run from +15551000 to +15551149. Were they the same, the list would fold the
        // calls into one row with a count.
        auto call = recent({"r", std::string("+1555" + std::to_string(1000 + i))});
        call->setUniqueId("recent-" + std::to_string(i));
        // Each call is one second newer than the one before, so the last one added, +15551149, has
        // to be in the first row. The save flag is true for that last record alone, so the store
        // is written once for all 150.
        call->setDate(1.7e9 + i);
        ASSERT_TRUE(db->createCallRecordErrorSave(*call, nullptr, i == 149));
    }
    ASSERT_TRUE(app->_openURLFromSystem(platform::archive::QFURL::URLWithString("recents://"), ""));
    input::settle();
    auto page = cast<TPHRecentViewController>(app->navigationController()->topViewController());
    ASSERT_TRUE(page);
    auto table = page->viewAsKUICTableView();
    // The store's change notice reaches the page (and the manager's cache) in a moment.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        advance(0.05);
        return table->numberOfRowsInSection(0) == 100;
    }, std::chrono::seconds(10))) << table->numberOfRowsInSection(0);
    input::settle();
    auto first = cast<TPHRecentTableViewCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(0, 0)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "+15551149");
    EXPECT_FALSE(first->red());
    EXPECT_FALSE(page->contentUnavailableView());
    // The runtime finds what accessibility looks up.
    for (const char *key : {"_outgoing", "_nameLabel", "_labelLabel", "_timeLabel"})
        EXPECT_TRUE(platform::runtime::valueForKey(first, key)) << key;
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 2);

    // A missed call arrives: the page reloads with it first, in red.
    auto missed = recent({"m", std::string("+15559999"), ch::kCHCallStatusMissed});
    // Later than all 150 dates above, which puts the missed call in the first row.
    missed->setDate(1.8e9);
    ASSERT_TRUE(db->createCallRecordErrorSave(*missed, nullptr, true));
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        advance(0.05);
        auto top = cast<TPHRecentTableViewCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(0, 0)));
        // During a reload the row may have no cell for a moment, so the pointer is tested before
        // its name is read.
        return top && top->name() == "+15559999";
    }, std::chrono::seconds(10)));
    input::settle();
    // Fetched again after settling, because the reload may have given the row a different cell
    // from the one held earlier.
    auto top = cast<TPHRecentTableViewCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(0, 0)));
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->red());
    EXPECT_TRUE(platform::runtime::valueForKey(top, "red"));
    // The new call pushes the oldest one out, and the list stays at its limit instead of growing
    // to 101.
    EXPECT_EQ(table->numberOfRowsInSection(0), 100);

    // A tap calls the caller back.
    page->tableViewDidSelectRowAtIndexPath(table, QFIndexPath::indexPathForRowInSection(0, 0));
    const Value dials = *log().get("Dials");
    ASSERT_EQ(dials.asArray()->size(), 1u);
    EXPECT_EQ((*dials.asArray())[0].get("Handle")->get("Value")->stringValue(), "+15559999");
}

// ---- Voicemail ----

// A sync transport with no paired phone: the store gets its voicemails from the test.
class NoPhone : public platform::companionsync::SYTransport {
  public:
    void setHandlers(Handlers, std::shared_ptr<platform::dispatch::Queue>) override {}
    // Reports failure for each message and fills in neither the message ID nor the error. Together
    // with the ignored handlers this cuts the replication off from any phone in both directions,
    // so the store changes just by what the test and the app do.
    bool sendMessage(const Value &, const Value::Dictionary &, double, std::string *, platform::Error *) override {
        return false;
    }
    bool isPaired() const override { return false; }
    bool isNearby() const override { return false; }
    std::string stateFolder() const override { return {}; }
    std::string pairingID() const override { return {}; }
};

// callrelayd's store and service in process; the app's client on a fresh
// connection to it.
class VoicemailPageTest : public CallsAppTest {
  protected:
    // Order matters: the permission and the emptied store folder come before the database is
    // opened, the listener is running before the client connects, and the client connects last
    // because the shared proxy outlives each test and would otherwise hold on to an earlier
    // connection.
    void SetUp() override {
        CallsAppTest::SetUp();
        // The client's first connection, if this makes it, finds no service.
        TPHVoicemailDbProxy::sharedInstance();
        // Client and service live in one process, so the permission is granted to this test
        // program itself, found by resolving the link to its own executable.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::canonical("/proc/self/exe").string(),
                     {{::telephony::kVoicemailServiceEntitlement, Value(true)}}}}));
        // The root is shared, so the voicemails of an earlier test would still be on disk and show
        // up in this one's list.
        std::filesystem::remove_all(root_.resolve("/var/mobile/Library/Voicemail"));
        db_ = ::telephony::TPHMutableVoicemailDb::create();
        auto peers = std::make_shared<::telephony::TikoTelephonyUtilitiesSubscriber>();
        delegate_ = std::make_shared<::telephony::VoicemailStoreDelegate>(db_, peers);
        // Set after construction, because the notifier needs a shared pointer to the delegate,
        // which exists once the delegate does.
        delegate_->setNotifier(std::make_shared<::telephony::TPHVoicemailNotifier>(delegate_));
        replication_ = ::telephony::VoicemailQuibReplication::create(
            db_, platform::companionsync::SYService::createWithTransport(
                     std::make_shared<NoPhone>(), ::telephony::kVoicemailSyncServiceName, 0, false));
        replication_->setSyncServiceRemoteDelegate(delegate_);
        listener_ = platform::ipc::Listener::create(::telephony::kVoicemailServiceName, nullptr);
        ASSERT_TRUE(listener_);
        // The handler has to be in place before the listener is activated, since a connection may
        // arrive right then. It gets the same peers object as the delegate, so changes to the
        // store reach the clients that connect here.
        listener_->setEventHandler(::telephony::VoicemailServiceListenerHandler({db_, replication_}, peers));
        listener_->activate();
        TPHVoicemailDbProxy::sharedInstance()->_connectTurcdMachService();
    }
    // Runs even if SetUp stopped early at a failed ASSERT, which is why the members are tested for
    // null. The listener is cancelled first, so no new request adds work while the queues are
    // drained. The empty block run in sync returns once the work queued before it is done.
    void TearDown() override {
        if (listener_) listener_->cancel();
        // The store's opening and the replication's saves of pending marks
        // are queued work that would outlive the case and write in the
        // folder the next case empties: they finish here.
        if (replication_) replication_->pendingSyncChanges();
        ::telephony::TPHVoicemailDb::voicemailDBQueue()->sync([] {});
        CallsAppTest::TearDown();
    }
    // Plays a voicemail arriving from the phone, and returns whether the store took it. The lowest
    // bit of the flags means read: the default 2 is an unread voicemail and 3 a read one. The date
    // counts seconds from the start of 2001.
    bool phoneAdds(int64_t id, double date, int32_t duration, const std::string &sender, int32_t flags = 2) {
        auto v = std::make_shared<telephony::TPHVoicemail>();
        v->voicemailNumber = id;
        v->identifier = id;
        v->date = date;
        v->duration = duration;
        v->sender = sender;
        v->flags = flags;
        v->hasVoicemailBody = true;
        // A recording of the voicemail's length, 20 ms frames of the 12.2 kbit/s mode.
        platform::Bytes amr{'#', '!', 'A', 'M', 'R', '\n'};
        // Frames of 20 ms make 50 a second, so 42 seconds take 2100 frames. Each is one header
        // byte and 31 bytes of sound, 32 in all, which gives 67200 bytes after the 6-byte file
        // mark. The player thus sees a recording as long as the stated duration.
        for (int32_t i = 0; i < duration * 50; ++i) {
            amr.push_back(7 << 3 | 4);
            amr.insert(amr.end(), 31, 0);
        }
        v->voicemailBody = telephony::TPHVoicemailBody{id, amr};
        return delegate_->syncSessionVoicemailAdded(v);
    }
    // Goes to a different settings file from setCarrier(), so the two don't overwrite each other.
    // It must be called before the voicemail page is opened, which chooses between the list and
    // the pointer to the phone.
    void subscribe(bool subscribed) {
        std::filesystem::create_directories(pairingStore() + "Library/Preferences");
        Value domain(Value::Dictionary{{kTPHIsVisualVoicemailServiceSubscribedKey, Value(subscribed)}});
        auto xml = platform::plist::serialize(domain, platform::plist::Format::Xml);
        std::ofstream(pairingStore() + "Library/Preferences/" + kTPHVocarraDomain + ".plist")
            << std::string(xml->begin(), xml->end());
    }
    // Gives null if some other page ended up on top, so callers test the result before using it.
    std::shared_ptr<TPHVoicemailViewController> openVoicemail(const std::shared_ptr<TPHApplication> &app) {
        EXPECT_TRUE(app->_openURLFromSystem(platform::archive::QFURL::URLWithString("vm://"), ""));
        input::settle();
        return cast<TPHVoicemailViewController>(app->navigationController()->topViewController());
    }
    // Main-queue work until the condition holds (pushes come from the service's queue).
    bool until(const std::function<bool()> &condition) {
        // One frame per poll, unlike frames(): what is awaited here is real work on the service's
        // queue, and running the test clock far ahead would not bring it sooner.
        return corvel::testing::waitUntil([&] {
            advance(0.05);
            input::settle();
            return condition();
        }, std::chrono::seconds(20));
    }
    // May be null when the row has no cell, as before a push has arrived. Conditions that poll
    // must test for that first.
    static std::shared_ptr<QPHVoicemailTableViewCell> row(const std::shared_ptr<KUICTableView> &table, int64_t r) {
        return cast<QPHVoicemailTableViewCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(r, 0)));
    }

    std::shared_ptr<::telephony::TPHMutableVoicemailDb> db_;
    std::shared_ptr<::telephony::VoicemailStoreDelegate> delegate_;
    std::shared_ptr<::telephony::VoicemailQuibReplication> replication_;
    std::shared_ptr<platform::ipc::Listener> listener_;
};

TEST_F(VoicemailPageTest, ListsTheStoreNewestFirstWithUnreadDotsAndFollowsItsPushes) {
    subscribe(true);
    auto app = launch();
    auto page = openVoicemail(app);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), "Voicemail");
    auto list = cast<QPHVoicemailTableViewController>(page->subViewController());
    ASSERT_TRUE(list);
    auto table = list->viewAsKUICTableView();
    ASSERT_EQ(page->voicemailTableView(), Id(table));
    // An empty store: only the empty-state view.
    ASSERT_TRUE(list->contentUnavailableView());
    EXPECT_EQ(list->contentUnavailableView()->title(), "No Voicemail");
    EXPECT_EQ(table->numberOfRowsInSection(0), 0);
    EXPECT_EQ(app->phoneActivityUserInfo().get(kPHLastTabTypeKey)->intValue(), 5);

    // Two arrive from the phone (dates in 2001): the view fades out and the rows appear.
    ASSERT_TRUE(phoneAdds(17, 86400 * 40 + 3600, 42, "+15550117", 2));
    ASSERT_TRUE(phoneAdds(18, 86400 * 41 + 7200, 65, "Ada Lovelace", 3));
    // Both conditions are needed. The rows come with the push, while the empty-state view is still
    // fading out over them.
    ASSERT_TRUE(until([&] { return table->numberOfRowsInSection(0) == 2 && !list->contentUnavailableView(); }));
    advance(0.4);
    input::settle();
    EXPECT_EQ(dumpScreen(), golden("voicemail-list.golden.txt"));
    auto newest = row(table, 0), older = row(table, 1);
    ASSERT_TRUE(newest && older);
    EXPECT_EQ(newest->contact(), "Ada Lovelace");
    EXPECT_TRUE(newest->read());
    EXPECT_FALSE(older->read());
    for (const char *key : {"_read", "_contactLabel", "_durationLabel", "_dateLabel"})
        EXPECT_TRUE(platform::runtime::valueForKey(older, key)) << key;

    // Marked read (as the playback page does): the push reloads the row without its dot.
    TPHVoicemailDbProxy::sharedInstance()->markAsRead(*TPHVoicemailDbProxy::sharedInstance()->getNth(1));
    // The row is looked up anew in each poll, since the push reloads it and a cell held from
    // before might no longer be the one shown.
    ASSERT_TRUE(until([&] {
        auto r = row(table, 1);
        return r && r->read();
    }));
    // Both trashed: back to the empty state.
    for (int i = 0; i < 2; ++i)
        TPHVoicemailDbProxy::sharedInstance()->markAsTrash(*TPHVoicemailDbProxy::sharedInstance()->getNth(0));
    // Index 0 was trashed both times: once the first voicemail is gone, the other one moves up
    // into its place.
    ASSERT_TRUE(until([&] { return table->numberOfRowsInSection(0) == 0 && list->contentUnavailableView(); }));
}

TEST_F(VoicemailPageTest, AnUnreadRowAutoplaysIsMarkedReadOnThePhoneAndDeleteReturnsToTheList) {
    subscribe(true);
    ASSERT_TRUE(phoneAdds(17, 86400 * 40, 42, "+15550117", 2));
    auto app = launch();
    auto page = openVoicemail(app);
    ASSERT_TRUE(page);
    auto list = cast<QPHVoicemailTableViewController>(page->subViewController());
    auto table = list->viewAsKUICTableView();
    // Selecting a row that has not arrived would open nothing, so the test waits for the cell and
    // for its unread state, which is what makes playback start by itself.
    ASSERT_TRUE(until([&] { return row(table, 0) && !row(table, 0)->read(); }));

    list->tableViewDidSelectRowAtIndexPath(table, QFIndexPath::indexPathForRowInSection(0, 0));
    input::settle();
    auto controls = cast<TPHVoicemailPlaybackControlsViewController>(app->navigationController()->topViewController());
    ASSERT_TRUE(controls);
    EXPECT_TRUE(controls->_isPlaying());
    EXPECT_EQ(controls->headerView()->title(), "+15550117");
    // Past 5 s of a 42 s message the phone's store hears it was read.
    advance(4.9);
    // Asked of the service's own store and not of the app's proxy, so it shows what has crossed
    // the connection. At 4.9 seconds nothing may be marked yet; the 0.2 that follows passes the 5
    // second mark.
    EXPECT_EQ(db_->getById(17)->flags & 1, 0);
    advance(0.2);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return (db_->getById(17)->flags & 1) != 0; }));

    // Delete: trashed, and back on the list, which empties on the push.
    controls->voicemailPlaybackBottomButtonsViewReceivedTapOnDelete(*controls->buttonsView());
    ASSERT_TRUE(until([&] {
        return app->navigationController()->topViewController() == Id(page) && table->numberOfRowsInSection(0) == 0 &&
               list->contentUnavailableView();
    }));
    // Deleting in the middle of playback must also stop the sound and give the audio session back,
    // or other audio would stay interrupted.
    EXPECT_FALSE(platform::medialib::AVAudioSession::sharedInstance().isActive());
}

// The harness's hooks, on for the case.
struct TestHooks {
    // The app looks at this variable when a test request comes in, so the hooks are on for as long
    // as the object lives. The destructor writes "0" and does not remove the variable, so "0" has
    // to count as off.
    TestHooks() { setenv("CORVEL_UI_TEST_HOOKS", "1", 1); }
    ~TestHooks() { setenv("CORVEL_UI_TEST_HOOKS", "0", 1); }
};

TEST_F(VoicemailPageTest, TheHarnessOpensAVoicemailByIndexOnlyWithItsHooksOn) {
    subscribe(true);
    ASSERT_TRUE(phoneAdds(17, 86400 * 40, 42, "+15550117", 3));
    auto app = launch();
    auto application = UIApplication::sharedApplication();
    auto options = [](int64_t index) {
        return std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
            {"index", std::make_shared<platform::runtime::QFNumber>(index)}});
    };
    // Hooks off: the platform's answer, and nothing opens.
    EXPECT_FALSE(app->applicationRunTestOptions(application, "ViewVoicemailAtIndex", options(0)));
    EXPECT_FALSE(app->applicationRunTestOptions(application, "NoSuchTest", options(0)));
    // From here on the hooks are on. The calls above ran without them on purpose, and an unknown
    // test name must be refused in either state.
    TestHooks hooks;
    EXPECT_FALSE(app->applicationRunTestOptions(application, "NoSuchTest", options(0)));

    // Outside the list: nothing selected, a failure reported.
    ASSERT_TRUE(app->applicationRunTestOptions(application, "ViewVoicemailAtIndex", options(3)));
    // The request is accepted at once and carried out later, so a wrong index shows up as a
    // reported failure and not as a false result. The clock has to pass the harness's waiting time
    // before that.
    advance(4.5);
    input::settle();
    EXPECT_TRUE(cast<TPHVoicemailViewController>(app->navigationController()->topViewController()));
    ASSERT_FALSE(application->testEvents().empty());
    EXPECT_EQ(application->testEvents().back(), "failed ViewVoicemailAtIndex: no voicemail at that index");

    // Back to the menu, so that the second request starts from the same place as the first and not
    // from an open voicemail page.
    app->navigationController()->popToRootViewControllerAnimated(false);
    input::settle();
    ASSERT_TRUE(app->applicationRunTestOptions(application, "ViewVoicemailAtIndex", options(0)));
    advance(4.5);
    input::settle();
    auto controls = cast<TPHVoicemailPlaybackControlsViewController>(app->navigationController()->topViewController());
    ASSERT_TRUE(controls);
    EXPECT_EQ(controls->voicemail().identifier, 17);
    EXPECT_FALSE(controls->_isPlaying()) << "a read voicemail opens paused";

    // The Recents list's scroll test runs on its page.
    app->navigationController()->popToRootViewControllerAnimated(false);
    input::settle();
    ASSERT_TRUE(app->applicationRunTestOptions(application, "ScrollRecentsList", options(0)));
    // The scrolling is animated on the test clock, which this loop moves frame by frame until the
    // end is reported.
    ASSERT_TRUE(frames([&] {
        const auto &events = application->testEvents();
        return std::find(events.begin(), events.end(), "finished ScrollRecentsList") != events.end();
    }));
    EXPECT_TRUE(cast<TPHRecentViewController>(app->navigationController()->topViewController()));
}

TEST_F(CallsAppTest, TheHarnessScrollsFavoritesAndContactsAndAContactsCard) {
    fillContacts();
    auto app = launch();
    auto application = UIApplication::sharedApplication();
    auto nav = app->navigationController();
    TestHooks hooks;
    auto options = [](int64_t index, int64_t section) {
        return std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
            {"index", std::make_shared<platform::runtime::QFNumber>(index)},
            {"section", std::make_shared<platform::runtime::QFNumber>(section)},
            {"iterations", std::make_shared<platform::runtime::QFNumber>(int64_t{1})},
            {"offset", std::make_shared<platform::runtime::QFNumber>(int64_t{20})}});
    };
    // Looks through all events so far, so an earlier run of the same name satisfies it too. That
    // is enough where a name is awaited once; the repeated card tests further down compare counts
    // instead.
    auto finished = [&](const std::string &name) {
        return frames([&] {
            const auto &events = application->testEvents();
            return std::find(events.begin(), events.end(), "finished " + name) != events.end();
        });
    };
    ASSERT_TRUE(app->applicationRunTestOptions(application, "ScrollFavoritesList", options(0, 0)));
    ASSERT_TRUE(finished("ScrollFavoritesList"));
    EXPECT_TRUE(cast<TPHFavoritesListViewController>(nav->topViewController()));
    nav->popToRootViewControllerAnimated(false);
    ASSERT_TRUE(app->applicationRunTestOptions(application, "ScrollContactsList", options(0, 0)));
    ASSERT_TRUE(finished("ScrollContactsList"));
    EXPECT_TRUE(cast<TPHContactListViewController>(nav->topViewController()));

    // A row and a section past the list open the first contact's card.
    const struct {
        int64_t index, section;
        const char *shown;
    } cards[] = {{99, 5, "Grace Hopper"}, {1, 0, "Ada Lovelace"}};
    // The card the harness opens from the root with these options.
    auto openCard = [&](const Id &given) {
        nav->popToRootViewControllerAnimated(false);
        EXPECT_TRUE(app->applicationRunTestOptions(application, "ScrollContactCardAtIndex", given));
        EXPECT_TRUE(frames([&] {
            return cast<platform::contacts::TCABContactDetailViewController>(nav->topViewController()) != nullptr;
        }));
        return cast<platform::contacts::TCABContactDetailViewController>(nav->topViewController());
    };
    for (const auto &c : cards) {
        auto card = openCard(options(c.index, c.section));
        ASSERT_TRUE(card);
        EXPECT_EQ(card->title(), c.shown) << c.index;
    }
    ASSERT_TRUE(finished("ScrollContactCardAtIndex"));

    // The harness may give its integers as reals: truncated, held to the
    // integers' range, and none for one that is no number.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first two rows go far outside the 64-bit range in both directions (1e19 is already above
    // its maximum of about 9.2e18) or are no number, and end at the first contact. In the third,
    // 1.9 becomes 1 and 0.4 becomes 0, which is Ada; rounding would have asked for row 2.
    // Converting such values without a check is undefined in C++.
    const struct {
        double index, section, iterations, offset;
        const char *shown;
    } realCards[] = {{1e300, nan, nan, -1e300, "Grace Hopper"},
                     {-1e300, 1e19, -1e300, nan, "Grace Hopper"},
                     {1.9, 0.4, 1.5, 20.5, "Ada Lovelace"}};
    for (const auto &c : realCards) {
        auto real = [](double v) { return std::make_shared<platform::runtime::QFNumber>(v); };
        auto given = std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
            {"index", real(c.index)}, {"section", real(c.section)}, {"iterations", real(c.iterations)},
            {"offset", real(c.offset)}});
        // The event list still holds the finishes of earlier cards under the same name, so the
        // number is noted and the wait below ends when it has grown.
        const size_t finishedBefore = std::count(application->testEvents().begin(), application->testEvents().end(),
                                                 std::string("finished ScrollContactCardAtIndex"));
        auto card = openCard(given);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->title(), c.shown) << c.index;
        ASSERT_TRUE(frames([&] {
            return size_t(std::count(application->testEvents().begin(), application->testEvents().end(),
                                     std::string("finished ScrollContactCardAtIndex"))) > finishedBefore;
        })) << c.index;
    }
}

TEST_F(VoicemailPageTest, WithoutVisualVoicemailPointsToThePhone) {
    subscribe(false);
    auto app = launch();
    auto page = openVoicemail(app);
    ASSERT_TRUE(page);
    auto noVVM = cast<TPHVoicemailNoVVMViewController>(page->subViewController());
    ASSERT_TRUE(noVVM);
    // The property hands out the view of whichever page is inside, so here it is a plain view and
    // not a table. Callers can't rely on getting rows from it.
    EXPECT_EQ(page->voicemailTableView(), Id(noVVM->view()));
    advance(0.1);
    input::settle();
    auto text = cast<UILabel>(platform::runtime::valueForKey(noVVM, "_accessTextView"));
    auto image = cast<UIImageView>(platform::runtime::valueForKey(noVVM, "_phoneImageView"));
    ASSERT_TRUE(text && image);
    EXPECT_EQ(text->text(), "Listen to your voicemail on your phone.");
    // The baseline is where the first line of text stands: the label's top plus the font's
    // ascender. It is 42.5 points down on compact screens and 48.5 on the others.
    const CGFloat baseline = platform::phoneui::TPHDeviceScreenSizeIsCompact() ? 42.5f : 48.5f;
    EXPECT_NEAR(text->frame().origin.y + text->font()->ascender(), baseline, 0.01);
    const CGRect pageBounds = noVVM->view()->bounds();
    // Half a point of play, because the image may be moved to a whole pixel and so sit slightly
    // off centre.
    EXPECT_NEAR(image->frame().origin.x + image->frame().size.width / 2, pageBounds.size.width / 2, 0.5);
    EXPECT_GE(image->frame().origin.y, text->frame().origin.y + text->frame().size.height);
    EXPECT_LE(image->frame().origin.y + image->frame().size.height, pageBounds.size.height + 0.01);
}

TEST(VoicemailPageDeathTest, RefusesTheInterfaceFileAndArchiveInitialisers) {
    // This style starts the program afresh for each death test instead of just forking it. Other
    // threads may be running by now, and a fork copies the calling one alone, which could leave
    // the child waiting on a lock that nobody holds any more.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *selector, *message;
    };
    for (const Case &c : {Case{"initWithNibName:bundle:", "-initWithNibName:bundle: is invalid. Use -init instead."},
                          Case{"initWithCoder:", "-initWithCoder: is invalid. Use -init instead."}}) {
        // The block runs in the child process, so the page made there and the abort leave this
        // process untouched. The message is matched as a regular expression against what the child
        // wrote to standard error.
        EXPECT_DEATH(
            {
                auto page = std::make_shared<TPHVoicemailViewController>();
                if (std::string(c.selector) == "initWithCoder:")
                    page->initWithCoder(Id());
                else
                    page->initWithNibNameBundle("", Id());
            },
            c.message);
    }
}

}  // namespace
