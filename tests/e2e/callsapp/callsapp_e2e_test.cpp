// The phone app end to end: CallsApp on the test clock over
// corvel-telephonyd, which the launcher starts; corvel-telephonyctl rings,
// connects and ends calls on the phone as the network would, and the test
// reads and taps the app's screen through its control service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>
#include <vector>

#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;

namespace {

// The test hands this name to the app in CORVEL_UI_CONTROL_SERVICE and control() sends its
// requests to it, so both sides must use the same constant.
constexpr const char *kControl = "com.ovrin.CallsApp.e2e.control";

// Each test creates this in its own body, after SetUp has written the policy and the launch
// description. It is declared before the app's ChildProcess, so C++ destroys it after that object
// at scope end.
struct Launcher : corvel::testing::ScopedLauncher {
    Launcher() : ScopedLauncher(CORVEL_LAUNCHD_PATH) {}
};

class CallsAppE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each entitlement goes to the executable that uses it: the app as telephony client, the
        // ctl tool as the simulated network, and this test binary for driving the app's screen.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{CALLSAPP_PATH, {{"com.ovrin.telephony.client", Value(true)}}},
                    {CORVEL_TELEPHONYCTL_PATH, {{"com.ovrin.telephony.control", Value(true)}}},
                    {selfPath(), {{shell::kControlEntitlement, Value(true)}}}}));
        // Only the description is installed here; the service has no process until a launcher
        // runs, which is why ring() has to tolerate early failures.
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "corvel-telephonyd", CORVEL_TELEPHONYD_LAUNCH_PLIST,
                                                              CORVEL_TELEPHONYD_PATH));
    }
    // Runs the tool to its end and returns what it printed. A timeout, a signal or a non-zero exit
    // gives nullopt, while a success that prints nothing gives an empty string, so
    // ASSERT_TRUE(ctl(...)) tests the exit and not the output. Every call uses the same output
    // path, so calls must not overlap.
    std::optional<std::string> ctl(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TELEPHONYCTL_PATH, args);
        auto status = p.wait(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return readFile(out);
    }
    // Same contract as ctl(), with an output file of its own. Tests also call it before any
    // launcher exists, to fill the store the app will read.
    std::optional<std::string> contactsctl(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/contactsctl.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_CONTACTSCTL_PATH, args);
        auto status = p.wait(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return readFile(out);
    }
    // Retries until the tool succeeds, since the service may not answer yet just after launch; the
    // first success stops the loop, so one call is rung. The call's id is the first line of the
    // output, and an empty string means no ring succeeded in time.
    std::string ring() {
        std::optional<std::string> id;
        waitUntil([&] { return (id = ctl({"ring", "+15550100", "Ada", "--relay"})).has_value(); });
        return id ? id->substr(0, id->find('\n')) : std::string();
    }
    // The service's own record of what the app asked of it, parsed from the tool's plist. A failed
    // run or parse gives a default Value, so the polling callers test get() for null before they
    // read an entry.
    Value telephonyLog() {
        auto text = ctl({"log"});
        auto v = text ? plist::parse(Bytes(text->begin(), text->end())) : std::nullopt;
        return v ? *v : Value();
    }
    Value control(Value request) { return shell::appUIControl(kControl, request); }
    // True only when the reply carries a true result; a refused action and a reply without a
    // result both read as false, which lets callers retry by polling.
    bool act(Value request) {
        const Value reply = control(std::move(request));
        const Value *r = reply.get("result");
        return r && r->boolValue();
    }
    // With no dump in the reply this is empty, on which shows() is false and duration() is empty.
    std::string dump() {
        Value reply = control(Value(Value::Dictionary{{"action", Value("dump")}}));
        const Value *d = reply.get("dump");
        return d ? d->stringValue() : std::string();
    }
    // The quotes make this a match on the whole text: shows("Ada") does not match a label reading
    // "Ada Lovelace".
    bool shows(const std::string &text) { return dump().find("text=\"" + text + "\"") != std::string::npos; }
    // The status label's text when it reads as a running duration.
    std::string duration() {
        // One or two groups of two digits must follow the leading number, up to the closing quote:
        // "0:07" and "1:02:33" match, "12" and "555-1212" do not.
        static const std::regex pattern("text=\"([0-9]+(:[0-9]{2}){1,2})\"");
        // The match results point into this string, so it must be a named variable that outlives
        // them; a temporary dump() would not do.
        const std::string screen = dump();
        std::smatch m;
        return std::regex_search(screen, m, pattern) ? m[1].str() : std::string();
    }
    std::string golden(const char *name) { return readFile(std::string(CALLSAPP_GOLDEN_DIR) + "/" + name); }
    corvel::testing::TempRoot root_;
};

