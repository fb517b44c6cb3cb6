/*
 * Drives the queue through its public calls over plain vectors and checks both the messages handed
 * back and the raw words left in the region. Most cases use the unlocked accessor at alignment 64.
 * Others vary the alignment and layout version, add subclasses that record the virtual calls,
 * plant bad words by hand, or run a producer thread against a consumer. The usual path is init
 * with reset, enqueue, a look at the tail and data, drain, then a look at the head. The last case
 * checks the hex dump's exact text.
 */
#include "system/services/coproclink/gvu_data_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "system/services/coproclink/hexdump.h"

namespace {

using sys::GVU_iovec;
using sys::GVUDataQueueAccessor;

struct Message {
    uint32_t code;
    uint32_t argument;
    std::string payload;
};

// The payload is copied into a string because its pointer is valid only during the callback, while
// the tests look at the messages after the dequeue has returned.
void collect(void *context, uint32_t code, const void *payload, uint32_t length, uint32_t argument) {
    static_cast<std::vector<Message> *>(context)->push_back(
        {code, argument, std::string(static_cast<const char *>(payload), length)});
}

// A region of a whole number of 64-byte lines, aligned for the words.
struct Region {
    // The vector starts zeroed and holds 16 words more than the size, which is what the tests pass
    // to init. Tests that look for zero padding must therefore dirty the bytes first.
    explicit Region(uint32_t size) : words(size / 4 + 16), size(size) {}
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
    uint32_t word(uint32_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes() + offset, 4);
        return v;
    }
    void setWord(uint32_t offset, uint32_t v) { std::memcpy(bytes() + offset, &v, 4); }
    std::vector<uint32_t> words;
    uint32_t size;
};

// These offsets hold only for alignment 64: GVUSlot8(64) is 64, the tail is one alignment further
// and the data two. Tests with other alignments work out their own.
constexpr uint32_t kHead = 64, kTail = 128, kData = 192;

// An empty payload still goes in as one element of length 0, which differs from passing no
// elements at all.
bool enqueue(sys::GVUDataQueue &q, uint32_t code, const std::string &payload, uint32_t argument = 0) {
    GVU_iovec v{payload.data(), static_cast<uint32_t>(payload.size())};
    return q.enqueue_msg(code, argument, &v, 1);
}

std::vector<Message> drain(GVUDataQueueAccessor &q) {
    std::vector<Message> out;
    q.dequeue_all(collect, &out);
    return out;
}

// The edge lies where header and payload fill the alignment: 48 + 16 is exactly 64, while 49 gives
// (49 + 64 + 15) / 64 = 2 units, so 128. Alignment 1 adds no padding, hence 5 + 16 = 21.
TEST(GVUDataQueueTest, SlotsAndSizesFollowTheAlignments) {
    EXPECT_EQ(sys::GVUSlot8(64), 64u);
    EXPECT_EQ(sys::GVUSlot8(1), 8u);
    EXPECT_EQ(sys::GVUHeaderSlot(64), 64u);
    EXPECT_EQ(sys::GVUHeaderSlot(1), 16u);
    EXPECT_EQ(sys::GVUEntrySize(0, 64), 64u);
    EXPECT_EQ(sys::GVUEntrySize(48, 64), 64u);
    EXPECT_EQ(sys::GVUEntrySize(49, 64), 128u);
    EXPECT_EQ(sys::GVUEntrySize(5, 1), 21u);
}

TEST(GVUDataQueueTest, AlignmentsThatAreNoPowerOfTwoCarryMessages) {
    for (uint8_t a : {12, 48}) {
        SCOPED_TRACE(static_cast<int>(a));
        Region r(1024);
        GVUDataQueueAccessor q;
        ASSERT_TRUE(q.init(r.bytes(), r.size, true, a));
        // For alignment 12 the head slot is 12 and the data starts at 36, leaving 988 bytes; for
        // 48 the data starts at 144, leaving 880.
        EXPECT_EQ(r.word(0), 1024u - sys::GVUSlot8(a) - 2u * a);
        ASSERT_TRUE(enqueue(q, 7, "abcde", 9));
        // The entry's size follows the alignment: the tail sits just past it.
        EXPECT_EQ(r.word(sys::GVUSlot8(a) + a), sys::GVUEntrySize(5, a));
        const auto got = drain(q);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, 7u);
        EXPECT_EQ(got[0].argument, 9u);
        EXPECT_EQ(got[0].payload, "abcde");
    }
}

