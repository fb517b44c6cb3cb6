#include "accessory/link/packet.h"

#include <bit>
#include <cstring>

#include "accessory/link/buff_pool.h"
#include "accessory/link/link.h"
#include "accessory/link/link_log.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void initPacket(Acp2Packet_st *packet) {
    packet->timerID = INVALID_TIMEOUT_ID;
    packet->retransmitCount = 0;
    packet->cbContext = nullptr;
    packet->sentCB = nullptr;
    packet->releasedCB = nullptr;
    packet->notifyOnRelease = 0;
    packet->retainCount = 1;
    Acp2PacketReset(packet);
}

// Both checksums are computed sixteen bytes at a time: a block of bytes is
// viewed as eight 16-bit lanes, each holding an even and an odd byte, and
// summed lane by lane (the compiler's vector extension maps this onto the
// target's SIMD registers). Lanes gain at most 510 per block, so lane sums
// are flushed to 64-bit totals well before they could overflow.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint16_t Lanes __attribute__((vector_size(16)));
constexpr uint32_t kLaneCount = 8;
constexpr uint32_t kBlocksPerFlush = 128;

struct Split {
    Lanes even, odd;  // lane k: byte 2k, byte 2k+1
};

Split load16(const uint8_t *p) {
    Bytes16 bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    Lanes x = (Lanes)bytes;
    if constexpr (std::endian::native == std::endian::little) return {x & 0xFF, x >> 8};
    else return {x >> 8, x & 0xFF};
}

uint64_t laneSum(Lanes v) {
    uint64_t s = 0;
    for (uint32_t k = 0; k < kLaneCount; ++k) s += v[k];
    return s;
}

uint16_t checksumOneByte(const uint8_t *data, uint32_t len) {
    const uint32_t blocks = len / 16;
    uint64_t sum = 0;
    for (uint32_t b = 0; b < blocks;) {
        Lanes acc0 = {}, acc1 = {};
        uint32_t end = blocks - b < kBlocksPerFlush ? blocks : b + kBlocksPerFlush;
        for (; b + 1 < end; b += 2) {
            Split x = load16(data + 16 * static_cast<size_t>(b));
            Split y = load16(data + 16 * static_cast<size_t>(b) + 16);
            acc0 += x.even + x.odd;
            acc1 += y.even + y.odd;
        }
        if (b < end) {
            Split x = load16(data + 16 * static_cast<size_t>(b++));
            acc0 += x.even + x.odd;
        }
        sum += laneSum(acc0) + laneSum(acc1);
    }
    for (uint32_t i = 16 * blocks; i < len; ++i) sum += data[i];
    return static_cast<uint8_t>(-sum);
}

// The two-byte checksum folds both running sums to bytes after every block
// of 20. A fold keeps a sum's value modulo 255 and keeps it above zero, and
// the final fold leaves each in 1..255, so each byte of the checksum is the
// residue modulo 255 of its sum, with 255 standing for 0:
//   c0 from the sum of the bytes, c1 from the sum of the prefix sums, which
//   is the sum of (len - i) * byte[i].
// Each 16-byte block adds its byte sum S to the running sum A and A to the
// prefix sum B. Eight blocks at a time this is done on 16-bit lanes (run,
// and its prefix sums), and the groups' sums are carried on 32-bit lanes the
// same way, so horizontal sums are taken once per 128 blocks. The bytes'
// offsets within their blocks (weights 0..15) are summed apart (T) and taken
// off at the end.
typedef uint32_t Lanes32 __attribute__((vector_size(16)));

// Pairs of 16-bit lanes added into 32-bit lanes (the total is kept).
Lanes32 widen(Lanes v) {
    Lanes32 x = (Lanes32)v;  // a vector cast reinterprets the same 16 bytes
    return (x & 0xFFFF) + (x >> 16);
}

uint64_t laneSum32(Lanes32 v) { return uint64_t{v[0]} + v[1] + v[2] + v[3]; }

