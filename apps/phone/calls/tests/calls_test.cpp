/*
 * Tests the answers derived from a call snapshot, the descriptions of sources and alert displays,
 * the path from a notification to the delegate, and what the snapshot log reveals. Snapshots are
 * built from short rows by configuration(), which numbers the calls c0, c1 and so on, so an
 * expectation can name a call by its place. The manager tests run a call service inside the
 * process and pump the main run loop, where updates arrive. A temporary main bundle, set up before
 * the tests start, makes the program count as the phone app.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/phone/calls/call_configuration.h"
#include "apps/phone/calls/state_manager.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/notification_center.h"
#include "platform/ui/graphics.h"
#include "tests/support/test_support.h"

namespace {

using namespace apps;
using namespace platform;
using namespace platform::telephony;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

// This test program plays the phone app: its main bundle has the app's identifier.
struct MainBundleFolder {
    // Stays empty when the folder could not be made, and the destructor then removes nothing.
    std::string path;
    ~MainBundleFolder() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
} gMainBundle;

// Runs during static initialization because _isInCallsAppApp() keeps its first answer for the life
// of the process. It stands after gMainBundle so that the path is assigned to an object already
// constructed.
const bool kActsAsTheApp = [] {
    // A writable array, since mkdtemp() replaces the X characters in place.
    char folder[] = "/tmp/phone-calls-test-XXXXXX";
    if (!mkdtemp(folder)) return false;
    gMainBundle.path = folder;
    std::ofstream(std::string(folder) + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.ovrin.CallsApp</string></dict></plist>";
    ui::setMainBundlePath(folder);
    return true;
}();

// One row describes one call, and rows are written by position: {6, false, 8} is status 6, not on
// the paired device, disconnected reason 8, with the other flags false.
struct C {
    int status;
    bool paired = false;
    int reason = 0;
    bool holdMusic = false;
    bool hosted = false;
    bool declined = false;
};

std::shared_ptr<TUCall> tu(const C &c, int n) {
    return TUCall::fromValue(Value(Value::Dictionary{
        {"ID", Value("c" + std::to_string(n))}, {"Status", Value(c.status)}, {"OnPairedDevice", Value(c.paired)},
        {"DisconnectedReason", Value(c.reason)}, {"WantsHoldMusic", Value(c.holdMusic)}, {"Hosted", Value(c.hosted)},
        {"Declined", Value(c.declined)}}));
}

// The counter runs on from the first list into the second, so ids are unique across both: with one
// call in mine and two in paired, the paired ones are c1 and c2.
TPHCallConfiguration configuration(const std::vector<C> &mine, const std::vector<C> &paired = {}) {
    std::vector<std::shared_ptr<TUCall>> a, b;
    int n = 0;
    for (const C &c : mine) a.push_back(tu(c, n++));
    for (const C &c : paired) b.push_back(tu(c, n++));
    return TPHCallConfiguration(TPHCall::callsFromTUCalls(a), TPHCall::callsFromTUCalls(b), nullptr);
}

// A null call becomes a dash, so a wrong answer fails the comparison instead of dereferencing
// null.
std::string idOf(const std::shared_ptr<TPHCall> &call) { return call ? call->primary().uniqueProxyIdentifier() : "-"; }

std::vector<std::string> ids(const TPHCalls &calls) {
    std::vector<std::string> out;
    for (const auto &c : calls) out.push_back(idOf(c));
    return out;
}

TEST(CallConfigurationTest, DerivedCallsFollowTheirRules) {
    // Two incoming: the first wins.
    auto two = configuration({{1}, {4}, {4}});
    EXPECT_EQ(idOf(two.incomingCall()), "c1");
    // The call with status 1 is both the active and the current one, even with two calls of status
    // 4 beside it.
    EXPECT_EQ(idOf(two.activeCall()), "c0");
    EXPECT_EQ(idOf(two.currentCall()), "c0");

    // Failed versus ended: a failed call of any status is failed, never ended.
    auto over = configuration({{6, false, 0}, {6, false, 8}, {1, false, 22}, {5}, {6, false, 0, false, false, true}});
    // c0, c1 and c4 all have status 6, but reason 8 moves c1 to the failed calls. Being declined
    // does not keep c4 out.
    EXPECT_EQ(ids(over.callsEnded()), (std::vector<std::string>{"c0", "c4"}));
    // c2 has status 1, yet its reason 22 is enough to make it failed.
    EXPECT_EQ(ids(over.callsFailed()), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(ids(over.callsEnding()), (std::vector<std::string>{"c3"}));
    // Only c4 was built as declined; failed and ending calls stay in.
    EXPECT_EQ(ids(over.callsNotDeclined()), (std::vector<std::string>{"c0", "c1", "c2", "c3"}));

    // Hold music counts only on the phone.
    auto music = configuration({{1, false, 0, true}}, {{2, true}, {1, true, 0, true}});
    // c0 has hold music but is on this device, and c1 is on the phone without it; c2 is the first
    // to meet both conditions.
    EXPECT_EQ(idOf(music.callToAnswerOnPhone()), "c2");
    EXPECT_FALSE(configuration({{1, false, 0, true}}).callToAnswerOnPhone());
    EXPECT_TRUE(configuration({{1, false, 0, false, true}}).hasHostedCall());
    // A hosted call counts only in this device's own list.
    EXPECT_FALSE(configuration({}, {{1, true, 0, false, true}}).hasHostedCall());

    // Made with init: nothing at all.
    TPHCallConfiguration empty;
    EXPECT_FALSE(empty.incomingCall() || empty.activeCall() || empty.currentCall() || empty.callToAnswerOnPhone());
    EXPECT_TRUE(empty.callsEnding().empty() && empty.callsEnded().empty() && empty.callsFailed().empty());
    EXPECT_FALSE(empty.source());

    auto some = configuration({{1}, {4}, {2}});
    // The test picks the calls to drop, so c1 with status 4 goes and the other two keep their
    // order.
    some.removeCallsPassingTest([](const TPHCall &c) { return c.status() == 4; });
    EXPECT_EQ(ids(some.calls()), (std::vector<std::string>{"c0", "c2"}));
}

TEST(CallConfigurationTest, FailureReasons) {
    for (int reason = 0; reason <= 30; ++reason) {
        // The range 0 to 30 takes in the gaps at 15, 20 and 21 as well as values beyond both ends,
        // so a range that is one too wide or too narrow fails.
        const bool failed = (reason >= 8 && reason <= 14) || (reason >= 16 && reason <= 19) ||
                            (reason >= 22 && reason <= 24);
        EXPECT_EQ(tph_hasFailed(*tu({6, false, reason}, 0)), failed) << reason;
    }
    EXPECT_FALSE(tph_hasFailed(*tu({6, false, 15}, 0)));
    EXPECT_TRUE(tph_hasFailed(*tu({6, false, 24}, 0)));
}

TEST(CallConfigurationTest, SourcesAndAlertDisplaysDescribeThemselves) {
    notify::Notification n;
    n.name = TUCallCenterCallStatusChangedNotification;
    EXPECT_EQ(TPHCallConfigurationChangeSource(n).description(), std::string(TUCallCenterCallStatusChangedNotification));
    EXPECT_EQ(TPHCallConfigurationChangeSource().description(), std::string("bad source"));
    // Type 1 puts a prefix before the text, whereas the text type gives it unchanged.
    EXPECT_EQ(TPHCallConfigurationChangeSource(1, {std::nullopt, "button"}).description(),
              std::string("UITrigger: button"));
    EXPECT_EQ(TPHCallConfigurationChangeSource::initWithUTF8String("-[X y]")->description(), std::string("-[X y]"));
    EXPECT_FALSE(TPHCallConfigurationChangeSource(3, {}).description());

    const std::pair<int, const char *> names[] = {
        {0, "TPHAlertDisplayUnknown"}, {4, "TPHAlertDisplayCallToAnswerOnPhone"},
        {11, "TPHAlertDisplayCallEnded"}, {12, "TPHAlertDisplayNone"}};
    for (auto [value, name] : names) EXPECT_EQ(QFStringFromTPHAlertDisplay(value), std::string(name));
    // 13 is one past the last enumerator and -1 one before the first; neither has a name.
    EXPECT_FALSE(QFStringFromTPHAlertDisplay(13));
    EXPECT_FALSE(QFStringFromTPHAlertDisplay(-1));
    // The comparison with npos must be false, which means that the text was found.
    EXPECT_EQ(tph_description(*tu({4}, 0)).find("isOutgoing: 0, needsManualInCallSounds: 0") == std::string::npos,
              false);
}

struct Recorder : TPHStateManagerDelegate {
    std::vector<std::shared_ptr<TPHCallConfiguration>> updates;
    std::vector<bool> onMain;
    // Taken when the recorder is constructed, so a test has to create it on the main thread.
    std::thread::id mainThread = std::this_thread::get_id();
    void stateManagerCallConfigurationUpdated(TPHStateManager &,
                                              std::shared_ptr<TPHCallConfiguration> configuration) override {
        updates.push_back(configuration);
        onMain.push_back(std::this_thread::get_id() == mainThread);
    }
};

class StateManagerTest : public ::testing::Test {
  protected:
    // Each test gets a new service, so calls made in one do not show up in the next.
    void SetUp() override { serveCallsInProcessForTesting(std::make_shared<CallService>()); }
    void TearDown() override {
        // The stored centre is static and would outlive the test; it is dropped before the service
        // it talks to.
        TPHStateManager::clearSharedCallCenter();
        serveCallsInProcessForTesting(nullptr);
    }
    // Runs the main loop in 10 ms slices between checks, because this thread is the one that must
    // drain the main queue. Waiting without running it would hold back the updates being waited
    // for. The limit is 10 s.
    bool pump(const std::function<bool()> &done) {
        return waitUntil([&] {
            dispatch::RunLoop::main().runFor(10ms);
            return done();
        }, 10s);
    }
    corvel::testing::TempRoot root_;
};

TEST_F(StateManagerTest, TheAppsCentreComesAndGoesAndEveryChangeReachesTheMainThread) {
    ASSERT_TRUE(kActsAsTheApp);
    ASSERT_TRUE(TPHStateManager::_isInCallsAppApp());
    // Null shows that the app's own storage is consulted and the platform's shared centre is not
    // used in its place.
    ASSERT_FALSE(TPHStateManager::sharedCallCenter());
    auto recorder = std::make_shared<Recorder>();
    // Kept in a variable to the end, since the observers refer to the manager only weakly.
    auto manager = TPHStateManager::initWithDelegate(recorder);
    // No centre: no first update.
    dispatch::RunLoop::main().runFor(50ms);
    EXPECT_TRUE(recorder->updates.empty());

    // Only the address of owner is used, as the key for removing the observer at the end.
    int registered = 0, owner;
    NotificationCenter::defaultCenter().addObserver(std::string(TPHStateManagerSharedCallCenterRegistered),
                                                    [&](const notify::Notification &) { ++registered; }, &owner);
    // The manager already exists, so its first update has to come from the centre's registration
    // notification.
    TPHStateManager::initializeSharedCallCenter();
    auto centre = TPHStateManager::sharedCallCenter();
    // A repeated call must keep the same centre and not announce it again.
    TPHStateManager::initializeSharedCallCenter();
    EXPECT_EQ(TPHStateManager::sharedCallCenter(), centre);
    ASSERT_TRUE(pump([&] { return registered == 1 && recorder->updates.size() == 1; }));
    // Gives a second announcement time to arrive before the count is checked again.
    dispatch::RunLoop::main().runFor(50ms);
    EXPECT_EQ(registered, 1);

    // A call rings on the phone, told on another thread.
    std::thread([] {
        controlInProcessForTesting(Value(Value::Dictionary{
            {"Operation", Value("Ring")}, {"Handle", TUHandle{TUHandle::kPhoneNumber, "+15550100"}.toValue()}}));
    }).join();
    ASSERT_TRUE(pump([&] { return recorder->updates.size() == 2; }));
    auto ringing = recorder->updates.back();
    // The ringing call belongs to the phone, so it appears in the paired list and not among this
    // device's calls.
    ASSERT_EQ(ringing->callsOnDefaultPairedDevice().size(), 1u);
    EXPECT_TRUE(ringing->calls().empty());
    EXPECT_EQ(ringing->source()->type(), TPHCallConfigurationChangeSourceTypeNotification);
    EXPECT_EQ(ringing->source()->description(), std::string(TUCallCenterCallStatusChangedNotification));
    for (bool main : recorder->onMain) EXPECT_TRUE(main);

    // Resigned: the snapshot is empty though the call still rings.
    TPHStateManager::clearSharedCallCenter();
    // The snapshot is read directly, so this checks the case without a centre and needs no
    // notification. A null source is accepted.
    auto none = TPHStateManager::currentCallConfigurationWithSource(nullptr);
    EXPECT_TRUE(none->calls().empty() && none->callsOnDefaultPairedDevice().empty());

    // A released delegate receives nothing.
    recorder.reset();
    controlInProcessForTesting(Value(Value::Dictionary{{"Operation", Value("Hold")}, {"ID", Value("call-1")}}));
    dispatch::RunLoop::main().runFor(50ms);
    // The handler captures a local counter by reference, so it must be gone before the test
    // returns.
    NotificationCenter::defaultCenter().removeObservers(&owner);
}

TEST_F(StateManagerTest, SnapshotLogsKeepCallersPrivate) {
    auto c = configuration({{4}});
    log::MemorySink sink;
    // The debug setting outlives this test, so the earlier value is put back once the logging is
    // done.
    const bool debug = log::debugEnabled();
    log::setDebugEnabled(false);
    auto named = TUCall::fromValue(Value(Value::Dictionary{{"ID", Value("x")}, {"Status", Value(4)},
                                                           {"Name", Value("Ada Lovelace")},
                                                           {"Handle", TUHandle{2, "+15550100"}.toValue()}}));
    TPHCallConfiguration withName(TPHCall::callsFromTUCalls({named}), {}, nullptr);
    // The placeholder takes the snapshot's description, so the reason line is checked for private
    // data along with the call lines.
    TPHCallConfiguration::logWithReason(&withName, "snapshot %@");
    // A null snapshot must be accepted as well.
    TPHCallConfiguration::logWithReason(nullptr, "none %@");
    log::setDebugEnabled(debug);
    EXPECT_FALSE(sink.contains("Ada"));
    // The digits are searched without the country prefix, so a number logged in part is caught
    // too.
    EXPECT_FALSE(sink.contains("5550100"));
    // These lines prove that something was logged; otherwise an empty log would pass the privacy
    // checks above.
    EXPECT_TRUE(sink.contains("call #0 "));
    EXPECT_TRUE(sink.contains("incomingCall"));
    EXPECT_TRUE(sink.contains("\t<none>"));
}

}  // namespace