TEST(GVUDataQueueTest, FreshQueueHeaderAndEmptyDequeue) {
    Region r(1024);
    GVUDataQueueAccessor q;
    ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
    EXPECT_EQ(r.word(0), 1024u - 192u);
    EXPECT_EQ(r.word(4), 0x00070006u);
    EXPECT_EQ(r.word(kHead), 0u);
    EXPECT_EQ(r.word(kTail), 0u);
    // Equal offsets mean an empty queue wherever they are, not only at 0. Attaching without reset
    // must keep them, so the head is still 128 after a dequeue that finds nothing.
    r.setWord(kHead, 128);
    r.setWord(kTail, 128);
    GVUDataQueueAccessor attached;
    ASSERT_TRUE(attached.init(r.bytes(), r.size, false, 64));
    EXPECT_TRUE(drain(attached).empty());
    EXPECT_EQ(r.word(kHead), 128u);
    EXPECT_EQ(attached.cachedHead(), 128u);
}

TEST(GVUDataQueueTest, HeaderWordsFollowTheLayoutVersion) {
    for (uint32_t layout : {0x00070006u, 0x00060006u}) {
        SCOPED_TRACE(layout);
        Region r(1024);
        GVUDataQueueAccessor q;
        ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
        // The layout word is replaced after init, since a reset writes the current version. Both
        // ends must then pick the header order from the region: for any version but 7 the magic
        // moves from the first word to the last and the other three move up.
        r.setWord(4, layout);
        ASSERT_TRUE(enqueue(q, 0x11, "hello", 0x22));
        const bool v7 = layout >> 16 == 7;
        EXPECT_EQ(r.word(kData + (v7 ? 0 : 12)), sys::kGVUMagic);
        EXPECT_EQ(r.word(kData + (v7 ? 4 : 0)), 5u);
        EXPECT_EQ(r.word(kData + (v7 ? 8 : 4)), 0x11u);
        EXPECT_EQ(r.word(kData + (v7 ? 12 : 8)), 0x22u);
        EXPECT_EQ(std::memcmp(r.bytes() + kData + 16, "hello", 5), 0);
        EXPECT_EQ(r.bytes()[kData + 21], 0);
        EXPECT_EQ(r.word(kTail), 64u);
        auto got = drain(q);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, 0x11u);
        EXPECT_EQ(got[0].argument, 0x22u);
        EXPECT_EQ(got[0].payload, "hello");
        EXPECT_EQ(r.word(kHead), 64u);
    }
}

TEST(GVUDataQueueTest, ScatterElementsAreJoinedAndSeventeenFail) {
    Region r(4096);
    GVUDataQueueAccessor q;
    ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
    std::vector<std::string> parts(17);
    std::vector<GVU_iovec> iov;
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i] = std::string(1, static_cast<char>('a' + i));
        iov.push_back({parts[i].data(), 1});
    }
    // The refused call must leave the tail at 0. The same elements less the last then go in as one
    // message, which shows that 16 is the limit and that the bytes are joined in order.
    EXPECT_FALSE(q.enqueue_msg(1, 0, iov.data(), 17));
    EXPECT_EQ(r.word(kTail), 0u);
    ASSERT_TRUE(q.enqueue_msg(1, 0, iov.data(), 16));
    auto got = drain(q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "abcdefghijklmnop");
}

