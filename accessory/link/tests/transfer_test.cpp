// Session data over a connected link: ordering, windows, cumulative ACKs,
// EAKs, retransmission and its limit, and the seeded loss, duplication and
// reordering of the byte pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_log.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/tests/sim_link.h"
#include "platform/log/log.h"

namespace accessory::test {
namespace {

// Takes the low byte of each draw, so the bytes depend only on the generator's state.
Bytes randomBytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Queues messages on both sessions in both directions (as asked) and returns
// what each side must end up with.
struct Traffic {
    // Byte streams keyed by session number. A key appears with the first message of its session,
    // and map equality compares keys too, so a session that saw no data must be absent on both
    // sides of the comparison.
    std::map<uint8_t, Bytes> toPeer, toDevice;
};

// The total is a floor, not an exact size: the loop stops at the first sum that reaches it, so
// 60000 can end as high as 62999. With both directions on, the same message goes each way but
// counts once. The draws do not depend on the direction flags, so a seed gives the same messages
// for either.
Traffic queueTraffic(SimLink &sim, uint64_t seed, bool deviceSends, bool peerSends, size_t total) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Traffic t;
    for (size_t sent = 0; sent < total;) {
        size_t n = 1 + rng() % 3000;
        uint8_t session = rng() % 2 ? 1 : 2;
        Bytes m = randomBytes(rng, n);
        if (deviceSends) {
            sim.send(session, m);
            // Messages of one session are joined into a single stream, so the tests check byte
            // order within a session but neither message boundaries nor order between sessions.
            t.toPeer[session].insert(t.toPeer[session].end(), m.begin(), m.end());
        }
        if (peerSends) {
            sim.peer().send(session, m);
            t.toDevice[session].insert(t.toDevice[session].end(), m.begin(), m.end());
        }
        sent += n;
    }
    return t;
}

bool delivered(SimLink &sim, const Traffic &t) {
    // Whole streams are compared, so a lost, repeated or swapped byte keeps this false. The empty
    // outbox is required as well, because matching data alone would not show that the device has
    // finished with its packets.
    return sim.outboxEmpty() && sim.peer().received == t.toPeer && sim.received == t.toDevice;
}

uint8_t deviceSentSeq(SimLink &sim) { return sim.link()->sentSeq; }

class LinkTransfer : public ::testing::Test {
  protected:
    // One test of this fixture searches the log text, so the level is set before each test rather
    // than left to whichever test ran earlier.
    void SetUp() override { Acp2LogEnable(kAcp2LogLevelLog); }
};

TEST_F(LinkTransfer, CleanTransferBothWaysInOrderAndWithinThePeersPacketSize) {
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(version);
        SimLink::Options o;
        o.peer.version = version;
        SimLink sim(o);
        ASSERT_TRUE(sim.connect());
        // Marks where the handshake ends, so that only packets sent for the session data count
        // towards the largest size.
        size_t before = sim.sent.size();
        Traffic t = queueTraffic(sim, 11, true, true, 60000);
        ASSERT_TRUE(sim.runUntil([&] { return delivered(sim, t); }, 0));  // no timer needed
        size_t largest = 0;
        for (size_t i = before; i < sim.sent.size(); ++i) largest = std::max(largest, sim.sent[i].size());
        EXPECT_EQ(largest, 512u);  // full packets, never above the accessory's maximum
        EXPECT_EQ(sim.state(), kAcp2LinkStateConnected);
        // Nothing is lost on this pipe, so a single retransmission would mean that an
        // acknowledgement came too late or was not counted.
        EXPECT_EQ(sim.link()->stats.retransmissions, 0u);
    }
}

struct LossCase {
    const char *name;
    // One schedule for each direction of the pipe; an empty one leaves that direction undisturbed.
    // A direction carries the acknowledgements for the opposite data as well, so dropping on one
    // side disturbs both streams.
    Schedule toPeer, toDevice;
    bool deviceSends, peerSends;
    uint8_t version;
};