uint16_t checksumTwoByte(const uint8_t *data, uint32_t len) {
    constexpr uint32_t kGroup = 8;  // prefix lanes stay below 510 * 36
    const uint32_t blocks = len / 16;
    uint64_t a = 0, b = 0, t = 0;
    uint32_t blk = 0;
    while (blk < blocks) {
        Lanes both = {}, odd = {};
        Lanes32 groupRun = {}, groupPrefix = {};
        uint64_t groups = 0;
        const uint32_t flushAt = blocks - blk < kBlocksPerFlush ? blocks : blk + kBlocksPerFlush;
        for (; flushAt - blk >= kGroup; ++groups) {
            Lanes run = {}, prefix = {};
            for (uint32_t j = 0; j < kGroup; ++j, ++blk) {
                Split x = load16(data + 16 * static_cast<size_t>(blk));
                run += x.even + x.odd;
                prefix += run;
                odd += x.odd;
            }
            groupPrefix += (groupRun << 3) + widen(prefix);
            groupRun += widen(run);
            both += run;
        }
        b += kGroup * a * groups + laneSum32(groupPrefix);
        a += laneSum32(groupRun);
        for (; blk < flushAt; ++blk) {
            Split x = load16(data + 16 * static_cast<size_t>(blk));
            Lanes v = x.even + x.odd;
            a += laneSum(v);
            b += a;
            both += v;
            odd += x.odd;
        }
        // Lane k holds bytes 2k and 2k+1 of a block: weights 2k and 2k+1.
        for (uint32_t k = 0; k < kLaneCount; ++k) t += 2 * k * both[k];
        t += laneSum(odd);
        a %= 255;
        b %= 255;
        t %= 255;
    }
    const uint32_t tail = len - 16 * blocks;
    uint64_t sum = a;
    uint64_t weighted = ((tail % 255) * a + 16 * b + 255 - t) % 255;
    for (uint32_t i = 16 * blocks; i < len; ++i) {
        sum += data[i];
        weighted += static_cast<uint64_t>(len - i) * data[i];
    }
    uint32_t c0 = static_cast<uint32_t>(sum % 255), c1 = static_cast<uint32_t>(weighted % 255);
    if (c0 == 0) c0 = 255;
    if (c1 == 0) c1 = 255;
    return static_cast<uint16_t>((0x10000 - ((c1 << 8) | c0)) & 0xFFFF);
}

}  // namespace

uint8_t Acp2PacketGetHeaderLen(const Acp2Packet_st *packet) {
    return packet->checksumType == kAcp2PacketChecksumTypeTwoByte ? kAcp2PacketHeaderLenTwoByte
                                                                  : kAcp2PacketHeaderLenOneByte;
}

uint8_t Acp2PacketGetChecksumLen(const Acp2Packet_st *packet) {
    return packet->checksumType == kAcp2PacketChecksumTypeTwoByte ? 2 : 1;
}

const char *Acp2PacketGetName(const Acp2Packet_st *packet) {
    uint8_t control = Acp2PacketGetControl(packet);
    if (control & kAcp2PacketControlSYN) return (control & kAcp2PacketControlACK) ? "SYN-ACK" : "SYN";
    if (control & kAcp2PacketControlEAK) return "EAK";
    if (control & kAcp2PacketControlRST) return "RST";
    if (control & kAcp2PacketControlSUS) return "SUS";
    if (control & kAcp2PacketControlACK) return packet->packetLen > Acp2PacketGetHeaderLen(packet) ? "DATA" : "ACK";
    return "UNKNOWN";
}

Acp2Packet_st *Acp2PacketCreateSendPacket(Acp2Link_st *link, uint32_t len) {
    if (!link) return nullptr;
    uint32_t room = Acp2LinkGetMaxSendPayloadSize(link, nullptr);
    auto *packet = static_cast<Acp2Packet_st *>(Acp2BuffPoolGet(link->sendPool, len == 0 || len > room ? room : len));
    if (!packet) return nullptr;
    initPacket(packet);
    packet->fromSendPool = 1;
    return packet;
}

Acp2Packet_st *Acp2PacketCreateRecvPacket(Acp2Link_st *link) {
    if (!link) return nullptr;
    uint32_t overhead = Acp2LinkGetPacketHeaderLen(link) + Acp2LinkGetPacketChecksumLen(link);
    auto *packet =
        static_cast<Acp2Packet_st *>(Acp2BuffPoolGet(link->recvPool, Acp2LinkGetMaxRecvPacketSize(link) - overhead));
    if (!packet) return nullptr;
    initPacket(packet);
    packet->fromSendPool = 0;
    return packet;
}

