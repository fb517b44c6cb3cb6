// The firmware's debug data: what reaches the "larkspin" and "zeze"
// channels, and how a guided-breathing record is joined from subpackets.

#include <gtest/gtest.h>

#include <cstring>

#include "heartrate/plugin/logs/ambrel_algs_logger.h"
#include "heartrate/plugin/logs/packet_bytes.h"
#include "platform/log/log.h"

namespace heartrate {
namespace {

using packetbytes::put;
using Bytes = std::vector<uint8_t>;

// The payload is the 16 bytes from byte 18 to the end of the 34. The declared size at byte 16 is
// independent of it, so a test can claim 17 bytes without changing the buffer.
Bytes shortPacket(uint32_t type, uint16_t total) {
    Bytes p(34, 0);
    p[0] = 0x91;
    put<uint32_t>(p.data(), 1, type);
    put<uint16_t>(p.data(), 16, total);
    for (int i = 18; i < 34; ++i) p[i] = static_cast<uint8_t>(i);
    return p;
}

// A subpacket is a 22-byte header and 512 payload bytes, 534 in all. The payload is filled
// whatever size says, so size can be smaller, as in a last part, or one too large (513) with the
// buffer unchanged. To be joined, parts need an index that rises by one and an offset equal to the
// bytes before them.
Bytes longPacket(uint32_t type, uint16_t index, uint16_t total, uint16_t offset, uint16_t size) {
    Bytes p(534, 0);
    p[0] = 0x90;
    put<uint32_t>(p.data(), 1, type);
    put<uint16_t>(p.data(), 5, index);
    put<uint16_t>(p.data(), 16, total);
    put<uint16_t>(p.data(), 18, offset);
    put<uint16_t>(p.data(), 20, size);
    for (int i = 0; i < 512; ++i) p[22 + i] = static_cast<uint8_t>(offset + i);
    return p;
}

class AlgsLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        // entries() looks for records of level Debug, so that level has to be on while a test
        // runs.
        platform::log::setDebugEnabled(true);
    }
    void TearDown() override {
        platform::log::setDebugEnabled(false);
        platform::log::setStderrEnabled(true);
    }
    // The data entries of a channel, as byte counts.
    std::vector<size_t> entries(const std::string &category) const {
        std::vector<size_t> out;
        // The text of an entry has two characters for each data byte, hence the halving: 32
        // characters count as 16 bytes.
        for (const auto &r : sink.records())
            if (r.category == category && r.level == platform::log::Level::Debug) out.push_back(r.message.size() / 2);
        return out;
    }
    size_t errors(const std::string &text) const { return sink.count(text); }

    platform::log::MemorySink sink;
    AmbrelAlgsLogger logger;
};

TEST_F(AlgsLoggerTest, ShortPackets) {
    // Size 16 just fills the payload and is logged; 17 is one more than fits and leaves an error
    // instead. The type 3 packet goes to the other channel as 22 bytes, which is the 18 before the
    // payload plus the 4 declared.
    logger.processAlgsShortDebugPacket(shortPacket(40, 16).data());
    logger.processAlgsShortDebugPacket(shortPacket(40, 17).data());
    logger.processAlgsShortDebugPacket(shortPacket(3, 4).data());
    EXPECT_EQ(entries("larkspin"), std::vector<size_t>{16});
    EXPECT_EQ(entries("zeze"), std::vector<size_t>{22});
    EXPECT_EQ(errors("received a short algs debug packet of type 40 with an invalid size (17 bytes)"), 1u);
}

TEST_F(AlgsLoggerTest, ARecordJoinedFromSubpackets) {
    // 512 + 512 + 176 = 1200: the entry must appear with the third part and not before.
    logger.processAlgsLongDebugPacket(longPacket(40, 7, 1200, 0, 512).data());
    logger.processAlgsLongDebugPacket(longPacket(40, 8, 1200, 512, 512).data());
    EXPECT_TRUE(entries("larkspin").empty());
    logger.processAlgsLongDebugPacket(longPacket(40, 9, 1200, 1024, 176).data());
    EXPECT_EQ(entries("larkspin"), std::vector<size_t>{1200});
    EXPECT_FALSE(logger.collecting());
    // A last subpacket that runs past the total logs just the total.
    logger.processAlgsLongDebugPacket(longPacket(40, 1, 600, 0, 512).data());
    // 512 + 200 = 712, which is 112 more than the declared 600.
    logger.processAlgsLongDebugPacket(longPacket(40, 2, 600, 512, 200).data());
    EXPECT_EQ(entries("larkspin"), (std::vector<size_t>{1200, 600}));
    // Whole in one, even empty.
    logger.processAlgsLongDebugPacket(longPacket(40, 5, 0, 0, 0).data());
    EXPECT_EQ(entries("larkspin"), (std::vector<size_t>{1200, 600, 0}));
}

TEST_F(AlgsLoggerTest, WhatDropsARecordInProgress) {
    struct Case {
        const char *name;
        Bytes interruption;
        const char *error;  // nullptr: none
        size_t zeze;
    };
    // After index 7 at offset 0, the part that fits is index 8 at offset 512. The last case has
    // both right, so its size alone can cause the error.
    const std::vector<Case> cases = {
        {"the second subpacket missing", longPacket(40, 9, 1200, 1024, 176), "did not receive the long packet", 0},
        {"a short packet", shortPacket(3, 4), "received short debug packet before completing long packet list", 1},
        {"another type", longPacket(3, 1, 20, 0, 20), nullptr, 1},
        {"a bad size", longPacket(40, 8, 1200, 512, 513), "invalid subpacket size (513 bytes)", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The sink outlives the cases, so without this the error counts of one case would add to
        // the next. The logger is new in each case for the same reason.
        sink.clear();
        AmbrelAlgsLogger l;
        l.processAlgsLongDebugPacket(longPacket(40, 7, 1200, 0, 512).data());
        // The length tells the kinds apart: 34 bytes is a short packet, 534 a long one.
        if (k.interruption.size() == 34) l.processAlgsShortDebugPacket(k.interruption.data());
        else l.processAlgsLongDebugPacket(k.interruption.data());
        EXPECT_FALSE(l.collecting());
        if (k.error) {
            EXPECT_EQ(errors(k.error), 1u);
        }
        EXPECT_EQ(entries("zeze").size(), k.zeze);
        // What follows of the old record is a continuation with nothing before it.
        l.processAlgsLongDebugPacket(longPacket(40, 8, 1200, 512, 512).data());
        if (std::string(k.name) != "the second subpacket missing") {
            EXPECT_EQ(errors("looks like we missed the first long packet in a series of long packets"), 1u);
        }
        EXPECT_TRUE(entries("larkspin").empty());
    }
    // Starting again at offset 0 while collecting drops the old part and starts over.
    sink.clear();
    logger.processAlgsLongDebugPacket(longPacket(40, 7, 1200, 0, 512).data());
    logger.processAlgsLongDebugPacket(longPacket(40, 1, 700, 0, 512).data());
    EXPECT_EQ(errors("did not receive the long packet we were expecting"), 1u);
    // 512 + 188 = 700, so the entry shows that the second start was kept and its total replaced
    // the old 1200.
    logger.processAlgsLongDebugPacket(longPacket(40, 2, 700, 512, 188).data());
    EXPECT_EQ(entries("larkspin"), std::vector<size_t>{700});
}

}  // namespace
}  // namespace heartrate
