#pragma once
// The operations the link library needs from its owner. The port supplies
// the transmit, data-ready, connection, detect, run-loop and time-sync
// packet hooks; the protocol manager supplies the three timer hooks. They
// are installed once per process, before any link runs; each hook finds its
// owner through the link's run loop (link->context, whose context is the
// port). A hook left unset does what the link does without an owner: the
// event-mask hooks then work on the run loop's own mask, the rest do
// nothing.

#include <cstdint>

#include "accessory/link/packet.h"

namespace accessory {

struct Acp2Link_st;
struct Acp2LinkRunLoop_st;
struct Acp2Timer_st;

struct Acp2LinkPlatform_st {
    // Generates the packet's buffer and hands the bytes to the transport;
    // the Wait form returns once the transport has sent them.
    int (*Acp2LinkSendPacketCB)(Acp2Link_st *link, Acp2Packet_st *packet);
    int (*Acp2LinkSendPacketWaitCB)(Acp2Link_st *link, Acp2Packet_st *packet);
    // One in-order session payload.
    int (*Acp2LinkDataReadyCB)(Acp2Link_st *link, const uint8_t *payload, uint32_t payloadLen,
                               Acp2Packet_st *packet, uint8_t sessionID);
    void (*Acp2LinkConnectedCB)(Acp2Link_st *link, bool connected);
    // Transmits the older protocol's detect (bad = false) or bad-detect sequence.
    void (*Acp2LinkSendDetectCB)(Acp2Link_st *link, bool bad);
    // Runs Acp2LinkRunLoopRunOnce: later on the link's queue without a
    // packet, at once with one.
    void (*Acp2LinkRunLoopSignal)(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet,
                                  Acp2PacketSYNData_st *params);
    void (*Acp2LinkRunLoopSetEventMaskBit)(Acp2LinkRunLoop_st *runLoop, uint32_t bits);
    uint32_t (*Acp2LinkRunLoopGetResetEventMask)(Acp2LinkRunLoop_st *runLoop);
    Acp2Packet_st *(*Acp2LinkCreateTimeSyncPacket)(Acp2Link_st *link, uint8_t command, uint8_t seq,
                                                   const uint8_t *ack, uint64_t v1, uint64_t v2, uint64_t v3);

    // Arms the one-shot timer in timer->context3 for delayMs; on expiry the
    // owner calls fired(timer, now) on the link's queue.
    bool (*Acp2TimeCallbackRequest)(Acp2Timer_st *timer, uint32_t delayMs, void (*fired)(Acp2Timer_st *, uint32_t));
    void (*Acp2TimeCancelCallback)(Acp2Timer_st *timer);
    void (*Acp2TimeCleanupCallback)(Acp2Timer_st *timer);
};

// Installs the hooks; the table is used in place and must stay alive (and
// unchanged) while any link runs. NULL removes them.
void Acp2LinkSetPlatform(const Acp2LinkPlatform_st *platform);

// The link library calls its owner through these.
int Acp2LinkSendPacketCB(Acp2Link_st *link, Acp2Packet_st *packet);
int Acp2LinkSendPacketWaitCB(Acp2Link_st *link, Acp2Packet_st *packet);
int Acp2LinkDataReadyCB(Acp2Link_st *link, const uint8_t *payload, uint32_t payloadLen, Acp2Packet_st *packet,
                        uint8_t sessionID);
void Acp2LinkConnectedCB(Acp2Link_st *link, bool connected);
void Acp2LinkSendDetectCB(Acp2Link_st *link, bool bad);
void Acp2LinkRunLoopSignal(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, Acp2PacketSYNData_st *params);
void Acp2LinkRunLoopSetEventMaskBit(Acp2LinkRunLoop_st *runLoop, uint32_t bits);
uint32_t Acp2LinkRunLoopGetResetEventMask(Acp2LinkRunLoop_st *runLoop);
Acp2Packet_st *Acp2LinkCreateTimeSyncPacket(Acp2Link_st *link, uint8_t command, uint8_t seq, const uint8_t *ack,
                                            uint64_t v1, uint64_t v2, uint64_t v3);
bool Acp2TimeCallbackRequest(Acp2Timer_st *timer, uint32_t delayMs, void (*fired)(Acp2Timer_st *, uint32_t));
void Acp2TimeCancelCallback(Acp2Timer_st *timer);
void Acp2TimeCleanupCallback(Acp2Timer_st *timer);

}  // namespace accessory
