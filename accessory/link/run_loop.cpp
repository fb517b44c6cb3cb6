/*
 * Collects requests and timer expiries as mask bits and turns them, together with a received
 * packet, into calls on the link, one pass per run. Record and link share one caller-supplied
 * block, and the link is given the record as its context. Attach and Detach post a bit and signal;
 * Suspend and Resume post a bit and run the loop within the call. Data to send bypasses the mask
 * and goes straight to the link's queue, which each full run tries to send from as its last step.
 * Deletion marks the record first, and from then on a run does nothing.
 */
#include "accessory/link/run_loop.h"

#include <new>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

// Rounds the record up to a multiple of 8, so the link behind it starts at an offset that keeps
// the block's 8-byte alignment: 36 becomes 40, and 40 stays 40.
size_t recordSize() { return (sizeof(Acp2LinkRunLoop_st) + 7) & ~static_cast<size_t>(7); }

}  // namespace

// Callers size the block with this and must pass the same two limits to Create, which works out
// the end of the block from them again.
size_t Acp2LinkRunLoopGetBuffSize(uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize) {
    return recordSize() + Acp2LinkGetBuffSize(maxPacketSentRcvdAtOnce, maxPacketSize);
}

Acp2LinkRunLoop_st *Acp2LinkRunLoopCreate(int role, void *context, uint8_t minLinkVersion,
                                          const Acp2PacketSYNData_st *initParams, bool validateSyn,
                                          uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize, void *buffer) {
    PLATFORM_ASSERT(buffer != nullptr);
    // Built in place in the caller's block, with the mask and the deleting flag zeroed; nothing
    // here allocates or later frees that memory.
    auto *runLoop = new (buffer) Acp2LinkRunLoop_st{};
    runLoop->self = runLoop;
    runLoop->context = context;
    runLoop->endOfBlock = static_cast<uint8_t *>(buffer) + Acp2LinkRunLoopGetBuffSize(maxPacketSentRcvdAtOnce,
                                                                                     maxPacketSize);
    runLoop->link = Acp2LinkCreate(role, runLoop, minLinkVersion, initParams, validateSyn, maxPacketSentRcvdAtOnce,
                                   maxPacketSize, static_cast<uint8_t *>(buffer) + recordSize());
    // On failure the block is still the caller's, and there is no run loop to delete.
    if (!runLoop->link) return nullptr;
    // The timer mode is chosen before the link starts, so that starting it already finds the mode
    // set.
    Acp2LinkSetUseRunLoopTimers(runLoop->link);
    Acp2LinkStart(runLoop->link);
    return runLoop;
}

Acp2LinkRunLoop_st *Acp2LinkRunLoopCreateDevice(const Acp2PacketSYNData_st *initParams, void *context,
                                                uint8_t minLinkVersion, bool validateSyn,
                                                uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize,
                                                void *buffer) {
    return Acp2LinkRunLoopCreate(kAcp2LinkRoleDevice, context, minLinkVersion, initParams, validateSyn,
                                 maxPacketSentRcvdAtOnce, maxPacketSize, buffer);
}

void Acp2LinkRunLoopDelete(Acp2LinkRunLoop_st *runLoop) {
    if (!runLoop) {
        Acp2LogError("%s:%d NULL linkRunLoop!\n", __func__, __LINE__);
        return;
    }
    // Set before the signal, so that a run entered from here on returns at its first test instead
    // of using the link.
    runLoop->deleting = true;
    Acp2LinkRunLoopSignal(runLoop, nullptr, nullptr);
    Acp2LinkDelete(runLoop->link);
    runLoop->link = nullptr;
}

// Leaves the work to a later run: the bit stays in the mask until a RunOnce fetches it.
static void requestAndSignal(Acp2LinkRunLoop_st *runLoop, uint32_t bit) {
    if (!runLoop) {
        Acp2LogError("%s:%d NULL linkRunLoop!\n", __func__, __LINE__);
        return;
    }
    Acp2LinkRunLoopSetEventMaskBit(runLoop, bit);
    Acp2LinkRunLoopSignal(runLoop, nullptr, nullptr);
}

// Runs the loop before returning, so this call also handles whatever other bits were pending.
static void requestAndRun(Acp2LinkRunLoop_st *runLoop, uint32_t bit) {
    if (!runLoop) {
        Acp2LogError("%s:%d NULL linkRunLoop!\n", __func__, __LINE__);
        return;
    }
    Acp2LinkRunLoopSetEventMaskBit(runLoop, bit);
    Acp2LinkRunLoopRunOnce(runLoop, nullptr, nullptr);
}

