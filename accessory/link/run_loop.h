#pragma once
// The link run loop: owns the link block, collects requests and timer
// expiries as bits of an event mask and runs the link once per wake-up. The
// record is followed, in the same caller-supplied block, by the link.

#include <cstddef>
#include <cstdint>

#include "accessory/link/link.h"

namespace accessory {

constexpr uint32_t kAcp2LinkRunLoopEventAttach = 0x001;
constexpr uint32_t kAcp2LinkRunLoopEventDetach = 0x002;
constexpr uint32_t kAcp2LinkRunLoopEventSuspend = 0x004;
constexpr uint32_t kAcp2LinkRunLoopEventResume = 0x008;
constexpr uint32_t kAcp2LinkRunLoopEventRetransmitTimer = 0x010;
constexpr uint32_t kAcp2LinkRunLoopEventCumAckTimer = 0x020;
constexpr uint32_t kAcp2LinkRunLoopEventTimeSyncTimer = 0x080;
constexpr uint32_t kAcp2LinkRunLoopEventInitParams = 0x1000;

struct Acp2LinkRunLoop_st {
    Acp2LinkRunLoop_st *self;
    uint8_t *endOfBlock;
    void *context;  // the port
    Acp2Link_st *link;
    uint32_t eventMask;
    bool deleting;
};

size_t Acp2LinkRunLoopGetBuffSize(uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize);
Acp2LinkRunLoop_st *Acp2LinkRunLoopCreate(int role, void *context, uint8_t minLinkVersion,
                                          const Acp2PacketSYNData_st *initParams, bool validateSyn,
                                          uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize, void *buffer);
Acp2LinkRunLoop_st *Acp2LinkRunLoopCreateDevice(const Acp2PacketSYNData_st *initParams, void *context,
                                                uint8_t minLinkVersion, bool validateSyn,
                                                uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize,
                                                void *buffer);
void Acp2LinkRunLoopDelete(Acp2LinkRunLoop_st *runLoop);
void Acp2LinkRunLoopAttach(Acp2LinkRunLoop_st *runLoop);
void Acp2LinkRunLoopDetach(Acp2LinkRunLoop_st *runLoop);
void Acp2LinkRunLoopSuspend(Acp2LinkRunLoop_st *runLoop);
void Acp2LinkRunLoopResume(Acp2LinkRunLoop_st *runLoop);
void Acp2LinkRunLoopProcessPacket(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet);
int Acp2LinkRunLoopQueueSendData(Acp2LinkRunLoop_st *runLoop, const uint8_t *payload, uint32_t payloadLen,
                                 uint8_t sessionID, void *context, Acp2PacketCallback sentCB,
                                 Acp2PacketCallback releasedCB, bool notifyOnRelease);
int Acp2LinkRunLoopQueueSendDataPacket(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, uint8_t sessionID,
                                       void *context, Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB,
                                       bool notifyOnRelease);
// Returns 1 when a session send list still holds packets.
int Acp2LinkRunLoopRunOnce(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, Acp2PacketSYNData_st *params);

}  // namespace accessory
