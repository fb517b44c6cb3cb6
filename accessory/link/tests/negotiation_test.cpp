// Link negotiation against the accessory-side peer: detect, SYN, SYN-ACK,
// ACK; corrections of the accessory's parameters; retry limits; the older
// protocol; suspend and resume.

#include <gtest/gtest.h>

#include <algorithm>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_log.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/tests/sim_link.h"
#include "platform/log/log.h"

namespace accessory::test {
namespace {

SimLink::Options withPeer(PeerConfig peer) {
    SimLink::Options o;
    o.peer = std::move(peer);
    return o;
}

// Searches from the newest event back and returns null if there was none. The result points into
// sim.events, so read it before the simulation runs on.
const LinkEventSeen *lastEvent(const SimLink &sim, uint8_t event) {
    for (auto it = sim.events.rbegin(); it != sim.events.rend(); ++it) {
        if (it->event == event) return &*it;
    }
    return nullptr;
}

class LinkNegotiation : public ::testing::Test {
  protected:
    // The level is process-wide and stays on afterwards, which is why the log test for the
    // starting levels may skip itself.
    void SetUp() override { Acp2LogEnable(kAcp2LogLevelLog); }
};

class LinkHandshake : public ::testing::TestWithParam<int> {};

TEST_P(LinkHandshake, ConnectsWithMergedParametersAndTheVersionsChecksums) {
    PeerConfig pc;
    pc.version = static_cast<uint8_t>(GetParam());
    pc.commands = {'T', 'U'};
    SimLink sim(withPeer(pc));
    ASSERT_TRUE(sim.connect());

    // One detect frame went out, and false marks it as the ordinary kind; the older-protocol test
    // below expects true.
    EXPECT_EQ(sim.detectsSent, (std::vector<bool>{false}));
    EXPECT_EQ(sim.peer().detects, 1);
    ASSERT_FALSE(sim.connectedCalls.empty());
    EXPECT_EQ(sim.connectedCalls.back(), 1);
    // The link may be reported down before it comes up, but up is reported exactly once.
    EXPECT_EQ(std::count(sim.connectedCalls.begin(), sim.connectedCalls.end(), 1), 1);

    const LinkEventSeen *up = lastEvent(sim, kAcp2LinkEventNegotiationSucceeded);
    ASSERT_NE(up, nullptr);
    const Acp2PacketSYNData_st &n = up->params;
    EXPECT_EQ(n.version, pc.version);
    // Timeouts, retransmissions and cumulative ACKs come from the accessory's SYN. The two plain
    // limits further down remain the device's own, and the accessory's 8 and 512 land in the peer
    // fields.
    EXPECT_EQ(n.retransmitTimeout, 100);
    EXPECT_EQ(n.cumAckTimeout, 10);
    EXPECT_EQ(n.maxRetransmissions, 30);
    EXPECT_EQ(n.maxCumAck, 3);
    EXPECT_EQ(n.maxOutstandingPackets, 127);
    EXPECT_EQ(n.maxPacketSize, 0xFFFF);
    EXPECT_EQ(n.peerMaxOutstandingPackets, 8);
    EXPECT_EQ(n.peerMaxPacketSize, 512);
    EXPECT_EQ(n.numSessionInfo, 2);
    // This event also reports corrected parameters, so its absence shows that the SYN was taken as
    // it was.
    EXPECT_EQ(lastEvent(sim, kAcp2LinkEventNegotiationFailed), nullptr);
    // A version 1 link ends up with no link commands although the accessory offered two.
    EXPECT_EQ(sim.link()->linkCommands, pc.version >= 2 ? 3u : 0u);
    EXPECT_EQ(Acp2LinkGetSessionIDForType(sim.link(), kAcp2ServiceTypeEA), 2);

    // The SYN-ACK told the accessory the device's own limits.
    EXPECT_EQ(sim.peer().synAck().maxOutstandingPackets, 127);
    EXPECT_EQ(sim.peer().synAck().maxPacketSize, 0xFFFF);
    EXPECT_EQ(sim.peer().synAck().version, pc.version);

    // Everything after the ACK uses the negotiated packet format.
    const size_t hdr = pc.version == 2 ? 10 : 9, cks = pc.version == 2 ? 2 : 1;
    sim.send(1, Bytes(5, 0x42));
    sim.settle();
    ASSERT_EQ(sim.peer().received[1], Bytes(5, 0x42));
    const PeerSeen &data = sim.peer().seen.back();
    EXPECT_EQ(data.headerLen, hdr);
    // Five payload bytes make 10 + 5 + 2 = 17 in version 2 and 9 + 5 + 1 = 15 in versions 1 and 3.
    EXPECT_EQ(data.packetLen, hdr + 5 + cks);
}

INSTANTIATE_TEST_SUITE_P(Versions, LinkHandshake, ::testing::Values(1, 2, 3),
                         [](const auto &info) { return "Version" + std::to_string(info.param); });

// One faulty SYN and its expected repair. change edits a default accessory; check runs on the
// SYN-ACK and, when the correction is reported, again on the event's parameters.
struct Correction {
    const char *name;
    std::function<void(PeerConfig &)> change;
    std::function<void(const Acp2PacketSYNData_st &synAck, Acp2Link_st *link)> check;
    bool reported;  // link event 3 with the corrected parameters
};

TEST_F(LinkNegotiation, OutOfRangeSynParametersAreCorrected) {
    const Correction cases[] = {
        {"version 5", [](PeerConfig &c) { c.version = 5; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) { EXPECT_EQ(s.version, 3); }, true},
        {"retransmit timeout 5 ms", [](PeerConfig &c) { c.retransmitTimeout = 5; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) { EXPECT_EQ(s.retransmitTimeout, 20); }, true},
        {"window 200", [](PeerConfig &c) { c.maxOutstanding = 200; },
         [](const Acp2PacketSYNData_st &, Acp2Link_st *l) {
             // The SYN-ACK carries the device's own window, so the corrected accessory window can
             // only be seen in the link.
             EXPECT_EQ(l->negotiatedParams.peerMaxOutstandingPackets, 127);
         },
         true},
        {"cumulative ACKs above the window", [](PeerConfig &c) { c.maxOutstanding = 4, c.maxCumAck = 9; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) { EXPECT_EQ(s.maxCumAck, 4); }, true},
        {"cumulative ACKs above 127 and the window", [](PeerConfig &c) { c.maxOutstanding = 4, c.maxCumAck = 200; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) { EXPECT_EQ(s.maxCumAck, 4); }, true},
        {"no control session",
         [](PeerConfig &c) { c.sessions = {{2, kAcp2ServiceTypeEA, 1, false}}; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) {
             // The control session is appended behind the accessory's own session, with ID 1 and
             // version 1.
             ASSERT_EQ(s.numSessionInfo, 2);
             EXPECT_EQ(s.sessionInfo[1].sessionID, 1);
             EXPECT_EQ(s.sessionInfo[1].serviceType, kAcp2ServiceTypeControl);
             EXPECT_EQ(s.sessionInfo[1].version, 1);
         },
         false},
        {"two app-protocol sessions",
         [](PeerConfig &c) { c.sessions.push_back({3, kAcp2ServiceTypeEA, 1, false}); },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) {
             // The default accessory already has this service under ID 2, so the first one is kept
             // and ID 3 is dropped.
             ASSERT_EQ(s.numSessionInfo, 2);
             EXPECT_EQ(s.sessionInfo[1].sessionID, 2);
         },
         true},
        {"unreliable session",
         [](PeerConfig &c) { c.sessions.push_back({3, kAcp2ServiceTypeTest, 1, true}); },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) { EXPECT_EQ(s.numSessionInfo, 2); }, true},
        {"session version above the bound",
         [](PeerConfig &c) { c.sessions[0].version = 9; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *) { EXPECT_EQ(s.sessionInfo[0].version, 2); }, false},
        {"unknown link command",
         [](PeerConfig &c) { c.version = 2, c.commands = {'T', 'X'}; },
         [](const Acp2PacketSYNData_st &s, Acp2Link_st *l) {
             // The unknown entry is not removed: its slot comes back as 'U', and the link
             // remembers it with an extra bit beside the two known commands.
             ASSERT_EQ(s.linkCmdCnt, 2);
             EXPECT_EQ(s.linkCmdInfo[1], 'U');
             EXPECT_EQ(l->linkCommands, 3u | kAcp2LinkCommandBitUnknown);
         },
         false},
    };
    for (const Correction &c : cases) {
        SCOPED_TRACE(c.name);
        PeerConfig pc;
        // Each case changes a fresh default and gets its own link, so corrections cannot mix.
        c.change(pc);
        SimLink sim(withPeer(pc));
        ASSERT_TRUE(sim.connect());
        c.check(sim.peer().synAck(), sim.link());
        const LinkEventSeen *corrected = lastEvent(sim, kAcp2LinkEventNegotiationFailed);
        // Some repairs are made silently: the added control session, the lowered session version
        // and the replaced link command raise no event.
        EXPECT_EQ(corrected != nullptr, c.reported);
        if (corrected) c.check(corrected->params, sim.link());
    }
}

