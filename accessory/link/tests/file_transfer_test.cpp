// File transfers over a connected link pair: the device's transfers against
// the accessory's side of the buffer session, clean and under the seeded
// loss schedule, and the buffer IDs the link hands out.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "accessory/link/device_fsm.h"
#include "accessory/link/file_transfer.h"
#include "accessory/link/link_log.h"
#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/list_array.h"
#include "accessory/link/tests/sim_link.h"
#include "platform/log/log.h"

namespace accessory::test {
namespace {

constexpr uint8_t kBufferSession = 3;

// The generator's output is fixed by the standard, so equal size and seed give equal bytes in
// every run. Different seeds make buffers that can be told apart when their order matters.
Bytes pattern(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Moves only when a test adds to it, so simulated link time never makes a transfer time out. It is
// not set back between tests, which therefore rely on differences and not on absolute values.
std::atomic<uint32_t> gNow{1000};
uint32_t testNow() { return gNow.load(); }

// One device-side transfer with everything its callbacks saw.
struct DeviceTransfer {
    Acp2FileTransfer_st x{};
    int ends = 0;
    std::vector<int> statuses;
    std::vector<Bytes> got;  // the buffer each time the owner was offered it
    std::vector<int> gotStates;
    bool keepBuffer = false;  // answer the data callback with false
    std::function<void(DeviceTransfer &)> onEnd;

    // Counts each call and then lets the test react from inside the callback, which is how the
    // stream test supplies its next buffer.
    static void endCB(Acp2FileTransfer_st *, void *ui) {
        auto *t = static_cast<DeviceTransfer *>(ui);
        ++t->ends;
        if (t->onEnd) t->onEnd(*t);
    }
    // Copies the bytes at once, because the transfer may free its buffer after this returns. The
    // result is that permission: true lets the buffer go, and keepBuffer turns it into false. A
    // null buffer is recorded as an empty offer, so failures and cancels are counted too.
    static bool gotCB(Acp2FileTransfer_st *x, void *ui) {
        auto *t = static_cast<DeviceTransfer *>(ui);
        t->got.emplace_back(x->pBuffer ? Bytes(x->pBuffer, x->pBuffer + x->buffSentSize) : Bytes{});
        t->gotStates.push_back(x->state);
        return !t->keepBuffer;
    }
    static void timerCB(Acp2FileTransfer_st *, int status, void *ui) {
        static_cast<DeviceTransfer *>(ui)->statuses.push_back(status);
    }
};

class FileTransfer : public ::testing::Test {
  protected:
    // The clock and the receive limit are not tied to a link or a transfer, so they are set afresh
    // here. A test that stopped early cannot pass its own limit on to the next one.
    void SetUp() override {
        Acp2LogEnable(kAcp2LogLevelLog);
        Acp2FileTransferSetClock(&testNow);
        Acp2FileTransferSetMaxRecvSize(kAcp2FileTransferDefaultMaxRecvSize);
    }
    void TearDown() override {
        // Transfers are deleted while sim still exists, since they were created on its link; the
        // fixture's members are destroyed only after this.
        for (auto &t : transfers) Acp2FileTransferDelete(&t->x);
        transfers.clear();
        Acp2FileTransferSetClock(nullptr);
    }

    // Replaces the whole simulated pair. Tests that call it in a loop first delete and clear their
    // transfers, because those refer to the link that goes away here. The file transfer peer is
    // rebuilt as well, since it holds a reference into the old pair.
    void connect(uint8_t bufferVersion = 1, uint64_t seed = 1, uint16_t peerPacketSize = 512) {
        SimLink::Options o;
        o.seed = seed;
        o.recordSent = false;
        o.peer.maxPacketSize = peerPacketSize;
        o.peer.sessions.push_back({kBufferSession, kAcp2ServiceTypeBuffer, bufferVersion, false});
        sim = std::make_unique<SimLink>(o);
        ftPeer = std::make_unique<FileTransferPeer>(sim->peer(), kBufferSession);
        ftPeer->version = bufferVersion;
        // Routes each payload by its first byte, the buffer ID, as an owner of several transfers
        // would. A datagram for an ID without a transfer is dropped.
        sim->onPayload = [this](uint8_t session, const uint8_t *p, uint32_t len) {
            if (session != kBufferSession || len < 1) return;
            for (auto &t : transfers)
                if (t->x.bufferID == p[0]) Acp2FileTransferHandleRecv(&t->x, p, len);
        };
        ASSERT_TRUE(sim->connect());
    }

    // Takes a device-side ID from the link; there is no data callback, as nothing is received on
    // it.
    DeviceTransfer &sender() {
        uint8_t id = 0;
        EXPECT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &id), 1);
        return make(id, false, false);
    }
    // The ID is given by the test, since on a receive the accessory chooses it. Without the data
    // callback the transfer keeps the received bytes itself.
    DeviceTransfer &receiver(uint8_t id, bool withGotCB = true, bool stream = false) {
        return make(id, withGotCB, stream);
    }
    DeviceTransfer &make(uint8_t id, bool withGotCB, bool stream) {
        // Each transfer is held by pointer so that its address survives growth of the vector; that
        // address is the context passed to the callbacks.
        transfers.push_back(std::make_unique<DeviceTransfer>());
        DeviceTransfer &t = *transfers.back();
        Acp2FileTransferCreate(sim->link(), kBufferSession, id, withGotCB ? &DeviceTransfer::gotCB : nullptr, &t, stream,
                               &t.x);
        Acp2FileTransferSetTimerStatusCB(&t.x, &DeviceTransfer::timerCB, &t);
        return t;
    }
    // The 20000 limit makes a transfer that never reaches its state fail the test instead of
    // hanging it.
    bool runUntil(const std::function<bool()> &pred) { return sim->runUntil(pred, 20000); }

