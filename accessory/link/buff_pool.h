#pragma once
// Buffer pools of a link: general scratch buffers (type 0), send packets
// (type 1) and receive packets (type 2). The record lives inside the link
// block; the buffers themselves come from the heap on demand, the count and
// size given at init are only recorded.

#include <cstddef>
#include <cstdint>

namespace accessory {

struct Acp2Link_st;

constexpr uint8_t kAcp2BuffPoolTypeGeneral = 0;
constexpr uint8_t kAcp2BuffPoolTypeSend = 1;
constexpr uint8_t kAcp2BuffPoolTypeRecv = 2;
constexpr uint8_t kAcp2BuffPoolTypeCount = 3;

struct Acp2BuffPool_st {
    uint8_t type;
    uint16_t buffCount;
    uint32_t buffSize;
    Acp2Link_st *link;
};

size_t Acp2BuffPoolGetBuffSize(uint8_t type, uint32_t buffSize, uint16_t count);
Acp2BuffPool_st *Acp2BuffPoolInit(uint8_t type, Acp2Link_st *link, uint32_t buffSize, uint16_t count,
                                  void *buffer);
// General pool: a heap block of `size` bytes (NULL when the heap has none,
// or when a nonzero buffSize is recorded and size exceeds it).
// Packet pools: an Acp2Packet_st with its byte buffer, retain count 0.
void *Acp2BuffPoolGet(Acp2BuffPool_st *pool, uint32_t size);
void Acp2BuffPoolReturn(Acp2BuffPool_st *pool, void *item);
void Acp2BuffPoolCleanup(Acp2BuffPool_st *pool);

}  // namespace accessory