TEST_F(LinkNegotiation, EleventhSynSinceDetectGivesUpUnlessIgnored) {
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "limit ignored" : "limit kept");
        SimLink::Options o;
        o.ignoreSynRetryLimit = ignore;
        SimLink sim(o);
        ASSERT_TRUE(sim.connect());  // the first SYN
        // The accessory keeps repeating its SYN without taking the answer.
        sim.peer().ackSynAck = false;
        // Nine more SYNs make ten with the one from connect(), which is still within the limit.
        // sendSyn() sends no detect frame, so the count is not started afresh.
        for (int i = 0; i < 9; ++i) {
            sim.peer().sendSyn();
            sim.settle();
        }
        // A SYN takes even a connected link back to negotiation.
        EXPECT_EQ(sim.state(), kAcp2LinkStateNegotiate);
        sim.peer().sendSyn();  // the 11th
        sim.settle();
        EXPECT_EQ(sim.state(), ignore ? kAcp2LinkStateNegotiate : kAcp2LinkStateFailed);
        EXPECT_EQ(lastEvent(sim, kAcp2LinkEventMaxRetries) != nullptr, !ignore);
    }
}

TEST_F(LinkNegotiation, SynAckIsRepeatedUntilTheRetryLimit) {
    SimLink sim{SimLink::Options{}};
    // The peer then stops its handshake timer at the first SYN-ACK and sends nothing more, so
    // every further SYN-ACK comes from the device's own repeats.
    sim.peer().ackSynAck = false;
    Acp2LinkRunLoopAttach(sim.runLoop());
    sim.peer().start();
    ASSERT_TRUE(sim.runUntil([&] { return sim.state() == kAcp2LinkStateFailed; }, 100));
    EXPECT_EQ(sim.peer().synAcks, 31);  // the first and 30 repeats
    EXPECT_NE(lastEvent(sim, kAcp2LinkEventMaxRetries), nullptr);
}

