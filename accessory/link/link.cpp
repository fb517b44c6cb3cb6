/*
 * Builds a link inside one caller-supplied memory block and provides its queries, packet lists,
 * resets and run-loop entry points. Start, attach, detach, suspend, resume and timeouts all become
 * events for the link's state machine, whose actions do the protocol work. Queued packets are
 * reference counted, with one reference per list. The negotiated parameters fall back to the
 * defaults whenever a connection is dropped, so size and window queries stay usable between
 * connections.
 */
#include "accessory/link/link.h"

#include <cstring>
#include <new>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"
#include "accessory/link/run_loop.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

constexpr uint8_t kSessionListCapacity = 255;

// Keeps each part of the block on an 8-byte boundary: 13 becomes 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Byte offsets from the start of the block; total is the size the caller must provide.
struct BlockLayout {
    size_t fsm, timer, timeSync, pools[kAcp2BuffPoolTypeCount], recvAhead, sendPck,
        sessionLists[kAcp2ServiceTypeCount], total;
};

// Acp2LinkGetBuffSize and Acp2LinkCreate both use this layout, so the size asked for and the
// places used cannot drift apart. A new part has to be added here and initialised in
// Acp2LinkCreate.
BlockLayout layoutFor(uint8_t maxPacketSentRcvdAtOnce) {
    BlockLayout l{};
    size_t at = align8(sizeof(Acp2Link_st));
    l.fsm = at;
    at += align8(Acp2FSMGetBuffSize());
    l.timer = at;
    // Must be the same count that Acp2LinkCreate passes to Acp2TimeCreate, or the timer would be
    // built in a slot of the wrong size.
    at += align8(Acp2TimeGetBuffSize(static_cast<uint8_t>(maxPacketSentRcvdAtOnce + 2)));
    l.timeSync = at;
    at += align8(Acp2TimeSyncGetBuffSize());
    for (uint8_t t = 0; t < kAcp2BuffPoolTypeCount; ++t) {
        l.pools[t] = at;
        at += align8(Acp2BuffPoolGetBuffSize(t, 0, 0));
    }
    size_t shortList = align8(Acp2ListArrayGetBuffSize(maxPacketSentRcvdAtOnce, sizeof(Acp2Packet_st *)));
    size_t longList = align8(Acp2ListArrayGetBuffSize(kSessionListCapacity, sizeof(Acp2Packet_st *)));
    l.recvAhead = at;
    at += shortList;
    l.sendPck = at;
    at += shortList;
    for (uint8_t t = 0; t < kAcp2ServiceTypeCount; ++t) {
        l.sessionLists[t] = at;
        at += longList;
    }
    l.total = at;
    return l;
}

// Clears stored IDs of the expired timer, then either runs the state machine directly or, with
// run-loop timers, leaves an event bit for the next run.
void timerExpired(Acp2Timer_st *timer, uint8_t timerID, uint8_t type, uint32_t now) {
    auto *link = static_cast<Acp2Link_st *>(timer->context);
    // The entry is gone: forget its ID, so a later cancel cannot hit another
    // timer that has been given the same ID since.
    if (link->cumAckTimerID == timerID && type == kAcp2TimerTypeCumAck) link->cumAckTimerID = INVALID_TIMEOUT_ID;
    // Retransmit timers are recorded in the packets waiting for acknowledgement, so the same
    // forgetting is done there.
    if (type == kAcp2TimerTypeRetransmit) {
        for (uint8_t i = Acp2ListArrayGetFirstItemIndex(link->sendPckList); i != kAcp2ListArrayInvalidIndex;
             i = Acp2ListArrayGetNextItemIndex(link->sendPckList, i)) {
            Acp2Packet_st *p = Acp2LinkListPacketAt(link->sendPckList, i);
            if (p->timerID == timerID) p->timerID = INVALID_TIMEOUT_ID;
        }
    }
    if (!link->bUseRunLoopTimers) {
        Acp2LinkHandleTimeout(link, now, type);
        return;
    }
    uint32_t bit = type == kAcp2TimerTypeRetransmit ? kAcp2LinkRunLoopEventRetransmitTimer
                   : type == kAcp2TimerTypeCumAck   ? kAcp2LinkRunLoopEventCumAckTimer
                   : type == kAcp2TimerTypeTimeSync ? kAcp2LinkRunLoopEventTimeSyncTimer
                                                    : 0;
    // A timer type without a run-loop event is dropped here.
    if (!bit) return;
    auto *runLoop = static_cast<Acp2LinkRunLoop_st *>(link->context);
    // The bit is set before the signal, so the run it causes finds the event.
    Acp2LinkRunLoopSetEventMaskBit(runLoop, bit);
    Acp2LinkRunLoopSignal(runLoop, nullptr, nullptr);
}

}  // namespace

