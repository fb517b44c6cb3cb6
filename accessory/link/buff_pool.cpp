#include "accessory/link/buff_pool.h"

#include <cstdlib>
#include <new>

#include "accessory/link/link.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

constexpr uint8_t kCleanedUp = 3;

uint8_t checksumTypeFor(const Acp2Link_st *link) {
    return link && link->packetFormat == 2 ? kAcp2PacketChecksumTypeTwoByte : kAcp2PacketChecksumTypeOneByte;
}

Acp2Packet_st *newPacket(Acp2BuffPool_st *pool, uint32_t payloadRoom) {
    Acp2Link_st *link = pool->link;
    uint32_t overhead = Acp2LinkGetPacketHeaderLen(link) + Acp2LinkGetPacketChecksumLen(link);
    auto *pck = static_cast<Acp2Packet_st *>(std::calloc(1, sizeof(Acp2Packet_st)));
    PLATFORM_ASSERT(pck);
    new (pck) Acp2Packet_st{};
    pck->bufferSize = payloadRoom + overhead;
    // Not zeroed: the parser and the writers fill every byte they later read.
    pck->pckData.hdr = static_cast<uint8_t *>(std::malloc(pck->bufferSize));
    PLATFORM_ASSERT(pck->pckData.hdr);
    pck->pckData.data = pck->pckData.hdr + Acp2LinkGetPacketHeaderLen(link);
    pck->link = link;
    pck->timerID = INVALID_TIMEOUT_ID;
    pck->checksumType = checksumTypeFor(link);
    pck->fromSendPool = pool->type == kAcp2BuffPoolTypeSend;
    return pck;
}

}  // namespace

size_t Acp2BuffPoolGetBuffSize(uint8_t buffType, uint32_t, uint16_t) {
    PLATFORM_ASSERT(buffType < kAcp2BuffPoolTypeCount);
    // The heap-backed pools need no room beyond their record.
    return (sizeof(Acp2BuffPool_st) + 7) & ~static_cast<size_t>(7);
}

Acp2BuffPool_st *Acp2BuffPoolInit(uint8_t buffType, Acp2Link_st *link, uint32_t buffSize, uint16_t count,
                                  void *buffer) {
    PLATFORM_ASSERT(buffType < kAcp2BuffPoolTypeCount);
    PLATFORM_ASSERT(buffer != nullptr);
    auto *pool = new (buffer) Acp2BuffPool_st{};
    pool->type = buffType;
    pool->buffCount = count;
    pool->buffSize = buffSize;
    pool->link = link;
    return pool;
}

void *Acp2BuffPoolGet(Acp2BuffPool_st *pool, uint32_t size) {
    PLATFORM_ASSERT(pool != nullptr);
    uint8_t buffType = pool->type;
    PLATFORM_ASSERT(buffType < kAcp2BuffPoolTypeCount);
    switch (pool->type) {
        case kAcp2BuffPoolTypeGeneral:
            // A size recorded for the general pool bounds each block.
            if (pool->buffSize && size > pool->buffSize) return nullptr;
            return std::malloc(size ? size : 1);
        case kAcp2BuffPoolTypeSend: {
            uint32_t room = Acp2LinkGetMaxSendPayloadSize(pool->link, nullptr);
            return newPacket(pool, size < room ? size : room);
        }
        default:
            return newPacket(pool, size);
    }
}

void Acp2BuffPoolReturn(Acp2BuffPool_st *pool, void *item) {
    PLATFORM_ASSERT(pool != nullptr);
    uint8_t buffType = pool->type;
    PLATFORM_ASSERT(buffType < kAcp2BuffPoolTypeCount);
    if (!item) return;
    if (pool->type == kAcp2BuffPoolTypeGeneral) {
        std::free(item);
        return;
    }
    auto *pck = static_cast<Acp2Packet_st *>(item);
    std::free(pck->pckData.hdr);
    std::free(pck);
}

void Acp2BuffPoolCleanup(Acp2BuffPool_st *pool) {
    if (!pool) return;
    pool->type = kCleanedUp;
    pool->buffSize = 0;
    pool->buffCount = 0;
    pool->link = nullptr;
}

}  // namespace accessory