Acp2Packet_st *Acp2PacketCreatePacket(Acp2Link_st *link, uint8_t control, uint8_t seq, uint8_t ack,
                                      const uint8_t *payload, uint16_t payloadLen, uint8_t sessionID,
                                      bool fromSendPool) {
    if (!link || (payloadLen > 0 && !payload)) return nullptr;
    auto *packet =
        static_cast<Acp2Packet_st *>(Acp2BuffPoolGet(fromSendPool ? link->sendPool : link->recvPool, payloadLen));
    if (!packet) return nullptr;
    initPacket(packet);
    packet->fromSendPool = fromSendPool;
    uint32_t hdrLen = Acp2PacketGetHeaderLen(packet);
    uint32_t packetLen = hdrLen + (payloadLen ? payloadLen + Acp2PacketGetChecksumLen(packet) : 0);
    if (packetLen > packet->bufferSize || packetLen > 0xFFFF) {
        Acp2LogError("%s:%d payload (len=%u) does not fit a packet of %u bytes!\n", __func__, __LINE__, payloadLen,
                     packet->bufferSize);
        Acp2PacketRelease(packet);
        return nullptr;
    }
    uint8_t *hdr = packet->pckData.hdr;
    hdr[0] = kAcp2PacketSOP1;
    hdr[1] = kAcp2PacketSOP2;
    put16(hdr + 2, static_cast<uint16_t>(packetLen));
    hdr[4] = control;
    hdr[5] = seq;
    hdr[6] = ack;
    hdr[7] = sessionID;
    if (payloadLen) std::memcpy(packet->pckData.data, payload, payloadLen);
    packet->dataLen = payloadLen;
    packet->packetLen = static_cast<uint16_t>(packetLen);
    packet->bufferLen = packetLen;
    packet->parseState = kAcp2PacketParseStateComplete;
    return packet;
}

void Acp2PacketRetain(Acp2Packet_st *packet) {
    if (packet) ++packet->retainCount;
}

void Acp2PacketRelease(Acp2Packet_st *packet) {
    if (!packet) return;
    PLATFORM_ASSERT(packet->retainCount > 0);
    if (--packet->retainCount > 0) return;

    Acp2Link_st *link = packet->link;
    void *context = packet->cbContext;
    Acp2PacketCallback sentCB = packet->sentCB;
    Acp2PacketCallback releasedCB = packet->releasedCB;
    bool notify = packet->notifyOnRelease;

    if (packet->timerID != INVALID_TIMEOUT_ID && link && link->timer) {
        Acp2TimeCancelTimer(link->timer, packet->timerID);
    }
    Acp2PacketReset(packet);
    Acp2BuffPoolReturn(packet->fromSendPool ? link->sendPool : link->recvPool, packet);

    if (notify && sentCB) sentCB(link, context);
    if (releasedCB && context) releasedCB(link, context);
}

void Acp2PacketReset(Acp2Packet_st *packet) {
    if (!packet) return;
    packet->bufferLen = 0;
    packet->dataLen = 0;
    packet->packetLen = 0;
    packet->payloadChecksum = 0;
    packet->sendTime = 0;
    packet->parseState = 0;
    packet->isAcp1Frame = 0;
    if (packet->link) {
        packet->checksumType = packet->link->packetFormat == 2 ? kAcp2PacketChecksumTypeTwoByte
                                                               : kAcp2PacketChecksumTypeOneByte;
    }
    if (packet->pckData.hdr) {
        uint32_t clear = packet->bufferSize < kAcp2PacketHeaderLenTwoByte ? packet->bufferSize
                                                                          : kAcp2PacketHeaderLenTwoByte;
        std::memset(packet->pckData.hdr, 0, clear);
        packet->pckData.data = packet->pckData.hdr + Acp2PacketGetHeaderLen(packet);
    }
}

Acp2Packet_st *Acp2PacketCreateDataPacket(Acp2Link_st *link, uint8_t seq, uint8_t ack, const uint8_t *payload,
                                          uint16_t payloadLen, uint8_t sessionID) {
    return Acp2PacketCreatePacket(link, kAcp2PacketControlACK, seq, ack, payload, payloadLen, sessionID, true);
}

Acp2Packet_st *Acp2PacketCreateACKPacket(Acp2Link_st *link, uint8_t seq, uint8_t ack) {
    return Acp2PacketCreatePacket(link, kAcp2PacketControlACK, seq, ack, nullptr, 0, 0, true);
}

Acp2Packet_st *Acp2PacketCreateSYNPacket(Acp2Link_st *link, uint8_t seq, bool synAck, uint8_t ack,
                                         const Acp2PacketSYNData_st *params) {
    if (!params) return nullptr;
    uint8_t payload[kAcp2PacketSYNFixedLen + 2 + kAcp2SYNMaxLinkCommands + 3 * kAcp2SYNMaxSessions];
    uint16_t len = Acp2PacketWriteSYNData(params, payload, sizeof payload);
    uint8_t control = synAck ? kAcp2PacketControlSYN | kAcp2PacketControlACK : kAcp2PacketControlSYN;
    return Acp2PacketCreatePacket(link, control, seq, synAck ? ack : 0, payload, len, 0, true);
}