// --- list helpers ---

Acp2Packet_st *Acp2LinkListPacketAt(Acp2ListArray *list, uint8_t index) {
    void *item = Acp2ListArrayItemAtIndex(list, index);
    if (!item) return nullptr;
    Acp2Packet_st *p;
    // The list stores pointers as raw bytes, so the pointer is copied out rather than read through
    // a cast, which makes no demand on the item's alignment. The result is borrowed: the list
    // keeps its reference, and a caller that holds the packet past its removal needs its own.
    std::memcpy(&p, item, sizeof p);
    return p;
}

uint8_t Acp2LinkListAppendPacket(Acp2ListArray *list, Acp2Packet_st *packet) {
    uint8_t index = Acp2ListArrayAddItemAfter(list, Acp2ListArrayGetLastItemIndex(list), &packet);
    // The list takes its own reference, and only if the item was stored. The caller's reference is
    // untouched either way, so it still has to release the packet.
    if (index != kAcp2ListArrayInvalidIndex) Acp2PacketRetain(packet);
    return index;
}

// Cleanup callback that gives back the reference taken by Acp2LinkListAppendPacket.
void Acp2LinkListReleasePacket(void *item, uint8_t) {
    Acp2Packet_st *p;
    std::memcpy(&p, item, sizeof p);
    Acp2PacketRelease(p);
}

// Orders packets by sequence number across the wrap at 256. The result is positive when the key
// comes after the item within the peer's window, negative otherwise. With a window of 10, item 250
// and key 3 give 9; item 3 and key 250 give 247, which is over the window and becomes -9.
int _Acp2LinkComparePacketSeq(const void *item, const void *key, uint8_t) {
    Acp2Packet_st *a, *b;
    std::memcpy(&a, item, sizeof a);
    std::memcpy(&b, key, sizeof b);
    PLATFORM_ASSERT(a->link == b->link);
    uint8_t sa = Acp2PacketGetSeq(a), sb = Acp2PacketGetSeq(b);
    if (sa == sb) return 0;
    int d = static_cast<uint8_t>(sb - sa);
    return d <= a->link->negotiatedParams.peerMaxOutstandingPackets ? d : d - 256;
}

// --- creation ---

void Acp2LinkSetDefaultParams(Acp2PacketSYNData_st *params) {
    *params = Acp2PacketSYNData_st{};
    // Values used while nothing has been negotiated: one outstanding packet of at most 128 bytes.
    params->version = 1;
    params->maxOutstandingPackets = 1;
    params->maxPacketSize = 128;
    params->retransmitTimeout = 1000;
    params->cumAckTimeout = 10;
    params->maxRetransmissions = 30;
    params->maxCumAck = 0;
    params->numSessionInfo = 0;
    params->peerMaxOutstandingPackets = 1;
    params->peerMaxPacketSize = 128;
}

// The packet size does not affect the block; only the packet count does. Use the same count for
// Acp2LinkCreate.
size_t Acp2LinkGetBuffSize(uint8_t maxPacketSentRcvdAtOnce, uint16_t) {
    PLATFORM_ASSERT(maxPacketSentRcvdAtOnce <= Acp2_LINK_MAX_SESS_PCKS_SUPPORTED);
    return layoutFor(maxPacketSentRcvdAtOnce).total;
}

