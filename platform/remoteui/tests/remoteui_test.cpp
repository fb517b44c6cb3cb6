// The remote UI framework: player records and their bounds, the simulated
// players over a real socket (browsing with its updates, sessions'
// requests, the control only for its entitlement), the store demo's list,
// the discovery and session screens over an offline browser, and a browser
// over the players' service as it comes, goes and comes back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/remoteui/remote_players.h"
#include "platform/remoteui/remote_ui.h"
#include "platform/remoteui/simulated_players.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::remoteui;
using namespace platform::runtime::literals;
using namespace std::chrono_literals;
using platform::runtime::send;

namespace {

// The path of the running program, or empty text if the link can't be read. readlink writes no
// terminating zero, so the text is built from the length it returns.
std::string selfPath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Identifiers are the stricter of the two: at most 128 characters here and no space, slash or
// accented letter. Names go up to 256 and take other text, but both refuse empty text, control
// characters and broken UTF-8.
TEST(RemotePlayers, IdentifiersAndNamesAreBounded) {
    const struct {
        std::string text;
        bool identifier, name;
    } cases[] = {
        {"living-room", true, true},
        {"Kitchen_2.tv", true, true},
        {"", false, false},
        {std::string(128, 'a'), true, true},
        {std::string(129, 'a'), false, true},
        {std::string(256, 'a'), false, true},
        {std::string(257, 'a'), false, false},
        {"Living Room", false, true},
        {"Caf\xC3\xA9", false, true},
        {"\xE2\x80\x8B", false, true},       // a zero-width space is text
        {"Bad\nName", false, false},
        {"\x7F", false, false},
        {"\xC2\x85", false, false},          // C1 control
        {"\xC3", false, false},              // cut short
        {"\xC0\xAF", false, false},          // overlong
        {"\xED\xA0\x80", false, false},      // surrogate
        {"\xF4\x90\x80\x80", false, false},  // past Unicode
        {"a/b", false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isValidPlayerIdentifier(c.text), c.identifier) << c.text;
        EXPECT_EQ(isValidPlayerName(c.text), c.name) << c.text;
    }
}

TEST(RemotePlayers, AListTakesTheValidFirstOfEachIdentifierUpToItsBound) {
    Value::Array items;
    items.push_back(playerValue({"a", "A", true}));
    items.push_back(Value("not a player"));
    // An "available" that is text instead of a boolean drops the whole record, so b is missing
    // from the result.
    items.push_back(Value(Value::Dictionary{{"identifier", Value("b")}, {"name", Value("B")}, {"available", Value("yes")}}));
    // Without "available" the record is taken, as unavailable.
    items.push_back(Value(Value::Dictionary{{"identifier", Value("c")}, {"name", Value("C")}}));
    // Valid in itself but second with its identifier: the first a stays, with its own name and
    // availability.
    items.push_back(playerValue({"a", "Second A", false}));
    EXPECT_EQ(playersFromValue(Value(items)), (std::vector<RemotePlayer>{{"a", "A", true}, {"c", "C", false}}));
    EXPECT_TRUE(playersFromValue(Value("players")).empty());

    std::vector<RemotePlayer> many;
    for (size_t i = 0; i < kMaxRemotePlayers + 5; ++i) many.push_back({"p" + std::to_string(i), "P", true});
    const Value listed = playersValue(many);
    // The bound holds when a list is written as well as when it is read, so the five extra players
    // are cut here and reading the result back loses none.
    EXPECT_EQ(listed.asArray()->size(), kMaxRemotePlayers);
    EXPECT_EQ(playersFromValue(listed).size(), kMaxRemotePlayers);
}

// The simulated players on a socket of this test's root, with a client.
class SimulatedPlayersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        // A name of its own for each test, so that a test can't reach the service of the one
        // before it.
        service_ = "com.ovrin.remoteui.test." + std::to_string(++serial_);
        listener_ = ipc::Listener::create(service_, nullptr);
        ASSERT_NE(listener_, nullptr);
        players_ = SimulatedPlayers::serve(listener_);
        client_ = ipc::Connection::createForService(service_, nullptr);
        // The handler may still run as the case ends: it holds what it fills.
        client_->setEventHandler([heard = heard_](const Value &event) {
            // Error events, such as the one a cancelled connection may get, are left out: the
            // tests count what they hear, and that must be the pushed lists alone.
            if (ipc::isErrorEvent(event)) return;
            std::lock_guard lock(heard->mutex);
            heard->events.push_back(event);
        });
        client_->activate();
    }
    void TearDown() override {
        client_->cancel();
        players_->end();
        listener_->cancel();
        // The policy lies in a root the whole process shares. It is emptied so that a test after
        // one that called entitle starts without the entitlement.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(corvel::testing::processTempRoot(), {}));
    }
    // Blocks until the service answers, for at most ten seconds. The service works on its own
    // queue, so the test's thread may wait.
    Value ask(Value::Dictionary request) { return client_->sendWithReplySync(Value(std::move(request)), 10s); }
    std::vector<Value> events() {
        // A copy taken under the lock, since the handler may add an event at the same time.
        std::lock_guard lock(heard_->mutex);
        return heard_->events;
    }
    // Client and service are both this process, so the grant goes to the test program's own path.
    // It also counts for a connection that is already open, as the service asks for the
    // entitlement at each request.
    void entitle() {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            corvel::testing::processTempRoot(), {{selfPath(), {{kRemotePlayersControlEntitlement, Value(true)}}}}));
    }

    // Static because each test gets a new fixture object, and the number has to go on from one to
    // the next.
    static inline int serial_ = 0;
    std::string service_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<SimulatedPlayers> players_;
    std::shared_ptr<ipc::Connection> client_;
    struct Heard {
        std::mutex mutex;
        std::vector<Value> events;
    };
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

