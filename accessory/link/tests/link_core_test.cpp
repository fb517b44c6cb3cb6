// The state-machine engine and the DeviceFSM table, the timer table, the
// run loop and the link object's small operations.

#include <gtest/gtest.h>

#include <string>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/link/tests/test_link.h"
#include "platform/log/log.h"

namespace accessory::test {
namespace {

// --- engine ---

std::vector<std::string> gCalls;

void actionA(Acp2FSM_st *fsm, uint8_t *next) {
    gCalls.push_back("A in " + std::to_string(fsm->currentState));
    *next = 1;
}
void actionB(Acp2FSM_st *fsm, uint8_t *) { gCalls.push_back("B in " + std::to_string(fsm->currentState)); }

const Acp2FSMTransition_st kRow0[] = {{actionA, 1, 0}, {nullptr, 2, 2}, {actionB, 9, 3}};
const Acp2FSMTransition_st kRow1[] = {{actionB, 2, 1}};
const Acp2FSMTransition_st kRow2[] = {{actionB, 0, 0}};
const Acp2FSMState_st kStates[] = {{kRow0, 3}, {kRow1, 1}, {kRow2, 1}};

class LinkFSM : public ::testing::Test {
  protected:
    void SetUp() override {
        Acp2LogEnable(kAcp2LogLevelLog);
        gCalls.clear();
        fsm = Acp2FSMCreate(3, 0, 4, kStates, nullptr, "TestFSM", nullptr, nullptr, buf);
    }
    alignas(8) uint8_t buf[sizeof(Acp2FSM_st) + 8];
    Acp2FSM_st *fsm = nullptr;
};

TEST_F(LinkFSM, FollowUpEventRunsInTheNewStateWithinOneCall) {
    Acp2FSMHandleEvent(fsm, 0);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A in 0", "B in 1"}));
    EXPECT_EQ(fsm->currentState, 2);
    EXPECT_EQ(fsm->lastEvent, 4);
}

TEST_F(LinkFSM, UnhandledAndInvalidEventsChangeNothing) {
    platform::log::MemorySink sink;
    Acp2FSMHandleEvent(fsm, 1);  // no transition in state 0
    Acp2FSMHandleEvent(fsm, 2);  // a transition without an action
    EXPECT_EQ(fsm->currentState, 0);
    EXPECT_EQ(sink.count("'TestFSM'"), 2u);
    EXPECT_TRUE(sink.contains("No handler for event(2:) for state(0:)"));
    Acp2FSMHandleEvent(fsm, 4);
    Acp2FSMHandleEvent(nullptr, 0);
    EXPECT_EQ(sink.count("invalid event"), 2u);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(fsm->lastEvent, 4);
}

TEST_F(LinkFSM, NextStateOutOfRangeStops) {
    EXPECT_DEATH(Acp2FSMHandleEvent(fsm, 3), "fsm->currentState < fsm->stateCount");
}

// --- DeviceFSM table, on a real link ---

class DeviceFSMTable : public ::testing::Test {
  protected:
    void SetUp() override { Acp2LogEnable(kAcp2LogLevelLog); }
    SimLink sim{SimLink::Options{}};
    void put(uint8_t state) { sim.link()->fsm->currentState = state; }
    void raise(uint8_t event) { Acp2FSMHandleEvent(sim.link()->fsm, event); }
};

TEST_F(DeviceFSMTable, NullActionsKeepTheState) {
    platform::log::MemorySink sink;
    put(kAcp2LinkStateConnected);
    raise(kAcp2LinkFSMEventSetParams);  // the row names Idle, but there is no handler
    EXPECT_EQ(sim.state(), kAcp2LinkStateConnected);
    put(kAcp2LinkStateIdle);
    raise(kAcp2LinkFSMEventRecvSYNACKBadAck);
    EXPECT_EQ(sim.state(), kAcp2LinkStateIdle);
    EXPECT_EQ(sink.count("No handler"), 2u);
}

TEST_F(DeviceFSMTable, OlderProtocolBadDetectAndOtherFramesAreIgnoredEverywhere) {
    for (uint8_t state = 0; state < kAcp2LinkStateCount; ++state) {
        for (uint8_t event : {kAcp2LinkFSMEventRecvBadDetect, kAcp2LinkFSMEventRecvOtherAcp1Frame}) {
            put(state);
            raise(event);
            EXPECT_EQ(sim.state(), state);
        }
    }
    EXPECT_TRUE(sim.sent.empty());
}

TEST_F(DeviceFSMTable, ResetPastTheSynAckLimitFailsInOneCall) {
    put(kAcp2LinkStateIdle);
    sim.link()->stats.synAckSinceReset = 11;
    raise(kAcp2LinkFSMEventRecvData);  // SendRST sets MaxRetries: Idle, then Failed
    EXPECT_EQ(sim.state(), kAcp2LinkStateFailed);
    EXPECT_TRUE(sim.sent.empty());
}

// --- timers ---

struct TimerHooks {
    std::vector<uint32_t> arms;
    int cancels = 0, cleanups = 0;
    std::vector<std::pair<uint8_t, uint8_t>> expired;  // (ID, type)
} gTimer;

bool recordArm(Acp2Timer_st *, uint32_t delayMs, void (*)(Acp2Timer_st *, uint32_t)) {
    gTimer.arms.push_back(delayMs);
    return true;
}
void recordCancel(Acp2Timer_st *) { ++gTimer.cancels; }
void recordCleanup(Acp2Timer_st *) { ++gTimer.cleanups; }
void recordExpired(Acp2Timer_st *, uint8_t id, uint8_t type, uint32_t) { gTimer.expired.emplace_back(id, type); }

const Acp2LinkPlatform_st kTimerHooks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, recordArm, recordCancel, recordCleanup};

class LinkTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        gTimer = TimerHooks{};
        Acp2LinkSetPlatform(&kTimerHooks);
        buf.resize(Acp2TimeGetBuffSize(4));
        timer = Acp2TimeCreate(nullptr, recordExpired, 4, buf.data());
    }
    void TearDown() override { Acp2LinkSetPlatform(nullptr); }
    std::vector<uint8_t> buf;
    Acp2Timer_st *timer = nullptr;
};

