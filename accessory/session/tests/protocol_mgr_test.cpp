#include "accessory/session/protocol_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "accessory/link/run_loop.h"
#include "accessory/session/tests/test_support.h"
#include "platform/log/log.h"

namespace accessory {
namespace {

using namespace std::chrono_literals;
using testing::TestConnection;
using testing::TestPort;
using testing::waitFor;

class Acp2ProtocolMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        mgr.setConnectionFactory([this](const std::shared_ptr<Acp2Port> &p) {
            ++made;
            EXPECT_EQ(p, port);
            return connection;
        });
    }
    void TearDown() override {
        mgr.setConnectionFactory(nullptr);
        platform::log::setStderrEnabled(true);
    }

    Acp2ProtocolMgr &mgr = Acp2ProtocolMgr::sharedInstance();
    std::shared_ptr<TestPort> port = std::make_shared<TestPort>();
    std::shared_ptr<TestConnection> connection = std::make_shared<TestConnection>();
    int made = 0;
    platform::log::MemorySink sink;
};

TEST_F(Acp2ProtocolMgrTest, TheFirstPayloadMakesTheConnectionThenEachGoesByServiceType) {
    const uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(mgr.ProcessControlSessionForPortDataLen(1, port, data, 3));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(port->Connection(), connection);
    EXPECT_TRUE(mgr.ProcessBufferSessionForPortDataLen(4, port, data, 2));
    EXPECT_TRUE(mgr.ProcessEASessionForPortDataLen(2, port, data, 1));
    EXPECT_EQ(made, 1);
    ASSERT_EQ(connection->processed.size(), 3u);
    EXPECT_EQ(connection->processed[0], (std::pair<int, std::vector<uint8_t>>{0, {1, 2, 3}}));
    EXPECT_EQ(connection->processed[1].first, 1);
    EXPECT_EQ(connection->processed[2].first, 2);

    EXPECT_FALSE(mgr.ProcessControlSessionForPortDataLen(1, nullptr, data, 3));
    EXPECT_FALSE(mgr.ProcessControlSessionForPortDataLen(1, port, nullptr, 3));
    EXPECT_FALSE(mgr.ProcessEASessionForPortDataLen(1, port, data, 0));
    EXPECT_EQ(connection->processed.size(), 3u);
}

TEST_F(Acp2ProtocolMgrTest, TestDataNeedsAConnectionThatIsAuthenticating) {
    const uint8_t data[] = {9};
    EXPECT_FALSE(mgr.ProcessTestSessionForPortDataLen(3, port, data, 1));
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(sink.records().empty());

    port->setConnection(connection);
    EXPECT_FALSE(mgr.ProcessTestSessionForPortDataLen(3, port, data, 1));
    connection->authStatus = true;
    EXPECT_TRUE(mgr.ProcessTestSessionForPortDataLen(3, port, data, 1));
    EXPECT_FALSE(mgr.ProcessTestSessionForPortDataLen(3, port, nullptr, 1));
    EXPECT_TRUE(sink.contains("Acp2ProtocolMgr::ProcessTestSessionForPortDataLen"));
    EXPECT_TRUE(sink.contains("Invalid port or data, port="));
    ASSERT_EQ(connection->processed.size(), 1u);
    EXPECT_EQ(connection->processed[0].first, 3);
}

// A link timer record whose link's run loop names the test port, as the
// port's run loop does.
struct TimerFixture {
    explicit TimerFixture(Acp2Port *port) {
        runLoop.context = port;
        link.context = &runLoop;
        timer.context = &link;
    }
    ~TimerFixture() {
        if (timer.context3) Acp2ProtocolMgr::Acp2TimeCleanupCallback(&timer);
    }
    Acp2LinkRunLoop_st runLoop{};
    Acp2Link_st link{};
    Acp2Timer_st timer{};
};

struct Fired {
    std::atomic<int> count{0};
    std::atomic<bool> onMainQ{false};
    std::chrono::steady_clock::time_point at;
};
Fired *gFired = nullptr;
std::shared_ptr<platform::dispatch::Queue> gExpectedQueue;

void onFired(Acp2Timer_st *, uint32_t) {
    gFired->at = std::chrono::steady_clock::now();
    gFired->onMainQ = gExpectedQueue->isCurrent();
    ++gFired->count;
}