TEST_F(SimulatedPlayersTest, ABrowserHearsEveryChangeOfThePlayers) {
    // Added before anyone browses, so it is in the answer to the browse and is not pushed.
    ASSERT_TRUE(players_->addPlayer({"den", "Den", false}));
    const Value listed = ask({{"command", Value("browse")}});
    ASSERT_NE(listed.get("players"), nullptr);
    EXPECT_EQ(playersFromValue(*listed.get("players")), (std::vector<RemotePlayer>{{"den", "Den", false}}));

    ASSERT_TRUE(players_->setAvailable("den", true));
    ASSERT_TRUE(players_->addPlayer({"loft", "Loft", true}));
    ASSERT_TRUE(players_->removePlayer("den"));
    // One event for each of the three changes: made available, loft added, den removed. The wait
    // is needed because the pushes arrive on another thread after the calls return.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return events().size() == 3; })) << events().size();
    const auto seen = events();
    // An event carries the whole list and not just the change: after the first there is den alone,
    // now available, and after the third loft alone.
    EXPECT_EQ(playersFromValue(*seen[0].get("players")), (std::vector<RemotePlayer>{{"den", "Den", true}}));
    EXPECT_EQ(playersFromValue(*seen[2].get("players")), (std::vector<RemotePlayer>{{"loft", "Loft", true}}));
    // Setting what is already set succeeds, while a player that was removed is an error.
    EXPECT_TRUE(players_->setAvailable("loft", true)) << "unchanged";
    EXPECT_FALSE(players_->setAvailable("den", true)) << "gone";
    EXPECT_FALSE(players_->removePlayer("den"));
}

TEST_F(SimulatedPlayersTest, SessionsReachOnlyAvailablePlayersAndTheirCommandsAreKept) {
    ASSERT_TRUE(players_->addPlayer({"den", "Den", true}));
    ASSERT_TRUE(players_->addPlayer({"attic", "Attic", false}));
    // Covers the order of the checks: attic is refused as unavailable even for a well-formed touch
    // move, and den refuses a direction that is text or a move without its numbers.
    const struct {
        Value::Dictionary request;
        int64_t status;
        std::string reason;
    } cases[] = {
        {{{"command", Value("connect")}, {"player", Value("den")}}, 0, ""},
        {{{"command", Value("connect")}, {"player", Value("attic")}}, 1, "unavailable"},
        {{{"command", Value("connect")}, {"player", Value("cellar")}}, 1, "unknown player"},
        {{{"command", Value("touchMove")}, {"player", Value("den")}, {"direction", Value(int64_t{1})}, {"repeatCount", Value(int64_t{0})}}, 0, ""},
        {{{"command", Value("touchMove")}, {"player", Value("den")}, {"direction", Value("up")}, {"repeatCount", Value(int64_t{0})}}, 1, "bad touch move"},
        {{{"command", Value("touchMove")}, {"player", Value("den")}}, 1, "bad touch move"},
        {{{"command", Value("touchMove")}, {"player", Value("attic")}, {"direction", Value(int64_t{1})}, {"repeatCount", Value(int64_t{0})}}, 1, "unavailable"},
    };
    for (const auto &c : cases) {
        const Value answer = ask(c.request);
        // An answer without a status reads as -1, which matches no case, so a reply of another
        // shape fails the test.
        EXPECT_EQ(answer.get("status") ? answer.get("status")->intValue(-1) : -1, c.status) << Value(c.request).description();
        EXPECT_EQ(answer.get("reason") ? answer.get("reason")->stringValue() : "", c.reason) << Value(c.request).description();
    }
    // Of the three connects and four touch moves asked for, one each was accepted; the refused
    // ones leave no trace in the count or in the commands.
    EXPECT_EQ(players_->connectsTo("den"), 1u);
    EXPECT_EQ(players_->commandsTo("den"), std::vector<std::string>{"touchMove 1 0"});
    EXPECT_TRUE(players_->commandsTo("attic").empty());
}

