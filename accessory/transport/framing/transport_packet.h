#pragma once
// Protocol detection at the start of a port's byte stream.
//
// CAcpTransportPacket is the framing state that looks for the first
// complete frame of a stream and tells which accessory protocol it belongs
// to. Two syntaxes are known:
//   - the older protocol's frame: 0x55 (usually after 0xFF), a 1-byte length
//     (or 0 and a 2-byte length), a lingo, a 1- or 2-byte command, the
//     payload and a zero-sum checksum over everything after 0x55;
//   - the link packet: 0xFF 0x5A, a 2-byte length of the whole packet, four
//     header bytes, a header checksum, then the payload and its checksum.
// A complete link packet, and the older protocol's detect frame
// (55 02 00 EE 10), mark the stream as the link protocol. Frames are not
// delivered: only the verdict and where the frame ends matter.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace accessory {

enum : uint32_t {
    kAcpFrameStatusComplete = 0,
    kAcpFrameStatusNeedMore = 36,
    kAcpFrameStatusTimedOut = 60,
    kAcpFrameStatusBadState = 102,
};

enum : uint8_t {
    kAcpFrameStateHunt = 1,
    kAcpFrameStateOlderLength = 2,
    kAcpFrameStateLengthHigh = 3,
    kAcpFrameStateLengthLow = 4,
    kAcpFrameStateLingo = 5,
    kAcpFrameStateCommandHigh = 6,
    kAcpFrameStateCommandLow = 7,
    kAcpFrameStatePayload = 8,
    kAcpFrameStateOlderChecksum = 9,
    kAcpFrameStateLinkHeader = 10,  // 10 to 13
    kAcpFrameStateHeaderChecksum = 14,
    kAcpFrameStateLinkPayload = 15,
    kAcpFrameStatePayloadChecksum = 16,
    kAcpFrameStateComplete = 17,
};

struct AcpFrameResult {
    uint32_t status = kAcpFrameStatusNeedMore;
    // Bytes read from the start of the bytes given.
    size_t consumed = 0;
    // Set only with kAcpFrameStatusComplete.
    bool isLinkProtocol = false;
};

// Milliseconds since 1970: seconds × 1000 + microseconds / 1000.
uint64_t AcpTransportCurrentTimeMs();

class CAcpTransportPacket {
  public:
    // timeoutMs: the longest gap between two calls in the middle of a frame;
    // 0 means none. The creation time is now.
    CAcpTransportPacket(const void *owner, uint32_t timeoutMs);
    virtual ~CAcpTransportPacket();
    CAcpTransportPacket(const CAcpTransportPacket &) = delete;
    CAcpTransportPacket &operator=(const CAcpTransportPacket &) = delete;

    // Back to hunting after a frame error or a time-out.
    void Reset();

    const void *owner() const { return owner_; }
    uint8_t state() const { return state_; }
    bool seen0xFF() const { return seen0xFF_; }
    uint32_t lingo() const { return lingo_; }
    uint16_t command() const { return command_; }
    uint64_t completionTimeMs() const { return completionTimeMs_; }

  private:
    friend AcpFrameResult FrameBytes(CAcpTransportPacket *packet, uint64_t timeMs, const uint8_t *bytes, size_t length);

    bool allocate(uint32_t size);
    bool store(uint8_t byte);

    const void *owner_;
    // Offsets into buffer_; payloadStart_ is meaningful only with hasPayload_.
    size_t payloadStart_ = 0;
    bool hasPayload_ = false;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t bufferSize_ = 0;
    uint32_t lingo_ = 0;
    uint64_t completionTimeMs_ = 0;
    uint64_t lastCallTimeMs_ = 0;
    uint32_t timeoutMs_ = 0;
    size_t writePos_ = 0;
    uint16_t remaining_ = 0;
    uint16_t command_ = 0;
    uint16_t payloadLength_ = 0;
    uint8_t state_ = kAcpFrameStateHunt;
    uint8_t checksum_ = 0;
    uint8_t headerChecksumSum_ = 0;
    bool lengthIs2_ = false;
    bool lingoIs0_ = false;
    bool commandIs0xEE_ = false;
    bool seen0xFF_ = false;
    bool linkPacket_ = false;
};

// One framing step over the bytes, all taken at timeMs (ms since 1970).
AcpFrameResult FrameBytes(CAcpTransportPacket *packet, uint64_t timeMs, const uint8_t *bytes, size_t length);

}  // namespace accessory