void Acp2LinkRunLoopAttach(Acp2LinkRunLoop_st *runLoop) { requestAndSignal(runLoop, kAcp2LinkRunLoopEventAttach); }
void Acp2LinkRunLoopDetach(Acp2LinkRunLoop_st *runLoop) { requestAndSignal(runLoop, kAcp2LinkRunLoopEventDetach); }
void Acp2LinkRunLoopSuspend(Acp2LinkRunLoop_st *runLoop) { requestAndRun(runLoop, kAcp2LinkRunLoopEventSuspend); }
void Acp2LinkRunLoopResume(Acp2LinkRunLoop_st *runLoop) { requestAndRun(runLoop, kAcp2LinkRunLoopEventResume); }

void Acp2LinkRunLoopProcessPacket(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet) {
    if (!runLoop || !packet) return;
    // The reference is taken before signalling, because the run that gets the packet drops one
    // when it has processed it.
    Acp2PacketRetain(packet);
    Acp2LinkRunLoopSignal(runLoop, packet, nullptr);
}

int Acp2LinkRunLoopQueueSendData(Acp2LinkRunLoop_st *runLoop, const uint8_t *payload, uint32_t payloadLen,
                                 uint8_t sessionID, void *context, Acp2PacketCallback sentCB,
                                 Acp2PacketCallback releasedCB, bool notifyOnRelease) {
    if (!runLoop) {
        Acp2LogError("%s:%d NULL linkRunLoop!\n", __func__, __LINE__);
        return 0;
    }
    return Acp2LinkQueueSendData(runLoop->link, payload, payloadLen, sessionID, context, sentCB, releasedCB,
                                 notifyOnRelease);
}

int Acp2LinkRunLoopQueueSendDataPacket(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, uint8_t sessionID,
                                       void *context, Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB,
                                       bool notifyOnRelease) {
    if (!runLoop) {
        Acp2LogError("%s:%d NULL linkRunLoop!\n", __func__, __LINE__);
        return 0;
    }
    return Acp2LinkQueueSendDataPacket(runLoop->link, packet, sessionID, context, sentCB, releasedCB,
                                       notifyOnRelease);
}

int Acp2LinkRunLoopRunOnce(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, Acp2PacketSYNData_st *params) {
    if (!runLoop || runLoop->deleting || !runLoop->link) {
        // A packet handed over for this run is still ours to release.
        if (packet && runLoop && runLoop->link) Acp2PacketRelease(packet);
        return 0;
    }
    Acp2Link_st *link = runLoop->link;
    // Fetching also clears the mask, so a bit posted while this run is working is kept for the
    // next one.
    uint32_t mask = Acp2LinkRunLoopGetResetEventMask(runLoop);

    // The mask keeps no order of posting: with Attach and Detach both pending, Attach is always
    // carried out first.
    if (mask & kAcp2LinkRunLoopEventAttach) Acp2LinkAttach(link);
    if (mask & kAcp2LinkRunLoopEventDetach) Acp2LinkDetach(link);
    if (mask & kAcp2LinkRunLoopEventSuspend) Acp2LinkHandleSuspend(link);
    if (mask & kAcp2LinkRunLoopEventResume) Acp2LinkHandleResume(link);
    if ((mask & kAcp2LinkRunLoopEventInitParams) && params) {
        // The top bit of the version carries the validate flag and is stripped in place: 0x82
        // gives validation on and version 2.
        bool validate = (params->version & 0x80) != 0;
        params->version &= 0x7F;
        Acp2LinkSetInitParams(link, params, validate);
    }

    if (packet) {
        Acp2LinkProcessRecvPacket(link, packet);
        Acp2PacketRelease(packet);
    }

    // Read after the packet has been processed, so the timeouts below are judged by the later
    // time.
    uint32_t now = Acp2TimeGetCurrentTimeMs();
    if (mask & kAcp2LinkRunLoopEventRetransmitTimer) Acp2LinkHandleTimeout(link, now, kAcp2TimerTypeRetransmit);
    if (mask & kAcp2LinkRunLoopEventCumAckTimer) Acp2LinkHandleTimeout(link, now, kAcp2TimerTypeCumAck);
    if (mask & kAcp2LinkRunLoopEventTimeSyncTimer) Acp2LinkHandleTimeout(link, now, kAcp2TimerTypeTimeSync);

    // Comes last so that it sees what the steps above queued; the result then tells the caller
    // whether packets are still waiting.
    Acp2LinkTrySend(link);
    return Acp2LinkAnySessionQueued(link) ? 1 : 0;
}

}  // namespace accessory