TEST_F(LinkNegotiation, LostSynAckOrAckIsRecovered) {
    for (bool loseAck : {false, true}) {
        SCOPED_TRACE(loseAck ? "ACK lost" : "SYN-ACK lost");
        SimLink::Options o;
        o.peer.sendDetect = false;  // SYN first: the SYN-ACK and ACK are the first answers
        SimLink sim(o);
        // Towards the device the SYN passes and the next packet, the ACK, is dropped. In the other
        // case the first packet from the device is lost.
        if (loseAck) sim.toDevice().dropAfter(1, 1);
        else sim.toPeer().dropAfter(0, 1);
        Acp2LinkRunLoopAttach(sim.runLoop());
        sim.settle();
        sim.peer().start();
        sim.settle();
        // The loss leaves the handshake half done; only a timer can move it on from here.
        EXPECT_EQ(sim.state(), kAcp2LinkStateNegotiate);
        // Both ends are checked, because after a lost ACK the peer already counts itself connected
        // while the device does not. It then answers the repeated SYN-ACK with another ACK.
        ASSERT_TRUE(sim.runUntil([&] { return sim.state() == kAcp2LinkStateConnected && sim.peer().connected(); }, 20));
        // Data in both directions shows that the two ends still agree on sequence numbers after
        // the repeats.
        sim.send(1, Bytes{1, 2, 3});
        sim.peer().send(1, Bytes{4, 5});
        ASSERT_TRUE(sim.runUntil([&] { return sim.received[1] == Bytes{4, 5}; }, 20));
        EXPECT_EQ(sim.peer().received[1], (Bytes{1, 2, 3}));
    }
}

