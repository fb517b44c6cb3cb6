// The system monitor's retrieval with retries, and device switches.

#include <gtest/gtest.h>

#include "companion/appchannel/acd_system_monitor.h"
#include "companion/appchannel/tests/fixtures.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace appchanneltest;

namespace {

class Observer : public ACDSystemObserver {
  public:
    void systemObserverInitialSetUpComplete() override { ++setUps; }
    void systemObserverActiveDeviceSwitchStarted() override { ++switches; }
    void systemObserverPairedListChanged() override { ++pairedChanges; }
    int setUps = 0, switches = 0, pairedChanges = 0;
};

class SystemMonitorTest : public ::testing::Test {
  protected:
    // Creating the monitor starts the retrieval, so the pairing state has to be set before this
    // call. The observer is added straight after creation and still hears of the first set-up,
    // which completes later.
    std::shared_ptr<ACDSystemMonitor> start() {
        ACDSystemMonitor::Options o;
        o.pairing = pairing;
        // With this off, the tests bring in switches and application states themselves through the
        // handle methods.
        o.followPlatform = false;
        // Notes the pause and returns at once, so the retries run without their delays. The lock
        // is needed because the monitor may call this from another thread.
        o.sleeper = [this](std::chrono::seconds s) {
            std::lock_guard lock(mutex);
            pauses.push_back(s.count());
        };
        auto m = ACDSystemMonitor::createWithOptions(o);
        m->addObserver(observer);
        return m;
    }
    std::vector<int64_t> recordedPauses() {
        // Hands out a copy, so a test can compare it while the monitor goes on recording.
        std::lock_guard lock(mutex);
        return pauses;
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
    std::shared_ptr<Observer> observer = std::make_shared<Observer>();
    std::mutex mutex;
    std::vector<int64_t> pauses;
};

}  // namespace

TEST_F(SystemMonitorTest, ALaggingListIsRetriedAfterOneToFourSecondsThenFails) {
    pairing->pair("11111111-2222-3333-4444-555555555555");
    // Far more than the five attempts, so the list never catches up.
    pairing->lagging = 100;
    auto m = start();
    // Four pauses lie between five attempts. Real pauses would add up to 1 + 2 + 3 + 4 = 10
    // seconds.
    ASSERT_TRUE(pumpUntil([&] { return recordedPauses().size() == 4 && pairing->attempts == 5; }));
    // Give a wrongly scheduled sixth attempt its chance before judging.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(recordedPauses(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(pairing->attempts.load(), 5);
    EXPECT_FALSE(m->initialSetUpComplete());
    EXPECT_EQ(observer->setUps, 0);
}

TEST_F(SystemMonitorTest, TheFifthAttemptMaySucceed) {
    pairing->pair("11111111-2222-3333-4444-555555555555");
    // The first four attempts see an empty list and use up the lag, so the fifth finds the phone.
    pairing->lagging = 4;
    auto m = start();
    // Waits for the flag and for the notification, since the one may be visible before the other.
    ASSERT_TRUE(pumpUntil([&] { return m->initialSetUpComplete() && observer->setUps == 1; }));
    EXPECT_EQ(recordedPauses(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(m->pairingID(), "11111111-2222-3333-4444-555555555555");
    EXPECT_TRUE(m->appChannelServiceAvailable());
    // The set-up notification comes before the queued pairing change.
    EXPECT_TRUE(pumpUntil([&] { return observer->pairedChanges == 1; }));
}

TEST_F(SystemMonitorTest, APhoneWithoutPairingIdentifierIsAFailedAttemptNotACrash) {
    pairing->pair("11111111-2222-3333-4444-555555555555");
    // The ID is removed from both places, so active and list still agree and the missing ID alone
    // makes the attempts fail.
    pairing->active->pairingID.reset();
    pairing->list[0].pairingID.reset();
    auto m = start();
    ASSERT_TRUE(pumpUntil([&] { return pairing->attempts == 5 && recordedPauses().size() == 4; }));
    EXPECT_FALSE(m->initialSetUpComplete());
}

// Having no active device is a valid answer and not a failed attempt, so set-up completes without
// a single pause.
TEST_F(SystemMonitorTest, UnpairedSetUpCompletesWithoutPairing) {
    auto m = start();
    ASSERT_TRUE(pumpUntil([&] { return m->initialSetUpComplete(); }));
    EXPECT_FALSE(m->isPaired());
    EXPECT_FALSE(m->appChannelServiceAvailable());
    EXPECT_TRUE(recordedPauses().empty());
}

TEST_F(SystemMonitorTest, ASwitchReportedByBothSourcesResetsOnceAndARepeatedOneAgain) {
    pairing->pair("11111111-2222-3333-4444-555555555555");
    auto m = start();
    ASSERT_TRUE(pumpUntil([&] { return m->initialSetUpComplete(); }));

    // Two different sources report the same switch, which must count once.
    m->handleSwitchStartedByRLY();
    m->handleSwitchStartedByQF();
    ASSERT_TRUE(pumpUntil([&] { return observer->switches >= 1; }));
    // Leaves time for a second reset to show itself before the counts are judged.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(m->resetCount(), 1u);
    EXPECT_EQ(observer->switches, 1);
    EXPECT_FALSE(m->initialSetUpComplete());
    EXPECT_FALSE(m->pairingID());

    // The switch completes: set-up runs again.
    m->handleSwitchCompleted();
    // The pairing state has not changed, so the second set-up finds the same phone and the
    // observer is told again.
    ASSERT_TRUE(pumpUntil([&] { return m->initialSetUpComplete(); }));
    EXPECT_EQ(observer->setUps, 2);

    // The same source reporting twice means two switches. With the one from before, resets and
    // notifications both reach 3.
    m->handleSwitchStartedByRLY();
    m->handleSwitchStartedByRLY();
    ASSERT_TRUE(pumpUntil([&] { return m->resetCount() == 3; }));
    EXPECT_EQ(observer->switches, 3);
}

TEST_F(SystemMonitorTest, MonitoringIsCountedPerBundleIdentifier) {
    auto m = start();
    m->startMonitoringBundleID(std::string("com.example.watch"));
    m->startMonitoringBundleID(std::string("com.example.watch"));
    // Stopping an ID that was never started, or no ID at all, must leave the count of the other
    // one alone.
    m->stopMonitoringBundleID(std::string("com.example.never"));
    m->stopMonitoringBundleID(std::nullopt);
    EXPECT_EQ(m->monitoringCountForBundleID("com.example.watch"), 2u);
    m->handleApplicationStateChange(platform::Value(platform::Value::Dictionary{
        {"displayID", platform::Value("com.example.watch")}, {"applicationState", platform::Value(uint64_t{8})}}));
    EXPECT_EQ(m->applicationStateForBundleID("com.example.watch"), 8u);
    m->stopMonitoringBundleID(std::string("com.example.watch"));
    // One of the two starts is still open, so the state has to stay until the second stop.
    EXPECT_EQ(m->applicationStateForBundleID("com.example.watch"), 8u);
    m->stopMonitoringBundleID(std::string("com.example.watch"));
    EXPECT_EQ(m->monitoringCountForBundleID("com.example.watch"), 0u);
    // Its cached state went with it.
    EXPECT_EQ(m->applicationStateForBundleID("com.example.watch"), 0u);
}
