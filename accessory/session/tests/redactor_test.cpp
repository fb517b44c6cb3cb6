#include "accessory/session/packet_log_redactor.h"

#include <gtest/gtest.h>

#include "accessory/session/tests/test_support.h"

namespace accessory {
namespace {

using testing::TestPacket;
using Bytes = std::vector<uint8_t>;
using Ranges = std::vector<Acp2PacketLogRedactor::Range>;

constexpr uint8_t kData = 0x40;  // ACK with payload
constexpr uint8_t kControlSession = 1, kEASession = 2;

Bytes message(uint16_t id, size_t paramBytes, uint8_t fill) {
    Bytes b(6 + paramBytes, fill);
    b[0] = b[1] = 0x40;
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[4] = static_cast<uint8_t>(id >> 8);
    b[5] = static_cast<uint8_t>(id);
    return b;
}

Bytes slice(const Bytes &b, size_t from, size_t to) { return {b.begin() + from, b.begin() + to}; }

Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A SYN from the accessory proposing a control and an app-protocol session.
TestPacket synProposingSessions() {
    Acp2PacketSYNData_st syn{};
    syn.version = 1;
    syn.maxOutstandingPackets = 8;
    syn.maxPacketSize = 1024;
    syn.retransmitTimeout = 1000;
    syn.cumAckTimeout = 20;
    syn.numSessionInfo = 2;
    syn.sessionInfo[0] = {kControlSession, kAcp2ServiceTypeControl, 2, false};
    syn.sessionInfo[1] = {kEASession, kAcp2ServiceTypeEA, 1, false};
    uint8_t buf[64];
    uint16_t n = Acp2PacketWriteSYNData(&syn, buf, sizeof buf);
    return TestPacket(kAcp2PacketControlSYN, 0, 0, 0, Bytes(buf, buf + n));
}

class RedactorTest : public ::testing::Test {
  protected:
    Ranges feed(uint8_t seq, uint8_t session, const Bytes &payload, uint8_t dir = 1) {
        TestPacket p(kData, seq, 0, session, payload);
        return redactor.withheldRanges(7, dir, &p.packet);
    }
    void negotiate() {
        TestPacket syn = synProposingSessions();
        EXPECT_TRUE(redactor.withheldRanges(7, 1, &syn.packet).empty());
    }
    Acp2PacketLogRedactor redactor;
};

TEST_F(RedactorTest, SecretMessagesKeepOnlyTheirHeaderAcrossPackets) {
    negotiate();
    Bytes cert = message(0xAA01, 300, 0xCE);
    Bytes after = message(0x4C00, 4, 0x11);
    // Three packets: header and start, middle, end followed by another message.
    EXPECT_EQ(feed(1, kControlSession, slice(cert, 0, 100)), (Ranges{{6, 94}}));
    EXPECT_EQ(feed(2, kControlSession, slice(cert, 100, 250)), (Ranges{{0, 150}}));
    EXPECT_EQ(feed(3, kControlSession, concat(slice(cert, 250, cert.size()), after)), (Ranges{{0, 56}}));
    EXPECT_TRUE(feed(4, kControlSession, message(0x1D01, 40, 0x22)).empty());

    // A header split over two packets still marks the message.
    Bytes wifi = message(0x5703, 10, 0x55);
    EXPECT_TRUE(feed(5, kControlSession, slice(wifi, 0, 3)).empty());
    EXPECT_EQ(feed(6, kControlSession, slice(wifi, 3, wifi.size())), (Ranges{{3, 10}}));
}

TEST_F(RedactorTest, EverySecretFamilyIsWithheld) {
    for (uint16_t id : {0xAA01, 0xAA11, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x5701, 0x5703, 0xB103, 0xB104, 0xB105,
                        0xB106})
        EXPECT_TRUE(Acp2PacketLogRedactor::isSecretMessageID(id)) << std::hex << id;
    for (uint16_t id : {0xAA00, 0xAA02, 0xAA03, 0x5700, 0x5702, 0xB102, 0x1D01, 0x4C00})
        EXPECT_FALSE(Acp2PacketLogRedactor::isSecretMessageID(id)) << std::hex << id;
    negotiate();
    EXPECT_EQ(feed(1, kControlSession, message(0xAA11, 8, 0), 0), (Ranges{{6, 8}}));
}

TEST_F(RedactorTest, RetransmissionsAreJudgedAsBefore) {
    negotiate();
    Bytes cert = message(0xAA11, 200, 0xCE);
    EXPECT_EQ(feed(1, kControlSession, slice(cert, 0, 100), 0), (Ranges{{6, 94}}));
    EXPECT_EQ(feed(2, kControlSession, slice(cert, 100, 206), 0), (Ranges{{0, 106}}));
    EXPECT_EQ(feed(2, kControlSession, slice(cert, 100, 206), 0), (Ranges{{0, 106}}));
    EXPECT_EQ(feed(1, kControlSession, slice(cert, 0, 100), 0), (Ranges{{6, 94}}));
    EXPECT_TRUE(feed(3, kControlSession, message(0x4C00, 4, 0), 0).empty());
}

TEST_F(RedactorTest, WhatCannotBePlacedIsWithheldUntilAMessageStarts) {
    negotiate();
    Bytes cert = message(0xAA01, 300, 0xCE);
    EXPECT_EQ(feed(1, kControlSession, slice(cert, 0, 100)), (Ranges{{6, 94}}));
    // Packet 2 is lost; 3 arrives first, then 2 again, then a new message.
    EXPECT_EQ(feed(3, kControlSession, slice(cert, 250, 306)), (Ranges{{0, 56}}));
    EXPECT_EQ(feed(2, kControlSession, slice(cert, 100, 250)), (Ranges{{0, 150}}));
    EXPECT_TRUE(feed(4, kControlSession, message(0x4C00, 4, 0)).empty());

    // A stream first seen in the middle of a message: withheld, whatever it is.
    Acp2PacketLogRedactor fresh;
    TestPacket middle(kData, 9, 0, kControlSession, Bytes(50, 0x33));
    EXPECT_EQ(fresh.withheldRanges(1, 1, &middle.packet), (Ranges{{0, 50}}));
    // So is a session whose type was never negotiated in front of the log.
    TestPacket other(kData, 10, 0, kEASession, Bytes(8, 0x44));
    EXPECT_EQ(fresh.withheldRanges(1, 1, &other.packet), (Ranges{{0, 8}}));
    // Bytes where a message should start but does not.
    EXPECT_TRUE(feed(5, kControlSession, message(0x4C00, 4, 0)).empty());
    EXPECT_EQ(feed(6, kControlSession, Bytes{0x12, 0x34, 0x56}), (Ranges{{0, 3}}));
}

TEST_F(RedactorTest, OtherSessionsAndLinkPacketsAreShown) {
    negotiate();
    EXPECT_TRUE(feed(1, kEASession, Bytes{0x00, 0x05, 0xAA, 0xBB}).empty());
    EXPECT_TRUE(feed(2, kEASession, message(0xAA01, 4, 0)).empty());
    TestPacket eak(kAcp2PacketControlEAK | kAcp2PacketControlACK, 3, 0, 0, Bytes{4, 5});
    EXPECT_TRUE(redactor.withheldRanges(7, 1, &eak.packet).empty());
    TestPacket ack(kData, 3, 0, kControlSession, {});
    EXPECT_TRUE(redactor.withheldRanges(7, 1, &ack.packet).empty());

    // A reset of the link: the streams start over at a message boundary.
    Bytes cert = message(0xAA01, 300, 0xCE);
    EXPECT_EQ(feed(3, kControlSession, slice(cert, 0, 100)), (Ranges{{6, 94}}));
    negotiate();
    EXPECT_EQ(feed(0x50, kControlSession, slice(cert, 100, 200)), (Ranges{{0, 100}}));
    EXPECT_TRUE(feed(0x51, kControlSession, message(0x4C00, 4, 0)).empty());
}

}  // namespace
}  // namespace accessory
