// The shared buffer list's region: its header and layout as another process
// maps them from the descriptor, its reuse and growth, and the sizes refused.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "media/avhostd/shared_audio_buffer_list.h"
#include "platform/log/log.h"

namespace media {
namespace {

using platform::audio::AudioStreamBasicDescription;
using platform::audio::kAudioFormatFlagIsNonInterleaved;
using platform::audio::kAudioParamError;
using platform::audio::linearPCMFormat;

// Words are four bytes apart, so index 3 reads bytes 12 to 15. Copying the bytes out avoids
// treating the mapped memory as a uint32_t object.
uint32_t headerWord(const void *region, size_t index) {
    uint32_t value;
    std::memcpy(&value, static_cast<const char *>(region) + 4 * index, sizeof value);
    return value;
}

// The client maps the region writable and may write its header at any time:
// the list the server writes through follows the layout it made, never the
// header's words as they stand.
TEST(SharedAudioBufferListTest, AClientWritingTheHeaderCannotMoveTheServersList) {
    SharedAudioBufferList list;
    bool made = false;
    const AudioStreamBasicDescription format = linearPCMFormat(44100, 2, false);
    // Interleaved stereo makes one buffer of 4096 bytes at offset 32, with the 16 packet
    // descriptions after it at 32 + 4096 = 4128. The loop below expects exactly these places.
    ASSERT_EQ(list.prepareToWrite(format, 4096, 16, &made), 0);
    // A second shared mapping of the same descriptor: what is stored through it shows up in the
    // server's own pages, as a client's writes would.
    void *mapped = ::mmap(nullptr, list.size(), PROT_READ | PROT_WRITE, MAP_SHARED, list.fileDescriptor(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto *words = static_cast<uint32_t *>(mapped);
    // The writing flag holds the main thread back until the client has begun, or the rounds could
    // all pass before the first store. The stop flag ends the client.
    std::atomic<bool> stop{false}, writing{false};
    // The client keeps storing 64 into the five header words. Relaxed atomic stores are enough,
    // since no other data depends on their order.
    std::thread client([&] {
        writing = true;
        while (!stop.load(std::memory_order_relaxed))
            for (size_t i = 0; i < 5; ++i) std::atomic_ref<uint32_t>(words[i]).store(64, std::memory_order_relaxed);
    });
    while (!writing) std::this_thread::yield();
    auto *region = static_cast<char *>(list.address());
    bool moved = false;
    // Each round prepares the same sizes again, so the region is reused while its header is being
    // overwritten. The first wrong pointer, size or count ends the loop.
    for (int i = 0; i < 200000 && !moved; ++i) {
        ASSERT_EQ(list.prepareToWrite(format, 4096, 16, &made), 0);
        moved = list.buffers().size() != 1 || list.buffers()[0].mData != region + 32 ||
                list.buffers()[0].mDataByteSize != 4096 || list.buffers()[0].mNumberChannels != 2 ||
                reinterpret_cast<char *>(list.packetDescriptions()) != region + 32 + 4096;
    }
    // The client has to be joined before the unmapping below, because it stores through that
    // mapping until it sees the flag.
    stop = true;
    client.join();
    EXPECT_FALSE(moved);
    ::munmap(mapped, list.size());
}

TEST(SharedAudioBufferListTest, TheHeaderAndLayoutAsTheClientMapsThem) {
    struct Case {
        AudioStreamBasicDescription format;
        uint64_t bytes, descriptions;
        uint32_t count, channels, stride;
    };
    // Three channels that are not interleaved become three buffers of one channel each.
    AudioStreamBasicDescription planar = linearPCMFormat(48000, 3, true);
    planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    // The stride is the byte size rounded up to a multiple of 16: 16384 stays as it is, 1001
    // becomes 1008 and 100 becomes 112.
    const Case cases[] = {
        {linearPCMFormat(44100, 2, false), 16384, 4096, 1, 2, 16384},
        {linearPCMFormat(44100, 1, false), 1001, 0, 1, 1, 1008},
        {planar, 100, 7, 3, 1, 112},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        SharedAudioBufferList list;
        bool made = false;
        ASSERT_EQ(list.prepareToWrite(c.format, c.bytes, c.descriptions, &made), 0);
        ASSERT_TRUE(made);
        EXPECT_TRUE(list.owned() && list.shared());
        EXPECT_EQ(list.size() % static_cast<size_t>(::sysconf(_SC_PAGESIZE)), 0u);
        // For the planar case this is 32 + 16 * 7 + 3 * 112 = 480 bytes, which the whole pages
        // checked above have to cover.
        EXPECT_GE(list.size(), 32 + 16 * c.descriptions + c.count * c.stride);

        // What a client sees through the descriptor alone.
        void *mapped = ::mmap(nullptr, list.size(), PROT_READ, MAP_SHARED, list.fileDescriptor(), 0);
        ASSERT_NE(mapped, MAP_FAILED);
        ASSERT_EQ(list.buffers().size(), c.count);
        // The last buffer is filled through the server's pointer and read back below through the
        // client's mapping, so both sides must agree on where it lies.
        std::memset(list.buffers().back().mData, 0x5a, c.bytes);
        EXPECT_EQ(headerWord(mapped, 0), c.count);
        EXPECT_EQ(headerWord(mapped, 1), c.channels);
        EXPECT_EQ(headerWord(mapped, 2), c.stride);
        EXPECT_EQ(headerWord(mapped, 2) % 16, 0u);
        // Word 3 keeps the size asked for, not the stride: 1001 where word 2 holds 1008.
        EXPECT_EQ(headerWord(mapped, 3), c.bytes);
        EXPECT_EQ(headerWord(mapped, 4), c.descriptions);
        // The client finds a buffer from the header alone. For the planar case the third one
        // starts at 32 + 2 * 112 = 256.
        const char *last = static_cast<const char *>(mapped) + 32 + (c.count - 1) * c.stride;
        EXPECT_EQ(last[0], 0x5a);
        EXPECT_EQ(last[c.bytes - 1], 0x5a);
        for (const AudioBuffer &buffer : list.buffers()) {
            EXPECT_EQ(buffer.mNumberChannels, c.channels);
            EXPECT_EQ(buffer.mDataByteSize, c.bytes);
        }
        // Descriptions follow the last buffer's whole stride, at 32 + 3 * 112 = 368 for the planar
        // case. With none asked for, the pointer is null.
        if (c.descriptions) {
            EXPECT_EQ(reinterpret_cast<char *>(list.packetDescriptions()),
                      static_cast<char *>(list.address()) + 32 + c.count * c.stride);
        } else {
            EXPECT_EQ(list.packetDescriptions(), nullptr);
        }
        ::munmap(mapped, list.size());
    }
}

TEST(SharedAudioBufferListTest, ARegionIsReusedWhenItFitsAndGrowsWhenNot) {
    SharedAudioBufferList list;
    const auto format = linearPCMFormat(44100, 2, false);
    bool made = false;
    ASSERT_EQ(list.prepareToWrite(format, 16384, 4096, &made), 0);
    ASSERT_TRUE(made);
    const int fd = list.fileDescriptor();
    const uint32_t counter = list.counter();
    ASSERT_EQ(list.prepareToWrite(format, 16384, 4096, &made), 0);
    EXPECT_FALSE(made);
    // A smaller request keeps the larger region and its descriptor, so a descriptor already handed
    // out still names the memory in use. The header is rewritten for the new size.
    ASSERT_EQ(list.prepareToWrite(format, 100, 0, &made), 0);
    EXPECT_FALSE(made);
    EXPECT_EQ(list.fileDescriptor(), fd);
    EXPECT_EQ(headerWord(list.address(), 3), 100u);
    // 1 MiB of data with 4096 descriptions needs 32 + 65536 + 1048576 bytes, more than the first
    // region was made for. A new region is made and the counter moves on.
    ASSERT_EQ(list.prepareToWrite(format, 1u << 20, 4096, &made), 0);
    EXPECT_TRUE(made);
    EXPECT_GT(list.counter(), counter);
    EXPECT_GE(list.size(), 32u + 16 * 4096 + (1u << 20));
    list.free();
    EXPECT_EQ(list.fileDescriptor(), -1);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.address(), nullptr);
    EXPECT_TRUE(list.buffers().empty());
}

TEST(SharedAudioBufferListTest, NoBufferTooManyAndUnboundedSizesAreRefused) {
    platform::log::MemorySink sink;
    // Without interleaving each channel takes a buffer, so 65 channels ask for 65 buffers and 0
    // channels for none. Both counts are refused.
    AudioStreamBasicDescription wide = linearPCMFormat(44100, 65, false);
    wide.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    AudioStreamBasicDescription none = linearPCMFormat(44100, 0, false);
    none.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    const auto stereo = linearPCMFormat(44100, 2, false);
    struct Case {
        AudioStreamBasicDescription format;
        uint64_t bytes, descriptions;
    };
    // The two UINT64_MAX cases would wrap in plain 64-bit arithmetic: rounding up adds 15 and
    // gives 14, and 16 bytes a description overflows too. The last two cases sit one past each
    // limit.
    const Case cases[] = {
        {wide, 4096, 16},
        {none, 4096, 16},
        {stereo, UINT64_MAX, 16},
        {stereo, 4096, UINT64_MAX},
        {stereo, SharedAudioBufferList::kMaxBytesPerBuffer + 1, 0},
        {stereo, 0, SharedAudioBufferList::kMaxPacketDescriptions + 1},
    };
    for (const Case &c : cases) {
        SharedAudioBufferList list;
        // Starting from true shows that a refusal writes false here and does not leave the
        // caller's value alone.
        bool made = true;
        EXPECT_EQ(list.prepareToWrite(c.format, c.bytes, c.descriptions, &made), kAudioParamError);
        EXPECT_FALSE(made);
        EXPECT_EQ(list.fileDescriptor(), -1);
    }
    bool found = false;
    for (const auto &record : sink.records()) found |= record.message.ends_with(":STACK_ABL: invalid number of buffers");
    EXPECT_TRUE(found);
}

// A list constructed with false may not prepare a region: the call has to end the process.
// EXPECT_DEATH runs the block in a child process, so the other tests go on.
TEST(SharedAudioBufferListDeathTest, AClientModeListStopsTheProcess) {
    EXPECT_DEATH(
        {
            SharedAudioBufferList list(false);
            bool made = false;
            list.prepareToWrite(linearPCMFormat(44100, 2, false), 16, 0, &made);
        },
        "");
}

}  // namespace
}  // namespace media