// The device refuses an acknowledgement more than the accessory's window
// behind what it has sent (RecvInvalid, then RST). So acknowledgements from
// the accessory may be lost or repeated at once, but not held back while
// the device sends: reordering towards the device is exercised where the
// accessory's acknowledgement field cannot go stale (the device sends no data).
const LossCase kLossCases[] = {
    {"drops", {.drop = 10}, {.drop = 10}, true, true, 1},
    {"duplicates", {.duplicate = 20}, {.duplicate = 20}, true, true, 2},
    {"reordered towards the accessory", {.delay = 20, .maxDelay = 4}, {}, true, true, 1},
    {"reordered both ways, accessory sends", {.delay = 20, .maxDelay = 4}, {.delay = 20, .maxDelay = 4}, false, true, 2},
    {"everything, in small chunks with noise",
     {.drop = 5, .duplicate = 5, .delay = 10, .maxDelay = 3, .garbage = 10, .maxChunk = 7},
     {.drop = 5, .duplicate = 5, .garbage = 10, .maxChunk = 3}, true, true, 2},
};

// The parameter is an index into kLossCases and a seed. This fixture does not derive from
// LinkTransfer, so the test body sets the log level itself.
class LinkLossyTransfer : public ::testing::TestWithParam<std::tuple<int, uint64_t>> {};

TEST_P(LinkLossyTransfer, SessionDataArrivesInOrderOnceEach) {
    Acp2LogEnable(kAcp2LogLevelLog);
    const LossCase &c = kLossCases[std::get<0>(GetParam())];
    uint64_t seed = std::get<1>(GetParam());
    SimLink::Options o;
    // The same seed drives the simulated link and the queued traffic, so a failing instance can be
    // repeated from its name alone.
    o.seed = seed;
    o.peer.version = c.version;
    // Small limits make the window matter: 40000 bytes towards the accessory in packets of at most
    // 300 need at least 134 packets, more than twenty windows of 6.
    o.peer.maxOutstanding = 6;
    o.peer.maxPacketSize = 300;
    // The checks below use the peer's counters and the link statistics, not sim.sent, so recording
    // can stay off.
    o.recordSent = false;
    SimLink sim(o);
    ASSERT_TRUE(sim.connect());
    // The schedules are set after connecting, so the handshake runs undisturbed and the losses
    // fall on session data and its acknowledgements.
    sim.toPeer().setSchedule(c.toPeer);
    sim.toDevice().setSchedule(c.toDevice);
    Traffic t = queueTraffic(sim, seed, c.deviceSends, c.peerSends, 40000);
    // Recovery from a loss waits on timers, hence the large allowance here where the clean
    // transfer passes 0.
    ASSERT_TRUE(sim.runUntil([&] { return delivered(sim, t); }, 5000))
        << c.name << ": device got " << sim.received[1].size() << "+" << sim.received[2].size() << " peer got "
        << sim.peer().received[1].size() << "+" << sim.peer().received[2].size();
    EXPECT_EQ(sim.state(), kAcp2LinkStateConnected);
    EXPECT_EQ(sim.peer().resets, 0);
    // The final state alone would not reveal a link that went down and came back; exactly one call
    // with 1 does.
    EXPECT_EQ(std::count(sim.connectedCalls.begin(), sim.connectedCalls.end(), 1), 1);
    // The schedule did what it says.
    const Acp2LinkStats_st &st = sim.link()->stats;
    // From here on, an effect is asserted only where the case's schedule and data directions
    // produce it. Without these checks a schedule that did nothing would still pass the delivery
    // test.
    if (c.toPeer.drop || c.toDevice.drop) {
        EXPECT_GT(st.retransmissions, 0u);
        EXPECT_GT(st.eakRecv + st.eakSent, 0u);
    }
    // The peer's counter is about data packets, so a case in which only the accessory sends has
    // nothing to count here.
    if (c.toPeer.duplicate && c.deviceSends) {
        EXPECT_GT(sim.peer().dataDuplicates, 0);
    }
    if (c.toPeer.delay && c.deviceSends) {
        EXPECT_GT(sim.peer().dataAhead, 0);
    }
    // A drop counts as well as a delay: when one packet is lost, those behind it in the window
    // reach the device first and have to be held.
    if ((c.toDevice.delay || c.toDevice.drop) && c.peerSends) {
        EXPECT_GT(st.outOfSeqHeld, 0u);
    }
}

