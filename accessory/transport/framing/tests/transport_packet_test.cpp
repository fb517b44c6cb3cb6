// Protocol detection: link packets, the older protocol's frames, garbage,
// resynchronisation after frame errors, chunks split anywhere, time-outs.

#include "accessory/transport/framing/transport_packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accessory/link/packet.h"

namespace {

using namespace accessory;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An older-protocol frame: 55, length (1 byte, or 00 and 2 bytes), lingo,
// command (2 bytes for lingo 4), payload, zero-sum checksum.
Bytes olderFrame(uint8_t lingo, uint16_t command, const Bytes &payload, bool longLength = false) {
    size_t len = 1 + (lingo == 4 ? 2 : 1) + payload.size();
    Bytes body;
    if (longLength)
        body = {0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    else
        body = {static_cast<uint8_t>(len)};
    body.push_back(lingo);
    if (lingo == 4) body.push_back(static_cast<uint8_t>(command >> 8));
    body.push_back(static_cast<uint8_t>(command));
    body.insert(body.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (uint8_t b : body) sum += b;
    body.push_back(static_cast<uint8_t>(-sum));
    return cat({{0x55}, body});
}

// A link packet with one-byte checksums computed by the link layer itself.
Bytes linkPacket(uint8_t control, const Bytes &payload, bool forceChecksumByte = false) {
    size_t len = 9 + (payload.empty() && !forceChecksumByte ? 0 : payload.size() + 1);
    Bytes p = {0xFF, 0x5A, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), control, 0x2B, 0x00, 0x00};
    p.push_back(static_cast<uint8_t>(Acp2PacketCalcChecksum(p.data(), 8, kAcp2PacketChecksumTypeOneByte)));
    if (!payload.empty()) {
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(static_cast<uint8_t>(Acp2PacketCalcChecksum(payload.data(), static_cast<uint32_t>(payload.size()),
                                                                kAcp2PacketChecksumTypeOneByte)));
    } else if (forceChecksumByte) {
        p.push_back(0x00);
    }
    return p;
}

const Bytes kSynPayload = {0x01, 0x08, 0x01, 0x00, 0x03, 0xE8, 0x00, 0x0A, 0x1E, 0x03, 0x01, 0x00, 0x01};
const Bytes kDetect = {0x55, 0x02, 0x00, 0xEE, 0x10};

struct Case {
    std::string name;
    Bytes bytes;
    uint32_t status;
    size_t consumed;
    bool isLink;
    // Resynchronises inside the frame, so the verdict depends on the cut.
    bool resyncs = false;
};

std::vector<Case> cases() {
    Bytes syn = linkPacket(kAcp2PacketControlSYN, kSynPayload);
    Bytes older = olderFrame(0x01, 0x02, {0xAA, 0xBB});
    // A frame that fails its checksum while a detect frame sits inside it.
    Bytes wrapped = cat({{0x55, 0x06, 0x01, 0x02}, kDetect});
    Bytes badHeader = linkPacket(kAcp2PacketControlACK, {});
    badHeader[8] ^= 0x01;
    Bytes badPayload = syn;
    badPayload.back() ^= 0x01;
    return {
        {"detect frame after 0xFF", cat({{0xFF}, kDetect}), 0, 6, true},
        {"detect frame alone", kDetect, 0, 5, true},
        {"older frame of another lingo", older, 0, older.size(), false},
        {"lingo 0 command EE with a payload", olderFrame(0x00, 0xEE, {0x01}), 0, 6, false},
        {"three-byte length form", olderFrame(0x00, 0xEE, {}, true), 0, 7, false},
        {"lingo 4 has a two-byte command", olderFrame(0x04, 0x00EE, {0x09}), 0, 7, false},
        {"lingo 14 is a lingo", olderFrame(0x0E, 0x01, {}), 0, 5, false},
        {"lingo 15 is a frame error", olderFrame(0x0F, 0x01, {}), 36, 5, false},
        {"SYN packet", syn, 0, syn.size(), true},
        {"header-only packet ends at its header checksum", linkPacket(kAcp2PacketControlACK, {}), 0, 9, true},
        {"length 10: empty payload and its checksum", linkPacket(kAcp2PacketControlACK, {}, true), 0, 10, true},
        {"0xFF, other bytes, then 0x5A", cat({{0xFF, 0x11, 0x22}, Bytes(syn.begin() + 1, syn.end())}), 0,
         syn.size() + 2, true},
        {"bytes after the frame are not consumed", cat({syn, {0x01, 0x02, 0x03}}), 0, syn.size(), true},
        {"garbage before a frame", cat({{0x01, 0x5A, 0x02}, syn}), 0, syn.size() + 3, true},
        {"garbage only", {0x01, 0x5A, 0x02, 0x03}, 36, 4, false},
        {"frame inside a failed frame is found", wrapped, 0, wrapped.size(), true, true},
        {"1-byte length 1 is a frame error", cat({{0x55, 0x01}, kDetect}), 0, 7, true},
        {"link length below 9 is a frame error", cat({{0xFF, 0x5A, 0x00, 0x08}, kDetect}), 0, 9, true},
        {"bad header checksum", badHeader, 36, badHeader.size(), false},
        {"bad payload checksum", badPayload, 36, badPayload.size(), false},
    };
}

constexpr uint64_t kT0 = 1'700'000'000'000ull;

TEST(FramingTest, WholeBuffers) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        CAcpTransportPacket packet(nullptr, 3000);
        AcpFrameResult r = FrameBytes(&packet, kT0, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.isLinkProtocol, c.isLink);
        if (r.status == kAcpFrameStatusComplete) {
            EXPECT_EQ(packet.state(), kAcpFrameStateComplete);
            EXPECT_EQ(packet.completionTimeMs(), kT0);
        }
    }
}