// Returns null when validation refuses the parameters. The block must be at least as large as
// Acp2LinkGetBuffSize reports for the same count and suitably aligned, and it stays the caller's.
// initParams is kept by pointer, so it must live as long as the link or until
// Acp2LinkSetInitParams replaces it.
Acp2Link_st *Acp2LinkCreate(int role, void *runLoop, uint8_t minLinkVersion, const Acp2PacketSYNData_st *initParams,
                            bool validateSyn, uint8_t maxPacketSentRcvdAtOnce, uint16_t maxSendPacketSize,
                            void *linkBuffer) {
    PLATFORM_ASSERT(linkBuffer != nullptr);
    PLATFORM_ASSERT(initParams != nullptr);
    PLATFORM_ASSERT(maxPacketSentRcvdAtOnce <= Acp2_LINK_MAX_SESS_PCKS_SUPPORTED);
    PLATFORM_ASSERT(maxPacketSentRcvdAtOnce > 0);
    PLATFORM_ASSERT(role == kAcp2LinkRoleDevice);

    BlockLayout l = layoutFor(maxPacketSentRcvdAtOnce);
    auto *base = static_cast<uint8_t *>(linkBuffer);
    auto *link = new (linkBuffer) Acp2Link_st{};
    link->self = link;
    // Checked before the pools, lists and timer exist, so a refusal leaves nothing to clean up.
    if (validateSyn && !Acp2LinkValidateSynParams(initParams, minLinkVersion, nullptr, nullptr)) return nullptr;

    // The link is the machine's context. Without name tables, log lines carry state and event
    // numbers with empty names.
    link->fsm = Acp2FSMCreate(kAcp2LinkStateCount, kAcp2LinkStateInit, kAcp2LinkFSMEventCount,
                              kAcp2LinkDeviceFSMStates, link, "DeviceFSM", nullptr, nullptr, base + l.fsm);
    link->context = runLoop;
    link->role = role;
    link->maxSendPacketSize = maxSendPacketSize;
    link->bValidateSyn = validateSyn;
    link->cumAckTimerID = INVALID_TIMEOUT_ID;
    link->packetFormat = 1;
    link->minLinkVersion = minLinkVersion;

    link->timer = Acp2TimeCreate(link, timerExpired, static_cast<uint8_t>(maxPacketSentRcvdAtOnce + 2), base + l.timer);

    link->recvAheadList = base + l.recvAhead;
    link->sendPckList = base + l.sendPck;
    Acp2ListArrayInit(link->recvAheadList, maxPacketSentRcvdAtOnce, sizeof(Acp2Packet_st *));
    Acp2ListArrayInit(link->sendPckList, maxPacketSentRcvdAtOnce, sizeof(Acp2Packet_st *));
    for (uint8_t t = 0; t < kAcp2ServiceTypeCount; ++t) {
        link->sessionSendLists[t] = base + l.sessionLists[t];
        Acp2ListArrayInit(link->sessionSendLists[t], kSessionListCapacity, sizeof(Acp2Packet_st *));
    }

    link->initParams = initParams;
    // A working copy, which Acp2LinkResetAndSendRST restores from initParams.
    link->localParams = *initParams;
    Acp2LinkSetDefaultParams(&link->negotiatedParams);

    link->recvPool = Acp2BuffPoolInit(kAcp2BuffPoolTypeRecv, link, 0xFFFF, maxPacketSentRcvdAtOnce,
                                      base + l.pools[kAcp2BuffPoolTypeRecv]);
    // The send pool's count has a floor of 128: 8 packets at once still give 128 here, while the
    // receive pool gets 8.
    link->sendPool = Acp2BuffPoolInit(kAcp2BuffPoolTypeSend, link, maxSendPacketSize,
                                      maxPacketSentRcvdAtOnce > 128 ? maxPacketSentRcvdAtOnce : 128,
                                      base + l.pools[kAcp2BuffPoolTypeSend]);
    link->generalPool = Acp2BuffPoolInit(kAcp2BuffPoolTypeGeneral, link, 0, 0, base + l.pools[kAcp2BuffPoolTypeGeneral]);

    link->timeSync = reinterpret_cast<Acp2TimeSync_st *>(base + l.timeSync);
    Acp2TimeSyncInit(link->timeSync);
    return link;
}