// The steps build on one another in one app and one service: the log counts below include
// everything since the start, so adding or moving a call changes the expected numbers.
TEST_F(CallsAppE2ETest, TheRootMenuFollowsACallOnThePhoneFromRingToEnd) {
    Launcher launcher;
    const std::string log = root_.path() + "/app.log";
    auto app = ChildProcess::startWithOutputIn(log, CALLSAPP_PATH, {},
                                               {{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_TEST_CLOCK", "1"}});
    // Active, and its call centre registered with the service.
    ASSERT_TRUE(waitUntil([&] { return shows("Favorites"); }, 20s)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("due to: TPHStateManagerSharedCallCenterRegistered") !=
                                       std::string::npos; }, 20s))
        << readFile(log);
    // Taken before any call, since a call adds its own item to the menu.
    const std::string menu = dump();
    EXPECT_EQ(menu, golden("root-menu.golden.txt"));

    // Ringing on the phone: the in-call item and page; ending it declines (reason 2).
    std::string id = ring();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitUntil([&] { return shows("Ada") && shows("Ringing…"); }, 20s)) << dump();
    // The tap lands at (78, 149). These are fixed screen coordinates, so a change to the in-call
    // layout has to be matched here.
    const double hangupX = 78, hangupY = 120.5 + 28.5;
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tap")}, {"x", Value(hangupX)}, {"y", Value(hangupY)}})));
    // The first page must be gone before the next ring, which has the same caller; otherwise its
    // old "Ringing…" could satisfy the next wait.
    ASSERT_TRUE(waitUntil([&] { return !shows("Ada"); }, 20s)) << dump();
    EXPECT_TRUE(shows("Favorites"));

    // Rung and connected: the page is pushed once and its status counts up.
    id = ring();
    ASSERT_TRUE(waitUntil([&] { return shows("Ringing…"); }, 20s)) << dump();
    ASSERT_TRUE(ctl({"connect", id}));
    // The app's clock runs to its next display-link frame whenever it is
    // idle, so the duration moves on by itself: it reads as one, and changes.
    std::string first;
    ASSERT_TRUE(waitUntil([&] { return !(first = duration()).empty(); }, 20s)) << dump();
    // An empty reading is not taken as a change: the label has to show another duration, not just
    // vanish.
    ASSERT_TRUE(waitUntil([&] {
        const std::string now = duration();
        return !now.empty() && now != first;
    }, 20s)) << dump();
    // One for each of the two rings. A third would mean that connecting had pushed the page again.
    EXPECT_EQ(occurrences(readFile(log), "showing remote in-call controller"), 2u);
    // The pull-call button lies below the first screen: the grabber reveals it.
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tap")}, {"x", Value(78.0)}, {"y", Value(186.0)}})))
        << dump();
    // The tap is repeated until it is accepted, because the button may not be reachable right
    // after the grabber is tapped. Polling stops at the first success, so a single pull is
    // expected in the log.
    ASSERT_TRUE(waitUntil([&] {
        return act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("MOVE CALL TO WATCH")}}));
    }, 20s)) << dump();
    ASSERT_TRUE(waitUntil([&] {
        const Value l = telephonyLog();
        return l.get("Pulls") && l.get("Pulls")->intValue() == 1;
    }, 20s));
    // On the wrist now: the page goes; the call ends there.
    ASSERT_TRUE(waitUntil([&] { return !shows("Ada"); }, 20s)) << dump();
    ASSERT_TRUE(ctl({"end", id}));

    // Only the declined first call is in Disconnects. The second was ended by the ctl tool and not
    // by the app, so it adds no entry.
    const Value l = telephonyLog();
    ASSERT_TRUE(l.get("Disconnects") && l.get("Disconnects")->asArray()->size() == 1u) << l.description();
    EXPECT_EQ((*l.get("Disconnects")->asArray())[0].get("Reason")->intValue(), 2);

    // A URL of another app opens Favorites over the menu.
    EXPECT_TRUE(act(Value(Value::Dictionary{{"action", Value("url")}, {"url", Value("phone://favorites")}})));
    // The scheme alone is not enough: an unknown page is refused with a false result.
    EXPECT_FALSE(act(Value(Value::Dictionary{{"action", Value("url")}, {"url", Value("phone://settings")}})));

    // Recents: a missed call recorded by the history's tool shows red, and a tap calls back.
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("url")}, {"url", Value("phone://recents")}})));
    const std::string out = root_.path() + "/history.out";
    auto history = ChildProcess::startWithOutputIn(out, CORVEL_CALLHISTORYCTL_PATH,
                                                   {"record", "missed-1", "+15550123", "missed"});
    auto status = history.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(out);
    // The colour must stand on the same dump line as the number, so another row's red does not
    // count. On a last line without a newline the right side is npos, the largest size_t, and a
    // colour that was found still compares below it; one not found is npos itself and fails.
    ASSERT_TRUE(waitUntil([&] {
        const std::string screen = dump();
        const size_t at = screen.find("text=\"+15550123\"");
        return at != std::string::npos && screen.find("color=#FF3B30FF", at) < screen.find('\n', at);
    }, 20s)) << dump();
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("+15550123")}})));
    // The two calls rung earlier came from the phone, so the call back is the only entry in Dials.
    ASSERT_TRUE(waitUntil([&] {
        const Value dials = telephonyLog();
        const Value *d = dials.get("Dials");
        return d && d->asArray()->size() == 1u &&
               (*d->asArray())[0].get("Handle")->get("Value")->stringValue() == "+15550123";
    }, 20s)) << telephonyLog().description();
    app.signal(SIGTERM);
    app.wait(20s);
}