Acp2Packet_st *Acp2PacketCreateEAKPacket(Acp2Link_st *link, uint8_t seq, uint8_t ack, const uint8_t *seqList,
                                         uint16_t count) {
    return Acp2PacketCreatePacket(link, kAcp2PacketControlACK | kAcp2PacketControlEAK, seq, ack, seqList, count, 0,
                                  true);
}

Acp2Packet_st *Acp2PacketCreateRSTPacket(Acp2Link_st *link, uint8_t seq) {
    return Acp2PacketCreatePacket(link, kAcp2PacketControlRST, seq, 0, nullptr, 0, 0, true);
}

Acp2Packet_st *Acp2PacketCreateSUSPacket(Acp2Link_st *link, uint8_t seq) {
    return Acp2PacketCreatePacket(link, kAcp2PacketControlSUS, seq, 0, nullptr, 0, 0, true);
}

uint8_t *Acp2PacketGenerateBuffer(Acp2Packet_st *packet) {
    if (!packet) {
        Acp2LogError("%s:%d NULL packet pointer!\n", __func__, __LINE__);
        return nullptr;
    }
    uint8_t *hdr = packet->pckData.hdr;
    hdr[0] = kAcp2PacketSOP1;
    hdr[1] = kAcp2PacketSOP2;
    put16(hdr + 2, packet->packetLen);
    PLATFORM_ASSERT(packet->bufferLen == packet->packetLen);
    uint8_t type = packet->checksumType;
    uint16_t headerChecksum = Acp2PacketCalcChecksum(hdr, 8, type);
    if (type == kAcp2PacketChecksumTypeTwoByte) put16(hdr + 8, headerChecksum);
    else hdr[8] = static_cast<uint8_t>(headerChecksum);
    if (packet->packetLen > Acp2PacketGetHeaderLen(packet) && packet->dataLen > 0) {
        uint8_t *after = packet->pckData.data + packet->dataLen;
        packet->payloadChecksum = Acp2PacketCalcChecksum(packet->pckData.data, packet->dataLen, type);
        if (type == kAcp2PacketChecksumTypeTwoByte) put16(after, packet->payloadChecksum);
        else after[0] = static_cast<uint8_t>(packet->payloadChecksum);
    }
    return hdr;
}

uint16_t Acp2PacketCalcChecksum(const uint8_t *data, uint32_t len, uint8_t type) {
    if (!data || len == 0) {
        Acp2LogError("%s:%d NULL buffer(%d) pointer or nothing to copy (len=%u)!\n", __func__, __LINE__,
                     Acp2LogPtr(data), len);
        return 0;
    }
    switch (type) {
        case kAcp2PacketChecksumTypeOneByte:
            return checksumOneByte(data, len);
        case kAcp2PacketChecksumTypeTwoByte:
            return checksumTwoByte(data, len);
        default:
            Acp2LogError("%s:%d Unknown checksumType(%d)!\n", __func__, __LINE__, type);
            return 0;
    }
}

uint16_t Acp2PacketWriteSYNData(const Acp2PacketSYNData_st *params, uint8_t *buf, uint16_t bufLen) {
    uint8_t cmdCount = params->linkCmdCnt < kAcp2SYNMaxLinkCommands ? params->linkCmdCnt : kAcp2SYNMaxLinkCommands;
    uint8_t sessCount = params->numSessionInfo < kAcp2SYNMaxSessions ? params->numSessionInfo : kAcp2SYNMaxSessions;
    uint32_t need = kAcp2PacketSYNFixedLen + 3u * sessCount + (params->version >= 2 ? 2u + cmdCount : 0u);
    if (!buf || bufLen < need) return 0;

    buf[0] = params->version;
    buf[1] = params->maxOutstandingPackets;
    put16(buf + 2, params->maxPacketSize);
    put16(buf + 4, params->retransmitTimeout);
    put16(buf + 6, params->cumAckTimeout);
    buf[8] = params->maxRetransmissions;
    buf[9] = params->maxCumAck;
    uint16_t len = kAcp2PacketSYNFixedLen;
    if (params->version == 0) return len;
    if (params->version >= 2) {
        buf[len++] = cmdCount;
        for (uint8_t i = 0; i < cmdCount; ++i) buf[len++] = params->linkCmdInfo[i];
        buf[len++] = sessCount;
    }
    for (uint8_t i = 0; i < sessCount; ++i) {
        const Acp2PacketSessionInfo_st &s = params->sessionInfo[i];
        buf[len++] = s.sessionID;
        buf[len++] = static_cast<uint8_t>((s.serviceType & 0x7F) | (s.unreliable ? 0x80 : 0));
        buf[len++] = s.version;
    }
    return len;
}