TEST_F(SimulatedPlayersTest, TheControlIsOnlyForItsEntitlement) {
    const Value refused = ask({{"command", Value("add")}, {"identifier", Value("den")}, {"name", Value("Den")}});
    EXPECT_EQ(refused.get("error") ? refused.get("error")->stringValue() : "", "not entitled");
    // The refusal has to come before the change: the player asked for must not be in the list.
    EXPECT_TRUE(players_->players().empty());

    // From here the same connection is entitled, without connecting again.
    entitle();
    // The cases run in order and build on each other: den is added as available, then made
    // unavailable, and the failing ones must change nothing. An empty error means the answer had
    // none.
    const struct {
        Value::Dictionary request;
        std::string error;
    } cases[] = {
        {{{"command", Value("add")}, {"identifier", Value("den")}, {"name", Value("Den")}, {"available", Value(true)}}, ""},
        {{{"command", Value("add")}, {"identifier", Value("bad id")}, {"name", Value("X")}}, "not a player identifier"},
        {{{"command", Value("add")}, {"identifier", Value("x")}, {"name", Value("")}}, "not a player name"},
        {{{"command", Value("setAvailable")}, {"identifier", Value("den")}, {"available", Value(false)}}, ""},
        {{{"command", Value("setAvailable")}, {"identifier", Value("den")}}, "available takes a boolean"},
        {{{"command", Value("setAvailable")}, {"identifier", Value("nope")}, {"available", Value(true)}}, "no such player"},
        {{{"command", Value("remove")}, {"identifier", Value("nope")}}, "no such player"},
        {{{"command", Value("log")}, {"identifier", Value("nope")}}, "no such player"},
        {{{"command", Value("shutdown")}}, "unknown command"},
    };
    for (const auto &c : cases) {
        const Value answer = ask(c.request);
        EXPECT_EQ(answer.get("error") ? answer.get("error")->stringValue() : "", c.error) << Value(c.request).description();
    }
    // What the cases leave behind: den, unavailable, and neither of the two refused additions.
    EXPECT_EQ(players_->players(), (std::vector<RemotePlayer>{{"den", "Den", false}}));
    const Value log = ask({{"command", Value("log")}, {"identifier", Value("den")}});
    // Nobody connected, so the count is 0; -1 would mean the log had no count at all.
    EXPECT_EQ(log.get("connects") ? log.get("connects")->intValue(-1) : -1, 0);
}

