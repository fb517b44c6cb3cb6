#include "accessory/link/link_platform.h"

#include <atomic>

#include "accessory/link/run_loop.h"

namespace accessory {

namespace {

std::atomic<const Acp2LinkPlatform_st *> gPlatform{nullptr};

const Acp2LinkPlatform_st *hooks() { return gPlatform.load(std::memory_order_acquire); }

}  // namespace

void Acp2LinkSetPlatform(const Acp2LinkPlatform_st *platform) {
    gPlatform.store(platform, std::memory_order_release);
}

int Acp2LinkSendPacketCB(Acp2Link_st *link, Acp2Packet_st *packet) {
    auto *h = hooks();
    return h && h->Acp2LinkSendPacketCB ? h->Acp2LinkSendPacketCB(link, packet) : 0;
}

int Acp2LinkSendPacketWaitCB(Acp2Link_st *link, Acp2Packet_st *packet) {
    auto *h = hooks();
    return h && h->Acp2LinkSendPacketWaitCB ? h->Acp2LinkSendPacketWaitCB(link, packet) : 0;
}

int Acp2LinkDataReadyCB(Acp2Link_st *link, const uint8_t *payload, uint32_t payloadLen, Acp2Packet_st *packet,
                        uint8_t sessionID) {
    auto *h = hooks();
    return h && h->Acp2LinkDataReadyCB ? h->Acp2LinkDataReadyCB(link, payload, payloadLen, packet, sessionID) : 0;
}

void Acp2LinkConnectedCB(Acp2Link_st *link, bool connected) {
    auto *h = hooks();
    if (h && h->Acp2LinkConnectedCB) h->Acp2LinkConnectedCB(link, connected);
}

void Acp2LinkSendDetectCB(Acp2Link_st *link, bool bad) {
    auto *h = hooks();
    if (h && h->Acp2LinkSendDetectCB) h->Acp2LinkSendDetectCB(link, bad);
}

void Acp2LinkRunLoopSignal(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, Acp2PacketSYNData_st *params) {
    auto *h = hooks();
    if (h && h->Acp2LinkRunLoopSignal) h->Acp2LinkRunLoopSignal(runLoop, packet, params);
}

void Acp2LinkRunLoopSetEventMaskBit(Acp2LinkRunLoop_st *runLoop, uint32_t bits) {
    auto *h = hooks();
    if (h && h->Acp2LinkRunLoopSetEventMaskBit) h->Acp2LinkRunLoopSetEventMaskBit(runLoop, bits);
    else if (runLoop) runLoop->eventMask |= bits;
}

uint32_t Acp2LinkRunLoopGetResetEventMask(Acp2LinkRunLoop_st *runLoop) {
    auto *h = hooks();
    if (h && h->Acp2LinkRunLoopGetResetEventMask) return h->Acp2LinkRunLoopGetResetEventMask(runLoop);
    if (!runLoop) return 0;
    uint32_t mask = runLoop->eventMask;
    runLoop->eventMask = 0;
    return mask;
}

Acp2Packet_st *Acp2LinkCreateTimeSyncPacket(Acp2Link_st *link, uint8_t command, uint8_t seq, const uint8_t *ack,
                                            uint64_t v1, uint64_t v2, uint64_t v3) {
    auto *h = hooks();
    return h && h->Acp2LinkCreateTimeSyncPacket ? h->Acp2LinkCreateTimeSyncPacket(link, command, seq, ack, v1, v2, v3)
                                                : nullptr;
}

bool Acp2TimeCallbackRequest(Acp2Timer_st *timer, uint32_t delayMs, void (*fired)(Acp2Timer_st *, uint32_t)) {
    auto *h = hooks();
    return h && h->Acp2TimeCallbackRequest ? h->Acp2TimeCallbackRequest(timer, delayMs, fired) : false;
}

void Acp2TimeCancelCallback(Acp2Timer_st *timer) {
    auto *h = hooks();
    if (h && h->Acp2TimeCancelCallback) h->Acp2TimeCancelCallback(timer);
}

void Acp2TimeCleanupCallback(Acp2Timer_st *timer) {
    auto *h = hooks();
    if (h && h->Acp2TimeCleanupCallback) h->Acp2TimeCleanupCallback(timer);
}

}  // namespace accessory