void Acp2PacketParseSYNData(const uint8_t *payload, uint32_t len, Acp2PacketSYNData_st *params) {
    if (!payload || !params || len < kAcp2PacketSYNFixedLen) return;
    params->version = payload[0];
    params->maxOutstandingPackets = payload[1];
    params->maxPacketSize = get16(payload + 2);
    params->retransmitTimeout = get16(payload + 4);
    params->cumAckTimeout = get16(payload + 6);
    params->maxRetransmissions = payload[8];
    params->maxCumAck = payload[9];
    params->numSessionInfo = 0;
    params->linkCmdCnt = 0;
    if (params->version == 0) return;

    uint32_t pos = kAcp2PacketSYNFixedLen;
    uint32_t sessions;
    if (params->version == 1) {
        sessions = (len - pos) / 3;
    } else {
        if (pos >= len) return;
        uint32_t offered = payload[pos++];
        for (uint32_t i = 0; i < offered && pos < len; ++i, ++pos) {
            if (i < kAcp2SYNMaxLinkCommands) params->linkCmdInfo[params->linkCmdCnt++] = payload[pos];
        }
        // The session count follows every offered code, kept or not.
        if (pos >= len) return;
        sessions = payload[pos++];
    }
    for (uint32_t i = 0; i < sessions && params->numSessionInfo < kAcp2SYNMaxSessions && pos + 3 <= len; ++i) {
        Acp2PacketSessionInfo_st &s = params->sessionInfo[params->numSessionInfo++];
        s.sessionID = payload[pos];
        s.serviceType = payload[pos + 1] & 0x7F;
        s.unreliable = (payload[pos + 1] & 0x80) != 0;
        s.version = payload[pos + 2];
        pos += 3;
    }
}

void Acp2PacketDumpSYNData(const Acp2PacketSYNData_st *params, const char *prefix, bool dataLevel) {
    if (!params) return;
    uint8_t level = dataLevel ? kAcp2LogLevelData : kAcp2LogLevelLog;
    if (!Acp2LogIsEnabled(level)) return;
    const char *p = prefix ? prefix : "";
    const char *in = "";
    Acp2LogLock();
    Acp2LogMessage(level, "%s%s    %s: ver=%02xh\n", p, in, "SYNData", params->version);
    Acp2LogMessage(level, "%s%s           maxOutstandingPackets=%u maxRetransmissions=%u\n", p, in,
                   params->maxOutstandingPackets, params->maxRetransmissions);
    Acp2LogMessage(level, "%s%s           maxCumAck=%u maxPacketSize=%u\n", p, in, params->maxCumAck,
                   params->maxPacketSize);
    Acp2LogMessage(level, "%s%s           retransmitTimeout=%u cumAckTimeout=%u\n", p, in, params->retransmitTimeout,
                   params->cumAckTimeout);
    Acp2LogMessage(level, "%s%s           peerMaxOutstandingPackets=%u peerMaxPacketSize=%u\n", p, in,
                   params->peerMaxOutstandingPackets, params->peerMaxPacketSize);
    uint8_t cmds = params->linkCmdCnt < kAcp2SYNMaxLinkCommands ? params->linkCmdCnt : kAcp2SYNMaxLinkCommands;
    Acp2LogMessage(level, "%s%s           linkCmdCnt=%u\n", p, in, params->linkCmdCnt);
    for (uint8_t i = 0; i < cmds; ++i) {
        Acp2LogMessage(level, "%s%s               cmd %u: %02xh\n", p, in, i, params->linkCmdInfo[i]);
    }
    uint8_t sessions = params->numSessionInfo < kAcp2SYNMaxSessions ? params->numSessionInfo : kAcp2SYNMaxSessions;
    Acp2LogMessage(level, "%s%s           numSessionInfo=%u\n", p, in, params->numSessionInfo);
    for (uint8_t i = 0; i < sessions; ++i) {
        const Acp2PacketSessionInfo_st &s = params->sessionInfo[i];
        Acp2LogMessage(level, "%s%s               session %u: id=%u type=%u ver=%u\n", p, in, i, s.sessionID,
                       s.serviceType, s.version);
    }
    Acp2LogUnlock();
}