// The service killed in a call takes the call with it: the app's in-call
// page and item go at once, not only when the next service has news.
TEST_F(CallsAppE2ETest, ACallGoesWithTheServiceThatKeptIt) {
    Launcher launcher;
    const std::string log = root_.path() + "/app.log";
    auto app = ChildProcess::startWithOutputIn(log, CALLSAPP_PATH, {},
                                               {{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_TEST_CLOCK", "1"}});
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("due to: TPHStateManagerSharedCallCenterRegistered") !=
                                       std::string::npos; }, 20s))
        << readFile(log);
    const std::string id = ring();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(ctl({"connect", id}));
    // A running duration shows that the call is connected before the service is killed.
    ASSERT_TRUE(waitUntil([&] { return shows("Ada") && !duration().empty(); }, 20s)) << dump();

    // Limited to this test's root, so a service started by another test is never the one killed.
    const auto services = corvel::testing::processesUnder(CORVEL_TELEPHONYD_PATH, root_.path());
    ASSERT_EQ(services.size(), 1u);
    // SIGKILL leaves the service no chance to report the call's end, so the app must act on the
    // loss of the service itself.
    ASSERT_EQ(::kill(services[0], SIGKILL), 0);
    // Waiting for "Favorites" as well shows that the app still answers and is back on its menu.
    ASSERT_TRUE(waitUntil([&] { return !shows("Ada") && shows("Favorites"); }, 20s)) << dump() << readFile(log);
    EXPECT_EQ(dump(), golden("root-menu.golden.txt"));
    app.signal(SIGTERM);
    app.wait(20s);
}

