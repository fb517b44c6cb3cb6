#include "accessory/transport/framing/transport_packet.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "accessory/link/packet.h"

namespace accessory {

uint64_t AcpTransportCurrentTimeMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

CAcpTransportPacket::CAcpTransportPacket(const void *owner, uint32_t timeoutMs)
    : owner_(owner), completionTimeMs_(AcpTransportCurrentTimeMs()), timeoutMs_(timeoutMs) {}

CAcpTransportPacket::~CAcpTransportPacket() = default;

void CAcpTransportPacket::Reset() {
    buffer_.reset();
    bufferSize_ = 0;
    payloadStart_ = 0;
    hasPayload_ = false;
    writePos_ = 0;
    remaining_ = 0;
    command_ = 0;
    payloadLength_ = 0;
    lingo_ = 15;
    state_ = kAcpFrameStateHunt;
    lengthIs2_ = false;
    lingoIs0_ = false;
    commandIs0xEE_ = false;
    seen0xFF_ = false;
    linkPacket_ = false;
}

bool CAcpTransportPacket::allocate(uint32_t size) {
    buffer_.reset(new (std::nothrow) uint8_t[size]);
    bufferSize_ = buffer_ ? size : 0;
    writePos_ = 0;
    return buffer_ != nullptr;
}

bool CAcpTransportPacket::store(uint8_t byte) {
    if (writePos_ >= bufferSize_) return false;
    buffer_[writePos_++] = byte;
    return true;
}

AcpFrameResult FrameBytes(CAcpTransportPacket *p, uint64_t timeMs, const uint8_t *bytes, size_t length) {
    AcpFrameResult r;
    if (p->state_ < kAcpFrameStateHunt || p->state_ > kAcpFrameStatePayloadChecksum) {
        r.status = kAcpFrameStatusBadState;
        return r;
    }
    // The gap counts only in the middle of a frame; a clock that went back
    // counts as no gap.
    if (p->state_ != kAcpFrameStateHunt && p->timeoutMs_ != 0 && timeMs > p->lastCallTimeMs_ &&
        timeMs - p->lastCallTimeMs_ > p->timeoutMs_) {
        p->Reset();
        p->lastCallTimeMs_ = timeMs;
        r.status = kAcpFrameStatusTimedOut;
        return r;
    }
    p->lastCallTimeMs_ = timeMs;
    if (!bytes || length == 0) {
        r.status = kAcpFrameStatusNeedMore;
        return r;
    }

    // Just after the start byte of the frame being read, when that byte came
    // in this call: where the hunt goes on after a frame error.
    constexpr size_t kNoRestart = SIZE_MAX;
    size_t restart = kNoRestart;
    size_t i = 0;
    auto frameError = [&] {
        p->Reset();
        i = restart == kNoRestart ? 0 : restart;
        restart = kNoRestart;
    };
    auto complete = [&](bool isLink) {
        p->completionTimeMs_ = timeMs;
        p->writePos_ = 0;
        p->state_ = kAcpFrameStateComplete;
        r.status = kAcpFrameStatusComplete;
        r.consumed = i;
        r.isLinkProtocol = isLink;
    };

    while (i < length) {
        const uint8_t b = bytes[i];
        switch (p->state_) {
            case kAcpFrameStateHunt:
                p->lengthIs2_ = p->lingoIs0_ = p->commandIs0xEE_ = p->linkPacket_ = false;
                if (b == kAcp2PacketAcp1SOP) {
                    p->checksum_ = 0;
                    restart = i + 1;
                    p->state_ = kAcpFrameStateOlderLength;
                } else if (b == kAcp2PacketSOP2 && p->seen0xFF_) {
                    p->linkPacket_ = true;
                    p->checksum_ = static_cast<uint8_t>(kAcp2PacketSOP1 + kAcp2PacketSOP2);
                    restart = i + 1;
                    p->state_ = kAcpFrameStateLengthHigh;
                } else if (b == kAcp2PacketSOP1) {
                    p->seen0xFF_ = true;
                }
                ++i;
                break;

            case kAcpFrameStateOlderLength:
                if (b == 0) {
                    ++i;
                    p->state_ = kAcpFrameStateLengthHigh;
                } else if (b == 1) {
                    frameError();
                } else if (!p->allocate(b)) {
                    frameError();
                } else {
                    p->checksum_ += b;
                    p->lengthIs2_ = b == 2;
                    p->remaining_ = b;
                    p->payloadLength_ = 0;
                    p->state_ = kAcpFrameStateLingo;
                    ++i;
                }
                break;

            case kAcpFrameStateLengthHigh:
                p->checksum_ += b;
                p->remaining_ = static_cast<uint16_t>(b * 256u);
                p->state_ = kAcpFrameStateLengthLow;
                ++i;
                break;

            case kAcpFrameStateLengthLow: {
                const uint32_t total = p->remaining_ + b;
                const uint32_t minimum = p->linkPacket_ ? kAcp2PacketHeaderLenOneByte : 2u;
                if (total < minimum || !p->allocate(total)) {
                    frameError();
                    break;
                }
                p->checksum_ += b;
                if (p->linkPacket_) {
                    p->remaining_ = static_cast<uint16_t>(total - 4);
                    p->state_ = kAcpFrameStateLinkHeader;
                } else {
                    p->remaining_ = static_cast<uint16_t>(total);
                    p->state_ = kAcpFrameStateLingo;
                }
                ++i;
                break;
            }

            case kAcpFrameStateLingo: {
                const uint16_t before = p->remaining_;
                if (b > 14 || (b == 4 && before < 3) || before < 2 || !p->store(b)) {
                    frameError();
                    break;
                }
                p->checksum_ += b;
                p->lingo_ = b;
                p->command_ = 0;
                p->payloadLength_ = static_cast<uint16_t>(before - (b == 4 ? 3 : 2));
                p->remaining_ = static_cast<uint16_t>(before - 1);
                if (b == 0) p->lingoIs0_ = true;
                p->state_ = b == 4 ? kAcpFrameStateCommandHigh : kAcpFrameStateCommandLow;
                ++i;
                break;
            }

            case kAcpFrameStateCommandHigh:
                if (!p->store(b)) {
                    frameError();
                    break;
                }
                p->checksum_ += b;
                p->command_ = static_cast<uint16_t>(b << 8);
                --p->remaining_;
                p->state_ = kAcpFrameStateCommandLow;
                ++i;
                break;

            case kAcpFrameStateCommandLow:
                if (!p->store(b)) {
                    frameError();
                    break;
                }
                p->checksum_ += b;
                p->command_ |= b;
                --p->remaining_;
                p->commandIs0xEE_ = p->command_ == 0xEE;
                if (p->payloadLength_ == 0) {
                    p->hasPayload_ = false;
                    p->state_ = kAcpFrameStateOlderChecksum;
                } else {
                    p->hasPayload_ = true;
                    p->payloadStart_ = p->writePos_;
                    p->state_ = kAcpFrameStatePayload;
                }
                ++i;
                break;

            case kAcpFrameStatePayload:
            case kAcpFrameStateLinkPayload: {
                const bool link = p->state_ == kAcpFrameStateLinkPayload;
                const size_t want = link ? (p->remaining_ > 0 ? p->remaining_ - 1u : 0u) : p->remaining_;
                const size_t room = p->bufferSize_ - std::min<size_t>(p->writePos_, p->bufferSize_);
                const size_t n = std::min({length - i, want, room});
                if (want > 0 && n == 0) {  // no room left: the frame cannot be what it says
                    frameError();
                    break;
                }
                std::memcpy(p->buffer_.get() + p->writePos_, bytes + i, n);
                for (size_t k = 0; k < n; ++k) p->checksum_ += bytes[i + k];
                p->writePos_ += n;
                p->remaining_ = static_cast<uint16_t>(p->remaining_ - n);
                i += n;
                if (link && p->remaining_ <= 1) p->state_ = kAcpFrameStatePayloadChecksum;
                if (!link && p->remaining_ == 0) p->state_ = kAcpFrameStateOlderChecksum;
                break;
            }

            case kAcpFrameStateOlderChecksum:
                p->checksum_ += b;
                ++i;
                if (p->checksum_ != 0) {
                    frameError();
                    break;
                }
                complete(p->lengthIs2_ && p->lingoIs0_ && p->commandIs0xEE_);
                return r;

            case kAcpFrameStateLinkHeader:
            case kAcpFrameStateLinkHeader + 1:
            case kAcpFrameStateLinkHeader + 2:
            case kAcpFrameStateLinkHeader + 3:
                if (!p->store(b)) {
                    frameError();
                    break;
                }
                p->checksum_ += b;
                --p->remaining_;
                ++p->state_;
                ++i;
                break;

            case kAcpFrameStateHeaderChecksum:
                --p->remaining_;
                p->headerChecksumSum_ = p->checksum_;
                p->checksum_ += b;
                ++i;
                if (p->checksum_ != 0) {
                    frameError();
                    break;
                }
                if (p->remaining_ == 0) {
                    complete(true);
                    return r;
                }
                p->hasPayload_ = true;
                p->payloadStart_ = p->writePos_;
                p->state_ = kAcpFrameStateLinkPayload;
                break;

            case kAcpFrameStatePayloadChecksum:
                p->checksum_ += b;
                ++i;
                if (p->checksum_ != 0) {
                    frameError();
                    break;
                }
                complete(true);
                return r;

            default:
                // Only states 1 to 16 are read; anything else is a broken
                // state, answered like one found at the start of the call.
                r.status = kAcpFrameStatusBadState;
                r.consumed = 0;
                return r;
        }
    }
    r.status = kAcpFrameStatusNeedMore;
    r.consumed = length;
    return r;
}

}  // namespace accessory