// Five cases with three seeds each give fifteen instances.
INSTANTIATE_TEST_SUITE_P(SeededSchedules, LinkLossyTransfer,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kLossCases))),
                                            ::testing::Values(uint64_t{1}, uint64_t{2}, uint64_t{3})),
                         [](const auto &info) {
                             std::string n = kLossCases[std::get<0>(info.param)].name;
                             // Test names may hold only letters, digits and underscores, so
                             // "reordered both ways, accessory sends" with seed 2 becomes
                             // reordered_both_ways__accessory_sends_seed2. The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n + "_seed" + std::to_string(std::get<1>(info.param));
                         });

TEST_F(LinkTransfer, WindowOfOneHoldsTheNextPacketUntilTheFirstIsAcknowledged) {
    SimLink::Options o;
    o.peer.maxOutstanding = 1;
    o.peer.maxCumAck = 0;
    SimLink sim(o);
    ASSERT_TRUE(sim.connect());
    // Switched off only after connecting, since the handshake has to complete. From here the first
    // packet stays unacknowledged and fills the window of one.
    sim.peer().answerData = false;
    size_t before = sim.peer().seen.size();
    sim.send(1, Bytes(10, 1));
    sim.send(1, Bytes(10, 2));
    sim.settle();
    EXPECT_EQ(sim.peer().seen.size() - before, 1u);  // the second waits
    EXPECT_TRUE(std::any_of(sim.events.begin(), sim.events.end(),
                            [](const LinkEventSeen &e) { return e.event == kAcp2LinkEventMaxOutstandingReached; }));
    sim.peer().answerData = true;
    Bytes both(10, 1);
    both.insert(both.end(), 10, 2);
    // Exactly ten 1s followed by ten 2s: the held packet goes out after the first, and neither is
    // delivered twice.
    ASSERT_TRUE(sim.runUntil([&] { return sim.peer().received[1] == both; }, 10));
}

// Packets the test writes itself, from the peer's side of the link.
void peerData(SimLink &sim, uint8_t seq, const Bytes &payload, uint8_t session = 1) {
    LinkPeer &p = sim.peer();
    // The caller picks the sequence number, so a test can skip ahead or repeat one. The
    // acknowledgement is the peer's current one, which keeps the packet acceptable to the device
    // in every other respect.
    p.transmitPacket(Acp2PacketCreateDataPacket(p.packetLink(), seq, p.recvSeq(), payload.data(),
                                                static_cast<uint16_t>(payload.size()), session));
}

// Searches from the newest packet back and wants the control byte to match exactly, so a plain ACK
// is not taken for an ACK with EAK. The result points into the peer's record: read it before
// running more traffic. Null means no such packet was seen.
const PeerSeen *lastFromDevice(SimLink &sim, uint8_t control) {
    auto &seen = sim.peer().seen;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if (it->control == control) return &*it;
    }
    return nullptr;
}

TEST_F(LinkTransfer, AheadOfSequenceIsHeldReportedByEakAndDeliveredInOrder) {
    SimLink sim{SimLink::Options{}};
    ASSERT_TRUE(sim.connect());
    uint8_t s = sim.peer().sentSeq();
    // Leaves a gap of two: with s = 100, packet 103 arrives while 101 and 102 are missing. The
    // cast keeps the sum in the 8-bit sequence space when it passes 255.
    peerData(sim, static_cast<uint8_t>(s + 3), {3});
    sim.settle();
    EXPECT_TRUE(sim.received.empty());
    ASSERT_TRUE(sim.advance());  // the cumulative-ACK timer
    sim.settle();
    const PeerSeen *eak = lastFromDevice(sim, kAcp2PacketControlACK | kAcp2PacketControlEAK);
    ASSERT_NE(eak, nullptr);
    EXPECT_EQ(eak->payload, Bytes{static_cast<uint8_t>(s + 3)});
    // The EAK names the held packet, but the cumulative acknowledgement stays at the last one
    // received in order: 103 in the payload, 100 in the header for s = 100.
    EXPECT_EQ(eak->ack, s);
    peerData(sim, static_cast<uint8_t>(s + 1), {1});
    // This packet closes the gap, so the held {3} must follow it without being sent again.
    peerData(sim, static_cast<uint8_t>(s + 2), {2});
    sim.settle();
    EXPECT_EQ(sim.received[1], (Bytes{1, 2, 3}));
}

