// The first-unlock exchange: the phone's state kept across restarts and
// handed to the monitor, requests until a state arrives, and this device's
// own state sent when the phone has not acknowledged it.

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/appchannel/acd_first_unlock_manager.h"
#include "companion/appchannel/tests/fixtures.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace appchanneltest;
using platform::Value;
using namespace std::chrono_literals;

namespace {

constexpr const char *kPairing = "11111111-2222-3333-4444-555555555555";

// Takes the place of the sending side: each outgoing message is recorded in memory, so a test can
// count messages and compare their order and values.
class RecordingCore : public ACDFirstUnlockCore {
  public:
    void sendFirstUnlockState(const ACDProtoFirstUnlockState &m) override {
        states.push_back(m.firstUnlocked());
        // Sampled during the send itself. Looking at the store after the call could not tell
        // whether the key was removed before or after the state went out.
        ackKeyPresentAtStateSend.push_back(
            !platform::prefs::copyValue(kACDPreferencesDomain, kACDRemoteAcknowledgedStateKey).isNull());
    }
    void sendFirstUnlockRequest(const ACDProtoFirstUnlockRequest &m) override {
        EXPECT_EQ(m.version(), 1u);
        ++requests;
    }
    void sendFirstUnlockAck(const ACDProtoFirstUnlockAck &m) override {
        EXPECT_EQ(m.version(), 1u);
        acks.push_back(m.acknowledgedState());
    }
    // states and ackKeyPresentAtStateSend grow together, one entry per send, so index i in both
    // describes the same message.
    std::vector<bool> states, acks, ackKeyPresentAtStateSend;
    int requests = 0;
};

platform::Bytes stateMessage(std::optional<bool> unlocked) {
    ACDProtoFirstUnlockState m;
    m.setVersion(1);
    if (unlocked) m.setFirstUnlocked(*unlocked);
    return m.data();
}

// nullopt leaves the field unset, which is a different message from one that carries NO.
platform::Bytes ackMessage(std::optional<bool> state) {
    ACDProtoFirstUnlockAck m;
    m.setVersion(1);
    if (state) m.setAcknowledgedState(*state);
    return m.data();
}

class FirstUnlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The entitlement is granted to the running test binary itself, found by resolving
        // /proc/self/exe to its real path.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{platform::appregistry::kInstallEntitlement, Value(true)}}}}));
        registry = platform::appregistry::AppRegistryServer::createWithListener(platform::ipc::Listener::create(
            platform::appregistry::kServiceName, platform::dispatch::Queue::createSerial("test.appregistry")));
        ASSERT_TRUE(registry);
    }
    void TearDown() override {
        // The manager goes first because its localUnlockedSinceBoot callback reads a member of
        // this fixture. The registry check below matters because gtest runs TearDown even after a
        // fatal failure in SetUp, when registry can still be null.
        manager.reset();
        if (registry) registry->cancel();
    }
    // Pairing is set before the monitor is created, and the call returns once initial setup is
    // complete, so a manager started next finds a settled monitor. The empty sleeper makes any
    // wait that goes through it return at once.
    void startMonitor(bool paired = true) {
        if (paired) pairing->pair(kPairing);
        ACDSystemMonitor::Options o;
        o.pairing = pairing;
        o.followPlatform = false;
        o.sleeper = [](std::chrono::seconds) {};
        monitor = ACDSystemMonitor::createWithOptions(o);
        ASSERT_TRUE(pumpUntil([&] { return monitor->initialSetUpComplete(); }));
    }
    // Tests that are not about the delayed request pass 1h, so it cannot fire during the test and
    // disturb the counts.
    void start(std::chrono::milliseconds delay = 30ms) {
        ACDFirstUnlockManager::Options o;
        o.requestDelay = delay;
        // Reads the member at each call rather than copying it, so a test can change localUnlocked
        // after the manager has started.
        o.localUnlockedSinceBoot = [this] { return localUnlocked; };
        manager = ACDFirstUnlockManager::createWithMonitorCoreOptions(monitor, core, o);
    }
    static void store(const char *key, std::optional<bool> value) {
        if (value) ASSERT_TRUE(platform::prefs::setValue(kACDPreferencesDomain, key, Value(*value)));
        else platform::prefs::removeValue(kACDPreferencesDomain, key);
    }
    static Value stored(const char *key) { return platform::prefs::copyValue(kACDPreferencesDomain, key); }
    static void pump(std::chrono::milliseconds t) { platform::dispatch::RunLoop::main().runFor(t); }

    corvel::testing::TempRoot root;
    std::shared_ptr<platform::appregistry::AppRegistryServer> registry;
    std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
    std::shared_ptr<ACDSystemMonitor> monitor;
    std::shared_ptr<RecordingCore> core = std::make_shared<RecordingCore>();
    std::shared_ptr<ACDFirstUnlockManager> manager;
    // While this is NO a start sends no state, so tests that leave it alone begin with an empty
    // states list.
    bool localUnlocked = false;
    // The request delay runs on this clock, so a loaded machine cannot miss it.
    std::unique_ptr<platform::dispatch::TestClock> clock;
};

}  // namespace