// The players renamed at once by the simulator itself and by its control:
// a browser hears the lists in the order they changed, so the last it
// hears is the list as it is.
TEST_F(SimulatedPlayersTest, ABrowserHearsTheListsInTheOrderTheyChanged) {
    entitle();
    ASSERT_TRUE(players_->addPlayer({"s", "s0", true}));
    ASSERT_TRUE(players_->addPlayer({"c", "c0", true}));
    const Value listed = ask({{"command", Value("browse")}});
    ASSERT_NE(listed.get("players"), nullptr);
    // The renames by control go over a connection of their own, so client_ has just the browse and
    // the pushes to carry.
    auto control = ipc::Connection::createForService(service_, nullptr);
    control->setEventHandler([](const Value &) {});
    control->activate();
    constexpr int kRenames = 2000;
    std::thread controlled([&] {
        // These renames run on the service's queue while the loop below renames on the test's
        // thread, so the two compete for the lock. Each request waits for its answer before the
        // next.
        for (int i = 1; i <= kRenames; ++i)
            control->sendWithReplySync(Value(Value::Dictionary{{"command", Value("add")},
                                                               {"identifier", Value("c")},
                                                               {"name", Value("c" + std::to_string(i))},
                                                               {"available", Value(true)}}),
                                       10s);
    });
    for (int i = 1; i <= kRenames; ++i) {
        ASSERT_TRUE(players_->addPlayer({"s", "s" + std::to_string(i), true}));
        // Gives the other thread a chance to run, so that the two series of renames mix.
        std::this_thread::yield();
    }
    // Both series have to be over before the last list is compared, or players() would still be
    // changing.
    controlled.join();
    control->cancel();
    const auto lastHeard = [&] {
        const auto seen = events();
        return seen.empty() ? std::vector<RemotePlayer>{} : playersFromValue(*seen.back().get("players"));
    };
    // The changes are made, but their pushes may still be on the way, so this waits for the last
    // one. It would time out if an older list were heard last.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return lastHeard() == players_->players(); }))
        << "heard last: " << Value(playersValue(lastHeard())).description();
    // Each list names each player's rename no older than the list before.
    int s = 0, c = 0, reversed = 0;
    // The highest number heard so far for each player, from the 0 of "s0" and "c0".
    for (const auto &event : events())
        for (const auto &player : playersFromValue(*event.get("players"))) {
            int &last = player.identifier == "s" ? s : c;
            const int now = std::stoi(player.name.substr(1));
            // After "s7", hearing "s5" counts as one reversal. The highest is kept, so a following
            // "s6" counts as well.
            if (now < last) ++reversed;
            last = std::max(last, now);
        }
    EXPECT_EQ(reversed, 0) << "renames heard after a later one";
}

TEST(DemoPlist, TakesTheNamedDevicesWithinBounds) {
    auto devices = [](Value::Array list) {
        return TRUDemoPlayersFromPlist(Value(Value::Dictionary{{"Devices", Value(std::move(list))}}));
    };
    // Without an identifier the key is left out, which is how a device asks for a generated one.
    auto device = [](const char *name, const char *identifier = nullptr) {
        Value::Dictionary d{{"Name", Value(name)}};
        if (identifier) d["Identifier"] = Value(identifier);
        return Value(std::move(d));
    };
    // A list without devices, or with "Devices" that is not an array, gives no players and no
    // failure.
    EXPECT_TRUE(TRUDemoPlayersFromPlist(Value::dictionary()).empty());
    EXPECT_TRUE(TRUDemoPlayersFromPlist(Value(Value::Dictionary{{"Devices", Value("Den")}})).empty());
    // The number and the empty name are skipped, and "Again" repeats the identifier of Loft.
    // Generated identifiers count the devices taken: Bar is fifth in the input but third taken, so
    // its invalid identifier becomes "demo-3".
    EXPECT_EQ(devices({device("Den"), Value(int64_t{3}), device(""), device("Loft", "loft"), device("Bar", "bad id"),
                       device("Again", "loft")}),
              (std::vector<RemotePlayer>{{"demo-1", "Den", true}, {"loft", "Loft", true}, {"demo-3", "Bar", true}}));
    // None has an identifier, so each gets a different one and none is dropped as a repeat; what
    // cuts the list is the bound.
    Value::Array many(kMaxRemotePlayers + 3, device("TV"));
    EXPECT_EQ(devices(many).size(), kMaxRemotePlayers);
}