// Lengths on each side of the block sizes the writer copies in: the payload
// arrives whole and the padding to the next entry is zero.
TEST(GVUDataQueueTest, PayloadsOfEveryLengthArriveWithZeroPadding) {
    for (uint8_t alignment : {64, 8, 4, 1, 128}) {
        for (uint32_t length : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u,
                                200u}) {
            SCOPED_TRACE(testing::Message() << "alignment " << int{alignment} << ", length " << length);
            Region r(4096);
            GVUDataQueueAccessor q;
            ASSERT_TRUE(q.init(r.bytes(), r.size, true, alignment));
            // Past the header words (with alignment 1 the head and tail words
            // reach into the data area).
            const uint32_t data = sys::GVUSlot8(alignment) + 2u * alignment;
            // The area is dirtied beyond the first header, so any zero found later in the padding
            // was written by the enqueue and not left from the zeroed vector.
            std::memset(r.bytes() + data + 16, 0xEE, r.size - data - 16);
            std::string payload(length, '\0');
            for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<char>('A' + i % 26);
            ASSERT_TRUE(enqueue(q, 3, payload, 4));
            const uint64_t entry = sys::GVUEntrySize(length, alignment);
            // kTail is the tail's place only for alignment 64, so the other alignments are checked
            // through their bytes alone.
            if (alignment == 64) {
                EXPECT_EQ(r.word(kTail), entry);
            }
            // Length 17 at alignment 8 makes an entry of (17 + 8 + 15) / 8 * 8 = 40 bytes: bytes
            // 33 to 39 must be zero, and byte 40 must keep its 0xEE, which shows that the writer
            // stops at the entry's end.
            for (uint64_t i = 16 + length; i < entry; ++i) ASSERT_EQ(r.bytes()[data + i], 0) << i;
            EXPECT_EQ(r.bytes()[data + entry], 0xEE);
            auto got = drain(q);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].payload, payload);
        }
    }
}

