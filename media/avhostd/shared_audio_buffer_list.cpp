/*
 * Makes a memory file mapped into this process and lays out audio buffers and packet descriptions
 * in it. prepareToWrite checks the sizes, has allocateBytes keep or replace the region, writes the
 * header and rebuilds the pointers it hands out. Those pointers last until the next free, or the
 * next prepareToWrite, which may replace the region.
 */
#include "media/avhostd/shared_audio_buffer_list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/format.h"
#include "media/avhostd/avhost_log.h"

namespace media {
namespace {

std::atomic<uint32_t> regionCounter{0};

void setWord(void *region, size_t offset, uint32_t value) {
    std::memcpy(static_cast<char *>(region) + offset, &value, sizeof value);
}

}  // namespace

SharableMemory::~SharableMemory() { SharableMemory::free(); }

void SharableMemory::free() {
    if (address_ && ::munmap(address_, size_) != 0) AVHOST_LOG(error, "%s failed: errno %d", "munmap", errno);
    if (fd_ >= 0 && ::close(fd_) != 0) AVHOST_LOG(error, "%s failed: errno %d", "close", errno);
    // An anonymous memory file has no name to remove.
    fd_ = -1;
    size_ = 0;
    address_ = nullptr;
    owned_ = shared_ = false;
}

OSStatus SharableMemory::allocateBytes(size_t bytes, bool *made) {
    *made = false;
    // A region that is large enough is kept with its descriptor, so a mapping the client already
    // has goes on showing the data.
    if (address_ && size_ >= bytes) return 0;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 81952 bytes become 21 pages, or 86016.
    const size_t rounded = (bytes + page - 1) / page * page;
    // This is a virtual call, so a SharedAudioBufferList drops its pointers into the old mapping
    // before that mapping goes. If a later step fails, the object stays empty and does not fall
    // back to the old region.
    free();
    const uint32_t counter = regionCounter.fetch_add(1) + 1;
    // The name only tells the region apart in logs: the descriptor reaches
    // the client in the reply and no other process can open it.
    const std::string name = platform::format("OvrinABL.%x.%x", static_cast<unsigned>(::getpid()), counter);
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) {
        // Saved before the logging, which may change errno.
        const int error = errno;
        AVHOST_LOG(error, "%s failed: errno %d", "memfd_create", error);
        return error;
    }
    if (::ftruncate(fd, static_cast<off_t>(rounded)) != 0) {
        const int error = errno;
        AVHOST_LOG(error, "%s failed: errno %d", "ftruncate", error);
        ::close(fd);
        return error;
    }
    void *address = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        const int error = errno;
        AVHOST_LOG(error, "%s failed: errno %d", "mmap", error);
        ::close(fd);
        return error;
    }
    // The members are set only after every step has worked; until then the new descriptor is a
    // local that the failure paths close.
    fd_ = fd;
    size_ = rounded;
    address_ = address;
    counter_ = counter;
    owned_ = shared_ = true;
    *made = true;
    return 0;
}

void SharedAudioBufferList::free() {
    buffers_.clear();
    descriptions_ = nullptr;
    SharableMemory::free();
}

OSStatus SharedAudioBufferList::prepareToWrite(const platform::audio::AudioStreamBasicDescription &format,
                                               uint64_t bytesPerBuffer, uint64_t descriptions, bool *madeRegion) {
    using namespace platform::audio;
    *madeRegion = false;
    if (!isServer_) {
        AVHOST_LOG(error, "ASSERTION FAILURE [(mIsServer) != 0 is false]: ");
        std::abort();
    }
    const bool nonInterleaved = format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    // Non-interleaved audio gets one single-channel buffer per channel, interleaved audio one
    // buffer for all channels: stereo is 2 buffers of 1 channel, or 1 buffer of 2.
    const uint32_t count = nonInterleaved ? format.mChannelsPerFrame : 1;
    const uint32_t channels = nonInterleaved ? 1 : format.mChannelsPerFrame;
    if (count == 0 || count > kMaxBuffers) {
        AVHOST_LOG(error, "STACK_ABL: invalid number of buffers");
        return kAudioParamError;
    }
    // Must come before the arithmetic: 16 times a huge description count would wrap and could pass
    // the region limit. Within these bounds the 64-bit sum cannot overflow, and the stride fits
    // its 32-bit header word.
    if (bytesPerBuffer > kMaxBytesPerBuffer || descriptions > kMaxPacketDescriptions) return kAudioParamError;
    const uint64_t stride = (bytesPerBuffer + 15) / 16 * 16;
    // For 4096 packets of interleaved 16-bit stereo, 16384 bytes in all, the stride is 16384 and
    // the sum 32 + 65536 + 16384 = 81952.
    const uint64_t needed = kHeaderBytes + 16 * descriptions + count * stride;
    if (needed > kMaxRegionBytes) return kAudioParamError;
    if (const OSStatus status = allocateBytes(needed, madeRegion); status != 0) return status;

    char *region = static_cast<char *>(address());
    setWord(region, 0, count);
    setWord(region, 4, channels);
    setWord(region, 8, static_cast<uint32_t>(stride));
    setWord(region, 12, static_cast<uint32_t>(bytesPerBuffer));
    setWord(region, 16, static_cast<uint32_t>(descriptions));

    // The scratch list follows the layout just written, not the header read
    // back: the client maps the region writable and may change the header at
    // any moment, which would move the list past the region.
    buffers_.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        buffers_[i].mNumberChannels = channels;
        buffers_[i].mDataByteSize = static_cast<uint32_t>(bytesPerBuffer);
        buffers_[i].mData = region + kHeaderBytes + i * stride;
    }
    // The header and each stride are multiples of 16, so the descriptions start on a 16-byte
    // boundary of the page-aligned region.
    descriptions_ = descriptions ? reinterpret_cast<AudioStreamPacketDescription *>(region + kHeaderBytes +
                                                                                     count * stride)
                                 : nullptr;
    return kAudioNoErr;
}

}  // namespace media