TEST(DemoPlist, IsReadOnlyFromABoundedRegularFileHoldingADictionary) {
    const std::string dir = corvel::testing::processTempRoot().path() + "/demo";
    ::mkdir(dir.c_str(), 0700);
    auto write = [&](const std::string &name, const std::string &text) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    };
    const std::string good = write("good.plist",
                                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Devices</key><array><dict>"
                                   "<key>Name</key><string>Den</string></dict></array></dict></plist>");
    auto plist = TRUDemoPlist::demoPlistWithContentsOfFile(good);
    ASSERT_NE(plist, nullptr);
    EXPECT_EQ(TRUDemoPlayersFromPlist(plist->value()).size(), 1u);

    const std::string link = dir + "/link.plist";
    ::unlink(link.c_str());
    // The link leads to the good list, so a refusal can only be about the link. An older one is
    // removed first, because symlink fails when the name exists.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    EXPECT_EQ(TRUDemoPlist::demoPlistWithContentsOfFile(link), nullptr) << "a link is not followed";
    EXPECT_EQ(TRUDemoPlist::demoPlistWithContentsOfFile(dir + "/missing.plist"), nullptr);
    EXPECT_EQ(TRUDemoPlist::demoPlistWithContentsOfFile(dir), nullptr) << "a folder";
    // A property list that reads well but holds an array at the top, where a dictionary is
    // required.
    EXPECT_EQ(TRUDemoPlist::demoPlistWithContentsOfFile(write("array.plist", "<plist><array/></plist>")), nullptr);
    EXPECT_EQ(TRUDemoPlist::demoPlistWithContentsOfFile(write("junk.plist", "not a plist")), nullptr);
    // The text alone is 65536 bytes, the whole limit, and the tags take the file past it. The
    // content is otherwise well formed, so its size is what refuses it.
    EXPECT_EQ(TRUDemoPlist::demoPlistWithContentsOfFile(
                  write("large.plist", "<plist><dict><key>x</key><string>" + std::string(TRUDemoPlist::kMaxFileSize, 'x') +
                                           "</string></dict></plist>")),
              nullptr);
}

// The screens over an offline browser, on the test clock.
class RemoteScreens : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        browser_ = TRUServiceBrowser::offlineBrowserWithPlayers({});
        // Set before the discovery screen is made, since that screen lists the process's browser
        // unless given another.
        TRUServiceBrowser::_setSharedBrowser(browser_);
        discovery_ = ui::make<TRUDiscoveryViewController>(TRUDiscoveryViewController::runtimeClass(), "init"_sel);
        navigation_ = ui::make<TRUNavigationController>(TRUNavigationController::runtimeClass(),
                                                        "initWithRootViewController:"_sel, discovery_);
        window_ = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                         ui::UIScreen::mainScreen()->bounds());
        window_->setRootViewController(navigation_);
        window_->makeKeyAndVisible();
        // The first load is over before the observers are added, so the counts start at 0 and show
        // just what a test causes.
        ui::input::settle();
        updates_ = ui::QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
            TRUDiscoveryViewControllerDidUpdateAvailableServices, discovery_, dispatch::Queue::main(),
            [this](const auto &) { ++updateCount_; });
        // No object is given, because the session screens whose appearance is counted don't exist
        // yet.
        appeared_ = ui::QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
            TRUControlSessionViewControllerDidAppear, nullptr, dispatch::Queue::main(), [this](const auto &) { ++appearCount_; });
    }
    void TearDown() override {
        // The observers go first: their blocks hold a plain pointer to this fixture. The shared
        // browser is cleared after the screens that used it, so the next test doesn't find it.
        ui::QFNotificationCenter::defaultCenter()->removeObserver(updates_);
        ui::QFNotificationCenter::defaultCenter()->removeObserver(appeared_);
        window_.reset();
        navigation_.reset();
        discovery_.reset();
        TRUServiceBrowser::_setSharedBrowser(nullptr);
        browser_.reset();
        UITestCase::TearDown();
    }
    void select(int64_t row) {
        // Calls what a tap would call, which also lets a test choose a row the table doesn't have.
        discovery_->tableViewDidSelectRowAtIndexPath(discovery_->tableView(), ui::QFIndexPath::indexPathForRowInSection(row, 0));
        ui::input::settle();
    }

    std::shared_ptr<TRUServiceBrowser> browser_;
    std::shared_ptr<TRUDiscoveryViewController> discovery_;
    std::shared_ptr<TRUNavigationController> navigation_;
    std::shared_ptr<ui::UIWindow> window_;
    Id updates_, appeared_;
    int updateCount_ = 0, appearCount_ = 0;
};

TEST_F(RemoteScreens, TheListFollowsTheBrowserAndSaysWhenItIsEmpty) {
    EXPECT_EQ(discovery_->tableView()->numberOfRowsInSection(0), 0);
    EXPECT_FALSE(discovery_->_emptyView()->isHidden());
    EXPECT_NE(ui::dumpScreen().find("No Devices"), std::string::npos);
    EXPECT_EQ(ui::dumpScreen().find("network activity"), std::string::npos) << "an offline browser is not searching";

    // The available player comes second in the browser's list, so finding it in row 0 shows that
    // the screen sorts.
    browser_->_setPlayers({{"den", "Den", false}, {"loft", "Loft", true}});
    ui::input::settle();
    // One change of the list makes one update, however many players are in it.
    EXPECT_EQ(updateCount_, 1);
    ASSERT_EQ(discovery_->tableView()->numberOfRowsInSection(0), 2);
    EXPECT_TRUE(discovery_->_emptyView()->isHidden());
    auto cell = runtime::cast<TRUDiscoveryCell>(discovery_->tableView()->cellForRowAtIndexPath(ui::QFIndexPath::indexPathForRowInSection(0, 0)));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->service()->identifier(), "loft") << "the available first";
    const std::string dump = ui::dumpScreen();
    EXPECT_NE(dump.find("text=\"Unavailable\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("text=\"Loft\""), std::string::npos) << dump;
}