// A queue that locks runs the general rules on every entry; the accessor
// takes its usual entries a shorter way. Both must leave the same bytes and
// hand over the same messages, through wraps, markers, a full and an empty
// queue, in both layouts.
TEST(GVUDataQueueTest, UnlockedAndLockingQueuesWriteTheSameBytes) {
    // Built with the default constructor, this queue keeps its locking on, unlike the accessor,
    // and the count shows that the lock was really called.
    struct Locking : sys::GVUDataQueue {
        void lock() override { ++locks; }
        void prepareToRead(uint32_t, uint32_t) override {}
        void publishWritten(uint32_t, uint32_t) override {}
        void traceEnqueue(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
        int locks = 0;
    };
    for (uint32_t layout : {0x00070006u, 0x00010000u}) {
        for (uint8_t alignment : {64, 8, 4}) {
            SCOPED_TRACE(testing::Message() << "layout " << layout << ", alignment " << int{alignment});
            Region a(640), b(640);
            GVUDataQueueAccessor unlocked;
            Locking locking;
            ASSERT_TRUE(unlocked.init(a.bytes(), a.size, true, alignment));
            ASSERT_TRUE(locking.init(b.bytes(), b.size, true, alignment));
            a.setWord(4, layout);
            b.setWord(4, layout);
            uint32_t seed = 1;
            for (uint32_t step = 0; step < 3000; ++step) {
                // A fixed starting seed and 32-bit wraparound make the sequence the same on each
                // run, so a failing step can be reproduced from its printed number.
                seed = seed * 1103515245u + 12345u;
                // Mostly short entries, some longer than the inline copies,
                // drained at irregular steps so the queue fills and wraps.
                const uint32_t length = (seed >> 8) % 8 == 0 ? (seed >> 12) % 200 : (seed >> 12) % 65;
                std::string payload(length, '\0');
                for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<char>(step + i);
                // Both queues must also agree on refusing: when the region is full the two calls
                // return false together, and the bytes are still compared below.
                ASSERT_EQ(enqueue(unlocked, step, payload, seed), enqueue(locking, step, payload, seed)) << step;
                if ((seed >> 20) % 3 == 0) {
                    std::vector<Message> fromUnlocked, fromLocking;
                    unlocked.dequeue_all(collect, &fromUnlocked);
                    locking.dequeue_all(collect, &fromLocking);
                    ASSERT_EQ(fromUnlocked.size(), fromLocking.size()) << step;
                    for (size_t i = 0; i < fromUnlocked.size(); ++i) {
                        EXPECT_EQ(fromUnlocked[i].code, fromLocking[i].code);
                        EXPECT_EQ(fromUnlocked[i].argument, fromLocking[i].argument);
                        EXPECT_EQ(fromUnlocked[i].payload, fromLocking[i].payload);
                    }
                }
                // Comparing the whole region at each step covers the header words, padding,
                // markers and stale data, so a difference shows at the step that caused it and not
                // when a message is later read.
                ASSERT_EQ(std::memcmp(a.bytes(), b.bytes(), a.size), 0) << step;
            }
            EXPECT_GT(locking.locks, 0);
        }
    }
}

// A queue that locks and calls its table: the same entries, with each
// access bracketed by the lock and the tail published after the entry.
TEST(GVUDataQueueTest, QueueWithHooksLocksAndPublishes) {
    struct Hooked : sys::GVUDataQueue {
        void lock() override { calls.push_back("lock"); }
        void unlock() override { calls.push_back("unlock"); }
        void prepareToRead(uint32_t, uint32_t) override {}
        void publishWritten(uint32_t offset, uint32_t length) override {
            calls.push_back("publish " + std::to_string(offset) + " " + std::to_string(length));
        }
        void traceEnqueue(uint32_t oldTail, uint32_t newTail, uint32_t, uint32_t code, uint32_t, uint32_t) override {
            calls.push_back("trace " + std::to_string(oldTail) + " " + std::to_string(newTail) + " " +
                            std::to_string(code));
        }
        std::vector<std::string> calls;
    };
    Region r(1024);
    Hooked q;
    ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
    // Drops whatever init called, so the expected lists below hold the calls of one operation
    // each.
    q.calls.clear();
    ASSERT_TRUE(q.enqueue_msg(5, 6, nullptr, 0));
    // Offsets count from the region's start: 192 is the entry and 128 the tail's line. The entry
    // must be published first, or a consumer could see a tail that covers bytes not yet visible to
    // it. The trace comes after both, still under the lock.
    EXPECT_EQ(q.calls, (std::vector<std::string>{"lock", "publish 192 64", "publish 128 64", "trace 0 64 5", "unlock"}));
    q.calls.clear();
    std::vector<Message> got;
    q.dequeue_all(collect, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 5u);
    // Reading publishes only the head's line at 64, since the consumer writes nothing else.
    // prepareToRead is not recorded, so its calls do not appear here.
    EXPECT_EQ(q.calls, (std::vector<std::string>{"lock", "publish 64 64", "unlock"}));
    EXPECT_EQ(r.word(kHead), 64u);
}

// Capacity 512 (eight 64-byte lines) for the cases at the end of the area.
TEST(GVUDataQueueTest, EntryReachingTheEndExactly) {
    Region r(512 + 192);
    GVUDataQueueAccessor q;
    ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
    const std::string line(48, 'x');  // one 64-byte entry
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(enqueue(q, i, line));
    // Head 0: the eighth would make the tail equal the head.
    EXPECT_FALSE(enqueue(q, 7, line));
    EXPECT_EQ(r.word(kTail), 448u);
    ASSERT_EQ(drain(q).size(), 7u);
    // With the head now at 448 the same entry is accepted. It ends exactly at the capacity, so it
    // needs no marker and the tail goes straight to 0.
    ASSERT_TRUE(enqueue(q, 7, line));
    EXPECT_EQ(r.word(kTail), 0u);
    auto got = drain(q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 7u);
    EXPECT_EQ(r.word(kHead), 0u);
}

TEST(GVUDataQueueTest, WrapWritesAtZeroWithAMarkerAtTheOldTail) {
    for (uint32_t layout : {0x00070006u, 0x00010000u}) {
        SCOPED_TRACE(layout);
        Region r(512 + 192);
        GVUDataQueueAccessor q;
        ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
        r.setWord(4, layout);
        const std::string line(48, 'x');
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(enqueue(q, i, line));
        ASSERT_EQ(drain(q).size(), 6u);  // head = tail = 384
        const std::string big(150, 'B');  // a 192-byte entry: 384 + 192 > 512
        // The 192 bytes do not fit in the 128 left, so the entry goes to 0 and the tail ends at
        // 192. The reader meets the header copy at 384, goes on at 0 and must deliver one message,
        // not two.
        ASSERT_TRUE(enqueue(q, 42, big, 9));
        EXPECT_EQ(r.word(kTail), 192u);
        const bool v7 = layout >> 16 == 7;
        EXPECT_EQ(r.word(kData + 384 + (v7 ? 4 : 0)), 150u);  // the marker
        EXPECT_EQ(r.word(kData + (v7 ? 4 : 0)), 150u);
        auto got = drain(q);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, 42u);
        EXPECT_EQ(got[0].argument, 9u);
        EXPECT_EQ(got[0].payload, big);
        EXPECT_EQ(r.word(kHead), 192u);
    }
}