TEST_F(LinkNegotiation, OlderProtocolAccessoryGetsTheBadDetectAndStaysFailed) {
    SimLink sim{SimLink::Options{}};
    Acp2LinkRunLoopAttach(sim.runLoop());
    sim.settle();
    // Sent without start(), so the peer is in no handshake and only counts the device's answer.
    sim.peer().transmitRaw({0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE});
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateFailed);
    EXPECT_EQ(sim.detectsSent, (std::vector<bool>{true}));
    EXPECT_EQ(sim.peer().badDetects, 1);
    // A single report of down: the link did not come up in between.
    EXPECT_EQ(sim.connectedCalls, (std::vector<int>{0}));
    // The failed state lasts until the accessory is detached.
    Acp2LinkRunLoopDetach(sim.runLoop());
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateDetached);
}

TEST_F(LinkNegotiation, DataBeforeTheLinkIsUpIsAnsweredWithReset) {
    SimLink sim{SimLink::Options{}};
    sim.peer().ackSynAck = false;
    // Without this the peer would answer the RST with a new handshake, and the device would not be
    // found idle.
    sim.peer().restartOnReset = false;
    Acp2LinkRunLoopAttach(sim.runLoop());
    sim.peer().start();
    sim.settle();
    ASSERT_EQ(sim.state(), kAcp2LinkStateNegotiate);
    const uint8_t d[] = {9};
    // 0x31 follows the SYN's 0x30 and the ACK number matches the SYN-ACK, so the packet fits the
    // sequence and is refused only because the handshake has not finished.
    sim.peer().transmitPacket(Acp2PacketCreateDataPacket(sim.peer().packetLink(), 0x31, sim.peer().synAckSeq(), d, 1, 1));
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateIdle);
    EXPECT_EQ(sim.peer().resets, 1);
    EXPECT_TRUE(sim.received.empty());
}

TEST_F(LinkNegotiation, AckImplyingBadParametersResetsInTheNewFormat) {
    SimLink::Options o;
    o.init.peerMaxPacketSize = 256;  // the accessory's 512 is more than we take
    o.peer.version = 2;
    SimLink sim(o);
    // Keeps the peer from negotiating again, so exactly one reset is counted.
    sim.peer().restartOnReset = false;
    ASSERT_FALSE(sim.connect());
    EXPECT_EQ(sim.state(), kAcp2LinkStateIdle);
    ASSERT_EQ(sim.peer().resets, 1);  // parsed by the peer in the two-byte format
    // The peer switched formats as soon as it took the SYN-ACK, so a ten-byte header shows the
    // device had switched too.
    EXPECT_EQ(sim.peer().seen.back().headerLen, 10);
    EXPECT_EQ(sim.connectedCalls.back(), 0);
}

TEST_F(LinkNegotiation, SuspendDropsTrafficAndResumeAcknowledges) {
    SimLink sim{SimLink::Options{}};
    ASSERT_TRUE(sim.connect());
    Acp2LinkRunLoopSuspend(sim.runLoop());
    EXPECT_EQ(sim.state(), kAcp2LinkStateSuspended);  // ran at once
    EXPECT_EQ(sim.waitSends, 1);
    EXPECT_NE(lastEvent(sim, kAcp2LinkEventSuspend), nullptr);
    sim.settle();
    EXPECT_EQ(sim.peer().suspends, 1);

    // The peer only counts the suspend packet and carries on sending, so this data reaches a
    // suspended device.
    sim.peer().send(1, Bytes{7, 7, 7});
    sim.settle();
    EXPECT_TRUE(sim.received.empty());

    Acp2LinkRunLoopResume(sim.runLoop());
    EXPECT_EQ(sim.state(), kAcp2LinkStateConnected);
    EXPECT_NE(lastEvent(sim, kAcp2LinkEventResume), nullptr);
    // The device dropped the data without acknowledging it, so it is still in the peer's unacked_
    // and arrives through the peer's retransmission.
    ASSERT_TRUE(sim.runUntil([&] { return sim.received[1] == Bytes{7, 7, 7}; }, 20));
}

TEST_F(LinkNegotiation, DetachReportsConnectionDown) {
    SimLink sim{SimLink::Options{}};
    ASSERT_TRUE(sim.connect());
    Acp2LinkRunLoopDetach(sim.runLoop());
    sim.settle();
    EXPECT_EQ(sim.state(), kAcp2LinkStateDetached);
    // The last report has to be down, since connect() left the link reported as up.
    EXPECT_EQ(sim.connectedCalls.back(), 0);
    EXPECT_EQ(Acp2LinkGetSessionInfo(sim.link(), 1), nullptr);  // parameters back to defaults
}

}  // namespace
}  // namespace accessory::test