// Packets are released before the timer and the pools are cleaned up, so that those are still
// usable while packets let go of them. The block itself is not freed, since it came from the
// caller.
void Acp2LinkDelete(Acp2Link_st *link) {
    if (!link) {
        Acp2LogError("%s:%d NULL link!\n", __func__, __LINE__);
        return;
    }
    Acp2FSMDelete(link->fsm);
    if (link->recvPck) {
        Acp2PacketRelease(link->recvPck);
        link->recvPck = nullptr;
    }
    Acp2ListArrayCleanup(link->recvAheadList, Acp2LinkListReleasePacket);
    Acp2ListArrayCleanup(link->sendPckList, Acp2LinkListReleasePacket);
    for (auto *list : link->sessionSendLists) Acp2ListArrayCleanup(list, Acp2LinkListReleasePacket);
    Acp2LinkSetDefaultParams(&link->negotiatedParams);
    Acp2TimeCleanup(link->timer);
    Acp2BuffPoolCleanup(link->recvPool);
    Acp2BuffPoolCleanup(link->sendPool);
    Acp2BuffPoolCleanup(link->generalPool);
    Acp2TimeSyncRelease(link->timeSync);
}

// Each event has one callback: a later call replaces the earlier one, and null removes it.
void Acp2LinkSetEventCB(Acp2Link_st *link, uint8_t event, Acp2LinkEventCB callback) {
    if (!link) return;
    if (event >= kAcp2LinkEventCount) {
        Acp2LogError("%s:%d Unknown event(%d)!\n", __func__, __LINE__, event);
        return;
    }
    link->eventNotifyCB[event] = callback;
}

void Acp2LinkEventNotify(Acp2Link_st *link, uint8_t event, void *param) {
    if (!link) return;
    if (event >= kAcp2LinkEventCount) {
        Acp2LogError("%s:%d Unknown event(%d)!\n", __func__, __LINE__, event);
        return;
    }
    // An event nobody registered for is dropped without a log line.
    if (!link->eventNotifyCB[event]) return;
    Acp2LogDebug("%s:%d eventNotifyCB, event=%d param=%hhx!\n", __func__, __LINE__, event, Acp2LogPtr(param));
    link->eventNotifyCB[event](link, event, param);
}

// --- queries ---

uint8_t Acp2LinkGetPacketHeaderLen(const Acp2Link_st *link) {
    return link && link->packetFormat == 2 ? kAcp2PacketHeaderLenTwoByte : kAcp2PacketHeaderLenOneByte;
}

uint8_t Acp2LinkGetPacketChecksumLen(const Acp2Link_st *link) { return link && link->packetFormat == 2 ? 2 : 1; }

// With a packet, its own buffer sets the limit; otherwise the smaller of the peer's maximum and
// this link's send maximum does. A peer limit of 600 and an own limit of 512 leave 512 minus
// header and checksum. A size that does not even cover that overhead gives 0 instead of wrapping
// round.
uint32_t Acp2LinkGetMaxSendPayloadSize(const Acp2Link_st *link, const Acp2Packet_st *packet) {
    uint32_t overhead = Acp2LinkGetPacketHeaderLen(link) + Acp2LinkGetPacketChecksumLen(link);
    uint32_t size;
    if (packet) size = packet->bufferSize;
    else if (!link) return 0;
    else {
        size = link->negotiatedParams.peerMaxPacketSize;
        if (link->maxSendPacketSize < size) size = link->maxSendPacketSize;
    }
    return size > overhead ? size - overhead : 0;
}

// Never below 128, the default packet size, even when the link offers less or is null: 64 gives
// 128.
uint32_t Acp2LinkGetMaxRecvPacketSize(const Acp2Link_st *link) {
    uint32_t own = link && link->initParams ? link->initParams->maxPacketSize : 0;
    return own > 128 ? own : 128;
}

uint32_t Acp2LinkGetMaxRecvPayloadSize(const Acp2Link_st *link, const Acp2Packet_st *packet) {
    uint32_t overhead = Acp2LinkGetPacketHeaderLen(link) + Acp2LinkGetPacketChecksumLen(link);
    uint32_t size = packet ? packet->bufferSize : Acp2LinkGetMaxRecvPacketSize(link);
    return size > overhead ? size - overhead : 0;
}