TEST_F(LinkTransfer, RepeatOfTheLastDataIsAcknowledgedNotDeliveredAgain) {
    SimLink sim{SimLink::Options{}};
    ASSERT_TRUE(sim.connect());
    uint8_t s = static_cast<uint8_t>(sim.peer().sentSeq() + 1);
    peerData(sim, s, {5});
    sim.settle();
    size_t before = sim.sent.size();
    peerData(sim, s, {5});
    sim.settle();
    EXPECT_EQ(sim.received[1], Bytes{5});
    ASSERT_EQ(sim.sent.size(), before + 1);
    EXPECT_EQ(sim.sent.back().size(), 9u);  // a bare ACK
    // Byte 6 of the header is the acknowledgement number. The repeat is answered with the same
    // number, so a sender that missed the first acknowledgement can move on.
    EXPECT_EQ(sim.sent.back()[6], s);
}

TEST_F(LinkTransfer, CumulativeAckAfterMaxCumAckPacketsElseOnTheTimer) {
    SimLink sim{SimLink::Options{}};  // the accessory asks for 3
    ASSERT_TRUE(sim.connect());
    // Nine bytes is a header without payload, and 0x40 in byte 4 is ACK with no other control bit.
    // The count covers everything sent so far, handshake included, so the checks compare against
    // start.
    auto bareAcks = [&] {
        return std::count_if(sim.sent.begin(), sim.sent.end(), [](const Bytes &b) { return b.size() == 9 && b[4] == 0x40; });
    };
    long start = bareAcks();
    uint8_t s = sim.peer().sentSeq();
    peerData(sim, ++s, {1});
    peerData(sim, ++s, {2});
    sim.settle();
    EXPECT_EQ(bareAcks(), start);
    peerData(sim, ++s, {3});
    sim.settle();
    EXPECT_EQ(bareAcks(), start + 1);  // the third at once
    // The third packet's acknowledgement started a new group, so the fourth is the first of its
    // group and has to wait for the timer.
    peerData(sim, ++s, {4});
    sim.settle();
    EXPECT_EQ(bareAcks(), start + 1);
    ASSERT_TRUE(sim.advance());
    sim.settle();
    EXPECT_EQ(bareAcks(), start + 2);
    EXPECT_EQ(sim.sent.back()[6], s);
    EXPECT_EQ(sim.received[1], (Bytes{1, 2, 3, 4}));
}

TEST_F(LinkTransfer, RetryLimitBringsTheConnectionDown) {
    SimLink sim{SimLink::Options{}};
    ASSERT_TRUE(sim.connect());
    sim.peer().answerData = false;
    sim.send(1, Bytes{1, 2, 3});
    ASSERT_TRUE(sim.runUntil([&] { return sim.state() == kAcp2LinkStateFailed; }, 100));
    // The only three-byte payload in this test is the message above, so the length is enough to
    // pick out its copies.
    long copies = std::count_if(sim.peer().seen.begin(), sim.peer().seen.end(),
                                [](const PeerSeen &p) { return p.dataLen == 3; });
    EXPECT_EQ(copies, 31);  // sent once, retransmitted 30 times
    EXPECT_EQ(sim.connectedCalls.back(), 0);
    EXPECT_TRUE(std::any_of(sim.events.begin(), sim.events.end(),
                            [](const LinkEventSeen &e) { return e.event == kAcp2LinkEventRetransmission; }));
}

TEST_F(LinkTransfer, AcknowledgementOutsideTheWindowResetsTheLink) {
    SimLink sim{SimLink::Options{}};
    // Keeps the peer from connecting again after the RST, so that the idle state can still be
    // observed below.
    sim.peer().restartOnReset = false;
    ASSERT_TRUE(sim.connect());
    LinkPeer &p = sim.peer();
    // Acknowledges five packets beyond the last one the device sent: 105 when its last number was
    // 100.
    p.transmitPacket(Acp2PacketCreateACKPacket(p.packetLink(), p.sentSeq(), static_cast<uint8_t>(deviceSentSeq(sim) + 5)));
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateIdle);
    EXPECT_EQ(p.resets, 1);
}