    std::unique_ptr<SimLink> sim;
    std::unique_ptr<FileTransferPeer> ftPeer;
    std::vector<std::unique_ptr<DeviceTransfer>> transfers;
};

// --- Sending ---

struct SendCase {
    const char *name;
    size_t size;
    Schedule loss;
    FileTransferPeer::LastReply reply;
    int endState;
};

// The sizes cover one datagram, a transfer over many packets, and no data at all, where a datagram
// must still be sent to carry the last flag.
const SendCase kSendCases[] = {
    {"one packet", 100, {}, FileTransferPeer::LastReply::Success, kAcp2FileTransferStateFinishSend},
    {"many packets", 20000, {}, FileTransferPeer::LastReply::Success, kAcp2FileTransferStateFinishSend},
    {"many packets, lossy", 20000, {.drop = 10, .duplicate = 5, .delay = 10},
     FileTransferPeer::LastReply::Success, kAcp2FileTransferStateFinishSend},
    {"empty", 0, {}, FileTransferPeer::LastReply::Success, kAcp2FileTransferStateFinishSend},
    {"accessory answers Failure", 3000, {}, FileTransferPeer::LastReply::Failure, kAcp2FileTransferStateFailSend},
};

TEST_F(FileTransfer, SendsTheBytesInDatagramsAndEndsOnTheAccessorysStatus) {
    for (const SendCase &c : kSendCases) {
        SCOPED_TRACE(c.name);
        // The fixed seed makes the loss pattern repeatable, so a failing row fails the same way
        // again.
        connect(1, 3);
        sim->toPeer().setSchedule(c.loss);
        // Only drops are copied to the way back; the accessory's answers are neither duplicated
        // nor delayed.
        sim->toDevice().setSchedule({.drop = c.loss.drop});
        ftPeer->lastReply = c.reply;
        Bytes data = pattern(c.size);
        DeviceTransfer &t = sender();
        ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), &DeviceTransfer::endCB, &t,
                                        false, false),
                  1);
        ASSERT_TRUE(runUntil([&] { return t.x.state == c.endState; })) << "state " << t.x.state;
        const PeerIncoming &in = ftPeer->incoming[t.x.bufferID];
        EXPECT_EQ(in.totalSize, c.size);
        // Ten bytes are the buffer ID, the type and the 8-byte size.
        EXPECT_EQ(in.setup.size(), 10u);  // version 1: size only
        EXPECT_EQ(in.data, data);
        ASSERT_FALSE(in.flags.empty());
        // 0x80 marks the first datagram and 0x40 the last.
        EXPECT_EQ(in.flags.front() & 0x80, 0x80);
        EXPECT_EQ(in.flags.back() & 0x40, 0x40);
        if (c.size <= 100) {
            // With up to 100 bytes everything fits one datagram, so both marks meet in it: 0x80 |
            // 0x40 is 0xC0.
            EXPECT_EQ(in.flags, std::vector<uint8_t>{0xC0});
        }
        // Written as i + 1 < size so that nothing is subtracted from an unsigned size; with one or
        // two datagrams there is no middle to check.
        for (size_t i = 1; i + 1 < in.flags.size(); ++i) EXPECT_EQ(in.flags[i], 0);
        // The end callback ran once for the last packet queued and once for the end.
        EXPECT_EQ(t.ends, 2);
        // The last timer report is the reset of the wait for the accessory's status, so no timer
        // is left running after either ending.
        EXPECT_EQ(t.statuses.back(), kAcp2FileTransferTimerStatusWaitEndReset);
        // Shows that the schedule really lost packets and that the data arrived by being sent
        // again.
        if (c.loss.drop) {
            EXPECT_GT(sim->link()->stats.retransmissions, 0u);
        }
        Acp2FileTransferDelete(&t.x);
        transfers.clear();
    }
}