// Every frame gives the same verdict however it is cut: the call that holds
// the frame's last byte completes, and consumed stops at that byte.
TEST(FramingTest, SplitAcrossChunks) {
    for (const Case &c : cases()) {
        if (c.status != kAcpFrameStatusComplete || c.resyncs) continue;
        const Bytes frame(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.consumed));
        for (size_t cut = 1; cut < frame.size(); ++cut) {
            SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
            CAcpTransportPacket packet(nullptr, 3000);
            AcpFrameResult first = FrameBytes(&packet, kT0, frame.data(), cut);
            // Only a resynchronising case may complete early (it never does
            // before its own end here).
            ASSERT_EQ(first.status, kAcpFrameStatusNeedMore);
            EXPECT_EQ(first.consumed, cut);
            AcpFrameResult second = FrameBytes(&packet, kT0 + 10, frame.data() + cut, frame.size() - cut);
            EXPECT_EQ(second.status, kAcpFrameStatusComplete);
            EXPECT_EQ(second.consumed, frame.size() - cut);
            EXPECT_EQ(second.isLinkProtocol, c.isLink);
        }
        SCOPED_TRACE(c.name + ", byte by byte");
        CAcpTransportPacket packet(nullptr, 0);
        for (size_t i = 0; i < frame.size(); ++i) {
            AcpFrameResult r = FrameBytes(&packet, kT0 + i, &frame[i], 1);
            EXPECT_EQ(r.status, i + 1 == frame.size() ? kAcpFrameStatusComplete : kAcpFrameStatusNeedMore);
            EXPECT_EQ(r.consumed, 1u);
        }
    }
}

// After a frame error the hunt restarts just after the failed frame's start
// byte when that byte came in the same call, and otherwise at the start of
// the call: a start byte handed over in an earlier call is not read again.
TEST(FramingTest, ResynchronisationStaysWithinTheCall) {
    const Bytes wrapped = cat({{0x55, 0x06, 0x01, 0x02}, kDetect});
    struct Cut {
        size_t at;
        uint32_t status;
    };
    for (Cut cut : {Cut{4, kAcpFrameStatusComplete}, Cut{5, kAcpFrameStatusNeedMore}}) {
        SCOPED_TRACE(cut.at);
        CAcpTransportPacket packet(nullptr, 0);
        ASSERT_EQ(FrameBytes(&packet, kT0, wrapped.data(), cut.at).status, kAcpFrameStatusNeedMore);
        AcpFrameResult r = FrameBytes(&packet, kT0, wrapped.data() + cut.at, wrapped.size() - cut.at);
        EXPECT_EQ(r.status, cut.status);
        EXPECT_EQ(r.consumed, wrapped.size() - cut.at);
    }
}