const Acp2PacketSessionInfo_st *Acp2LinkGetSessionInfo(const Acp2Link_st *link, uint8_t sessionID) {
    if (!link) return nullptr;
    const Acp2PacketSYNData_st &p = link->negotiatedParams;
    const Acp2PacketSessionInfo_st *found = nullptr;
    // The count is capped at the array size, so the loop stays in bounds whatever was negotiated.
    // If an ID occurs twice, the last entry wins.
    uint8_t n = p.numSessionInfo < kAcp2SYNMaxSessions ? p.numSessionInfo : kAcp2SYNMaxSessions;
    for (uint8_t i = 0; i < n; ++i) {
        if (p.sessionInfo[i].sessionID == sessionID) found = &p.sessionInfo[i];
    }
    return found;
}

// Returns 0 when no session has this service type; with several, the last one counts.
uint8_t Acp2LinkGetSessionIDForType(const Acp2Link_st *link, uint8_t serviceType) {
    if (!link) return 0;
    const Acp2PacketSYNData_st &p = link->negotiatedParams;
    uint8_t id = 0;
    uint8_t n = p.numSessionInfo < kAcp2SYNMaxSessions ? p.numSessionInfo : kAcp2SYNMaxSessions;
    for (uint8_t i = 0; i < n; ++i) {
        if (p.sessionInfo[i].serviceType == serviceType) id = p.sessionInfo[i].sessionID;
    }
    return id;
}

bool Acp2LinkIsSessionUnreliable(const Acp2Link_st *link, uint8_t sessionID) {
    const Acp2PacketSessionInfo_st *s = Acp2LinkGetSessionInfo(link, sessionID);
    // An unknown session counts as reliable.
    return s && s->unreliable;
}

Acp2Timer_st *Acp2LinkGetTimer(Acp2Link_st *link) { return link ? link->timer : nullptr; }

uint8_t Acp2LinkGetState(const Acp2Link_st *link) { return link && link->fsm ? link->fsm->currentState : 0; }

void Acp2LinkSetUseRunLoopTimers(Acp2Link_st *link) {
    if (link) link->bUseRunLoopTimers = 1;
}

void Acp2LinkSetIgnoreSynRetryLimit(Acp2Link_st *link, bool on) {
    if (link) link->bIgnoreSynRetryLimit = on;
}

// All four values must be zero; a single non-zero one keeps the acknowledgement rules in force.
bool Acp2LinkIsNoRetransmit(const Acp2PacketSYNData_st *params) {
    return params->retransmitTimeout == 0 && params->cumAckTimeout == 0 && params->maxRetransmissions == 0 &&
           params->maxCumAck == 0;
}

bool Acp2LinkCanSend(const Acp2Link_st *link) {
    if (Acp2LinkIsNoRetransmit(&link->negotiatedParams)) return true;
    // There is no distance to measure until something has been sent and an acknowledgement
    // received, so the window does not hold back the first packets.
    if (!(link->bSentSeqValid && link->bRecvAckValid)) return true;
    // The 8-bit difference counts unacknowledged packets across the wrap: sentSeq 2 and recvAck
    // 254 give 4, so a window of 5 still has room and a window of 4 does not.
    return static_cast<uint8_t>(link->sentSeq - link->recvAck) < link->negotiatedParams.peerMaxOutstandingPackets;
}

// --- run-loop entry points ---

void Acp2LinkStart(Acp2Link_st *link) { Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventStart); }

void Acp2LinkAttach(Acp2Link_st *link) {
    // Cleared before the event, so the attach actions do not start from an earlier connection's
    // values.
    Acp2LinkSetDefaultParams(&link->negotiatedParams);
    Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventAttach);
}

void Acp2LinkDetach(Acp2Link_st *link) {
    // Here the event comes first, so the detach actions still see the negotiated values of the
    // connection being closed.
    Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventDetach);
    Acp2LinkSetDefaultParams(&link->negotiatedParams);
}

void Acp2LinkSetInitParams(Acp2Link_st *link, const Acp2PacketSYNData_st *params, bool validate) {
    if (!link || !params) return;
    // Only the pointer is stored, so the parameters must stay valid while the link uses them. The
    // device then resets and sends RST, which drops any connection running on the old values.
    link->initParams = params;
    link->bValidateSyn = validate;
    if (link->role == kAcp2LinkRoleDevice) Acp2LinkResetAndSendRST(link);
}