TEST_F(FileTransfer, VersionTwoSetupCarriesTheTypeAndItsData) {
    connect(2);
    DeviceTransfer &t = sender();
    Acp2FileTransferTypeData_st td{};
    td.data.libItem.pid = 0x0102030405060708ull;
    std::strcpy(td.data.libItem.libUUID, "LIB-1");
    // Eight bytes of pid and six of text: the five characters of LIB-1 and their terminator.
    td.len = 8 + 6;
    ASSERT_EQ(Acp2FileTransferSetType(&t.x, 4, &td), 1);
    Bytes data = pattern(40);
    ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), nullptr, nullptr, false, false), 1);
    ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishSend; }));
    const Bytes &s = ftPeer->incoming[t.x.bufferID].setup;
    // 26 bytes in all: ID and type 4 for Setup, the size 40 in eight bytes, the transfer type 4 in
    // two, then the 14 bytes of type data. Numbers go out high byte first, whatever the order in
    // memory.
    Bytes want{t.x.bufferID, 4, 0, 0, 0, 0, 0, 0, 0, 40, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 'L', 'I', 'B', '-', '1', 0};
    EXPECT_EQ(s, want);
}

// A type is stored only with type data that suits it. Type 1 is taken with 32 bytes but not with
// 3, and types 2 and 0xFFFE are taken with none.
TEST_F(FileTransfer, SetTypeStoresOnlyWhatTheTypeAllows) {
    connect(2);
    DeviceTransfer &t = sender();
    Acp2FileTransferTypeData_st call{};
    call.len = 32;
    Acp2FileTransferTypeData_st shortLib{};
    // Eight bytes cover the pid alone and leave not even a terminator for the text, so type 4 must
    // refuse it.
    shortLib.len = 8;
    Acp2FileTransferTypeData_st some{};
    some.len = 3;
    struct {
        uint16_t type;
        const Acp2FileTransferTypeData_st *td;
        int stored;
    } cases[] = {{1, &call, 1},      {1, &some, 0},     {4, &shortLib, 0}, {2, nullptr, 1},
                 {3, &some, 0},      {0xFFFE, nullptr, 1}, {8, nullptr, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        // A marker value that no row uses, so a refused call can be seen to leave the field
        // untouched.
        t.x.type = 0xABCD;
        EXPECT_EQ(Acp2FileTransferSetType(&t.x, c.type, c.td), c.stored);
        EXPECT_EQ(t.x.type, c.stored ? c.type : 0xABCD);
    }
}

TEST_F(FileTransfer, AStreamSendsEachBufferTheOwnerHandsOn) {
    connect();
    // The transfer works from these buffers by pointer, so they must live until it has finished.
    // The sizes mix buffers that need several packets with one that is tiny.
    Bytes parts[3] = {pattern(1500, 1), pattern(10, 2), pattern(2600, 3)};
    DeviceTransfer &t = sender();
    int next = 1;
    t.onEnd = [&](DeviceTransfer &d) {
        // The callback also runs at the end of the transfer; checking the state and the count
        // keeps it from handing on a buffer then.
        if (next < 3 && (d.x.state == kAcp2FileTransferStateSend || d.x.state == kAcp2FileTransferStatePauseSend)) {
            Bytes &b = parts[next];
            ++next;
            // next has already been raised, so next == 3 is true exactly when the third and final
            // buffer is handed over.
            Acp2FileTransferSendNext(&d.x, b.data(), b.size(), false, next == 3);
        }
    };
    // The total is passed as 0 because a stream does not know it yet, and the Setup then announces
    // 0.
    ASSERT_EQ(Acp2FileTransferStart(&t.x, parts[0].data(), parts[0].size(), 0, &DeviceTransfer::endCB, &t, true, false),
              1);
    ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishSend; })) << "state " << t.x.state;
    Bytes all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    const PeerIncoming &in = ftPeer->incoming[t.x.bufferID];
    EXPECT_EQ(in.totalSize, 0u);  // unknown at the start
    EXPECT_EQ(in.data, all);
    EXPECT_EQ(in.flags.back() & 0x40, 0x40);
}

TEST_F(FileTransfer, PauseIsAnsweredAndTheTransferGoesOnWhenResumed) {
    for (bool accessoryResumes : {true, false}) {
        SCOPED_TRACE(accessoryResumes);
        connect();
        ftPeer->pauseAfter = 2;
        Bytes data = pattern(20000);
        DeviceTransfer &t = sender();
        ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), nullptr, nullptr, false, false), 1);
        const uint8_t id = t.x.bufferID;
        // The state alone is not enough, because a transfer also passes through PauseSend between
        // Setup and Send. The one control datagram at the accessory proves that the pause was
        // asked for and answered.
        ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStatePauseSend && ftPeer->incoming[id].controls.size() == 1; }));
        EXPECT_EQ(ftPeer->incoming[id].controls[0], kAcp2FileTransferDatagramPause);
        // Lets data already on its way arrive first, so heldAt is the amount at which the transfer
        // really stands still.
        sim->settle();
        const size_t heldAt = ftPeer->incoming[id].data.size();
        EXPECT_LT(heldAt, data.size());
        // Either side may end the pause: the accessory with another Start, or the owner with
        // Resume.
        if (accessoryResumes) {
            ftPeer->sendControl(id, kAcp2FileTransferDatagramStart);
        } else {
            EXPECT_EQ(Acp2FileTransferResume(&t.x), 1);
        }
        ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishSend; }));
        // Equality with the whole pattern shows that nothing was lost or sent twice around the
        // pause.
        EXPECT_EQ(ftPeer->incoming[id].data, data);
        Acp2FileTransferDelete(&t.x);
        transfers.clear();
    }
}