TEST_F(RemoteScreens, OnlyAnAvailablePlayerOpensASessionScreenThatSaysItAppeared) {
    browser_->_setPlayers({{"den", "Den", false}, {"loft", "Loft", true}});
    ui::input::settle();
    // Row 1 is den, listed after loft because it is unavailable; row 7 is past the end. Neither
    // may push a screen.
    select(1);
    select(7);
    EXPECT_EQ(navigation_->stack().size(), 1u) << "unavailable, or no such row";
    EXPECT_EQ(appearCount_, 0);

    select(0);
    // Runs the test clock past the push, since the screen says it appeared once it is shown.
    advance(1);
    ui::input::settle();
    ASSERT_EQ(navigation_->stack().size(), 2u);
    auto screen = runtime::cast<TRUControlSessionViewController>(Id(navigation_->stack().back()));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(appearCount_, 1);
    EXPECT_TRUE(screen->controlSession()->isConnected());
    EXPECT_NE(ui::dumpScreen().find("text=\"Connected\""), std::string::npos);
    // Sent by selector and not as a C++ call, so that the method's registration with the runtime
    // is tested too.
    send<void(int64_t, int64_t)>(screen->controlSession(), "sendTouchMoveWithDirection:repeatCount:"_sel, int64_t{1}, int64_t{0});
    EXPECT_EQ(screen->controlSession()->_sentCommands(), std::vector<std::string>{"touchMove 1 0"});

    send<void(bool)>(screen, "_reconnectWithZoom:"_sel, true);
    // The connect's completion runs on the main queue, so the queue is run first, then the clock
    // for the zoom, then what is left.
    ui::input::settle();
    advance(1);
    ui::input::settle();
    EXPECT_EQ(appearCount_, 2) << "back after the reconnect";
    EXPECT_TRUE(screen->controlSession()->isConnected());
}

// The session follows its player by identifier: a new name or a change to another player leaves it
// connected, while an unavailable or missing player ends it.
TEST_F(RemoteScreens, ASessionScreenSaysNotConnectedOnceItsPlayerLeavesOrIsUnavailable) {
    const struct {
        const char *what;
        std::vector<RemotePlayer> after;
        bool connected;
    } cases[] = {
        {"another player changed", {{"loft", "Loft", true}, {"den", "Den", true}}, true},
        {"renamed, still there", {{"loft", "Attic", true}}, true},
        {"unavailable", {{"loft", "Loft", false}}, false},
        {"removed", {{"den", "Den", true}}, false},
        {"none left", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same list, with loft the one available player and so in row 0.
        browser_->_setPlayers({{"loft", "Loft", true}, {"den", "Den", false}});
        ui::input::settle();
        select(0);
        advance(1);
        ui::input::settle();
        auto screen = runtime::cast<TRUControlSessionViewController>(Id(navigation_->stack().back()));
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(screen->controlSession()->isConnected());

        browser_->_setPlayers(c.after);
        ui::input::settle();
        EXPECT_EQ(screen->controlSession()->isConnected(), c.connected);
        const std::string dump = ui::dumpScreen();
        // The search includes the opening quote, as "Connected" alone would also be found inside
        // "Not Connected".
        EXPECT_NE(dump.find(c.connected ? "text=\"Connected\"" : "text=\"Not Connected\""), std::string::npos) << dump;
        // Back to the list, so that the last screen on the stack in the next case is the one that
        // case opened.
        navigation_->popToRootViewControllerAnimated(false);
        ui::input::settle();
    }
}

TEST_F(RemoteScreens, TheDemoListsTheDevicesOfItsPlistOnly) {
    const std::string path = corvel::testing::processTempRoot().path() + "/demo-screen.plist";
    std::ofstream(path) << "<plist><dict><key>Devices</key><array><dict><key>Name</key><string>Showroom</string></dict>"
                           "</array></dict></plist>";
    // The process's browser gets a player of its own, which the demo screen must not show.
    browser_->_setPlayers({{"den", "Den", true}});
    // Made from the demo's class but held as the ordinary discovery screen, whose table methods
    // are all the test needs.
    auto demo = ui::make<TRUDiscoveryViewController>(TRUDemoDiscoveryViewController::runtimeClass(), "initWithDemoPlist:"_sel,
                                                     Id(TRUDemoPlist::demoPlistWithContentsOfFile(path)));
    window_->setRootViewController(ui::make<TRUNavigationController>(TRUNavigationController::runtimeClass(),
                                                                     "initWithRootViewController:"_sel, demo));
    ui::input::settle();
    ASSERT_EQ(demo->tableView()->numberOfRowsInSection(0), 1);
    EXPECT_NE(ui::dumpScreen().find("text=\"Showroom\""), std::string::npos);
    EXPECT_EQ(ui::dumpScreen().find("text=\"Den\""), std::string::npos);

    // A null list, which is also what a missing or refused file gives, still makes a screen, with
    // an empty table.
    auto empty = ui::make<TRUDiscoveryViewController>(TRUDemoDiscoveryViewController::runtimeClass(), "initWithDemoPlist:"_sel, Id());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->tableView()->numberOfRowsInSection(0), 0) << "no list, no devices";
}

}  // namespace