// The tones and the dial are read from the service's log, so the test covers what the keys send as
// well as what the screen shows.
TEST_F(CallsAppE2ETest, TheKeypadTypesWithTonesAndDialsTheNumberAsShown) {
    Launcher launcher;
    const std::string log = root_.path() + "/app.log";
    auto app = ChildProcess::startWithOutputIn(log, CALLSAPP_PATH, {},
                                               {{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_TEST_CLOCK", "1"}});
    ASSERT_TRUE(waitUntil([&] { return shows("Keypad"); }, 20s)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("due to: TPHStateManagerSharedCallCenterRegistered") !=
                                       std::string::npos; }, 20s))
        << readFile(log);
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("Keypad")}})));
    // Looks for the view's class name, which is checked again below to tell that the page has
    // left.
    ASSERT_TRUE(waitUntil([&] { return dump().find("TPHKeypadView") != std::string::npos; }, 20s)) << dump();

    // The large screen's grid: keys 50 x 41.5 with 2.5 between, on the bottom edge.
    auto keyAt = [](int row, int column) {
        return std::pair<double, double>{column * 52.5 + 25, 195 - 173.5 + row * 44 + 20.75};
    };
    auto tapKey = [&](int row, int column) {
        auto [x, y] = keyAt(row, column);
        return act(Value(Value::Dictionary{{"action", Value("tap")}, {"x", Value(x)}, {"y", Value(y)}}));
    };
    // Rows and columns count from zero. The seven taps type 5551212, which the page shows as
    // 555-1212.
    const std::pair<int, int> five{1, 1}, one{0, 0}, two{0, 1};
    for (auto [row, column] : {five, five, five, one, two, one, two}) ASSERT_TRUE(tapKey(row, column)) << dump();
    ASSERT_TRUE(waitUntil([&] { return shows("555-1212"); }, 20s)) << dump();

    // Each key's tone from touch-down to lift, in press order.
    std::vector<std::string> expected;
    // The codes are one less than the digits typed here: 5 is 4, 1 is 0 and 2 is 1. Seven taps
    // give fourteen entries.
    for (int code : {4, 4, 4, 0, 1, 0, 1}) {
        expected.push_back("Play " + std::to_string(code));
        expected.push_back("Stop " + std::to_string(code));
    }
    std::vector<std::string> heard;
    ASSERT_TRUE(waitUntil([&] {
        // The log holds every tone so far and is read afresh on each poll, so the list must be
        // emptied first or earlier tones would be counted twice.
        heard.clear();
        const Value l = telephonyLog();
        if (const Value *tones = l.get("Tones"))
            for (const Value &t : *tones->asArray())
                heard.push_back(t.get("Action")->stringValue() + " " + std::to_string(t.get("Character")->intValue()));
        // With >= a surplus tone ends the wait and shows up in the comparison below, instead of
        // running into the timeout.
        return heard.size() >= expected.size();
    }, 20s));
    EXPECT_EQ(heard, expected);

    // The call key dials the text shown; the page leaves, and the call on
    // the phone takes the screen until it ends.
    auto [x, y] = keyAt(3, 2);
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tap")}, {"x", Value(x)}, {"y", Value(y)}})));
    ASSERT_TRUE(waitUntil([&] {
        const Value l = telephonyLog();
        const Value *d = l.get("Dials");
        return d && d->asArray()->size() == 1u &&
               (*d->asArray())[0].get("Handle")->get("Value")->stringValue() == "555-1212";
    }, 20s)) << telephonyLog().description();
    ASSERT_TRUE(waitUntil([&] { return dump().find("TPHKeypadView") == std::string::npos; }, 20s)) << dump();
    std::optional<std::string> calls;
    ASSERT_TRUE(calls = ctl({"calls"}));
    // The app placed this call, so no id came back as it does from ring(). It is cut out of the
    // listing, from "call-" up to the next tag: "call-7</string>" would give "call-7".
    const size_t at = calls->find("call-");
    ASSERT_NE(at, std::string::npos) << *calls;
    const std::string id = calls->substr(at, calls->find('<', at) - at);
    ASSERT_TRUE(ctl({"end", id}));
    ASSERT_TRUE(waitUntil([&] { return shows("Favorites") && shows("Keypad"); }, 20s)) << dump();
    app.signal(SIGTERM);
    app.wait(20s);
}