TEST_F(FileTransfer, CancelFromEitherSideEndsTheSend) {
    for (bool accessoryCancels : {true, false}) {
        SCOPED_TRACE(accessoryCancels);
        connect();
        ftPeer->pauseAfter = 1;  // hold it mid-way
        Bytes data = pattern(20000);
        DeviceTransfer &t = sender();
        ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), &DeviceTransfer::endCB, &t, false,
                                        false),
                  1);
        const uint8_t id = t.x.bufferID;
        ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStatePauseSend && !ftPeer->incoming[id].controls.empty(); }));
        if (accessoryCancels) ftPeer->sendControl(id, kAcp2FileTransferDatagramCancel);
        else EXPECT_EQ(Acp2FileTransferCancel(&t.x), 1);
        // The first control datagram was the answer to the pause, so the cancel is the second.
        ASSERT_TRUE(runUntil([&] { return ftPeer->incoming[id].controls.size() == 2; }));
        EXPECT_EQ(t.x.state, kAcp2FileTransferStateCancelSend);
        EXPECT_EQ(ftPeer->incoming[id].controls[1], kAcp2FileTransferDatagramCancel);  // told, or answered
        // The one call is for the cancel itself; the last packet was never queued, so the call
        // that a complete send gets for it is absent.
        EXPECT_EQ(t.ends, 1);
        EXPECT_FALSE(ftPeer->incoming[id].finished);
        Acp2FileTransferDelete(&t.x);
        transfers.clear();
    }
}

TEST_F(FileTransfer, ControlDatagramsInTheWrongStateChangeNothing) {
    connect();
    // With no final answer from the accessory the transfer stays in WaitStatus, which gives the
    // test a steady state to aim at.
    ftPeer->lastReply = FileTransferPeer::LastReply::None;
    Bytes data = pattern(50);
    DeviceTransfer &t = sender();
    ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), nullptr, nullptr, false, false), 1);
    ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateWaitStatus; }));
    const uint8_t id = t.x.bufferID;
    // Start, Pause and Cancel are valid types at the wrong time, and 9 is a type the transfer does
    // not know. Each must return 0 and leave the state alone.
    for (uint8_t type : {kAcp2FileTransferDatagramStart, kAcp2FileTransferDatagramPause, kAcp2FileTransferDatagramCancel,
                         uint8_t{9}}) {
        uint8_t d[2] = {id, type};
        EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, d, 2), 0);
        EXPECT_EQ(t.x.state, kAcp2FileTransferStateWaitStatus);
    }
    // One byte holds an ID but no type, so it is too short to act on.
    uint8_t one[1] = {id};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, one, 1), 0);
    // A Setup leaves the sending transfer and its buffer as they are.
    uint8_t setup[10] = {id, kAcp2FileTransferDatagramSetup, 0, 0, 0, 0, 0, 0, 0, 8};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 0);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateWaitStatus);
    // The pointer is still the caller's own array, which also shows that a send works from the
    // owner's memory.
    EXPECT_EQ(t.x.pBuffer, data.data());
    EXPECT_EQ(t.x.totalSize, data.size());
    // Data for a sending transfer touches no buffer.
    uint8_t dataDatagram[4] = {id, 0xC0, 1, 2};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, dataDatagram, 4), 0);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateWaitStatus);
}

// Fills the send list between Setup and Start, so that the first data packet has nowhere to go.
// The transfer must then fail at once instead of waiting for a status that cannot come.
TEST_F(FileTransfer, ADataPacketThatCannotBeQueuedFailsTheSendAndTellsTheOwner) {
    struct Case {
        size_t size;
        // The log text tells the two sending paths apart, so its spelling must match the logged
        // line letter for letter.
        const char *line;
    } cases[] = {
        {100, "Failed to Acp2LinkQueueSendDataPAcket, delete packet="},     // the rest of the buffer
        {20000, "Failed to Acp2LinkQueueSendDataPacket, delete packet="},   // a full packet
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        connect();
        Bytes data = pattern(c.size);
        DeviceTransfer &t = sender();
        ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), &DeviceTransfer::endCB, &t, false,
                                        false),
                  1);
        // The buffer session's send list fills up before the accessory's Start.
        Acp2ListArray *list = sim->link()->sessionSendLists[kAcp2ServiceTypeBuffer];
        const uint8_t filler[3] = {0x7F, 0, 0};
        // The simulation is not run while the list fills, so nothing drains it. The filler carries
        // ID 0x7F, which no transfer here uses.
        while (Acp2ListArrayGetFreeCount(list) > 0) {
            Acp2Packet_st *p = Acp2PacketCreateDataPacket(sim->link(), 0, 0, filler, sizeof filler, kBufferSession);
            ASSERT_EQ(Acp2LinkQueueSendDataPacket(sim->link(), p, kBufferSession, nullptr, nullptr, nullptr, false), 1);
            // Gives up the test's own reference once the packet has been queued.
            Acp2PacketRelease(p);
        }
        // Created after the filling, so it catches only what the Start below causes to be logged.
        platform::log::MemorySink sink;
        uint8_t start[2] = {t.x.bufferID, kAcp2FileTransferDatagramStart};
        // The Start is handed in directly, because running the link to deliver one would also
        // empty the list.
        EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, start, sizeof start), 1);
        EXPECT_EQ(t.x.state, kAcp2FileTransferStateFailSend);
        EXPECT_TRUE(sink.contains(c.line));
        EXPECT_EQ(t.x.sentSize, 0u);
        EXPECT_EQ(t.ends, 1);
        EXPECT_EQ(t.statuses.back(), kAcp2FileTransferTimerStatusWaitEndReset);
        // With a limit of 0 a running timer would be due at once, so false shows that none is
        // running.
        EXPECT_FALSE(Acp2FileTransferCheckTimeout(&t.x, 0));
        Acp2FileTransferDelete(&t.x);
        transfers.clear();
    }
}

