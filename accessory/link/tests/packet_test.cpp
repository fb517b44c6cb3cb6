// Link packets: checksums, writers, the byte-stream parser and the SYN
// payload.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "accessory/link/link_log.h"
#include "accessory/link/packet.h"
#include "accessory/link/tests/test_link.h"
#include "platform/log/log.h"

namespace accessory::test {
namespace {

// The two-byte checksum exactly as written down: byte by byte, folding
// after every 20 bytes.
uint16_t referenceTwoByte(const uint8_t *d, size_t len) {
    // Both sums start at 0xFF, so even a lone zero byte counts: s1 stays 255, s2 becomes 510 and
    // folds to 1 + 254 = 255, and 0x10000 - 0xFFFF gives 0x0001.
    uint32_t s1 = 0xFF, s2 = 0xFF;
    for (size_t at = 0; at < len;) {
        size_t end = std::min(len, at + 20);
        for (; at < end; ++at) {
            s1 += d[at];
            s2 += s1;
        }
        // Adding the high part to the low byte keeps each sum's value modulo 255, because 256
        // leaves a remainder of 1. The last block is folded too, even when it is shorter than 20
        // bytes.
        s1 = (s1 >> 8) + (s1 & 0xFF);
        s2 = (s2 >> 8) + (s2 & 0xFF);
    }
    // One fold can still leave more than a byte: 0x1FF becomes 0x100, and only a second fold
    // brings it to 0x01. Without this step a carry from s1 would spill into the high byte of the
    // result.
    uint32_t c0 = (s1 >> 8) + (s1 & 0xFF), c1 = (s2 >> 8) + (s2 & 0xFF);
    return static_cast<uint16_t>((0x10000 - ((c1 << 8) | c0)) & 0xFFFF);
}

TEST(LinkChecksum, KnownValues) {
    const uint8_t abc[] = {'a', 'b', 'c'}, zero[] = {0};
    // 'a' + 'b' + 'c' is 0x126; the negated low byte, 0x100 - 0x26, is 0xDA.
    EXPECT_EQ(Acp2PacketCalcChecksum(abc, 3, kAcp2PacketChecksumTypeOneByte), 0xDA);
    // After three bytes s1 is 0x225 and s2 is 0x646. They fold to 0x27 and 0x4C, and 0x10000 -
    // 0x4C27 is 0xB3D9.
    EXPECT_EQ(Acp2PacketCalcChecksum(abc, 3, kAcp2PacketChecksumTypeTwoByte), 0xB3D9);
    EXPECT_EQ(Acp2PacketCalcChecksum(zero, 1, kAcp2PacketChecksumTypeOneByte), 0x00);
    EXPECT_EQ(Acp2PacketCalcChecksum(zero, 1, kAcp2PacketChecksumTypeTwoByte), 0x0001);
}

TEST(LinkChecksum, MatchesTheDefinitionAtEveryLength) {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(5000);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> ff(5000, 0xFF);  // the largest sums the fold must hold
    // These lengths cross the 20-byte fold boundary six times and also end at every offset within
    // a block.
    for (size_t len = 1; len <= 130; ++len) {
        ASSERT_EQ(Acp2PacketCalcChecksum(data.data(), len, 1), referenceTwoByte(data.data(), len)) << len;
        ASSERT_EQ(Acp2PacketCalcChecksum(ff.data(), len, 1), referenceTwoByte(ff.data(), len)) << len;
        uint32_t sum = Acp2PacketCalcChecksum(data.data(), len, 0);
        for (size_t i = 0; i < len; ++i) sum += data[i];
        ASSERT_EQ(sum & 0xFF, 0u) << len;  // a block and its checksum sum to 0
    }
    // Up to the largest payload, and with the largest sums the folds must hold.
    data.resize(0xFFFF);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    ff.assign(0xFFFF, 0xFF);
    // With zeros both sums are multiples of 255 that fold to 0xFF, not to 0, so the result is
    // 0x0001 at every length. Code that reduced with a plain modulo 255 would differ here.
    std::vector<uint8_t> zeros(0xFFFF, 0);
    for (size_t len : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{5000}, size_t{0xFFF5}, size_t{0xFFFF}}) {
        EXPECT_EQ(Acp2PacketCalcChecksum(data.data(), len, 1), referenceTwoByte(data.data(), len)) << len;
        EXPECT_EQ(Acp2PacketCalcChecksum(ff.data(), len, 1), referenceTwoByte(ff.data(), len)) << len;
        EXPECT_EQ(Acp2PacketCalcChecksum(zeros.data(), len, 1), referenceTwoByte(zeros.data(), len)) << len;
        uint32_t sum = Acp2PacketCalcChecksum(ff.data(), len, 0);
        // For a block of 0xFF bytes the plain sum is 0xFF * len, so the checksum property can be
        // tested without a loop.
        EXPECT_EQ((sum + 0xFF * len) & 0xFF, 0u);
    }
}

TEST(LinkChecksum, NothingToSumAndUnknownTypeYieldZero) {
    // The sink is created before the calls because the log lines they write are searched
    // afterwards. The len=0 message belongs to the second call and the type message to the third.
    platform::log::MemorySink sink;
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Acp2PacketCalcChecksum(nullptr, 3, 0), 0);
    EXPECT_EQ(Acp2PacketCalcChecksum(abc, 0, 1), 0);
    EXPECT_EQ(Acp2PacketCalcChecksum(abc, 3, 2), 0);
    EXPECT_TRUE(sink.contains("nothing to copy (len=0)"));
    EXPECT_TRUE(sink.contains("Unknown checksumType(2)!"));
}