class Acp2LinkTimerTest : public Acp2ProtocolMgrTest {
  protected:
    void SetUp() override {
        Acp2ProtocolMgrTest::SetUp();
        gFired = &fired;
        gExpectedQueue = port->mainQ;
    }
    void TearDown() override {
        gExpectedQueue = nullptr;
        Acp2ProtocolMgrTest::TearDown();
    }
    // Lets a start request reach the timer queue.
    void settle() {
        port->mainQ->sync([] {});
        mgr.TimerQ()->sync([] {});
    }
    Fired fired;
};

TEST_F(Acp2LinkTimerTest, ATimerCallsBackOnceOnThePortsMainQueue) {
    TimerFixture f(port.get());
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 5, onFired));
    ASSERT_TRUE(waitFor([&] { return fired.count == 1; }));
    EXPECT_TRUE(fired.onMainQ);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.count, 1);

    // The source stays for the next start.
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 5, onFired));
    ASSERT_TRUE(waitFor([&] { return fired.count == 2; }));
}

TEST_F(Acp2LinkTimerTest, StartingAgainMovesTheDeadline) {
    TimerFixture f(port.get());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 2000, onFired));
    settle();
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 20, onFired));
    ASSERT_TRUE(waitFor([&] { return fired.count == 1; }));
    EXPECT_LT(fired.at - start, 1500ms);
    EXPECT_GE(fired.at - start, 20ms);

    // Moved later instead: nothing at the first deadline, one fire at the second.
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 40, onFired));
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 200, onFired));
    ASSERT_TRUE(waitFor([&] { return fired.count == 2; }));
    EXPECT_GE(fired.at - start, 200ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fired.count, 2);
}

TEST_F(Acp2LinkTimerTest, CancelDisarmsAndCleanUpDropsTheSource) {
    TimerFixture f(port.get());
    Acp2ProtocolMgr::Acp2TimeCancelCallback(&f.timer);
    EXPECT_TRUE(sink.contains("_Acp2TimeCancelCallback Invalid timer"));
    EXPECT_TRUE(sink.contains("no context3!"));
    EXPECT_EQ(f.timer.context3, nullptr);

    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 30, onFired));
    settle();
    EXPECT_NE(f.timer.context3, nullptr);
    Acp2ProtocolMgr::Acp2TimeCancelCallback(&f.timer);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(fired.count, 0);
    EXPECT_NE(f.timer.context3, nullptr);

    Acp2ProtocolMgr::Acp2TimeCleanupCallback(&f.timer);
    EXPECT_EQ(f.timer.context3, nullptr);
    sink.clear();
    Acp2ProtocolMgr::Acp2TimeCleanupCallback(&f.timer);
    EXPECT_TRUE(sink.contains("_Acp2TimeCleanupCallback Invalid timer"));
}

TEST_F(Acp2LinkTimerTest, NothingFiresForAPortThatIsShuttingDown) {
    TimerFixture f(port.get());
    ASSERT_TRUE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&f.timer, 20, onFired));
    settle();
    port->shuttingDown = true;
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(fired.count, 0);

    // A timer of a link without a port is refused at once.
    TimerFixture orphan(nullptr);
    EXPECT_FALSE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(&orphan.timer, 1, onFired));
    EXPECT_FALSE(Acp2ProtocolMgr::Acp2TimeCallbackRequest(nullptr, 1, onFired));
    EXPECT_TRUE(sink.contains("Invalid timer("));
}

TEST(Acp2ProtocolMgrHooks, FillTheTimerSlotsOfTheLinkHooks) {
    Acp2LinkPlatform_st hooks{};
    Acp2ProtocolMgr::installTimerHooks(hooks);
    EXPECT_EQ(hooks.Acp2TimeCallbackRequest, &Acp2ProtocolMgr::Acp2TimeCallbackRequest);
    EXPECT_EQ(hooks.Acp2TimeCancelCallback, &Acp2ProtocolMgr::Acp2TimeCancelCallback);
    EXPECT_EQ(hooks.Acp2TimeCleanupCallback, &Acp2ProtocolMgr::Acp2TimeCleanupCallback);
    EXPECT_EQ(hooks.Acp2LinkSendPacketCB, nullptr);
    EXPECT_EQ(Acp2ProtocolMgr::sharedInstance().TimerQ()->label(), "com.ovrin.accylinkd.timer");
}

}  // namespace
}  // namespace accessory