TEST_F(FileTransfer, AMissingStatusIsATimeoutOnceTheOwnersTimeHasPassed) {
    connect();
    ftPeer->lastReply = FileTransferPeer::LastReply::None;
    Bytes data = pattern(50);
    DeviceTransfer &t = sender();
    ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), nullptr, nullptr, false, false), 1);
    ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateWaitStatus; }));
    // The setup timer is set and then reset when the accessory starts the transfer; the wait for
    // its status then sets the second one.
    EXPECT_EQ(t.statuses, (std::vector<int>{kAcp2FileTransferTimerStatusSetupSet, kAcp2FileTransferTimerStatusSetupReset,
                                            kAcp2FileTransferTimerStatusWaitEndSet}));
    EXPECT_FALSE(Acp2FileTransferCheckTimeout(&t.x, 5000));
    // The bound is inclusive: 4999 ms after the timer was set is still in time, and 5000 is a
    // timeout.
    gNow += 4999;
    EXPECT_FALSE(Acp2FileTransferCheckTimeout(&t.x, 5000));
    gNow += 1;  // a timer armed for 5000 ms fires now and finds it due
    EXPECT_TRUE(Acp2FileTransferCheckTimeout(&t.x, 5000));
    Acp2FileTransferCleanup(&t.x);
    EXPECT_EQ(t.statuses.back(), kAcp2FileTransferTimerStatusCleanup);
    // After the cleanup the timer is gone, so the same elapsed time no longer counts.
    EXPECT_FALSE(Acp2FileTransferCheckTimeout(&t.x, 5000));
}

// --- Receiving ---

TEST_F(FileTransfer, ReceivesTheAccessorysTransferAndHandsTheBytesToTheOwnerFirst) {
    for (bool withOwner : {true, false}) {
        SCOPED_TRACE(withOwner);
        connect(1, 5);
        sim->toDevice().setSchedule({.drop = 10, .duplicate = 5});
        DeviceTransfer &t = receiver(0x05, withOwner);
        Bytes data = pattern(9000);
        // 9000 bytes in pieces of 200 make 45 datagrams, enough for the drops and duplicates to
        // show up in the order of the data.
        ftPeer->sendTransfer(0x05, data, 0xFFFF, {}, 200);
        ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishRecv; }));
        EXPECT_EQ(ftPeer->outgoing[0x05].controls.front(), kAcp2FileTransferDatagramStart);
        if (withOwner) {
            ASSERT_EQ(t.got.size(), 1u);
            EXPECT_EQ(t.got[0], data);
            EXPECT_EQ(t.x.pBuffer, nullptr);  // freed once the owner had it
            // With a data callback the transfer leaves the final answer to the owner, so up to
            // here the accessory has only had the Start.
            EXPECT_EQ(ftPeer->outgoing[0x05].controls.size(), 1u);  // Success waits for the owner
            EXPECT_EQ(Acp2FileTransferSuccess(&t.x), 1);
        } else {
            // Without a callback the bytes stay in the transfer's buffer and Success goes out by
            // itself; sentSize counts the received bytes here.
            EXPECT_EQ(Bytes(t.x.pBuffer, t.x.pBuffer + t.x.sentSize), data);
        }
        ASSERT_TRUE(runUntil([&] { return ftPeer->outgoing[0x05].controls.size() == 2; }));
        EXPECT_EQ(ftPeer->outgoing[0x05].controls[1], kAcp2FileTransferDatagramSuccess);
        Acp2FileTransferDelete(&t.x);  // frees what the transfer kept
        transfers.clear();
    }
}