// What the parser produced, copied out of the packet.
struct Parsed {
    // For older-protocol frames only state is filled in; the other fields stay zero and the
    // payload empty.
    uint8_t state, control = 0, seq = 0, ack = 0, session = 0;
    Bytes payload;
    bool operator==(const Parsed &) const = default;
};

struct ParseResult {
    std::vector<Parsed> packets;
    uint32_t checksumErrors = 0;
    uint32_t starts = 0;
    uint8_t detect = 0;
    uint32_t leftInPacket = 0;  // bytes of an unfinished packet at the end
};

// Feeds the stream in slices of at most chunk bytes and collects each finished packet. An
// unfinished packet is kept across slices, and the counters in r add up over the whole stream.
// chunk must be above zero, or the outer loop would not advance.
ParseResult parseAll(Acp2Link_st *link, const Bytes &stream, size_t chunk, uint8_t mode, uint32_t maxLen) {
    ParseResult r;
    Acp2Packet_st *p = nullptr;
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min(chunk, stream.size() - at);
        size_t used = 0;
        while (used < n) {
            if (!p) p = Acp2PacketCreateRecvPacket(link);
            uint32_t got = Acp2PacketParseBuffer(stream.data() + at + used, static_cast<uint32_t>(n - used), p, maxLen,
                                                 &r.detect, &r.checksumErrors, &r.starts, mode);
            used += got;
            // Compares with >= because the older-protocol results, such as states 19 to 22 in the
            // frame tests, are finished as well.
            if (p->parseState >= kAcp2PacketParseStateComplete) {
                Parsed x{p->parseState, 0, 0, 0, 0, {}};
                if (!p->isAcp1Frame) {
                    // The payload has to be copied here, as the packet is released a few lines
                    // below.
                    x = {p->parseState, Acp2PacketGetControl(p), Acp2PacketGetSeq(p), Acp2PacketGetAck(p),
                         Acp2PacketGetSessionID(p), Bytes(p->pckData.data, p->pckData.data + p->dataLen)};
                }
                r.packets.push_back(x);
                Acp2PacketRelease(p);
                p = nullptr;
            } else {
                EXPECT_EQ(used, n) << "an unfinished packet must take every byte offered";
            }
        }
        at += n;
    }
    if (p) {
        // A packet may be open here without holding anything, for example when only noise followed
        // the last good one. That is why bufferLen is reported and not the mere presence of a
        // packet.
        r.leftInPacket = p->bufferLen;
        Acp2PacketRelease(p);
    }
    return r;
}