TEST(FramingTest, HuntingRemembersOnly0xFF) {
    CAcpTransportPacket packet(nullptr, 0);
    const Bytes garbage = {0x01, 0x02, 0x03};
    FrameBytes(&packet, kT0, garbage.data(), garbage.size());
    EXPECT_EQ(packet.state(), kAcpFrameStateHunt);
    EXPECT_FALSE(packet.seen0xFF());
    const Bytes ff = {0x10, 0xFF, 0x20};
    FrameBytes(&packet, kT0, ff.data(), ff.size());
    EXPECT_EQ(packet.state(), kAcpFrameStateHunt);
    EXPECT_TRUE(packet.seen0xFF());
    // A 0x5A without an earlier 0xFF starts nothing.
    CAcpTransportPacket fresh(nullptr, 0);
    const Bytes lone = {0x5A, 0x00, 0x09};
    FrameBytes(&fresh, kT0, lone.data(), lone.size());
    EXPECT_EQ(fresh.state(), kAcpFrameStateHunt);
}

TEST(FramingTest, TimeOutOnlyInTheMiddleOfAFrame) {
    const Bytes syn = linkPacket(kAcp2PacketControlSYN, kSynPayload);
    CAcpTransportPacket packet(nullptr, 3000);
    ASSERT_EQ(FrameBytes(&packet, kT0, syn.data(), 5).status, kAcpFrameStatusNeedMore);
    // Exactly the time-out is still in time.
    ASSERT_EQ(FrameBytes(&packet, kT0 + 3000, syn.data() + 5, 1).status, kAcpFrameStatusNeedMore);
    AcpFrameResult late = FrameBytes(&packet, kT0 + 6001, syn.data() + 6, syn.size() - 6);
    EXPECT_EQ(late.status, kAcpFrameStatusTimedOut);
    EXPECT_EQ(late.consumed, 0u);
    EXPECT_EQ(packet.state(), kAcpFrameStateHunt);
    EXPECT_EQ(packet.lingo(), 15u);

    // While hunting a gap does not count.
    const Bytes garbage = {0x01};
    CAcpTransportPacket hunting(nullptr, 3000);
    FrameBytes(&hunting, kT0, garbage.data(), 1);
    EXPECT_EQ(FrameBytes(&hunting, kT0 + 100000, syn.data(), syn.size()).status, kAcpFrameStatusComplete);

    // Without a time-out it never expires.
    CAcpTransportPacket patient(nullptr, 0);
    ASSERT_EQ(FrameBytes(&patient, kT0, syn.data(), 5).status, kAcpFrameStatusNeedMore);
    EXPECT_EQ(FrameBytes(&patient, kT0 + 10'000'000, syn.data() + 5, syn.size() - 5).status, kAcpFrameStatusComplete);
}

TEST(FramingTest, EmptyCallsAndCompletedState) {
    CAcpTransportPacket packet(nullptr, 0);
    AcpFrameResult empty = FrameBytes(&packet, kT0, nullptr, 0);
    EXPECT_EQ(empty.status, kAcpFrameStatusNeedMore);
    EXPECT_EQ(empty.consumed, 0u);
    ASSERT_EQ(FrameBytes(&packet, kT0, kDetect.data(), kDetect.size()).status, kAcpFrameStatusComplete);
    EXPECT_EQ(FrameBytes(&packet, kT0, kDetect.data(), kDetect.size()).status, kAcpFrameStatusBadState);
}

// Declared lengths never let the reader write past what it allocated, and
// random bytes never crash it.
TEST(FramingTest, ArbitraryBytesStayInBounds) {
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        Bytes bytes(512);
        for (uint8_t &b : bytes) {
            x = x * 1103515245u + 12345u;
            uint8_t v = static_cast<uint8_t>(x >> 16);
            // Bias towards the bytes that start frames.
            b = (v % 7 == 0) ? 0x55 : (v % 11 == 0) ? 0xFF : (v % 13 == 0) ? 0x5A : v;
        }
        CAcpTransportPacket packet(nullptr, 0);
        size_t off = 0;
        while (off < bytes.size()) {
            AcpFrameResult r = FrameBytes(&packet, kT0, bytes.data() + off, std::min<size_t>(37, bytes.size() - off));
            ASSERT_LE(r.consumed, 37u);
            if (r.status == kAcpFrameStatusComplete) {
                ASSERT_GT(r.consumed, 0u);
                break;
            }
            off += r.consumed;
        }
    }
}

}  // namespace