TEST_F(FileTransfer, AStreamReceiveOffersEachPacket) {
    connect();
    DeviceTransfer &t = receiver(0x06, true, true);
    Bytes data = pattern(1000);
    // The announced size is 0, so the receiver cannot know the total and must rely on the last
    // flag.
    ftPeer->sendTransfer(0x06, data, 0xFFFF, {}, 300, 0);
    ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishRecv; }));
    // 1000 bytes in pieces of 300 arrive as 300, 300, 300 and 100, and each is offered separately.
    ASSERT_EQ(t.got.size(), 4u);
    Bytes all;
    for (auto &g : t.got) all.insert(all.end(), g.begin(), g.end());
    EXPECT_EQ(all, data);
}

TEST_F(FileTransfer, VersionTwoSetupTypeDataIsKeptWithinItsFieldAndItsLengthTrue) {
    connect(2);
    struct Case {
        std::string uid;
        size_t kept;
    } cases[] = {{"SHORT-UID", 9}, {std::string(70, 'U'), 59}};
    uint8_t id = 0x10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid.size());
        DeviceTransfer &t = receiver(id);
        // The length is given because the literal begins with zero bytes, at which a plain string
        // conversion would stop. The eight bytes are the pid 0x1234, high byte first.
        std::string raw("\0\0\0\0\0\0\x12\x34", 8);
        raw += c.uid;
        Bytes td(raw.begin(), raw.end());
        td.push_back(0);
        ftPeer->sendTransfer(id, pattern(10), 7, td);
        ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishRecv; }));
        EXPECT_EQ(t.x.type, 7);
        EXPECT_EQ(t.x.typeData.data.libItem.pid, 0x1234u);
        EXPECT_EQ(std::string(t.x.typeData.data.libItem.libUUID), c.uid.substr(0, c.kept));
        // The length tells what was stored and not what was sent: 8 + 9 + 1 is 18 for the short
        // text and 8 + 59 + 1 is 68 for the cut one.
        EXPECT_EQ(t.x.typeData.len, 8 + c.kept + 1);
        // The earlier transfer stays in the list and payloads are routed by ID, so the next row
        // needs an ID of its own.
        ++id;
    }
}

TEST_F(FileTransfer, AReceiveThatCannotBeHeldFailsAndWritesNothing) {
    struct Case {
        const char *name;
        uint64_t announced;
        uint32_t poolBound;
        uint64_t maxRecv;
    } cases[] = {
        {"low word above the setting, high word set", 0x0000000100001000ull, 0, 4095},
        {"size above the setting", 4096, 0, 4095},
        {"no buffer to be had", 4096, 1024, kAcp2FileTransferDefaultMaxRecvSize},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        Acp2FileTransferSetMaxRecvSize(c.maxRecv);
        sim->link()->generalPool->buffSize = c.poolBound;
        DeviceTransfer &t = receiver(0x07);
        ftPeer->sendTransfer(0x07, pattern(4096), 0xFFFF, {}, 0, c.announced);
        ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFailRecv; })) << t.x.state;
        // Gives data still in flight the time to arrive, so the checks below also prove that a
        // failed receive stores none of it.
        sim->settle();
        EXPECT_EQ(t.x.pBuffer, nullptr);
        EXPECT_EQ(t.x.sentSize, 0u);
        ASSERT_EQ(t.gotStates.size(), 1u);  // the owner hears the end
        EXPECT_EQ(t.gotStates[0], kAcp2FileTransferStateFailRecv);
        ASSERT_FALSE(ftPeer->outgoing[0x07].controls.empty());
        // The accessory is told to stop, whichever reason the receive failed for.
        EXPECT_EQ(ftPeer->outgoing[0x07].controls.back(), kAcp2FileTransferDatagramCancel);
        Acp2FileTransferDelete(&t.x);
        transfers.clear();
        Acp2FileTransferSetMaxRecvSize(kAcp2FileTransferDefaultMaxRecvSize);
    }
}

TEST_F(FileTransfer, DataBeyondTheAnnouncedSizeIsCutAndDataBeforeTheFirstPacketIgnored) {
    connect();
    DeviceTransfer &t = receiver(0x08, true);
    t.keepBuffer = true;
    uint8_t setup[10] = {0x08, 4, 0, 0, 0, 0, 0, 0, 0, 4};
    ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 1);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateRecv);
    // Flags 0 mean neither first nor last; before a first packet such data is refused, and no
    // buffer is made for it.
    uint8_t early[4] = {0x08, 0x00, 9, 9};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, early, sizeof early), 0);
    EXPECT_EQ(t.x.pBuffer, nullptr);
    // Six data bytes against an announced total of 4: the first four are kept and 5 and 6 are
    // dropped.
    uint8_t all[8] = {0x08, 0xC0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, all, sizeof all), 1);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateFinishRecv);
    ASSERT_EQ(t.got.size(), 1u);
    EXPECT_EQ(t.got[0], (Bytes{1, 2, 3, 4}));
    // A new Setup frees what an earlier use kept.
    uint8_t again[10] = {0x08, 4, 0, 0, 0, 0, 0, 0, 0, 2};
    ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, again, sizeof again), 1);
    EXPECT_EQ(t.x.pBuffer, nullptr);
    EXPECT_EQ(t.x.totalSize, 2u);
}