TEST_F(FirstUnlockTest, StartFollowsTheStoredPhoneState) {
    struct Case {
        std::optional<bool> stored;
        bool monitorSees;
        int delayedRequests;
    };
    for (const Case &c : {Case{std::nullopt, false, 1}, Case{true, true, 0}, Case{false, false, 1}}) {
        SCOPED_TRACE(c.stored ? (*c.stored ? "stored YES" : "stored NO") : "nothing stored");
        // A fresh recorder per round starts the counts at zero again.
        core = std::make_shared<RecordingCore>();
        startMonitor();
        // Must come before start(), since the manager picks up the stored value when it is
        // created. For nullopt this removes the key instead of writing one.
        store(kACDRemoteFirstUnlockStateKey, c.stored);
        clock = platform::dispatch::TestClock::install();
        start();
        EXPECT_EQ(monitor->remoteFirstUnlocked(), c.monitorSees);
        EXPECT_EQ(manager->remoteDeviceFirstUnlocked(), c.monitorSees);
        // The request is not sent from within start(); it waits for the 30 ms delay, which the 150
        // ms pump then passes.
        EXPECT_EQ(core->requests, 0);
        pump(150ms);
        EXPECT_EQ(core->requests, c.delayedRequests);
        // No state has come in this process: a trigger still asks.
        manager->requestFirstUnlockStateIfNeccessary();
        // The trigger adds one in every round: a stored YES gives 0 + 1 = 1, the other two give 1
        // + 1 = 2. A stored YES therefore suppresses the delayed request but does not count as
        // received.
        EXPECT_EQ(core->requests, c.delayedRequests + 1);
        // What is stored stays as it was (a stored NO is not written again).
        EXPECT_EQ(stored(kACDRemoteFirstUnlockStateKey).isNull(), !c.stored.has_value());
        manager.reset();
        monitor.reset();
        clock.reset();
    }
}

TEST_F(FirstUnlockTest, AStateBeforeTheDelayedRequestCancelsIt) {
    startMonitor();
    clock = platform::dispatch::TestClock::install();
    start(100ms);
    manager->handleFirstUnlockState(stateMessage(true));
    // Runs well past the 100 ms delay, so a count of zero means the request was cancelled and not
    // merely still pending.
    pump(250ms);
    EXPECT_EQ(core->requests, 0);
    EXPECT_TRUE(manager->receivedFirstUnlockState());
    // Received in this process: triggers ask no more.
    manager->requestFirstUnlockStateIfNeccessary();
    manager->systemObserverPairedListChanged();
    EXPECT_EQ(core->requests, 0);
}

TEST_F(FirstUnlockTest, ARepeatedStateIsAcknowledgedAndMarkedReceivedWithoutAWrite) {
    startMonitor();
    start(1h);
    manager->handleFirstUnlockState(stateMessage(false));
    EXPECT_EQ(core->acks, std::vector<bool>{false});
    EXPECT_TRUE(manager->receivedFirstUnlockState());
    // With nothing stored the remote state already reads NO, so an incoming NO changes nothing and
    // the key stays absent.
    EXPECT_TRUE(stored(kACDRemoteFirstUnlockStateKey).isNull());
    EXPECT_FALSE(monitor->remoteFirstUnlocked());
    // A message that does not decode reads as NO, and is acknowledged too.
    manager->handleFirstUnlockState(platform::Bytes{0x08, 0x01, 0x10});
    EXPECT_EQ(core->acks, (std::vector<bool>{false, false}));
}