void Acp2LinkHandleSuspend(Acp2Link_st *link) {
    Acp2Log("%s:%d suspend link=%hhx(type=%d state=%d)", __func__, __LINE__, Acp2LogPtr(link), link->role,
            Acp2LinkGetState(link));
    Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventSuspend);
}

void Acp2LinkHandleResume(Acp2Link_st *link) {
    Acp2Log("%s:%d resume link=%hhx(type=%d state=%d)", __func__, __LINE__, Acp2LogPtr(link), link->role,
            Acp2LinkGetState(link));
    Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventResume);
}

void Acp2LinkHandleTimeout(Acp2Link_st *link, uint32_t, uint8_t type) {
    PLATFORM_ASSERT(link != nullptr);
    // The timer type is passed on as the event number, so the two sets of constants must stay
    // equal.
    Acp2FSMHandleEvent(link->fsm, type);
}

// --- resets ---

void Acp2LinkResetState(Acp2Link_st *link, bool keepRecv, bool resetCounters) {
    // Drops the unacknowledged packets and restarts the send side and time sync. keepRecv
    // preserves received sequence state and packets held ahead of order; resetCounters also clears
    // negotiation counts and returns to packet format 1. Packets still queued per session are not
    // touched.
    Acp2ListArrayCleanup(link->sendPckList, Acp2LinkListReleasePacket);
    link->sentSeq = 0;
    link->sentAck = 0;
    link->bSentSeqValid = 0;
    link->bSentAckValid = 0;
    Acp2TimeSyncRelease(link->timeSync);
    Acp2TimeSyncInit(link->timeSync);
    if (resetCounters) {
        link->stats.synAckSinceReset = 0;
        link->stats.synAckResendCount = 0;
        link->stats.negotiationCount = 0;
        link->stats.negotiationFailCount = 0;
        link->packetFormat = 1;
        link->previousPacketFormat = 0;
    }
    if (!keepRecv) {
        Acp2ListArrayCleanup(link->recvAheadList, Acp2LinkListReleasePacket);
        link->recvSeq = 0;
        link->recvAck = 0;
        link->bRecvSeqValid = 0;
        link->bRecvAckValid = 0;
        // The SYN count goes only when both the receive side and the counters are reset.
        if (resetCounters) link->stats.synRecvCount = 0;
    }
}

// Unlike Acp2LinkResetState, this also empties the per-session queues, so data not yet sent is
// lost. The receive side and the counters are kept.
void Acp2LinkClearSendQueues(Acp2Link_st *link) {
    Acp2ListArrayCleanup(link->sendPckList, Acp2LinkListReleasePacket);
    for (auto *list : link->sessionSendLists) Acp2ListArrayCleanup(list, Acp2LinkListReleasePacket);
    Acp2LinkSetDefaultParams(&link->negotiatedParams);
    Acp2LinkResetState(link, true, false);
}

void Acp2LinkResetAndSendRST(Acp2Link_st *link) {
    // The owner hears of the disconnect before the sequence state, negotiated parameters and local
    // parameters are reset.
    Acp2LinkConnectedCB(link, false);
    Acp2LinkResetState(link, false, false);
    Acp2LinkSetDefaultParams(&link->negotiatedParams);
    link->localParams = *link->initParams;
    // The reset has just cleared sentSeq, so the RST carries sequence 0.
    Acp2Packet_st *rst = Acp2PacketCreateRSTPacket(link, link->sentSeq);
    // Without a packet the link is still reset; just no RST goes out and none is counted.
    if (!rst) return;
    ++link->stats.rstSent;
    Acp2LinkSendPacket(link, rst, false, false);
    // Drops the creator's reference; whatever sending still needs must hold its own.
    Acp2PacketRelease(rst);
}

// Looks only at packets waiting in session queues, not at sent ones awaiting acknowledgement.
bool Acp2LinkAnySessionQueued(const Acp2Link_st *link) {
    for (auto *list : link->sessionSendLists) {
        if (Acp2ListArrayGetCount(list) > 0) return true;
    }
    return false;
}

// Requests a run without handing over a packet. The link must have been created with a run loop as
// its context.
void Acp2LinkSignalRunLoop(Acp2Link_st *link) {
    Acp2LinkRunLoopSignal(static_cast<Acp2LinkRunLoop_st *>(link->context), nullptr, nullptr);
}

}  // namespace accessory