TEST_F(FileTransfer, ASetupTakesTheLowWordOfItsSizeAsTheTotal) {
    connect();
    DeviceTransfer &t = receiver(0x0B, true);
    t.keepBuffer = true;
    // The eight size bytes read 0x0000000100000010; the low word is 0x10, so the total is 16.
    uint8_t setup[10] = {0x0B, 4, 0, 0, 0, 1, 0, 0, 0, 0x10};
    ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 1);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateRecv);
    EXPECT_EQ(t.x.totalSize, 16u);
    Bytes d{0x0B, 0xC0};
    Bytes body = pattern(16);
    d.insert(d.end(), body.begin(), body.end());
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, d.data(), d.size()), 1);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateFinishRecv);
    ASSERT_EQ(t.got.size(), 1u);
    EXPECT_EQ(t.got[0], body);
}

// The total is 5 and the datagrams carry 3, 3 and 2 bytes. The first is kept whole, the second is
// cut to 2, and the last adds nothing but still finishes the transfer.
TEST_F(FileTransfer, AStreamReceiveIsCutAtItsKnownTotal) {
    connect();
    DeviceTransfer &t = receiver(0x0C, true, true);
    uint8_t setup[10] = {0x0C, 4, 0, 0, 0, 0, 0, 0, 0, 5};
    ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 1);
    uint8_t first[5] = {0x0C, 0x80, 1, 2, 3};
    uint8_t beyond[5] = {0x0C, 0x00, 4, 5, 6};
    uint8_t last[4] = {0x0C, 0x40, 7, 8};
    // Data that does not finish the transfer returns 0 even when it is accepted; the datagram with
    // the last flag returns 1.
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, first, sizeof first), 0);
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, beyond, sizeof beyond), 0);
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, last, sizeof last), 1);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateFinishRecv);
    EXPECT_EQ(t.x.sentSize, 5u);
    Bytes all;
    for (auto &g : t.got) all.insert(all.end(), g.begin(), g.end());
    EXPECT_EQ(all, (Bytes{1, 2, 3, 4, 5}));
}

// A local cancel's end state follows whose ID it is, not the direction.
TEST_F(FileTransfer, ALocalCancelEndsByTheOwnerOfTheBufferID) {
    connect();
    struct Case {
        uint8_t id;
        // 0x05 has the high bit clear and is the accessory's; 0x85 has it set and is one of the
        // device's IDs. Both transfers are receiving when they are cancelled.
        int endState;
    } cases[] = {{0x05, kAcp2FileTransferStateCancelRecv}, {0x85, kAcp2FileTransferStateCancelSend}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.id));
        DeviceTransfer &t = receiver(c.id, true);
        uint8_t setup[10] = {c.id, 4, 0, 0, 0, 0, 0, 0, 0, 8};
        ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 1);
        ASSERT_EQ(t.x.state, kAcp2FileTransferStateRecv);
        EXPECT_EQ(Acp2FileTransferCancel(&t.x), 1);
        EXPECT_EQ(t.x.state, c.endState);
        // The accessory is told.
        ASSERT_TRUE(runUntil([&] {
            // Looked up with find, because indexing outgoing would add an entry, and the peer
            // would then treat the device's datagrams for that ID as answers to a transfer of its
            // own.
            auto out = ftPeer->outgoing.find(c.id);
            const auto &controls = out != ftPeer->outgoing.end() ? out->second.controls : ftPeer->incoming[c.id].controls;
            return !controls.empty() && controls.back() == kAcp2FileTransferDatagramCancel;
        }));
    }
}

TEST_F(FileTransfer, TheAccessoryCancellingAReceiveEndsItForTheOwner) {
    connect();
    DeviceTransfer &t = receiver(0x09, true);
    uint8_t setup[10] = {0x09, 4, 0, 0, 0, 0, 0, 0, 0, 8};
    ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 1);
    // Two of the eight bytes arrive before the cancel, so the transfer ends while it holds a
    // partial buffer.
    uint8_t part[4] = {0x09, 0x80, 1, 2};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, part, sizeof part), 0);
    uint8_t cancel[2] = {0x09, kAcp2FileTransferDatagramCancel};
    EXPECT_EQ(Acp2FileTransferHandleRecv(&t.x, cancel, sizeof cancel), 1);
    EXPECT_EQ(t.x.state, kAcp2FileTransferStateCancelRecv);
    // The owner hears once, about the end; the partial data is not offered before that.
    ASSERT_EQ(t.gotStates.size(), 1u);
    EXPECT_EQ(t.gotStates[0], kAcp2FileTransferStateCancelRecv);
}