TEST_F(LinkTimer, EqualExpiriesFireInStartOrder) {
    uint8_t a = Acp2TimeStartTimer(timer, 1, 500);
    uint8_t b = Acp2TimeStartTimer(timer, 2, 500);
    uint8_t c = Acp2TimeStartTimer(timer, 3, 100);
    Acp2TimeFired(timer, Acp2TimeGetCurrentTimeMs() + 1000);
    EXPECT_EQ(gTimer.expired, (std::vector<std::pair<uint8_t, uint8_t>>{{c, 3}, {a, 1}, {b, 2}}));
}

TEST_F(LinkTimer, CancellingTheFirstReArmsForTheNext) {
    uint8_t first = Acp2TimeStartTimer(timer, 1, 100);
    Acp2TimeStartTimer(timer, 2, 5000);
    ASSERT_EQ(gTimer.arms.size(), 1u);  // the later one needs no re-arm
    EXPECT_LE(gTimer.arms[0], 100u);
    Acp2TimeCancelTimer(timer, first);
    EXPECT_EQ(gTimer.cancels, 1);
    ASSERT_EQ(gTimer.arms.size(), 2u);
    EXPECT_GT(gTimer.arms[1], 4000u);
    // A fire that comes early only re-arms.
    Acp2TimeFired(timer, Acp2TimeGetCurrentTimeMs());
    EXPECT_TRUE(gTimer.expired.empty());
    EXPECT_EQ(gTimer.arms.size(), 3u);
    Acp2TimeCleanup(timer);
    EXPECT_EQ(gTimer.cleanups, 1);
    EXPECT_EQ(Acp2ListArrayGetCount(timer->timerList), 0);
}

TEST_F(LinkTimer, IDsWrapPastTheInvalidID) {
    timer->nextTimerID = 253;
    std::vector<uint8_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(Acp2TimeStartTimer(timer, 1, 10));
        Acp2TimeFired(timer, Acp2TimeGetCurrentTimeMs() + 100);
    }
    EXPECT_EQ(ids, (std::vector<uint8_t>{253, 254, 0, 1}));
}