TEST_F(LinkTransfer, LinkCommandsNeedTheNegotiatedFormat) {
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(version);
        SimLink::Options o;
        o.peer.version = version;
        o.peer.commands = {'T', 'U'};
        SimLink sim(o);
        ASSERT_TRUE(sim.connect());
        // The peer offers the same commands for both versions, so the format is set by hand to
        // make it the thing that decides.
        if (version == 1) sim.link()->packetFormat = 1;
        // Created after the handshake, so the strings searched for below come from handling the
        // one command packet.
        platform::log::MemorySink sink;
        Bytes cmd(25, 0);
        cmd[0] = 'T';
        LinkPeer &p = sim.peer();
        p.transmitPacket(Acp2PacketCreatePacket(p.packetLink(), kAcp2PacketControlACK | kAcp2PacketControlCMD,
                                                p.sentSeq(), p.recvSeq(), cmd.data(), 25, 0, true));
        sim.settle();
        EXPECT_EQ(sim.state(), kAcp2LinkStateConnected);
        // In the newer format the command is accepted and becomes an event, which merely finds no
        // handler; in format 1 the packet itself is refused. The link stays connected either way.
        if (version == 2) {
            EXPECT_TRUE(sink.contains("No handler for event(9:)"));
        } else {
            EXPECT_TRUE(sink.contains("Received Invalid Packet (control=0x44"));
        }
    }
}

// Keeps the callbacks in call order, so a test can check sequence as well as number.
struct Notes {
    std::vector<std::string> calls;
};
void noteSent(Acp2Link_st *, void *ctx) { static_cast<Notes *>(ctx)->calls.push_back("sent"); }
void noteReleased(Acp2Link_st *, void *ctx) { static_cast<Notes *>(ctx)->calls.push_back("released"); }

TEST_F(LinkTransfer, QueueingReportsFailuresAndCallsBackOnTheLastPacket) {
    SimLink sim{SimLink::Options{}};
    ASSERT_TRUE(sim.connect());
    Notes refused;
    const uint8_t d[] = {1, 2};
    EXPECT_EQ(Acp2LinkQueueSendData(sim.link(), d, 2, 9, &refused, noteSent, noteReleased, false), 0);  // no such session
    EXPECT_EQ(Acp2LinkQueueSendData(sim.link(), d, 0, 1, &refused, noteSent, noteReleased, false), 0);
    Acp2Packet_st *rst = Acp2PacketCreateRSTPacket(sim.link(), 0);
    EXPECT_EQ(Acp2LinkQueueSendDataPacket(sim.link(), rst, 1, &refused, noteSent, noteReleased, false), 0);
    // A refused packet still belongs to the caller, who has to release it.
    Acp2PacketRelease(rst);
    // A refusal calls the release callback once and the sent callback not at all, so a caller can
    // free its context in that one callback.
    EXPECT_EQ(refused.calls, (std::vector<std::string>(3, "released")));

    for (bool notify : {false, true}) {
        Notes n;
        sim.peer().answerData = false;
        Bytes big(1500, 7);  // three packets; only the last one calls back
        ASSERT_EQ(Acp2LinkQueueSendData(sim.link(), big.data(), 1500, 1, &n, noteSent, noteReleased, notify), 1);
        sim.settle();
        // Without notify, "sent" comes as soon as the last packet has gone out. With it, "sent"
        // waits for the acknowledgement, which the silent peer is withholding here.
        EXPECT_EQ(n.calls, notify ? std::vector<std::string>{} : std::vector<std::string>{"sent"});
        sim.peer().answerData = true;
        // Both callbacks must arrive before the iteration ends, because the queued packets hold a
        // pointer to the local n.
        ASSERT_TRUE(sim.runUntil([&] { return n.calls.size() == 2; }, 10));
        EXPECT_EQ(n.calls, (std::vector<std::string>{"sent", "released"}));
    }
}

}  // namespace
}  // namespace accessory::test