uint16_t Acp2PacketGetMissingSeqList(const Acp2Packet_st *eakPacket, uint8_t window, uint8_t **list) {
    if (list) *list = nullptr;
    if (!eakPacket || !list) return 0;
    uint8_t ack = Acp2PacketGetAck(eakPacket);
    bool held[256] = {};
    unsigned highest = 0;
    for (uint16_t i = 0; i < eakPacket->dataLen; ++i) {
        unsigned offset = static_cast<uint8_t>(eakPacket->pckData.data[i] - ack);
        if (offset >= 1 && offset <= window) {
            held[offset] = true;
            if (offset > highest) highest = offset;
        }
    }
    uint16_t resultLen = 0;
    for (unsigned offset = 1; offset < highest; ++offset) resultLen += held[offset] ? 0 : 1;

    uint8_t *buf = nullptr;
    if (resultLen > 0 && eakPacket->link) {
        buf = static_cast<uint8_t *>(Acp2BuffPoolGet(eakPacket->link->generalPool, resultLen));
    }
    if (!buf) {
        Acp2LogError("%s:%d Unable to get buffer for recv'd packet list! resultLen=%d\n", __func__, __LINE__,
                     resultLen);
        return 0;
    }
    uint16_t n = 0;
    for (unsigned offset = 1; offset < highest; ++offset) {
        if (!held[offset]) buf[n++] = static_cast<uint8_t>(ack + offset);
    }
    *list = buf;
    return n;
}

uint16_t Acp2PacketGetHeaderChecksum(const Acp2Packet_st *packet) {
    if (!packet || packet->isAcp1Frame) return 0;
    const uint8_t *hdr = packet->pckData.hdr;
    return packet->checksumType == kAcp2PacketChecksumTypeTwoByte ? get16(hdr + 8) : hdr[8];
}

uint16_t Acp2PacketGetPayloadChecksum(const Acp2Packet_st *packet) { return packet ? packet->payloadChecksum : 0; }

namespace {

// Offset of the lingo byte of an older-protocol frame: after the one-byte
// length, or after the zero byte and the two-byte length of a long frame.
uint32_t acp1LingoOffset(const Acp2Packet_st *packet) { return packet->pckData.hdr[2] == 0 ? 5 : 3; }

uint32_t acp1PayloadOffset(const Acp2Packet_st *packet) {
    uint32_t lingo = acp1LingoOffset(packet);
    if (packet->bufferLen <= lingo) return packet->bufferLen;
    return lingo + 1 + (packet->pckData.hdr[lingo] == 4 ? 2 : 1);
}

bool acp1Has(const Acp2Packet_st *packet, uint32_t bytesBeforeChecksum) {
    return packet && packet->isAcp1Frame && packet->bufferLen >= bytesBeforeChecksum + 1;
}

}  // namespace

uint8_t Acp2PacketGetAcp1Lingo(const Acp2Packet_st *packet) {
    if (!acp1Has(packet, 4)) return 0;
    uint32_t at = acp1LingoOffset(packet);
    return acp1Has(packet, at + 1) ? packet->pckData.hdr[at] : 0;
}

uint16_t Acp2PacketGetAcp1CommandID(const Acp2Packet_st *packet) {
    if (!acp1Has(packet, 4)) return 0;
    uint32_t lingo = acp1LingoOffset(packet);
    const uint8_t *hdr = packet->pckData.hdr;
    if (!acp1Has(packet, lingo + 2)) return 0;
    if (hdr[lingo] == 4) return acp1Has(packet, lingo + 3) ? get16(hdr + lingo + 1) : 0;
    return hdr[lingo + 1];
}

const uint8_t *Acp2PacketGetAcp1Payload(const Acp2Packet_st *packet) {
    if (!acp1Has(packet, 4)) return nullptr;
    uint32_t at = acp1PayloadOffset(packet);
    return acp1Has(packet, at) ? packet->pckData.hdr + at : nullptr;
}

uint16_t Acp2PacketGetAcp1PayloadLen(const Acp2Packet_st *packet) {
    if (!acp1Has(packet, 4)) return 0;
    uint32_t at = acp1PayloadOffset(packet);
    return acp1Has(packet, at) ? static_cast<uint16_t>(packet->bufferLen - 1 - at) : 0;
}

}  // namespace accessory