TEST_F(CallsAppE2ETest, FavoritesAndContactsListTheStoreAndAContactOpensItsCard) {
    // The tool takes label=number pairs and prints the new contact's id on its first line, which
    // the favorite command below needs.
    auto ada = contactsctl({"add", "Ada", "Lovelace", "mobile=+1 555 0100", "work=+1 555 0109"});
    ASSERT_TRUE(ada);
    ASSERT_TRUE(contactsctl({"add", "Grace", "Hopper", "home=+1 555 0111"}));
    // The last argument picks the number by its zero-based place: 1 is the second one, "work", the
    // label expected on the Favorites page.
    ASSERT_TRUE(contactsctl({"favorite", ada->substr(0, ada->find('\n')), "1"}));

    Launcher launcher;
    const std::string log = root_.path() + "/app.log";
    auto app = ChildProcess::startWithOutputIn(log, CALLSAPP_PATH, {},
                                               {{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_TEST_CLOCK", "1"}});
    ASSERT_TRUE(waitUntil([&] { return shows("Favorites"); }, 20s)) << readFile(log);
    // Counts over the whole log, so each expected count includes the earlier visits to a page.
    auto logged = [&](const std::string &line) { return occurrences(readFile(log), line); };
    const std::string listTab = "Saving out currentTabType: 3 displayedPerson: (null)";

    // Favorites: the favourite with its number's label, and tab type 1.
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("Favorites")}})));
    ASSERT_TRUE(waitUntil([&] { return shows("Ada Lovelace") && shows("work"); }, 20s)) << dump();
    EXPECT_FALSE(shows("Grace Hopper"));
    ASSERT_TRUE(waitUntil([&] { return logged("Saving out currentTabType: 1 displayedPerson: (null)") == 1; }, 20s))
        << readFile(log);

    // Contacts: every contact, tab type 3; a contact opens its card and
    // becomes the activity; back on the list, tab type 3 again.
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("back")}})));
    ASSERT_TRUE(waitUntil([&] { return shows("Contacts"); }, 20s)) << dump();
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("Contacts")}})));
    ASSERT_TRUE(waitUntil([&] { return shows("Grace Hopper") && logged(listTab) == 1; }, 20s)) << readFile(log);
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("Ada Lovelace")}})));
    ASSERT_TRUE(waitUntil([&] { return shows("+1 555 0109") && shows("+1 555 0100"); }, 20s)) << dump();
    // The log masks the contact, so the line shows that a person is displayed without saying who.
    EXPECT_EQ(logged("Saving out currentTabType: 3 displayedPerson: <private>"), 1u) << readFile(log);
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("back")}})));
    // The same line as on the first visit to the list, so returning from the card brings its count
    // from 1 to 2.
    ASSERT_TRUE(waitUntil([&] { return logged(listTab) == 2; }, 20s)) << readFile(log);
    // The tab is saved as the card starts to go; the list shows once it has.
    EXPECT_TRUE(waitUntil([&] { return shows("Grace Hopper"); }, 20s)) << dump();
    app.signal(SIGTERM);
    app.wait(20s);
}

// After each page is opened, the store is changed only from outside and nothing is tapped, so the
// page has to update by itself.
TEST_F(CallsAppE2ETest, TheContactsAndFavoritesPagesFollowChangesMadeWhileTheyShow) {
    auto ada = contactsctl({"add", "Ada", "Lovelace", "mobile=+1 555 0100"});
    ASSERT_TRUE(ada);
    const std::string adaID = ada->substr(0, ada->find('\n'));

    Launcher launcher;
    const std::string log = root_.path() + "/app.log";
    auto app = ChildProcess::startWithOutputIn(log, CALLSAPP_PATH, {},
                                               {{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_TEST_CLOCK", "1"}});
    ASSERT_TRUE(waitUntil([&] { return shows("Contacts"); }, 20s)) << readFile(log);
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("Contacts")}})));
    ASSERT_TRUE(waitUntil([&] { return shows("Ada Lovelace"); }, 20s)) << dump();

    // Added and removed by the contacts tool while the page shows.
    auto grace = contactsctl({"add", "Grace", "Hopper", "home=+1 555 0111"});
    ASSERT_TRUE(grace);
    EXPECT_TRUE(waitUntil([&] { return shows("Grace Hopper"); }, 20s)) << dump();
    ASSERT_TRUE(contactsctl({"remove", adaID}));
    EXPECT_TRUE(waitUntil([&] { return !shows("Ada Lovelace"); }, 20s)) << dump();
    // Checks that the removal took only Ada's row and that the page still lists the rest.
    EXPECT_TRUE(shows("Grace Hopper"));

    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("back")}})));
    ASSERT_TRUE(waitUntil([&] { return shows("Favorites"); }, 20s)) << dump();
    ASSERT_TRUE(act(Value(Value::Dictionary{{"action", Value("tapText")}, {"text", Value("Favorites")}})));
    // The menu shows both texts at once, so the absence of either one means it has been left. The
    // Favorites page may itself carry the text "Favorites", so waiting for that alone to go could
    // fail.
    ASSERT_TRUE(waitUntil([&] { return !shows("Favorites") || !shows("Contacts"); }, 20s)) << dump();
    EXPECT_FALSE(shows("Grace Hopper")) << "no favourite yet";
    // No number index is given this time; the contact has just one number, and its label "home" is
    // expected.
    ASSERT_TRUE(contactsctl({"favorite", grace->substr(0, grace->find('\n'))}));
    EXPECT_TRUE(waitUntil([&] { return shows("Grace Hopper") && shows("home"); }, 20s)) << dump();
    // Takes 0 and not the contact's id; Grace is the only favourite at this point.
    ASSERT_TRUE(contactsctl({"unfavorite", "0"}));
    EXPECT_TRUE(waitUntil([&] { return !shows("Grace Hopper"); }, 20s)) << dump();
    app.signal(SIGTERM);
    app.wait(20s);
}

}  // namespace
