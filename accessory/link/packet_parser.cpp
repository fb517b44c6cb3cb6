// The byte-stream parser. All of its state is in the packet (parse state,
// bytes stored so far), so a packet may arrive split across any number of
// transport chunks. Every length taken from the wire is checked against the
// packet's own buffer before a byte is stored.

#include <cstring>

#include "accessory/link/packet.h"

namespace accessory {

namespace {

constexpr uint8_t kStateStart = 0;
constexpr uint8_t kStateSOP2 = 1;
constexpr uint8_t kStateLenHi = 2;
constexpr uint8_t kStateLenLo = 3;
constexpr uint8_t kStateControl = 4;
constexpr uint8_t kStateHeaderChecksum = 8;
constexpr uint8_t kStateHeaderChecksumLo = 9;
constexpr uint8_t kStatePayload = 10;
constexpr uint8_t kStatePayloadChecksum = 11;
constexpr uint8_t kStatePayloadChecksumLo = 12;
constexpr uint8_t kStateAcp1Len = 13;
constexpr uint8_t kStateAcp1LongLenHi = 14;
constexpr uint8_t kStateAcp1LongLenLo = 15;
constexpr uint8_t kStateAcp1Body = 16;
constexpr uint8_t kStateAcp1Checksum = 17;

// A packet buffer must at least hold a two-byte-checksum header and its
// checksum, which also covers every older-protocol frame we classify.
constexpr uint32_t kMinParseBuffer = kAcp2PacketHeaderLenTwoByte + 2;

const uint8_t kDetect[] = {0x55, 0x02, 0x00, 0xEE, 0x10};
const uint8_t kBadDetect[] = {0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};
const uint8_t kAcp1Frame[] = {0x55, 0x02, 0x00, 0x00, 0xFE};

uint32_t payloadLength(const Acp2Packet_st *p) {
    int32_t n = static_cast<int32_t>(p->packetLen) - Acp2PacketGetHeaderLen(p) - Acp2PacketGetChecksumLen(p);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t acp1FrameSize(const Acp2Packet_st *p) {
    const uint8_t *b = p->pckData.hdr;
    return b[2] != 0 ? b[2] + 4u : (static_cast<uint32_t>(b[3]) << 8 | b[4]) + 6u;
}

bool frameIs(const Acp2Packet_st *p, const uint8_t *bytes, uint32_t n) {
    return p->bufferLen == n + 1 && std::memcmp(p->pckData.hdr + 1, bytes, n) == 0;
}

uint16_t payloadChecksum(const Acp2Packet_st *p) {
    // An empty payload has checksum 0 (and needs no log line about it).
    return p->dataLen ? Acp2PacketCalcChecksum(p->pckData.data, p->dataLen, p->checksumType) : 0;
}

void storeChecksumByte(Acp2Packet_st *p, uint8_t b) {
    uint32_t at = Acp2PacketGetHeaderLen(p) + p->dataLen + (p->parseState == kStatePayloadChecksumLo ? 1 : 0);
    if (at < p->bufferSize) {
        p->pckData.hdr[at] = b;
        p->bufferLen = at + 1;
    }
}

void afterHeader(Acp2Packet_st *p) {
    if (p->packetLen == Acp2PacketGetHeaderLen(p)) p->parseState = kAcp2PacketParseStateComplete;
    else if (payloadLength(p) == 0) p->parseState = kStatePayloadChecksum;
    else p->parseState = kStatePayload;
}

}  // namespace

uint32_t Acp2PacketParseBuffer(const uint8_t *data, uint32_t len, Acp2Packet_st *p, uint32_t maxPacketLen,
                               uint8_t *detect, uint32_t *checksumErrors, uint32_t *starts, uint8_t mode) {
    if (!data || !p || !p->pckData.hdr || p->bufferSize < kMinParseBuffer) return 0;
    uint8_t *buf = p->pckData.hdr;
    auto countError = [&] {
        if (checksumErrors) ++*checksumErrors;
    };
    auto countStart = [&] {
        if (starts) ++*starts;
    };

    uint32_t i = 0;
    while (i < len && p->parseState < kAcp2PacketParseStateComplete) {
        const uint8_t b = data[i];
        bool consumed = true;
        switch (p->parseState) {
            case kStateStart:
                if (b == kAcp2PacketSOP1) {
                    buf[0] = b;
                    p->bufferLen = 1;
                    p->parseState = kStateSOP2;
                } else if (b == kAcp2PacketAcp1SOP) {
                    buf[0] = 0x00;
                    buf[1] = b;
                    p->bufferLen = 2;
                    p->parseState = kStateAcp1Len;
                    countStart();
                }
                break;

            case kStateSOP2:
                if (b == kAcp2PacketSOP2 && mode != kAcp2PacketParseModeAcp1Only) {
                    buf[1] = b;
                    p->bufferLen = 2;
                    p->parseState = kStateLenHi;
                    countStart();
                } else if (b == kAcp2PacketSOP1) {
                    // FF FF 5A: the later 0xFF may still start the packet.
                } else if (b == kAcp2PacketAcp1SOP) {
                    buf[1] = b;
                    p->bufferLen = 2;
                    p->parseState = kStateAcp1Len;
                    countStart();
                } else {
                    Acp2PacketReset(p);
                }
                break;

            case kStateLenHi:
                buf[2] = b;
                p->bufferLen = 3;
                p->parseState = kStateLenLo;
                break;

            case kStateLenLo: {
                buf[3] = b;
                uint32_t length = static_cast<uint32_t>(buf[2]) << 8 | b;
                if ((maxPacketLen && length > maxPacketLen) || length < Acp2PacketGetHeaderLen(p) ||
                    length > p->bufferSize) {
                    Acp2PacketReset(p);
                    break;
                }
                p->packetLen = static_cast<uint16_t>(length);
                p->bufferLen = 4;
                p->parseState = kStateControl;
                break;
            }

            case 4:
            case 5:
            case 6:
            case 7:
                buf[p->parseState] = b;
                p->bufferLen = p->parseState + 1u;
                ++p->parseState;
                break;

            case kStateHeaderChecksum:
                buf[8] = b;
                p->bufferLen = 9;
                if (p->checksumType == kAcp2PacketChecksumTypeTwoByte) {
                    p->parseState = kStateHeaderChecksumLo;
                } else if (b != Acp2PacketCalcChecksum(buf, 8, kAcp2PacketChecksumTypeOneByte)) {
                    countError();
                    Acp2PacketReset(p);
                } else {
                    afterHeader(p);
                }
                break;

            case kStateHeaderChecksumLo: {
                buf[9] = b;
                p->bufferLen = 10;
                uint16_t got = static_cast<uint16_t>(buf[8] << 8 | b);
                if (got != Acp2PacketCalcChecksum(buf, 8, kAcp2PacketChecksumTypeTwoByte)) {
                    countError();
                    Acp2PacketReset(p);
                } else {
                    afterHeader(p);
                }
                break;
            }

            case kStatePayload: {
                uint32_t want = payloadLength(p) - p->dataLen;
                uint32_t n = len - i < want ? len - i : want;
                std::memcpy(p->pckData.data + p->dataLen, data + i, n);
                p->dataLen = static_cast<uint16_t>(p->dataLen + n);
                p->bufferLen = Acp2PacketGetHeaderLen(p) + p->dataLen;
                i += n;
                consumed = false;
                if (p->dataLen == payloadLength(p)) p->parseState = kStatePayloadChecksum;
                break;
            }

            case kStatePayloadChecksum:
                storeChecksumByte(p, b);
                if (p->checksumType == kAcp2PacketChecksumTypeTwoByte) {
                    p->payloadChecksum = static_cast<uint16_t>(b << 8);
                    p->parseState = kStatePayloadChecksumLo;
                } else {
                    p->payloadChecksum = b;
                    if (b != payloadChecksum(p)) {
                        countError();
                        Acp2PacketReset(p);
                    } else {
                        p->parseState = kAcp2PacketParseStateComplete;
                    }
                }
                break;

            case kStatePayloadChecksumLo:
                storeChecksumByte(p, b);
                p->payloadChecksum = static_cast<uint16_t>(p->payloadChecksum | b);
                if (p->payloadChecksum != payloadChecksum(p)) {
                    countError();
                    Acp2PacketReset(p);
                } else {
                    p->parseState = kAcp2PacketParseStateComplete;
                }
                break;

            case kStateAcp1Len:
                if (mode == kAcp2PacketParseModeDevice && b != 2 && b != 4) {
                    // Not a frame we take; the byte may start a packet.
                    Acp2PacketReset(p);
                    consumed = false;
                    break;
                }
                buf[2] = b;
                p->bufferLen = 3;
                if (b == 0) {
                    p->parseState = kStateAcp1LongLenHi;
                } else if (acp1FrameSize(p) > p->bufferSize) {
                    Acp2PacketReset(p);
                } else {
                    p->parseState = kStateAcp1Body;
                }
                break;

            case kStateAcp1LongLenHi:
                buf[3] = b;
                p->bufferLen = 4;
                p->parseState = kStateAcp1LongLenLo;
                break;

            case kStateAcp1LongLenLo:
                buf[4] = b;
                p->bufferLen = 5;
                if (acp1FrameSize(p) > p->bufferSize) Acp2PacketReset(p);
                else p->parseState = acp1FrameSize(p) - p->bufferLen == 1 ? kStateAcp1Checksum : kStateAcp1Body;
                break;

            case kStateAcp1Body:
                buf[p->bufferLen++] = b;
                if (acp1FrameSize(p) - p->bufferLen == 1) p->parseState = kStateAcp1Checksum;
                break;

            case kStateAcp1Checksum: {
                buf[p->bufferLen++] = b;
                if (Acp2PacketCalcChecksum(buf + 2, p->bufferLen - 2, kAcp2PacketChecksumTypeOneByte) != 0) {
                    countError();
                    Acp2PacketReset(p);
                    consumed = false;
                    break;
                }
                bool afterSOP1 = buf[0] == kAcp2PacketSOP1;
                p->isAcp1Frame = 1;
                p->packetLen = static_cast<uint16_t>(p->bufferLen);
                if (frameIs(p, kDetect, sizeof kDetect)) {
                    p->parseState = kAcp2PacketParseStateAcp1Detect;
                    if (detect) *detect = 1;
                } else if (afterSOP1 && frameIs(p, kBadDetect, sizeof kBadDetect)) {
                    p->parseState = kAcp2PacketParseStateAcp1BadDetect;
                    if (detect) *detect = 1;
                } else if (afterSOP1 && frameIs(p, kAcp1Frame, sizeof kAcp1Frame)) {
                    p->parseState = kAcp2PacketParseStateAcp1Frame;
                } else if (mode == kAcp2PacketParseModeDevice) {
                    Acp2PacketReset(p);
                } else {
                    p->parseState = kAcp2PacketParseStateAcp1Other;
                }
                break;
            }

            default:
                // Not a parse state: start over.
                Acp2PacketReset(p);
                consumed = false;
                break;
        }
        if (consumed) ++i;
    }
    return i;
}

}  // namespace accessory
