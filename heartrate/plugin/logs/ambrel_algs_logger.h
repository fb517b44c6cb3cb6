#pragma once
// The newer sensor's algorithm debug data, as log entries: guided-breathing
// data (type 40) on the "larkspin" channel once its record is whole, every
// other type on "zeze" packet by packet. A data entry is the bytes as hex,
// at debug level. A type-40 record longer than one long packet comes in
// subpackets, which are joined only when each follows the last one: the
// next frame index, at the byte where the last ended, with the same type
// and total size; anything else drops the record in progress.
//
// Called on the controller's primary queue only.

#include <cstdint>
#include <vector>

namespace heartrate {

inline constexpr uint32_t kLarkspinDebugType = 40;

class AmbrelAlgsLogger {
  public:
    void processAlgsShortDebugPacket(const uint8_t *packet);  // 34 bytes
    void processAlgsLongDebugPacket(const uint8_t *packet);   // 534 bytes

    bool collecting() const { return !output_.empty(); }

  private:
    std::vector<uint8_t> output_;
    uint32_t expectedType_ = 0;
    uint16_t expectedTotalSize_ = 0;
    uint16_t expectedFrameIndex_ = 0;
    uint16_t expectedSubpacketOffset_ = 0;
};

}  // namespace heartrate
