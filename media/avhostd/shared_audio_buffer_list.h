#pragma once
// The shared region a read's packets land in: a header, the buffers and the
// packet descriptions, in one anonymous memory file whose descriptor is
// handed to the client alone.
//
// Header (native 32-bit words): buffer count, channels per buffer, stride
// (bytes per buffer rounded up to 16), bytes per buffer, description count;
// buffers from offset 32, then the 16-byte descriptions.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_format.h"

namespace media {

using platform::audio::OSStatus;

// One shared-memory region of this process.
class SharableMemory {
  public:
    SharableMemory() = default;
    SharableMemory(const SharableMemory &) = delete;
    SharableMemory &operator=(const SharableMemory &) = delete;
    virtual ~SharableMemory();
    // Unmaps and closes the region; failures are logged, never stop it.
    virtual void free();

    bool owned() const { return owned_; }
    bool shared() const { return shared_; }
    size_t size() const { return size_; }
    void *address() const { return address_; }
    int fileDescriptor() const { return fd_; }
    uint32_t counter() const { return counter_; }

  protected:
    // Keeps the region when it holds bytes, else makes a page-rounded one;
    // *made tells which. An error number on failure, nothing left behind.
    OSStatus allocateBytes(size_t bytes, bool *made);

  private:
    bool owned_ = false;
    bool shared_ = false;
    size_t size_ = 0;
    void *address_ = nullptr;
    int fd_ = -1;
    uint32_t counter_ = 0;
};

struct AudioBuffer {
    uint32_t mNumberChannels = 0;
    uint32_t mDataByteSize = 0;
    void *mData = nullptr;
};

class SharedAudioBufferList : public SharableMemory {
  public:
    // Most bytes per buffer and descriptions a client may ask for, and the
    // largest region made for it.
    static constexpr uint64_t kMaxBytesPerBuffer = 16u << 20;
    static constexpr uint64_t kMaxPacketDescriptions = 1u << 20;
    static constexpr uint64_t kMaxRegionBytes = 64u << 20;
    static constexpr uint32_t kMaxBuffers = 64;
    static constexpr size_t kHeaderBytes = 32;

    explicit SharedAudioBufferList(bool forServer = true) : isServer_(forServer) {}
    // Also forgets the scratch list's pointers into the region.
    void free() override;

    // Lays out the region for the format's buffers of bytesPerBuffer each
    // and the descriptions; *madeRegion is set when a new region was made
    // (its descriptor is then to be handed over). -50 for no buffer, more
    // than 64, or sizes beyond the bounds.
    OSStatus prepareToWrite(const platform::audio::AudioStreamBasicDescription &format, uint64_t bytesPerBuffer,
                            uint64_t descriptions, bool *madeRegion);

    // The scratch list: one entry per buffer, pointing into the region.
    const std::vector<AudioBuffer> &buffers() const { return buffers_; }
    // The description area, or null with none.
    platform::audio::AudioStreamPacketDescription *packetDescriptions() const { return descriptions_; }

  private:
    bool isServer_;
    std::vector<AudioBuffer> buffers_;
    platform::audio::AudioStreamPacketDescription *descriptions_ = nullptr;
};

}  // namespace media
