// The packet logs' streams: the frames of known packets byte for byte, and
// long wandering streams of both kinds read back whole however they are cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "heartrate/plugin/logs/packet_bytes.h"
#include "heartrate/plugin/logs/packet_encoders.h"
#include "heartrate/plugin/logs/sleb128.h"
#include "platform/sensor/vessik_random_walk.h"
#include "tests/support/dranholt_random_walk.h"
#include "tests/support/packet_log_decoder.h"

namespace heartrate {
namespace {

using namespace packetbytes;
using Bytes = std::vector<uint8_t>;

// Keeps a copy of each handler call's bytes as one piece. In the tests below piece 0 is the
// signature, piece 1 the first packet's key frame, and piece 2 the second packet's frame. The
// handler holds a pointer to this object, so a Capture must stay in place for as long as its
// encoder is fed.
struct Capture {
    std::vector<Bytes> pieces;
    PacketOutputHandler handler() {
        return [this](const uint8_t *b, size_t n) { pieces.emplace_back(b, b + n); };
    }
};

// The two counts multiply to the number of subsamples: 1 and 1 give one, 3 and 3 give nine, and
// zero timeslots give none. Fields not set here stay zero, so a change made by a test is also the
// delta it expects.
Bytes vessikPacket(uint8_t timeslots = 1, uint8_t rxchans = 1) {
    Bytes p(378, 0);
    p[0] = 0x40;
    put<uint16_t>(p.data(), vessik::kSampleIndex, 7);
    put<uint64_t>(p.data(), vessik::kTimestamp, 1000);
    put<uint16_t>(p.data(), vessik::kSamplingPeriod, 128);
    p[vessik::kNumTimeslots] = timeslots;
    p[vessik::kNumRxchans] = rxchans;
    return p;
}

// The packet the encoder predicts: the index goes up by one and the timestamp by the sampling
// period, so 7 and 1000 become 8 and 1128. Taking the packet by value leaves the caller's previous
// one intact.
Bytes nextVessik(Bytes p) {
    put<uint16_t>(p.data(), vessik::kSampleIndex, static_cast<uint16_t>(get<uint16_t>(p.data(), 1) + 1));
    put<uint64_t>(p.data(), vessik::kTimestamp, get<uint64_t>(p.data(), 3) + get<uint16_t>(p.data(), 16));
    return p;
}

TEST(VessikEncoderTest, TheFirstPacketIsTheSignatureAndAKeyFrameAndBadPacketsChangeNothing) {
    Capture c;
    auto e = VessikEncoder::encoderWithOutputHandler(c.handler());
    ASSERT_TRUE(e);
    EXPECT_FALSE(VessikEncoder::encoderWithOutputHandler(nullptr));
    Bytes p = vessikPacket();
    Bytes wrongKind = p;
    wrongKind[0] = 0x41;
    // One byte too short, then the wrong kind. Neither may bring out even the signature, which has
    // to wait for the first packet that is accepted.
    e->encodePacketOfLength(p.data(), 377);
    e->encodePacketOfLength(wrongKind.data(), 378);
    EXPECT_TRUE(c.pieces.empty());
    e->encodePacketOfLength(p.data(), 378);
    ASSERT_EQ(c.pieces.size(), 2u);
    EXPECT_EQ(c.pieces[0], Bytes(std::begin(kVessikSignature), std::end(kVessikSignature)));
    ASSERT_EQ(c.pieces[1].size(), 384u);
    EXPECT_EQ(std::memcmp(c.pieces[1].data(), "ESSK", 4), 0);
    EXPECT_EQ(c.pieces[1][4], 4);
    // The timestamp 1000 is 0x03E8 and its other bytes are zero, so both closing bytes must be
    // 0xE8 ^ 0x03 = 0xEB.
    EXPECT_EQ(c.pieces[1][382], p[3] ^ p[4]);
    EXPECT_EQ(c.pieces[1][383], p[3] ^ p[4]);
}

// Each case encodes a base packet, then its predicted successor with one change, and compares the
// second frame byte for byte. The first byte holds the flags; 0x80 and 0x40 say that the two ADC
// subframes are raw bytes.
TEST(VessikEncoderTest, DeltaFramesOfKnownPackets) {
    struct Case {
        const char *name;
        uint8_t timeslots;
        std::function<void(Bytes &)> change;
        Bytes frame;
    };
    const std::vector<Case> cases = {
        {"nothing changed, no subsamples", 0, [](Bytes &) {}, {0xC0, 0, 0, 0}},
        {"timestamp +3 and adc +2", 1,
         [](Bytes &p) {
             // The timestamp delta is taken against the prediction: 1131 against 1128 is written
             // as 3, and flag 0x02 announces it. Three zero bytes follow, then the two ADC deltas,
             // 2 and 0.
             put<uint64_t>(p.data(), 3, get<uint64_t>(p.data(), 3) + 3);
             put<int32_t>(p.data(), vessik::subsample(0) + vessik::kAdc0, 2);
         },
         {0xC2, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {"an adc delta of 128 makes its subframe SLEB128", 1,
         [](Bytes &p) { put<int32_t>(p.data(), vessik::subsample(0) + vessik::kAdc0, 128); },
         {0x80, 0, 0, 0, 0x80, 0x01, 0x00}},
        {"flags and response flags", 0,
         [](Bytes &p) {
             // 0xD4 is 0xC0 with 0x10 and 0x04 added for the two changed bytes, which follow the
             // flags as 0x18 and 0x05.
             p[vessik::kFlags] ^= 0x18;
             p[vessik::kAlgResponseFlags] ^= 0x05;
         },
         {0xD4, 0x18, 0x05, 0, 0, 0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Capture c;
        auto e = VessikEncoder::encoderWithOutputHandler(c.handler());
        Bytes p = vessikPacket(k.timeslots);
        e->encodePacketOfLength(p.data(), p.size());
        Bytes q = nextVessik(p);
        k.change(q);
        e->encodePacketOfLength(q.data(), q.size());
        ASSERT_EQ(c.pieces.size(), 3u);
        EXPECT_EQ(c.pieces[2], k.frame);
    }
}

TEST(VessikEncoderTest, NineSubsamplesWriteMasksAsSleb128) {
    Capture c;
    auto e = VessikEncoder::encoderWithOutputHandler(c.handler());
    Bytes p = vessikPacket(3, 3);
    e->encodePacketOfLength(p.data(), p.size());
    Bytes q = nextVessik(p);
    put<int16_t>(q.data(), vessik::subsample(8) + vessik::kAmbient, 5);
    q[vessik::subsample(6) + vessik::kInvalidity] = 9;
    e->encodePacketOfLength(q.data(), q.size());
    // flags: ambient (0x08), invalidity (0x20), both subframes raw.
    Bytes expected{0xE8, 0, 0, 0};
    // Two raw ADC deltas for each of nine subsamples, all zero.
    expected.insert(expected.end(), 18, 0);
    // A mask has one bit per subsample, so nine no longer fit a byte. Subsample 8 is 256, written
    // 0x80 0x02, followed by its delta 5. Subsample 6 is 64, whose bit 0x40 would read as a minus
    // sign in a single byte, so it takes two, 0xC0 0x00, followed by 9.
    for (uint8_t b : {0x80, 0x02, 0x05, 0xC0, 0x00, 0x09}) expected.push_back(b);
    EXPECT_EQ(c.pieces[2], expected);
}

// Each change here must give a full 384-byte key frame as the second frame, where an unchanged
// successor would give a delta.
TEST(VessikEncoderTest, KeyFramesWhereADeltaCannotSayIt) {
    const std::vector<std::pair<const char *, std::function<void(Bytes &)>>> cases = {
        {"sample index skipped", [](Bytes &p) { put<uint16_t>(p.data(), 1, 9); }},
        {"sample index 0x4000", [](Bytes &p) { put<uint16_t>(p.data(), 1, 0x4000); }},
        {"sampling period", [](Bytes &p) { put<uint16_t>(p.data(), 16, 256); }},
        {"led", [](Bytes &p) { p[vessik::subsample(3) + 3] = 1; }},
        {"reserved", [](Bytes &p) { p[377] = 1; }},
        {"accelerometer invalidity", [](Bytes &p) { p[357] = 2; }},
    };
    for (const auto &[name, change] : cases) {
        SCOPED_TRACE(name);
        Capture c;
        auto e = VessikEncoder::encoderWithOutputHandler(c.handler());
        Bytes p = vessikPacket(2, 2);
        // Starting at 0x3FFF makes 0x4000 the regular next index, so the key frame comes from the
        // value itself and not from a skip.
        if (std::string(name) == "sample index 0x4000") put<uint16_t>(p.data(), 1, 0x3FFF);
        e->encodePacketOfLength(p.data(), p.size());
        Bytes q = nextVessik(p);
        change(q);
        e->encodePacketOfLength(q.data(), q.size());
        ASSERT_EQ(c.pieces.size(), 3u);
        EXPECT_EQ(c.pieces[2].size(), 384u);
    }
}

Bytes dranholtPacket() {
    Bytes p(169, 0);
    p[0] = 0x10;
    put<uint16_t>(p.data(), dranholt::kSampleIndex, 5);
    p[dranholt::kScanConfig] = 1;
    p[dranholt::kAccelValid] = 1;
    put<uint64_t>(p.data(), dranholt::kAccelTimestamp, 1000000);
    return p;
}

// Advances the fields the encoder predicts: the sample index, the 16-bit time at byte 5 and the
// accelerometer timestamp at byte 160. The casts let the 16-bit fields wrap past 65535 to 0.
Bytes nextDranholt(Bytes p) {
    put<uint16_t>(p.data(), 1, static_cast<uint16_t>(get<uint16_t>(p.data(), 1) + 1));
    put<uint16_t>(p.data(), 5, static_cast<uint16_t>(get<uint16_t>(p.data(), 5) + dranholt::interval(p.data())));
    put<uint64_t>(p.data(), 160, get<uint64_t>(p.data(), 160) + static_cast<uint64_t>(dranholt::accelInterval(p.data())));
    return p;
}

TEST(DranholtEncoderTest, ASteadyPacketIsTwentyThreeBytes) {
    Capture c;
    auto e = DranholtEncoder::encoderWithOutputHandler(c.handler());
    Bytes p = dranholtPacket();
    e->encodePacketOfLength(p.data(), p.size());
    ASSERT_EQ(c.pieces.size(), 2u);
    EXPECT_EQ(c.pieces[0].size(), 24u);
    ASSERT_EQ(c.pieces[1].size(), 148u);
    EXPECT_EQ(std::memcmp(c.pieces[1].data(), "ANHT", 4), 0);
    Bytes q = nextDranholt(p);
    e->encodePacketOfLength(q.data(), q.size());
    Bytes expected(23, 0);
    // 0x08 says that accelerometer data is present. With it the steady frame has 23 bytes; without
    // it, 20.
    expected[0] = 0x08;
    EXPECT_EQ(c.pieces[2], expected);
}

// The digipot runs 7, 0, 7, 8. A zero does not replace the remembered 7, so the return to 7 is
// still a delta, while 8 needs a key frame.
TEST(DranholtEncoderTest, TheRemoteDigipotAndSubsampleTwenty) {
    Capture c;
    auto e = DranholtEncoder::encoderWithOutputHandler(c.handler());
    Bytes p = dranholtPacket();
    p[dranholt::kOwdDigipot] = 7;
    // The top byte is the op, 5, and the lower 24 bits hold the value, 300.
    put<uint32_t>(p.data(), dranholt::subsample(20), 5u << 24 | 300);
    put<uint32_t>(p.data(), dranholt::subsample(21), 5u << 24);
    e->encodePacketOfLength(p.data(), p.size());
    Bytes q = nextDranholt(p);
    q[dranholt::kOwdDigipot] = 0;  // zero after non-zero: a delta, bit 1 clear
    e->encodePacketOfLength(q.data(), q.size());
    Bytes r = nextDranholt(q);
    r[dranholt::kOwdDigipot] = 7;  // back to the old value: bit 1
    e->encodePacketOfLength(r.data(), r.size());
    Bytes s = nextDranholt(r);
    s[dranholt::kOwdDigipot] = 8;  // a new value: a key frame
    e->encodePacketOfLength(s.data(), s.size());
    ASSERT_EQ(c.pieces.size(), 5u);
    EXPECT_EQ(c.pieces[2][0], 0x88);  // accelerometer, op 5, nothing else
    EXPECT_EQ(c.pieces[3][0], 0x8A);
    EXPECT_EQ(c.pieces[4].size(), 148u);
    // Subsample 20 idle for a while: the key frame still holds its last value.
    Bytes t = nextDranholt(s);
    put<uint32_t>(t.data(), dranholt::subsample(20), 0);
    put<uint32_t>(t.data(), dranholt::subsample(21), 0);
    e->encodePacketOfLength(t.data(), t.size());
    Bytes u = nextDranholt(t);
    // Index 0x2000 in place of the expected 10 forces a key frame. Subsample 20 is zero in this
    // packet, so the 300 checked below can come only from what the encoder remembers.
    put<uint16_t>(u.data(), 1, 0x2000);
    e->encodePacketOfLength(u.data(), u.size());
    ASSERT_EQ(c.pieces.back().size(), 148u);
    EXPECT_EQ(get<int32_t>(c.pieces.back().data(), 142), 300);
    EXPECT_EQ(c.pieces.back()[141], 8);
}

TEST(DranholtEncoderTest, AnInvalidAccelerometerWritesNoAccelerometerData) {
    Capture c;
    auto e = DranholtEncoder::encoderWithOutputHandler(c.handler());
    Bytes p = dranholtPacket();
    p[dranholt::kAccelValid] = 0;
    e->encodePacketOfLength(p.data(), p.size());
    Bytes q = nextDranholt(p);
    // The changed reading would show up in the frame if it were written; 20 zero bytes mean that
    // flag 0x08 is clear and the 99 left out.
    put<int32_t>(q.data(), dranholt::kAccel, 99);
    e->encodePacketOfLength(q.data(), q.size());
    EXPECT_EQ(c.pieces[2], Bytes(20, 0));
}

// Both streams, tens of thousands of packets, cut into pieces of random
// sizes: every packet comes back, key and delta frames both used.
TEST(PacketStreamTest, LongWanderingStreamsReadBackAcrossCuts) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // Seeding the cuts as well makes a failing run repeatable.
        std::mt19937 cut(seed);
        for (auto kind : {corvel::testing::PacketLogDecoder::Kind::Vessik, corvel::testing::PacketLogDecoder::Kind::Dranholt}) {
            const bool newer = kind == corvel::testing::PacketLogDecoder::Kind::Vessik;
            Bytes stream;
            auto append = [&](const uint8_t *b, size_t n) { stream.insert(stream.end(), b, b + n); };
            // Both encoders append to one stream but only one is fed. The idle one must write
            // nothing, or its signature would break the other's stream.
            auto ve = VessikEncoder::encoderWithOutputHandler(append);
            auto de = DranholtEncoder::encoderWithOutputHandler(append);
            platform::sensor::VessikRandomWalk vw(seed, 12345);
            corvel::testing::DranholtRandomWalk dw(seed);
            std::vector<Bytes> sent;
            for (int i = 0; i < 20000; ++i) {
                if (newer) {
                    auto p = vw.next();
                    sent.emplace_back(p.begin(), p.end());
                    ve->encodePacketOfLength(p.data(), p.size());
                } else {
                    auto p = dw.next();
                    sent.emplace_back(p.begin(), p.end());
                    de->encodePacketOfLength(p.data(), p.size());
                }
            }
            corvel::testing::PacketLogDecoder d(kind);
            for (size_t at = 0; at < stream.size();) {
                // Pieces of 1 to 5000 bytes: some end inside a frame, others hold many frames.
                const size_t n = std::min(stream.size() - at, size_t{1 + cut() % 5000});
                d.feed(stream.data() + at, n);
                at += n;
            }
            ASSERT_FALSE(d.failed()) << d.failure();
            // Nothing may be left over, as the stream ends on a whole frame.
            EXPECT_EQ(d.pending(), 0u);
            ASSERT_EQ(d.packets().size(), sent.size());
            for (size_t i = 0; i < sent.size(); ++i) {
                if (d.packets()[i] != sent[i]) {
                    // Lists every differing byte of the first bad packet, then stops the test,
                    // since later packets build on earlier ones.
                    for (size_t b = 0; b < sent[i].size(); ++b)
                        if (d.packets()[i][b] != sent[i][b]) ADD_FAILURE() << "packet " << i << " byte " << b << ": " << int(d.packets()[i][b]) << " for " << int(sent[i][b]);
                    FAIL();
                }
            }
            // The first two bounds make sure the walk exercised both frame kinds; the third that
            // deltas pay off, with an average below 200 bytes for a 378-byte packet, or below 80
            // for a 169-byte one.
            EXPECT_GT(d.keyFrames(), 10u);
            EXPECT_GT(d.deltaFrames(), d.keyFrames() * 10);
            EXPECT_LT(stream.size(), sent.size() * (newer ? 200 : 80));
        }
    }
}

// A delta of any size on a logged value wraps at the value's width; the
// reader never overflows on one (an ambient delta of the largest number).
TEST(PacketStreamTest, AHugeAmbientDeltaWrapsAtTheValuesWidth) {
    Bytes stream;
    auto encoder = VessikEncoder::encoderWithOutputHandler(
        [&](const uint8_t *b, size_t n) { stream.insert(stream.end(), b, b + n); });
    platform::sensor::VessikRandomWalk walk(1, 12345);
    auto first = walk.next();
    // Supplies the signature and the key frame; the frames after it are built by hand, as their
    // deltas need not be ones an encoder would produce.
    encoder->encodePacketOfLength(first.data(), first.size());
    const int n = vessik::subsampleCount(first.data());
    ASSERT_GT(n, 0);
    const size_t at = vessik::subsample(0) + vessik::kAmbient;
    // A delta frame of raw sample bytes (all zero) and no other change but
    // subsample 0's ambient value.
    auto ambientDelta = [&](int64_t delta) {
        uint8_t number[10];
        stream.push_back(0x08 | 0x40 | 0x80);
        // Three bytes as in any unchanged delta frame, then two raw ADC deltas per subsample.
        stream.insert(stream.end(), 3 + 2 * static_cast<size_t>(n), 0);
        if (n <= 8)
            stream.push_back(0x01);
        else
            stream.insert(stream.end(), number, number + writeSleb128(1, number));
        // The number is encoded while the arguments are evaluated, so the buffer is filled before
        // insert copies from it. INT64_MAX takes all ten bytes: nine groups of ones, then a zero
        // byte to keep the sign positive.
        stream.insert(stream.end(), number, number + writeSleb128(delta, number));
    };
    // Brings the value to 1000 whatever the walk started with, so the result of the huge delta is
    // known: 1000 - 1 = 999.
    ambientDelta(1000 - get<int16_t>(first.data(), at));
    ambientDelta(INT64_MAX);

    corvel::testing::PacketLogDecoder d(corvel::testing::PacketLogDecoder::Kind::Vessik);
    d.feed(stream.data(), stream.size());
    ASSERT_FALSE(d.failed()) << d.failure();
    ASSERT_EQ(d.packets().size(), 3u);
    EXPECT_EQ(get<int16_t>(d.packets()[1].data(), at), 1000);
    EXPECT_EQ(get<int16_t>(d.packets()[2].data(), at), 999);  // INT64_MAX is -1 in 16 bits
}

}  // namespace
}  // namespace heartrate