namespace {

// The process's browser over the players' service, which comes and goes.
class OnlineBrowser : public UITestCase {
  protected:
    void TearDown() override {
        // The browser goes before the service, so that it doesn't take the end of the service for
        // a loss and start trying again.
        if (browser_) browser_.reset();
        stopService();
        UITestCase::TearDown();
    }
    void startService() {
        // The real service name, because that is the one an online browser looks for.
        listener_ = ipc::Listener::create(kRemotePlayersService, nullptr);
        ASSERT_NE(listener_, nullptr);
        players_ = SimulatedPlayers::serve(listener_);
    }
    void stopService() {
        // Each part is checked, so this can run when nothing was started or when a test has
        // stopped the service already.
        if (players_) players_->end();
        if (listener_) listener_->cancel();
        players_.reset();
        listener_.reset();
    }
    // Runs the main queue and the test clock until the browser lists the names.
    bool lists(const std::vector<std::string> &names) {
        return corvel::testing::waitUntil([&] {
            // A quarter of a second is the browser's first retry delay. The delay grows to four
            // seconds at most, so about 16 rounds reach even the longest one.
            advance(0.25);
            ui::input::settle();
            std::vector<std::string> listed;
            for (const auto &s : browser_->services()) listed.push_back(s->identifier());
            // The names must match in number and order, so a player left over from before fails
            // the comparison.
            return listed == names;
        });
    }
    std::shared_ptr<TRUServiceBrowser> browser_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<SimulatedPlayers> players_;
};

TEST_F(OnlineBrowser, FindsThePlayersOnceTheServiceIsUpAndAgainAfterItCameBack) {
    // Made directly and not as an offline one, so it goes to the service over a real connection.
    browser_ = std::make_shared<TRUServiceBrowser>();
    browser_->start();
    // Time for a first attempt and a retry while there is no service: the list stays empty and the
    // browser must keep trying.
    advance(1);
    ui::input::settle();
    EXPECT_TRUE(browser_->services().empty());

    startService();
    ASSERT_TRUE(players_->addPlayer({"den", "Den", true}));
    ASSERT_TRUE(lists({"den"}));
    ASSERT_TRUE(players_->addPlayer({"loft", "Loft", true}));
    ASSERT_TRUE(lists({"den", "loft"})) << "a change is pushed";

    stopService();
    // Lets the browser notice the loss and begin its retries before a new service takes the name.
    advance(1);
    ui::input::settle();
    startService();
    // The new service starts with no players, so den and loft must leave the browser's list as
    // attic comes in.
    ASSERT_TRUE(players_->addPlayer({"attic", "Attic", true}));
    ASSERT_TRUE(lists({"attic"})) << "the service that came back is browsed";
    // This player is added after the new browse was answered, so it can reach the browser just as
    // a push on the new connection.
    ASSERT_TRUE(players_->addPlayer({"cellar", "Cellar", true}));
    ASSERT_TRUE(lists({"attic", "cellar"})) << "and its pushes heard";
}

}  // namespace