TEST_F(FileTransfer, ASetupTimesOutWhenNoDataFollows) {
    connect();
    DeviceTransfer &t = receiver(0x0A);
    uint8_t setup[10] = {0x0A, 4, 0, 0, 0, 0, 0, 0, 0, 8};
    ASSERT_EQ(Acp2FileTransferHandleRecv(&t.x, setup, sizeof setup), 1);
    // On a receive the setup timer starts with the accessory's Setup and runs until data comes.
    EXPECT_EQ(t.statuses, std::vector<int>{kAcp2FileTransferTimerStatusSetupSet});
    EXPECT_FALSE(Acp2FileTransferCheckTimeout(&t.x, 5000));
    // No data is sent, so the time alone makes the transfer due.
    gNow += 5000;
    EXPECT_TRUE(Acp2FileTransferCheckTimeout(&t.x, 5000));
}

// --- Buffer IDs ---

TEST_F(FileTransfer, AllBufferIDsTakenThenOneReleasedIsHandedOutAgain) {
    connect();
    std::vector<uint8_t> ids;
    // The device's IDs are those with the high bit set, 0x80 to 0xFF, so there are exactly 128 to
    // take.
    for (int i = 0; i < 128; ++i) {
        uint8_t id = 0;
        ASSERT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &id), 1);
        EXPECT_EQ(id & 0x80, 0x80);
        ids.push_back(id);
    }
    // unique only finds neighbours that are equal, hence the sort; reaching the end means that no
    // ID was given out twice.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    uint8_t id = 0;
    EXPECT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &id), 0);
    // An accessory ID frees none of ours.
    size_t before = sim->events.size();
    // 0x23 differs from 0xA3 only in the high bit, so a release that ignored that bit would free
    // the wrong ID. The call succeeds but frees nothing and raises no event.
    EXPECT_EQ(Acp2FileTransferReleaseBufferID(sim->link(), kBufferSession, 0x23), 1);
    EXPECT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &id), 0);
    EXPECT_EQ(sim->events.size(), before);
    EXPECT_EQ(Acp2FileTransferReleaseBufferID(sim->link(), kBufferSession, 0xA3), 1);
    ASSERT_EQ(sim->events.size(), before + 1);
    EXPECT_EQ(sim->events.back().event, kAcp2LinkEventBufferIDReleased);
    ASSERT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &id), 1);
    // It was the only free ID, so it has to be the one that comes back.
    EXPECT_EQ(id, 0xA3);
    // Only the buffer session has IDs.
    EXPECT_EQ(Acp2FileTransferAllocBufferID(sim->link(), 1, &id), 0);
    EXPECT_EQ(Acp2FileTransferReleaseBufferID(sim->link(), 1, 0xA3), 0);
}

// A link reset in use (here the accessory acknowledging past the window)
// forgets the negotiated sessions; the transfers of the connection end
// after it, and the IDs they held still come back.
TEST_F(FileTransfer, AnIDTakenBeforeALinkResetIsGivenBackAfterIt) {
    connect();
    // Keeps the accessory from negotiating again by itself, so the link stays idle while the ID is
    // released.
    sim->peer().restartOnReset = false;
    uint8_t taken = 0;
    ASSERT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &taken), 1);
    LinkPeer &p = sim->peer();
    // Acknowledges a number five past the last one the device sent. Sequence numbers are one byte,
    // so the cast lets the sum wrap: 253 + 5 gives 2.
    p.transmitPacket(
        Acp2PacketCreateACKPacket(p.packetLink(), p.sentSeq(), static_cast<uint8_t>(sim->link()->sentSeq + 5)));
    sim->settle();
    ASSERT_EQ(sim->state(), kAcp2LinkStateIdle);
    const size_t before = sim->events.size();
    EXPECT_EQ(Acp2FileTransferReleaseBufferID(sim->link(), kBufferSession, taken), 1);
    ASSERT_EQ(sim->events.size(), before + 1);
    EXPECT_EQ(sim->events.back().event, kAcp2LinkEventBufferIDReleased);
    // Negotiated again, every ID is there to take.
    p.sendSyn();
    ASSERT_TRUE(runUntil([&] { return sim->state() == kAcp2LinkStateConnected; }));
    // Taking all 128 proves that the ID held across the reset is available again, as one still
    // marked taken would make the last call fail.
    for (int i = 0; i < 128; ++i) {
        uint8_t id = 0;
        ASSERT_EQ(Acp2FileTransferAllocBufferID(sim->link(), kBufferSession, &id), 1) << i;
    }
}

TEST_F(FileTransfer, EveryStateChangeRaisesTheTransferEvent) {
    connect();
    Bytes data = pattern(10);
    DeviceTransfer &t = sender();
    // Events from connecting come before this mark and are left out of the count.
    size_t before = sim->events.size();
    ASSERT_EQ(Acp2FileTransferStart(&t.x, data.data(), data.size(), data.size(), nullptr, nullptr, false, false), 1);
    ASSERT_TRUE(runUntil([&] { return t.x.state == kAcp2FileTransferStateFinishSend; }));
    int changes = 0;
    for (size_t i = before; i < sim->events.size(); ++i)
        changes += sim->events[i].event == kAcp2LinkEventFileTransferStateChanged;
    EXPECT_EQ(changes, 5);  // Setup, PauseSend, Send, WaitStatus, FinishSend
}

}  // namespace
}  // namespace accessory::test