TEST_F(FirstUnlockTest, YesThenNoReachesTheMonitorTheStoreAndTheAcks) {
    startMonitor();
    start(1h);
    manager->handleFirstUnlockState(stateMessage(true));
    EXPECT_TRUE(monitor->remoteFirstUnlocked());
    EXPECT_EQ(stored(kACDRemoteFirstUnlockStateKey), Value(true));
    manager->handleFirstUnlockState(stateMessage(false));
    EXPECT_FALSE(monitor->remoteFirstUnlocked());
    EXPECT_EQ(stored(kACDRemoteFirstUnlockStateKey), Value(false));
    EXPECT_EQ(core->acks, (std::vector<bool>{true, false}));
    // The middle line reads YES although the stored value was just checked to be NO, so it must
    // not be read as the stored value itself.
    EXPECT_NE(manager->state().find("Remote Device First Unlocked: NO\nStored State Value: YES\nReceived State: YES\n"),
              std::string::npos);

    // A new process starts from what was stored last.
    manager.reset();
    start(1h);
    EXPECT_FALSE(manager->remoteDeviceFirstUnlocked());
    // The received mark belongs to one manager and is not kept, unlike the state.
    EXPECT_FALSE(manager->receivedFirstUnlockState());
}

TEST_F(FirstUnlockTest, APairedListChangeAsksOnlyWhilePairedAndBeforeAState) {
    startMonitor(false);
    start(1h);
    manager->systemObserverPairedListChanged();
    EXPECT_EQ(core->requests, 0);
    pairing->pair(kPairing);
    monitor->handlePairingChanged(true);
    ASSERT_TRUE(pumpUntil([&] { return monitor->isPaired(); }));
    // Drops whatever the pairing change itself may have requested, so the next count covers only
    // the direct call.
    core->requests = 0;
    manager->systemObserverPairedListChanged();
    EXPECT_EQ(core->requests, 1);
    manager->handleFirstUnlockState(stateMessage(true));
    manager->systemObserverPairedListChanged();
    EXPECT_EQ(core->requests, 1);
}

TEST_F(FirstUnlockTest, APhoneRequestClearsTheAcknowledgementBeforeTheStateGoesOut) {
    startMonitor();
    start(1h);
    manager->handleFirstUnlockAck(ackMessage(true));
    EXPECT_EQ(stored(kACDRemoteAcknowledgedStateKey), Value(true));
    // An acknowledgement without the field stores nothing.
    manager->handleFirstUnlockAck(ackMessage(std::nullopt));
    EXPECT_EQ(stored(kACDRemoteAcknowledgedStateKey), Value(true));
    manager->handleFirstUnlockRequest({});
    // Fatal because the next line indexes the first entry. A size of one also shows that neither
    // the start nor the two acknowledgements sent a state.
    ASSERT_EQ(core->states.size(), 1u);
    EXPECT_FALSE(core->ackKeyPresentAtStateSend[0]);
    EXPECT_TRUE(stored(kACDRemoteAcknowledgedStateKey).isNull());
}

// The wrist's own state comes from the key bag; without it every answer
// would say NO.
TEST_F(FirstUnlockTest, ThisDevicesOwnStateIsTakenFromTheKeyBagAndSent) {
    startMonitor();
    localUnlocked = true;
    start(1h);
    EXPECT_EQ(core->states, std::vector<bool>{true});
    manager->handleFirstUnlockRequest({});
    // A phone request is answered even when the same state has already gone out.
    EXPECT_EQ(core->states, (std::vector<bool>{true, true}));
    // The phone acknowledged YES: the next start sends nothing.
    manager->handleFirstUnlockAck(ackMessage(true));
    // The acknowledgement is in the preferences, so it outlives this manager and the next one
    // finds it.
    manager.reset();
    core->states.clear();
    start(1h);
    EXPECT_TRUE(core->states.empty());
}

TEST_F(FirstUnlockTest, TheFirstUnlockEventSendsTheNewStateOnce) {
    startMonitor();
    start(1h);
    EXPECT_TRUE(core->states.empty());
    manager->handlLocalFirstUnlockStateChanged();  // still locked
    EXPECT_TRUE(core->states.empty());
    localUnlocked = true;
    manager->handlLocalFirstUnlockStateChanged();
    // The repeat is dropped although no acknowledgement has arrived: an unchanged state is not
    // sent again by the event.
    manager->handlLocalFirstUnlockStateChanged();
    EXPECT_EQ(core->states, std::vector<bool>{true});
    EXPECT_EQ(manager->localDeviceFirstUnlocked(), std::optional<bool>(true));
}