// Describes a packet built for sending as the parser should report it. The state is filled in by
// hand because such a packet has not been through the parser. Call it before the packet is
// released.
Parsed expect(Acp2Packet_st *p) {
    return {kAcp2PacketParseStateComplete, Acp2PacketGetControl(p), Acp2PacketGetSeq(p), Acp2PacketGetAck(p),
            Acp2PacketGetSessionID(p), Bytes(p->pckData.data, p->pckData.data + p->dataLen)};
}

// The parameter is the packet format given to the TestLink, 1 for one-byte and 2 for two-byte
// checksums; it also seeds the random data.
class LinkParserStream : public ::testing::TestWithParam<int> {};

TEST_P(LinkParserStream, YieldsExactlyThePacketsAtAnyChunkSize) {
    TestLink t(0xFFFF, static_cast<uint8_t>(GetParam()));
    std::mt19937 rng(GetParam());
    Bytes stream;
    std::vector<Parsed> want;
    // Takes over the caller's reference: it records the expected result, appends the bytes to the
    // stream, then releases the packet.
    auto add = [&](Acp2Packet_st *p) {
        ASSERT_NE(p, nullptr);
        want.push_back(expect(p));
        Bytes b = BytesOf(p);
        stream.insert(stream.end(), b.begin(), b.end());
        Acp2PacketRelease(p);
        // Noise between packets: nothing in it may start a packet or frame.
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            uint8_t g;
            do g = static_cast<uint8_t>(rng()); while (g == 0xFF || g == 0x55);
            stream.push_back(g);
        }
    };
    // Leaves room for the header and the payload checksum, so that the whole packet is exactly
    // 0xFFFF bytes, the most a 16-bit length can state. With two-byte checksums that is 65535 - 10
    // - 2 = 65523 bytes of payload.
    uint32_t maxPayload = 0xFFFF - Acp2LinkGetPacketHeaderLen(t.link) - Acp2LinkGetPacketChecksumLen(t.link);
    for (uint32_t len : {1u, 2u, 19u, 20u, 21u, 200u, 4000u, maxPayload}) {
        Bytes data(len);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        // The sequence number is the low byte of the length, so 4000 (0x0FA0) is sent as 0xA0 and
        // the packets can be told apart in a failure.
        add(Acp2PacketCreateDataPacket(t.link, static_cast<uint8_t>(len), 7, data.data(), static_cast<uint16_t>(len), 2));
    }
    add(Acp2PacketCreateACKPacket(t.link, 3, 4));
    add(Acp2PacketCreateRSTPacket(t.link, 9));
    const uint8_t held[] = {5, 6};
    add(Acp2PacketCreateEAKPacket(t.link, 1, 2, held, 2));
    Acp2PacketSYNData_st params = PortInitParams();
    params.numSessionInfo = 1;
    params.sessionInfo[0] = {1, 0, 1, false};
    add(Acp2PacketCreateSYNPacket(t.link, 0x44, true, 0x21, &params));

    // A chunk of 1 makes the parser carry its state over every byte boundary, headers and
    // checksums included. The full stream size tests the opposite: the parser must stop at the end
    // of each packet and report how much it took.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{64}, size_t{4097}, stream.size()}) {
        ParseResult r = parseAll(t.link, stream, chunk, kAcp2PacketParseModeDevice, 0xFFFF);
        ASSERT_EQ(r.packets.size(), want.size()) << "chunk " << chunk;
        EXPECT_EQ(r.packets, want) << "chunk " << chunk;
        EXPECT_EQ(r.checksumErrors, 0u);
        EXPECT_EQ(r.leftInPacket, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(PacketFormat, LinkParserStream, ::testing::Values(1, 2),
                         [](const auto &info) { return info.param == 2 ? "TwoByteChecksums" : "OneByteChecksums"; });

TEST(LinkParser, TwoByteFormatHeaderLayout) {
    TestLink t(0xFFFF, 2);
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    Acp2Packet_st *p = Acp2PacketCreateDataPacket(t.link, 0x11, 0x22, payload, 5, 3);
    Bytes b = BytesOf(p);
    // Eight bytes of fields and a two-byte header checksum make 10, followed by 5 of payload and 2
    // of payload checksum, 17 in all.
    ASSERT_EQ(b.size(), 10u + 5 + 2);
    // The length in bytes 2 and 3 counts the whole packet, checksums included, high byte first.
    // Control, sequence, acknowledgement and session follow.
    EXPECT_EQ((Bytes{b.begin(), b.begin() + 8}), (Bytes{0xFF, 0x5A, 0x00, 17, 0x40, 0x11, 0x22, 3}));
    // The two checksums cover separate ranges: the first eight header bytes, and the payload
    // alone. Both are stored high byte first.
    uint16_t hc = Acp2PacketCalcChecksum(b.data(), 8, 1), pc = Acp2PacketCalcChecksum(payload, 5, 1);
    EXPECT_EQ(b[8], hc >> 8);
    EXPECT_EQ(b[9], hc & 0xFF);
    EXPECT_EQ(b[15], pc >> 8);
    EXPECT_EQ(b[16], pc & 0xFF);
    EXPECT_EQ(Acp2PacketGetHeaderChecksum(p), hc);
    Acp2PacketRelease(p);
}

// Good packets in both formats, and what the parser must skip around them.
struct Damage {
    const char *name;
    std::function<Bytes(const Bytes &good)> bad;  // bytes put before a good packet
    // The exact number of checksum errors the damage must add. Zero means the parser drops the
    // bytes before it compares any checksum.
    uint32_t checksumErrors;
};

TEST(LinkParser, SkipsDamageAndFindsThePacketAfterIt) {
    for (uint8_t format : {1, 2}) {
        TestLink t(0xFFFF, format);
        const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
        Acp2Packet_st *good = Acp2PacketCreateDataPacket(t.link, 5, 6, payload, 5, 1);
        Bytes g = BytesOf(good);
        Parsed want = expect(good);
        Acp2Packet_st *small = Acp2PacketCreateACKPacket(t.link, 1, 2);
        Bytes headerOnly = BytesOf(small);
        Acp2PacketRelease(small);
        // 9 bytes with one-byte checksums and 10 with two-byte ones, so the cases below place
        // their damage relative to it.
        const size_t hdr = Acp2LinkGetPacketHeaderLen(t.link);

        auto withLength = [&](const Bytes &src, uint16_t len) {
            Bytes b = src;
            b[2] = static_cast<uint8_t>(len >> 8);
            b[3] = static_cast<uint8_t>(len);
            return b;  // header checksum no longer matches, but the length is refused first
        };
        // Byte 8 is part of the header checksum in both formats, and hdr + 2 is the third payload
        // byte. The truncated case keeps 12 bytes of a 15-byte (format 1) or 17-byte (format 2)
        // packet, so the parser takes 3 or 5 bytes from the next packet to fill it, and the
        // payload checksum then fails once.
        const Damage cases[] = {
            {"second start byte repeated", [](const Bytes &) { return Bytes{0xFF}; }, 0},
            {"older-protocol start then a start byte", [](const Bytes &) { return Bytes{0x55}; }, 0},
            {"length below the header", [&](const Bytes &x) { return withLength(x, static_cast<uint16_t>(hdr - 1)); }, 0},
            {"length above the maximum", [&](const Bytes &x) { return withLength(x, 2000); }, 0},
            {"bad header checksum", [&](const Bytes &x) { Bytes b = x; b[8] ^= 0x01; return b; }, 1},
            {"bad payload checksum", [&](const Bytes &x) { Bytes b = x; b[hdr + 2] ^= 0x40; return b; }, 1},
            {"truncated packet", [&](const Bytes &x) { return Bytes(x.begin(), x.begin() + 12); }, 1},
        };
        for (const Damage &d : cases) {
            // Two good packets follow the damage, so that one remains to be found even if the
            // damage consumes the first.
            Bytes stream = d.bad(g);
            stream.insert(stream.end(), g.begin(), g.end());
            stream.insert(stream.end(), g.begin(), g.end());
            for (size_t chunk : {size_t{1}, stream.size()}) {
                ParseResult r = parseAll(t.link, stream, chunk, kAcp2PacketParseModeDevice, 1000);
                // A truncated packet swallows the start of the next one; the one after is found.
                size_t expected = std::string(d.name) == "truncated packet" ? 1 : 2;
                ASSERT_EQ(r.packets.size(), expected) << d.name << " format " << int(format);
                for (const Parsed &x : r.packets) EXPECT_EQ(x, want) << d.name;
                EXPECT_EQ(r.checksumErrors, d.checksumErrors) << d.name << " format " << int(format);
            }
        }
        // A packet of exactly header length completes without payload.
        ParseResult r = parseAll(t.link, headerOnly, 1, kAcp2PacketParseModeDevice, 1000);
        // Fed byte by byte with nothing after it, the packet must finish on its last header byte;
        // a parser waiting for payload would return none.
        ASSERT_EQ(r.packets.size(), 1u);
        EXPECT_TRUE(r.packets[0].payload.empty());
        Acp2PacketRelease(good);
    }
}

TEST(LinkParser, NeverStoresBeyondItsBuffer) {
    // Receive packets of a link whose own maximum is 200 bytes, fed lengths up
    // to 0xFFFF with no maximum given: the buffer still bounds them.
    TestLink t(200);
    // The header claims 0xFFFF bytes and gets a valid checksum, so a bad checksum cannot be what
    // rejects it.
    Bytes header = {0xFF, 0x5A, 0xFF, 0xFF, 0x40, 1, 2, 3};
    header.push_back(static_cast<uint8_t>(Acp2PacketCalcChecksum(header.data(), 8, 0)));
    Bytes stream = header;
    // 300 bytes exceed the 200-byte limit, so a parser that trusted the claimed length would write
    // past its buffer.
    stream.resize(stream.size() + 300, 0xAB);
    // An older-protocol frame in its long form: a zero length byte, then a 16-bit length, here
    // 0xFFF0. It puts the same bound to the test on the other path.
    Bytes longFrame = {0x55, 0x00, 0xFF, 0xF0, 0x01};
    stream.insert(stream.end(), longFrame.begin(), longFrame.end());
    stream.resize(stream.size() + 300, 0xAB);
    ParseResult r = parseAll(t.link, stream, 7, kAcp2PacketParseModeBoth, 0);
    EXPECT_TRUE(r.packets.empty());
}

struct FrameCase {
    const char *name;
    Bytes bytes;
    uint8_t mode;
    // States in the table: 19 is a detect, 20 a bad detect, 21 a request for the older protocol
    // and 22 any other valid frame.
    int state;  // -1: no packet at all
    bool detect;
};

TEST(LinkParser, OlderProtocolFrames) {
    TestLink t;
    // The bytes from the length through the checksum sum to 0 modulo 256. In the first case 0x02 +
    // 0x00 + 0xEE + 0x10 is 0x100; the bad checksum case ends in 0x11 and gives 0x101. A leading
    // 0xFF can change the result: the same request is state 21 with it, but without it is ignored
    // in device mode (2) and an ordinary frame when both are accepted (0).
    const FrameCase cases[] = {
        {"detect", {0x55, 0x02, 0x00, 0xEE, 0x10}, 2, 19, true},
        {"detect after start byte", {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, 2, 19, true},
        {"bad detect", {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08}, 2, 20, true},
        {"bad detect without start byte is another frame", {0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08}, 0, 22, false},
        {"asks for the older protocol", {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE}, 2, 21, false},
        {"same without start byte, device mode", {0x55, 0x02, 0x00, 0x00, 0xFE}, 2, -1, false},
        {"same without start byte, both modes", {0x55, 0x02, 0x00, 0x00, 0xFE}, 0, 22, false},
        {"length 3 in device mode", {0x55, 0x03, 0x00, 0x01, 0x02, 0xFA}, 2, -1, false},
        {"length 3 in both modes", {0x55, 0x03, 0x00, 0x01, 0x02, 0xFA}, 0, 22, false},
        {"bad frame checksum", {0x55, 0x02, 0x00, 0xEE, 0x11}, 0, -1, false},
        {"long frame", {0x55, 0x00, 0x00, 0x03, 0x04, 0x00, 0x27, 0xD2}, 1, 22, false},
    };
    for (const FrameCase &c : cases) {
        ParseResult r = parseAll(t.link, c.bytes, 1, c.mode, 0);
        if (c.state < 0) {
            EXPECT_TRUE(r.packets.empty()) << c.name;
        } else {
            ASSERT_EQ(r.packets.size(), 1u) << c.name;
            EXPECT_EQ(r.packets[0].state, c.state) << c.name;
        }
        // The detect flag is checked apart from the state, since a bad detect sets it as well.
        EXPECT_EQ(r.detect != 0, c.detect) << c.name;
    }
    // Lingo 4 carries a 16-bit command ID; the accessors for the packet log read it.
    Bytes longFrame = {0x55, 0x00, 0x00, 0x04, 0x04, 0x00, 0x27, 0x99, 0x38};
    Acp2Packet_st *p = Acp2PacketCreateRecvPacket(t.link);
    // The detect flag and both counters may be null. The stated length of 4 covers the lingo, two
    // command bytes and one payload byte; with the four bytes before them and the checksum that
    // makes 9.
    EXPECT_EQ(Acp2PacketParseBuffer(longFrame.data(), 9, p, 0, nullptr, nullptr, nullptr, 0), 9u);
    ASSERT_EQ(p->parseState, 22);
    EXPECT_EQ(Acp2PacketGetAcp1Lingo(p), 4);
    EXPECT_EQ(Acp2PacketGetAcp1CommandID(p), 0x0027);
    ASSERT_EQ(Acp2PacketGetAcp1PayloadLen(p), 1);
    EXPECT_EQ(Acp2PacketGetAcp1Payload(p)[0], 0x99);
    Acp2PacketRelease(p);
}

TEST(LinkParser, ModesChooseWhatTheyAccept) {
    TestLink t;
    Acp2Packet_st *ack = Acp2PacketCreateACKPacket(t.link, 1, 2);
    Bytes b = BytesOf(ack);
    Acp2PacketRelease(ack);
    EXPECT_TRUE(parseAll(t.link, b, 1, kAcp2PacketParseModeAcp1Only, 0).packets.empty());
    EXPECT_EQ(parseAll(t.link, b, 1, kAcp2PacketParseModeBoth, 0).packets.size(), 1u);
    // In device mode 55 FF 5A...: the 0xFF is no frame length and starts the packet.
    Bytes s = {0x55};
    s.insert(s.end(), b.begin(), b.end());
    // If the parser dropped the 0xFF along with the false frame start, the 0x5A after it would no
    // longer begin a packet.
    EXPECT_EQ(parseAll(t.link, s, 1, kAcp2PacketParseModeDevice, 0).packets.size(), 1u);
}

TEST(LinkSynData, RoundTripsEveryVersion) {
    for (uint8_t version : {0, 1, 2, 3}) {
        Acp2PacketSYNData_st in{};
        in.version = version;
        in.maxOutstandingPackets = 9;
        in.maxPacketSize = 0x1234;
        in.retransmitTimeout = 0x0567;
        in.cumAckTimeout = 0x0089;
        in.maxRetransmissions = 7;
        in.maxCumAck = 3;
        in.linkCmdCnt = 2;
        in.linkCmdInfo[0] = 'T';
        in.linkCmdInfo[1] = 'U';
        in.numSessionInfo = 3;
        in.sessionInfo[0] = {1, 0, 1, false};
        in.sessionInfo[1] = {2, 2, 1, true};
        in.sessionInfo[2] = {9, 3, 0, false};
        uint8_t buf[64];
        uint16_t len = Acp2PacketWriteSYNData(&in, buf, sizeof buf);
        // Ten bytes are fixed. Version 1 adds three sessions of 3 bytes with no count, giving 19.
        // From version 2 on there is also a command count, the two commands and a session count:
        // 10 + 1 + 2 + 1 + 9 = 23.
        EXPECT_EQ(len, version == 0 ? 10 : version == 1 ? 19 : 23);
        Acp2PacketSYNData_st out{};
        Acp2PacketParseSYNData(buf, len, &out);
        EXPECT_EQ(out.maxPacketSize, 0x1234);
        EXPECT_EQ(out.retransmitTimeout, 0x0567);
        EXPECT_EQ(out.cumAckTimeout, 0x0089);
        EXPECT_EQ(out.maxRetransmissions, 7);
        EXPECT_EQ(out.maxCumAck, 3);
        // Fields a version does not carry must read back as zero, although the input structure had
        // them set.
        EXPECT_EQ(out.numSessionInfo, version == 0 ? 0 : 3);
        EXPECT_EQ(out.linkCmdCnt, version >= 2 ? 2 : 0);
        if (version > 0) {
            EXPECT_EQ(out.sessionInfo[1].serviceType, 2);
            EXPECT_TRUE(out.sessionInfo[1].unreliable);
            EXPECT_EQ(out.sessionInfo[2].sessionID, 9);
        }
    }
    Acp2PacketSYNData_st untouched{};
    untouched.version = 77;
    // One byte short of the ten fixed ones, so the reader must leave the output alone. Had it read
    // anything, version would be 1 and not 77.
    const uint8_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    Acp2PacketParseSYNData(nine, 9, &untouched);
    EXPECT_EQ(untouched.version, 77);
}

TEST(LinkSynData, ReaderKeepsLimitsAndStaysInsideThePayload) {
    // Version 2: seven commands offered (five kept), then six sessions (four kept).
    Bytes p = {2, 5, 0, 200, 0, 100, 0, 10, 5, 2, 7, 'T', 'U', 'X', 'Y', 'Z', 'V', 'W', 6};
    // Session IDs run from 1 to 6, so the ID shows which entries were kept. The payload is now 19
    // + 18 = 37 bytes.
    for (uint8_t i = 1; i <= 6; ++i) p.insert(p.end(), {i, static_cast<uint8_t>(i % 4), 1});
    Acp2PacketSYNData_st out{};
    Acp2PacketParseSYNData(p.data(), static_cast<uint32_t>(p.size()), &out);
    EXPECT_EQ(out.linkCmdCnt, 5);
    EXPECT_EQ(out.linkCmdInfo[4], 'Z');
    ASSERT_EQ(out.numSessionInfo, 4);
    // This also proves that the two surplus commands were skipped. A reader that stopped after the
    // five it keeps would take 'V' for the session count.
    EXPECT_EQ(out.sessionInfo[3].sessionID, 4);
    // Every shorter payload, in a buffer of exactly its size, is read without
    // going past it (the sanitizers see any stray byte).
    for (size_t len = 0; len <= p.size(); ++len) {
        std::vector<uint8_t> exact(p.begin(), p.begin() + static_cast<long>(len));
        Acp2PacketSYNData_st r{};
        Acp2PacketParseSYNData(exact.data(), static_cast<uint32_t>(len), &r);
        EXPECT_LE(r.linkCmdCnt, 5);
        EXPECT_LE(r.numSessionInfo, 4);
        // The sessions start at offset 10 + 1 + 7 + 1 = 19, and only those wholly inside the
        // payload may count. With 24 bytes, 5 are left and at most one session is allowed; up to
        // 21 bytes, none.
        EXPECT_LE(10u + 1 + 7 + 1 + 3u * r.numSessionInfo, std::max<size_t>(len, 19)) << len;
    }
}

struct MissingCase {
    uint8_t ack, window;
    Bytes eak, missing;
};

TEST(LinkEak, MissingSequenceList) {
    TestLink t;
    // The window starts after the acknowledged number: 10 and 5 cover 11 to 15. Only gaps below
    // the furthest held packet are missing, so holding 13 reports 11 and 12 but not 14 or 15. The
    // held list need not be sorted, and numbers wrap at 256: after 254 come 255, 0 and 1.
    const MissingCase cases[] = {
        {10, 5, {13}, {11, 12}},
        {10, 5, {11, 12, 13, 14, 15}, {}},
        {10, 5, {14, 12}, {11, 13}},
        {254, 5, {1}, {255, 0}},
        {10, 5, {20, 10}, {}},  // outside the window, and the acknowledged one
    };
    for (const MissingCase &c : cases) {
        Acp2Packet_st *eak = Acp2PacketCreateEAKPacket(t.link, 0, c.ack, c.eak.data(), static_cast<uint16_t>(c.eak.size()));
        // Starts as null because there may be no list when nothing is missing; the comparison then
        // works on an empty range.
        uint8_t *list = nullptr;
        uint16_t n = Acp2PacketGetMissingSeqList(eak, c.window, &list);
        EXPECT_EQ(Bytes(list, list + n), c.missing);
        // The list belongs to the caller and goes back to the link's general pool, separately from
        // the packet.
        if (list) Acp2BuffPoolReturn(t.link->generalPool, list);
        Acp2PacketRelease(eak);
    }
}

struct CallbackLog {
    std::vector<std::string> calls;
};
// Both callbacks cast ctx without a check, so cbContext has to point at a CallbackLog whenever
// they run.
void sentCB(Acp2Link_st *, void *ctx) { static_cast<CallbackLog *>(ctx)->calls.push_back("sent"); }
void releasedCB(Acp2Link_st *, void *ctx) { static_cast<CallbackLog *>(ctx)->calls.push_back("released"); }

TEST(LinkPacket, ReleaseRunsCallbacksOnTheLastReference) {
    TestLink t;
    const uint8_t d[] = {1};
    struct Case {
        bool notify;
        bool context;
        std::vector<std::string> calls;
    };
    // "sent" needs notifyOnRelease, "released" only a context. With no context neither runs, even
    // though both callbacks are set.
    for (const Case &c : {Case{true, true, {"sent", "released"}}, Case{false, true, {"released"}},
                          Case{false, false, {}}}) {
        CallbackLog log;
        Acp2Packet_st *p = Acp2PacketCreateDataPacket(t.link, 0, 0, d, 1, 1);
        p->cbContext = c.context ? &log : nullptr;
        p->sentCB = sentCB;
        p->releasedCB = releasedCB;
        p->notifyOnRelease = c.notify;
        // Creation gives the first reference and this adds a second, so the first release below
        // must only lower the count and run nothing.
        Acp2PacketRetain(p);
        Acp2PacketRelease(p);
        EXPECT_TRUE(log.calls.empty());
        Acp2PacketRelease(p);
        EXPECT_EQ(log.calls, c.calls);
    }
}

TEST(LinkPacketDeathTest, ReleasingAReleasedPacketStops) {
    TestLink t;
    Acp2Packet_st *p = Acp2PacketCreateSendPacket(t.link, 4);
    // Forces the count to zero so that the next release trips the check. EXPECT_DEATH runs its
    // statement in a child process, which leaves this process's packet as it was; the count is
    // then restored for a normal release.
    p->retainCount = 0;
    EXPECT_DEATH(Acp2PacketRelease(p), "packet->retainCount > 0");
    p->retainCount = 1;
    Acp2PacketRelease(p);
}

TEST(LinkPacket, PoolsSizeTheirPackets) {
    TestLink t(300);
    t.link->negotiatedParams.peerMaxPacketSize = 128;  // as before a link connects
    // 128 less a 9-byte header and a one-byte payload checksum.
    EXPECT_EQ(Acp2LinkGetMaxSendPayloadSize(t.link, nullptr), 118u);
    // A payload size of 0 asks for the largest send packet. Send buffers follow the peer's limit
    // of 128, receive buffers the link's own 300; the small packet gets its 10 bytes of payload
    // plus 10 of overhead.
    Acp2Packet_st *maxSend = Acp2PacketCreateSendPacket(t.link, 0);
    Acp2Packet_st *small = Acp2PacketCreateSendPacket(t.link, 10);
    Acp2Packet_st *recv = Acp2PacketCreateRecvPacket(t.link);
    EXPECT_EQ(maxSend->bufferSize, 128u);
    EXPECT_EQ(small->bufferSize, 20u);
    EXPECT_EQ(recv->bufferSize, 300u);
    EXPECT_TRUE(maxSend->fromSendPool);
    EXPECT_FALSE(recv->fromSendPool);
    EXPECT_EQ(maxSend->timerID, INVALID_TIMEOUT_ID);
    for (auto *p : {maxSend, small, recv}) Acp2PacketRelease(p);
    // 200 bytes of payload need 210 with the overhead, more than the peer's 128, so creation fails
    // with null and there is nothing to release.
    EXPECT_EQ(Acp2PacketCreatePacket(t.link, 0x40, 0, 0, Bytes(200).data(), 200, 1, true), nullptr);
}

}  // namespace
}  // namespace accessory::test