TEST(GVUDataQueueTest, EntryThatWouldReachTheReaderFails) {
    Region r(512 + 192);
    GVUDataQueueAccessor q;
    ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
    const std::string line(48, 'x');
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(enqueue(q, i, line));
    std::vector<Message> got;
    // The head is moved by a second object on the same region, so the producer can learn of the
    // free space only from the shared head word.
    GVUDataQueueAccessor reader;
    ASSERT_TRUE(reader.init(r.bytes(), r.size, false, 64));
    reader.dequeue_all(collect, &got);  // head 448 = tail
    ASSERT_TRUE(enqueue(q, 7, line));   // tail 0
    ASSERT_TRUE(enqueue(q, 8, std::string(150, 'B')));  // 0..192
    // 200 bytes need an entry of 256, and 192 + 256 is exactly the head at 448. Meeting the head
    // is refused just as passing it would be, because equal offsets stand for empty.
    EXPECT_FALSE(enqueue(q, 9, std::string(200, 'C')));  // 192..448 would meet the head
}

// Bad words from the other side stop the reader inside the region.
TEST(GVUDataQueueTest, ReaderStopsAtWordsOutsideTheRegion) {
    // The values are planted over a freshly reset queue. A length of 0xFFFFFFF0 plus the 16-byte
    // header is 0 in 32 bits, so it would look small to a check done in that width; a length of 60
    // needs 76 bytes where the tail allows 64.
    struct Case {
        const char *name;
        uint32_t capacity, head, tail, length;
    };
    const Case cases[] = {
        {"capacity past the region", 1u << 30, 0, 64, 10},
        {"tail past the capacity", 512, 0, 4096, 10},
        {"length past the written data", 512, 0, 64, 100000},
        {"length wrapping the arithmetic", 512, 0, 64, 0xFFFFFFF0u},
        {"entry ending past the tail", 512, 0, 64, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::MemorySink sink;
        Region r(512 + 192);
        GVUDataQueueAccessor q;
        ASSERT_TRUE(q.init(r.bytes(), r.size, true, 64));
        r.setWord(0, c.capacity);
        r.setWord(kTail, c.tail);
        r.setWord(kData + 4, c.length);
        EXPECT_TRUE(drain(q).empty());
        EXPECT_TRUE(sink.contains("queue stopped"));
        // The head stays put: nothing is consumed when the reader stops, and no message reaches
        // the callback.
        EXPECT_EQ(r.word(kHead), 0u);
        // The producer refuses to write past the region the same way.
        if (c.capacity > 512) {
            EXPECT_FALSE(enqueue(q, 1, "x"));
        }
    }
}

// The consumer gives up, and the producer with it, at the first bad entry,
// at a stopped queue or after a long time with no message: a fault fails
// the case instead of leaving both sides waiting on each other.
TEST(GVUDataQueueTest, ProducerThreadAgainstConsumerKeepsEveryMessage) {
    platform::log::MemorySink sink;
    Region r(16384);
    // Two objects share the region as two separate sides would, each with its own cached state.
    // The producer's reset must come first, since the consumer attaches to what it finds there.
    GVUDataQueueAccessor producer, consumer;
    ASSERT_TRUE(producer.init(r.bytes(), r.size, true, 64));
    ASSERT_TRUE(consumer.init(r.bytes(), r.size, false, 64));
    constexpr uint32_t kCount = 1000000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kCount && !stop.load(std::memory_order_relaxed);) {
            // The number and its complement let the consumer notice a payload that is stale or
            // only partly written. Each entry takes 64 bytes and the data area holds 253 of them,
            // so a million messages wrap it thousands of times.
            uint64_t payload[2] = {i, ~uint64_t{i}};
            GVU_iovec v{payload, sizeof payload};
            // The number advances only when the message was accepted. A full queue means trying
            // the same one again, so a gap at the consumer is a real loss.
            if (producer.enqueue_msg(i, i ^ 0x5A5A5A5Au, &v, 1)) ++i;
            else std::this_thread::yield();
        }
    });
    struct Check {
        uint32_t next = 0;
        uint32_t bad = 0;
    } check;
    auto verify = [](void *context, uint32_t code, const void *payload, uint32_t length, uint32_t argument) {
        auto *c = static_cast<Check *>(context);
        uint64_t words[2] = {};
        // The copy is made only for the expected length, so a wrong one cannot overrun the array;
        // it is counted as bad by the test that follows.
        if (length == sizeof words) std::memcpy(words, payload, sizeof words);
        if (code != c->next || argument != (code ^ 0x5A5A5A5Au) || length != sizeof words || words[0] != code ||
            words[1] != ~uint64_t{code})
            ++c->bad;
        c->next = code + 1;
    };
    constexpr auto kNoProgressLimit = std::chrono::seconds(60);
    auto lastProgress = std::chrono::steady_clock::now();
    bool stalled = false;
    while (check.next < kCount && check.bad == 0) {
        const uint32_t before = check.next;
        consumer.dequeue_all(verify, &check);
        if (check.next != before) {
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // The log is searched only after a pass that brought nothing, which keeps the search out
        // of the busy path.
        if (sink.contains("queue stopped") || sink.contains("enqueue refused")) break;
        if (std::chrono::steady_clock::now() - lastProgress > kNoProgressLimit) {
            stalled = true;
            break;
        }
        std::this_thread::yield();
    }
    // Must precede the join: if the consumer left early the queue may stay full, and the writer
    // would retry forever without this flag. Relaxed loads are enough, as no other data depends on
    // it.
    stop = true;
    writer.join();
    EXPECT_FALSE(stalled) << "no message for a minute after " << check.next;
    EXPECT_FALSE(sink.contains("queue stopped"));
    EXPECT_FALSE(sink.contains("enqueue refused"));
    EXPECT_EQ(check.bad, 0u);
    EXPECT_EQ(check.next, kCount);
}

TEST(HexdumpTest, LinesOfSixteen) {
    // The escape ends before Q, which is no hex digit, so the 16th byte is 0x01 and must print as
    // a dot; Q is the 17th and starts a second line.
    std::string bytes = "ABCDEFGHIJKLMNO\x01Q";
    struct Case {
        size_t length;
        std::string expected;
    };
    // A byte takes three columns, so 5 bytes leave 11 * 3 = 33 blanks and the lone 17th leaves 15
    // * 3 = 45. The extra gap after the eighth byte appears in both the hex and the text.
    const Case cases[] = {
        {0, ""},
        {5, "00000000: 41 42 43 44 45 " + std::string(33, ' ') + " | ABCDE\n"},
        {16, "00000000: 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 01  | ABCDEFGH IJKLMNO.\n"},
        {17, "00000000: 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 01  | ABCDEFGH IJKLMNO.\n"
             "00000010: 51 " + std::string(45, ' ') + " | Q\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        testing::internal::CaptureStdout();
        sys::hexdump(bytes.data(), c.length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

}  // namespace
