#pragma once
// The packet logs' stream encoders. Each writes its stream's signature
// once, then one frame per packet: a key frame holding the whole packet,
// or, when the packet follows from the previous one, a delta frame of
// what changed (signed LEB128 and XOR). Every piece goes to the output
// handler inside encodePacketOfLength, on the caller's queue; an encoder
// has no lock and is called from one queue at a time.
//
// VessikEncoder takes the newer sensor's 378-byte HAL packets (frame type
// 0x40), DranholtEncoder the older sensor's 169-byte raw packets (frame
// type 0x10); any other packet is dropped and changes nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace heartrate {

using PacketOutputHandler = std::function<void(const uint8_t *bytes, size_t length)>;

inline constexpr uint8_t kVessikSignature[22] = {0xd0, 0xb3, 0xd0, 0xbe, 0xd1, 0x80, 0xd1, 0x8b, 0xc2, 0xa0, 0xd0,
                                                 0x92, 0xd0, 0xb5, 0xd1, 0x81, 0xd1, 0x81, 0xd0, 0xb8, 0xd0, 0xba};
inline constexpr uint8_t kDranholtSignature[24] = {0xe9, 0x93, 0x81, 0xe9, 0x93, 0x81, 0xe9, 0x93, 0x81, 0xe9, 0x93, 0x81,
                                                   0xe9, 0x93, 0x81, 0xe9, 0x93, 0x81, 0xe9, 0x93, 0x81, 0xe9, 0x93, 0x81};
inline constexpr size_t kVessikKeyFrameSize = 384;
inline constexpr size_t kDranholtKeyFrameSize = 148;

class VessikEncoder {
  public:
    static constexpr size_t kPacketSize = 378;
    static constexpr uint8_t kFrameType = 0x40;

    // Null without a handler.
    static std::shared_ptr<VessikEncoder> encoderWithOutputHandler(PacketOutputHandler handler);
    static std::shared_ptr<VessikEncoder> initWithOutputHandler(PacketOutputHandler handler) {
        return encoderWithOutputHandler(std::move(handler));
    }
    explicit VessikEncoder(PacketOutputHandler handler) : outputHandler_(std::move(handler)) {}

    void encodePacketOfLength(const uint8_t *packet, size_t length);
    const PacketOutputHandler &outputHandler() const { return outputHandler_; }

  private:
    bool writeDelta(const uint8_t *p, uint8_t *frame, size_t *size) const;

    PacketOutputHandler outputHandler_;
    std::array<uint8_t, kPacketSize> previousPacket_{};
};

class DranholtEncoder {
  public:
    static constexpr size_t kPacketSize = 169;
    static constexpr uint8_t kFrameType = 0x10;

    static std::shared_ptr<DranholtEncoder> encoderWithOutputHandler(PacketOutputHandler handler);
    static std::shared_ptr<DranholtEncoder> initWithOutputHandler(PacketOutputHandler handler) {
        return encoderWithOutputHandler(std::move(handler));
    }
    explicit DranholtEncoder(PacketOutputHandler handler) : outputHandler_(std::move(handler)) {}

    void encodePacketOfLength(const uint8_t *packet, size_t length);
    const PacketOutputHandler &outputHandler() const { return outputHandler_; }

  private:
    bool needsKeyFrame(const uint8_t *p) const;
    size_t writeDelta(const uint8_t *p, uint8_t *frame) const;
    void rememberNonZero(const uint8_t *p);

    PacketOutputHandler outputHandler_;
    std::array<uint8_t, kPacketSize> previousPacket_{};
    uint8_t lastNonZeroOwdDigipotSetting_ = 0;
    int32_t lastNonZeroSubsample20_ = 0;
};

}  // namespace heartrate
