// The simulated co-processor's side of its historical queue: entries where
// the reader expects them, the wrap with its marker, and no write that
// would reach the reader or leave the region.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sensor/simulated_coproc.h"

namespace {

using platform::sensor::coprocQueueEnqueue;
using platform::sensor::coprocQueueReset;

// Byte offsets into the region: the head and tail words at 64 and 128, the entries from 192 on.
// The values held in the head and tail words count from kData, so a tail of 64 means byte 256 of
// the region.
constexpr uint32_t kHead = 64, kTail = 128, kData = 192;

struct Region {
    explicit Region(uint32_t size) : words(size / 4), size(size) {}
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
    uint32_t word(uint32_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes() + offset, 4);
        return v;
    }
    void setWord(uint32_t offset, uint32_t v) { std::memcpy(bytes() + offset, &v, 4); }
    // The payload is filled with 0xAB, so payload bytes can be told from zeroed padding.
    bool add(uint32_t length, uint32_t code = 1) {
        std::vector<uint8_t> payload(length, 0xAB);
        return coprocQueueEnqueue(bytes(), size, 64, code, 2, payload.data(), length);
    }
    std::vector<uint32_t> words;
    uint32_t size;
};

TEST(CoprocQueueTest, HeadersFollowTheLayoutWord) {
    // The same four header values are expected in two orders: under 0x00070006 the constant word
    // comes first, under 0x00060006 it comes last. The 5 and 9 are the length and code given to
    // add(), and the 2 is the value add() passes each time.
    const struct {
        uint32_t layout;
        uint32_t words[4];
    } cases[] = {{0x00070006, {0x20504F4B, 5, 9, 2}}, {0x00060006, {5, 9, 2, 0x20504F4B}}};
    for (const auto &c : cases) {
        Region r(1024);
        coprocQueueReset(r.bytes(), r.size, 64, c.layout);
        EXPECT_EQ(r.word(0), 1024u - kData);
        EXPECT_EQ(r.word(4), c.layout);
        ASSERT_TRUE(r.add(5, 9));
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(r.word(kData + 4 * i), c.words[i]) << c.layout << " word " << i;
        EXPECT_EQ(r.bytes()[kData + 16 + 5], 0) << "padding zeroed";
        // The 16 header bytes and 5 payload bytes make 21, which the queue rounds up to 64.
        EXPECT_EQ(r.word(kTail), 64u);
    }
}

TEST(CoprocQueueTest, WrapsWithAMarkerAndNeverReachesTheReader) {
    // Capacity 512: entries of 48 bytes take 64.
    Region r(kData + 512);
    coprocQueueReset(r.bytes(), r.size, 64, 0x00070006);
    // Seven entries of 64 bytes put the tail at 448. An eighth would end at 512, which wraps to 0,
    // and a tail equal to the head could not be told from an empty queue.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(r.add(48));
    EXPECT_EQ(r.word(kTail), 448u);
    EXPECT_FALSE(r.add(48)) << "head 0: reaching the end would make the tail the head";
    r.setWord(kHead, 128);
    ASSERT_TRUE(r.add(48)) << "reaching the end exactly with the head past 0";
    EXPECT_EQ(r.word(kTail), 0u);
    // This entry fills 0 to 64. The next would end at 128, where the head now stands, so it is
    // refused and the tail stays at 64.
    ASSERT_TRUE(r.add(48));
    EXPECT_FALSE(r.add(48)) << "the entry would reach the reader";
    EXPECT_EQ(r.word(kTail), 64u);

    // An entry that does not fit before the end goes to 0, a copy of its header at the old tail.
    coprocQueueReset(r.bytes(), r.size, 64, 0x00070006);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(r.add(48));
    // With the head at 256, the 128 bytes placed at 0 end short of the reader.
    r.setWord(kHead, 256);
    ASSERT_TRUE(r.add(100, 7));  // 128 bytes: 448 + 128 > 512
    EXPECT_EQ(r.word(kTail), 128u);
    EXPECT_EQ(r.word(kData + 0 + 4), 100u);
    EXPECT_EQ(r.word(kData + 448 + 4), 100u) << "the marker";
    EXPECT_EQ(r.word(kData + 448 + 8), 7u);
}

TEST(CoprocQueueTest, WordsOutsideTheRegionWriteNothing) {
    const struct {
        // Each pair spoils one control word of a 512-byte queue: a capacity larger than the
        // region, a head equal to the capacity (the last valid offset lies below 512), and a tail
        // beyond it.
        uint32_t offset, value;
    } damage[] = {{0, 100000}, {kHead, 512}, {kTail, 600}};
    for (const auto &d : damage) {
        Region r(kData + 512);
        coprocQueueReset(r.bytes(), r.size, 64, 0x00070006);
        r.setWord(d.offset, d.value);
        // Taken after the damage, so the comparison covers the whole region and finds a write made
        // anywhere before the refusal.
        const std::vector<uint32_t> before = r.words;
        EXPECT_FALSE(r.add(8)) << d.offset;
        EXPECT_EQ(r.words, before) << d.offset;
    }
    // 100 bytes end before kData at 192, so the region cannot even hold the control words.
    Region small(100);
    EXPECT_FALSE(coprocQueueEnqueue(small.bytes(), 100, 64, 0, 0, nullptr, 0)) << "no room for the header area";
}

}  // namespace