TEST_F(LinkTimer, FullTableStillHandsOutAnID) {
    for (int i = 0; i < 4; ++i) Acp2TimeStartTimer(timer, 1, 10);
    EXPECT_EQ(Acp2TimeStartTimer(timer, 1, 10), 4);
    EXPECT_EQ(Acp2ListArrayGetCount(timer->timerList), 4);
}

TEST_F(LinkTimer, SurvivesTheMillisecondClockWrapping) {
    // Entries set just before the 32-bit clock wraps still fire after it.
    Acp2TimerEntry_st e{0xFFFFFFF0u, 7, 1};
    Acp2ListArrayAddItemAfter(timer->timerList, kAcp2ListArrayInvalidIndex, &e);
    Acp2TimeFired(timer, 0x10);
    EXPECT_EQ(gTimer.expired, (std::vector<std::pair<uint8_t, uint8_t>>{{7, 1}}));
}

// --- run loop and link object ---

TEST(LinkRunLoop, AttachAndDetachBeforeARunAreBothHandledAttachFirst) {
    SimLink sim{SimLink::Options{}};
    EXPECT_EQ(sim.state(), kAcp2LinkStateDetached);  // started at creation
    Acp2LinkRunLoopAttach(sim.runLoop());
    Acp2LinkRunLoopDetach(sim.runLoop());
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateDetached);
    EXPECT_EQ(sim.connectedCalls, (std::vector<int>{0}));
    Acp2LinkRunLoopAttach(sim.runLoop());
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateDetect);
}

TEST(LinkObject, SizesQueriesAndWindow) {
    TestLink t(0xFFFF, 1, 127);
    Acp2Link_st *l = t.link;
    Acp2LinkSetDefaultParams(&l->negotiatedParams);
    EXPECT_EQ(Acp2LinkGetMaxSendPayloadSize(l, nullptr), 118u);
    EXPECT_EQ(Acp2LinkGetMaxRecvPacketSize(l), 0xFFFFu);
    EXPECT_TRUE(Acp2LinkCanSend(l));  // nothing acknowledged yet

    l->negotiatedParams.peerMaxOutstandingPackets = 5;
    l->bSentSeqValid = l->bRecvAckValid = 1;
    l->recvAck = 0xFE;
    l->sentSeq = 0x02;
    EXPECT_TRUE(Acp2LinkCanSend(l));  // 4 outstanding, one more fits
    l->sentSeq = 0x03;
    EXPECT_FALSE(Acp2LinkCanSend(l));

    l->negotiatedParams.numSessionInfo = 3;
    l->negotiatedParams.sessionInfo[0] = {4, 0, 1, false};
    l->negotiatedParams.sessionInfo[1] = {5, 2, 1, false};
    l->negotiatedParams.sessionInfo[2] = {6, 2, 1, false};
    EXPECT_EQ(Acp2LinkGetSessionIDForType(l, kAcp2ServiceTypeEA), 6);
    EXPECT_EQ(Acp2LinkGetSessionIDForType(l, kAcp2ServiceTypeTest), 0);
    EXPECT_EQ(Acp2LinkGetSessionInfo(l, 9), nullptr);

    platform::log::MemorySink sink;
    Acp2LinkEventNotify(l, 9, nullptr);
    EXPECT_TRUE(sink.contains("Unknown event(9)!"));
}

TEST(LinkObject, ValidatedCreationRefusesBadParameters) {
    Acp2PacketSYNData_st init = PortInitParams();  // no sessions: not valid on its own
    std::vector<uint8_t> block(Acp2LinkGetBuffSize(8, 0xFFFF));
    EXPECT_EQ(Acp2LinkCreate(kAcp2LinkRoleDevice, nullptr, 1, &init, true, 8, 0xFFFF, block.data()), nullptr);
}

TEST(LinkObjectDeathTest, TooManyPacketsAtOnceStops) {
    EXPECT_DEATH(Acp2LinkGetBuffSize(129, 0xFFFF), "maxPacketSentRcvdAtOnce <= Acp2_LINK_MAX_SESS_PCKS_SUPPORTED");
}

}  // namespace
}  // namespace accessory::test
