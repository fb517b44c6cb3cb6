// Data transfer: session send queues, the out-queue, the transmit step, the
// receive processing and the ACK, EAK and resend actions of the DeviceFSM.
// Sequence arithmetic is modulo 256 throughout.

#include <cstring>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"

namespace accessory {

namespace {

constexpr int kOutQueueRounds = 5;

Acp2Link_st *linkOf(Acp2FSM_st *fsm) { return static_cast<Acp2Link_st *>(fsm->context); }

uint8_t dist(uint8_t from, uint8_t to) { return static_cast<uint8_t>(to - from); }

bool isBareAck(const Acp2Packet_st *p) {
    uint8_t c = Acp2PacketGetControl(p);
    return (c & kAcp2PacketControlACK) && !(c & (kAcp2PacketControlSYN | kAcp2PacketControlEAK)) && p->dataLen == 0;
}

// Sent packets that wait for acknowledgement: not a bare header, a new
// sequence number (or a SYN), ACK or SYN set, not an EAK.
bool needsAckToSend(const Acp2Link_st *link, const Acp2Packet_st *p) {
    uint8_t c = Acp2PacketGetControl(p);
    return p->packetLen > Acp2PacketGetHeaderLen(p) &&
           (Acp2PacketGetSeq(p) != link->sentSeq || (c & kAcp2PacketControlSYN)) &&
           (c & (kAcp2PacketControlACK | kAcp2PacketControlSYN)) && !(c & kAcp2PacketControlEAK);
}

// A received packet that the sender keeps for retransmission: one with a
// payload, ACK or SYN set, and neither EAK nor a link command.
bool needsAckReceived(const Acp2Packet_st *p) {
    uint8_t c = Acp2PacketGetControl(p);
    return p->dataLen > 0 && (c & (kAcp2PacketControlACK | kAcp2PacketControlSYN)) &&
           !(c & (kAcp2PacketControlEAK | kAcp2PacketControlCMD));
}

void startCumAckTimer(Acp2Link_st *link) {
    if (link->cumAckTimerID != INVALID_TIMEOUT_ID) return;
    link->cumAckTimerID = Acp2TimeStartTimer(link->timer, kAcp2TimerTypeCumAck, link->negotiatedParams.cumAckTimeout);
}

void cancelCumAckTimer(Acp2Link_st *link) {
    if (link->cumAckTimerID == INVALID_TIMEOUT_ID) return;
    Acp2TimeCancelTimer(link->timer, link->cumAckTimerID);
    link->cumAckTimerID = INVALID_TIMEOUT_ID;
}

void startRetransmitTimer(Acp2Link_st *link, Acp2Packet_st *p) {
    if (p->timerID != INVALID_TIMEOUT_ID) Acp2TimeCancelTimer(link->timer, p->timerID);
    p->timerID = Acp2TimeStartTimer(link->timer, kAcp2TimerTypeRetransmit, link->negotiatedParams.retransmitTimeout);
}

void sendBareAck(Acp2Link_st *link) {
    Acp2Packet_st *ack = Acp2PacketCreateACKPacket(link, link->sentSeq, link->recvSeq);
    if (!ack) return;
    ++link->stats.ackSent;
    Acp2LinkSendPacket(link, ack, false, false);
    Acp2PacketRelease(ack);
}

void failRequest(Acp2Link_st *link, void *context, Acp2PacketCallback releasedCB) {
    if (releasedCB) releasedCB(link, context);
}

bool sessionNegotiated(const Acp2Link_st *link, uint8_t sessionID) {
    return Acp2LinkGetSessionInfo(link, sessionID) != nullptr;
}

void reportInvalid(Acp2Link_st *link, const Acp2Packet_st *p) {
    Acp2LogLock();
    Acp2LogError("%s:%d Received Invalid Packet (control=0x%x seq=%u sentSeq=%u recvAck=%u recvSeq=%u sentAck=%u)\n",
                 __func__, __LINE__, Acp2PacketGetControl(p), Acp2PacketGetSeq(p), link->sentSeq, link->recvAck,
                 link->recvSeq, link->sentAck);
    Acp2LogUnlock();
}

// Retransmits one sent packet, or reports the retry limit.
bool resend(Acp2Link_st *link, Acp2Packet_st *p, const char *who, uint8_t *nextEvent) {
    if (p->retransmitCount < link->negotiatedParams.maxRetransmissions) {
        ++p->retransmitCount;
        ++link->stats.retransmissions;
        Acp2LinkSendPacket(link, p, true, false);
        return true;
    }
    Acp2LogError("%s:%d %s Resend too many times!\n", __func__, __LINE__, who);
    *nextEvent = kAcp2LinkFSMEventMaxRetries;
    return false;
}

void releaseRecvPck(Acp2Link_st *link) {
    if (!link->recvPck) return;
    Acp2PacketRelease(link->recvPck);
    link->recvPck = nullptr;
}

}  // namespace

// --- sending ---

int Acp2LinkQueueSendDataPacketInternal(Acp2Link_st *link, Acp2Packet_st *packet, uint8_t sessionID, void *context,
                                        Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB,
                                        bool notifyOnRelease) {
    if (!link || !packet || (Acp2PacketGetControl(packet) & 0xF0) != kAcp2PacketControlACK ||
        packet->packetLen <= Acp2PacketGetHeaderLen(packet)) {
        Acp2LogError("%s:%d %s NULL link(%hhx) or invalid packet (%hhx)!\n", __func__, __LINE__,
                     "Acp2LinkQueueSendDataPacketInternal", Acp2LogPtr(link), Acp2LogPtr(packet));
        failRequest(link, context, releasedCB);
        return 0;
    }
    const Acp2PacketSessionInfo_st *session = Acp2LinkGetSessionInfo(link, sessionID);
    if (!session) {
        Acp2LogError("%s:%d %s Invalid session(%u)!\n", __func__, __LINE__, "Acp2LinkQueueSendDataPacketInternal",
                     sessionID);
        failRequest(link, context, releasedCB);
        return 0;
    }
    Acp2ListArray *list = link->sessionSendLists[session->serviceType];
    if (Acp2ListArrayGetFreeCount(list) == 0) {
        Acp2LogError("%s:%d %s Could not queue packet to session send list! listCount=%u packet=%hhx\n", __func__,
                     __LINE__, "Acp2LinkQueueSendDataPacketInternal", Acp2ListArrayGetCount(list), Acp2LogPtr(packet));
        failRequest(link, context, releasedCB);
        return 0;
    }
    Acp2PacketSetSessionID(packet, sessionID);
    packet->cbContext = context;
    packet->sentCB = sentCB;
    packet->releasedCB = releasedCB;
    packet->notifyOnRelease = notifyOnRelease;
    Acp2LinkListAppendPacket(list, packet);
    return 1;
}

int Acp2LinkQueueSendDataPacket(Acp2Link_st *link, Acp2Packet_st *packet, uint8_t sessionID, void *context,
                                Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB, bool notifyOnRelease) {
    if (!packet) {
        return Acp2LinkQueueSendDataPacketInternal(link, packet, sessionID, context, sentCB, releasedCB,
                                                   notifyOnRelease);
    }
    Acp2PacketRetain(packet);
    int ok = Acp2LinkQueueSendDataPacketInternal(link, packet, sessionID, context, sentCB, releasedCB,
                                                 notifyOnRelease);
    Acp2PacketRelease(packet);
    if (ok) Acp2LinkSignalRunLoop(link);
    return ok;
}

int Acp2LinkQueueSendData(Acp2Link_st *link, const uint8_t *payload, uint32_t payloadLen, uint8_t sessionID,
                          void *context, Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB,
                          bool notifyOnRelease) {
    if (!link || !payload || payloadLen == 0) {
        Acp2LogError("%s:%d %s NULL link(%hhx) or payload(%hhx) or no payload (len=%u)!\n", __func__, __LINE__,
                     "Acp2LinkQueueSendData", Acp2LogPtr(link), Acp2LogPtr(payload), payloadLen);
        failRequest(link, context, releasedCB);
        return 0;
    }
    const Acp2PacketSessionInfo_st *session = Acp2LinkGetSessionInfo(link, sessionID);
    if (!session) {
        Acp2LogError("%s:%d ERROR: %s Invalid session(%u)!\n", __func__, __LINE__, "Acp2LinkQueueSendData",
                     sessionID);
        failRequest(link, context, releasedCB);
        return 0;
    }
    uint32_t chunk = Acp2LinkGetMaxSendPayloadSize(link, nullptr);
    Acp2ListArray *list = link->sessionSendLists[session->serviceType];
    uint32_t chunks = chunk ? (payloadLen + chunk - 1) / chunk : 0;
    if (chunk == 0 || (payloadLen >= chunk && Acp2ListArrayGetFreeCount(list) < chunks)) {
        Acp2LogError("%s:%d %s ERROR: No space in session send queue! listCount=%u payload=%hhx payloadLen=%u "
                     "data=%hhx dataLen=%u session=%u\n",
                     __func__, __LINE__, "Acp2LinkQueueSendData", Acp2ListArrayGetCount(list), Acp2LogPtr(payload),
                     payloadLen, Acp2LogPtr(payload), chunk, sessionID);
        Acp2LinkSignalRunLoop(link);
        failRequest(link, context, releasedCB);
        return 0;
    }
    int ok = 1;
    for (uint32_t done = 0; done < payloadLen && ok;) {
        uint32_t n = payloadLen - done < chunk ? payloadLen - done : chunk;
        bool last = done + n == payloadLen;
        Acp2Packet_st *p =
            Acp2PacketCreateDataPacket(link, 0, 0, payload + done, static_cast<uint16_t>(n), sessionID);
        if (!p) {
            Acp2LogError("%s:%d %s ERROR: Ran out of Send Packets! listCount=%u payload=%hhx payloadLen=%u data=%hhx "
                         "dataLen=%u session=%u\n",
                         __func__, __LINE__, "Acp2LinkQueueSendData", Acp2ListArrayGetCount(list),
                         Acp2LogPtr(payload), payloadLen, Acp2LogPtr(payload + done), n, sessionID);
            if (done == 0) failRequest(link, context, releasedCB);
            ok = 0;
            break;
        }
        ok = last ? Acp2LinkQueueSendDataPacketInternal(link, p, sessionID, context, sentCB, releasedCB,
                                                        notifyOnRelease)
                  : Acp2LinkQueueSendDataPacketInternal(link, p, sessionID, nullptr, nullptr, nullptr, false);
        Acp2PacketRelease(p);
        done += n;
    }
    Acp2LinkSignalRunLoop(link);
    return ok;
}

int Acp2LinkTrySend(Acp2Link_st *link) {
    if (!link || !Acp2LinkAnySessionQueued(link) || !Acp2LinkCanSend(link)) return 0;
    Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventSendData);
    return 1;
}

void Acp2LinkProcessOutQueue(Acp2Link_st *link) {
    for (int round = 0; round < kOutQueueRounds; ++round) {
        for (int served = 0; served < kAcp2ServiceTypeCount; ++served) {
            if (!Acp2LinkCanSend(link) || Acp2ListArrayGetFreeCount(link->sendPckList) == 0) break;
            uint8_t type = link->sendListIndex;
            link->sendListIndex = static_cast<uint8_t>((type + 1) % kAcp2ServiceTypeCount);
            Acp2ListArray *list = link->sessionSendLists[type];
            uint8_t first = Acp2ListArrayGetFirstItemIndex(list);
            if (first == kAcp2ListArrayInvalidIndex) continue;
            Acp2Packet_st *p = Acp2LinkListPacketAt(list, first);
            uint8_t sessionID = Acp2PacketGetSessionID(p);
            bool unreliable = Acp2LinkIsSessionUnreliable(link, sessionID);
            Acp2PacketSetSeq(p, unreliable ? link->sentSeq : static_cast<uint8_t>(link->sentSeq + 1));
            Acp2PacketSetAck(p, link->recvSeq);
            Acp2LinkSendPacket(link, p, false, false);
            ++link->stats.dataPacketsSent;
            link->stats.dataBytesSent += p->dataLen;
            // The list's reference moves to us: taken off the list, then released.
            Acp2ListArrayDeleteItem(list, first, nullptr);
            if (!p->notifyOnRelease && p->sentCB) p->sentCB(link, p->cbContext);
            Acp2PacketRelease(p);
        }
        if (!Acp2LinkCanSend(link) || !Acp2LinkAnySessionQueued(link)) break;
    }
    bool open = Acp2LinkCanSend(link);
    if (!open) Acp2LinkEventNotify(link, kAcp2LinkEventMaxOutstandingReached, nullptr);
    // Stopped by the round limit: carry on in a later run. A closed window
    // or a full sent list resumes when acknowledgements arrive.
    if (open && Acp2ListArrayGetFreeCount(link->sendPckList) > 0 && Acp2LinkAnySessionQueued(link)) {
        Acp2LinkSignalRunLoop(link);
    }
}

bool Acp2LinkSendPacket(Acp2Link_st *link, Acp2Packet_st *packet, bool isResend, bool waitSend) {
    if (!link || !packet) return false;
    ++link->stats.packetsSent;
    link->stats.bytesSent += packet->packetLen;
    if (Acp2PacketGetControl(packet) & kAcp2PacketControlACK) {
        Acp2PacketSetAck(packet, link->recvSeq);
        link->sentAck = link->recvSeq;
        link->bSentAckValid = 1;
        cancelCumAckTimer(link);
    }
    uint32_t now = Acp2TimeGetCurrentTimeMs();
    if (isResend) {
        link->stats.rttSum += now - packet->sendTime;
        ++link->stats.rttCount;
    }
    packet->sendTime = now;

    if (waitSend) Acp2LinkSendPacketWaitCB(link, packet);
    else Acp2LinkSendPacketCB(link, packet);

    bool noRetx = Acp2LinkIsNoRetransmit(&link->negotiatedParams);
    if (isResend) {
        if (!noRetx) startRetransmitTimer(link, packet);
        return true;
    }
    if (!noRetx && needsAckToSend(link, packet)) {
        if (Acp2LinkListAppendPacket(link->sendPckList, packet) == kAcp2ListArrayInvalidIndex) {
            Acp2LogError("%s:%d %s FAILED to add packet to sendPckList, sentSeq(%u) control=%xh(%s) ack=%u len=%u "
                         "bWaitSend=%d\n",
                         __func__, __LINE__, "Device:SendPacket", link->sentSeq, Acp2PacketGetControl(packet),
                         Acp2PacketGetName(packet), Acp2PacketGetAck(packet), packet->packetLen, waitSend);
            return false;
        }
        startRetransmitTimer(link, packet);
    }
    link->sentSeq = Acp2PacketGetSeq(packet);
    link->bSentSeqValid = 1;
    return true;
}

// --- receiving ---

void Acp2LinkProcessRecvPacket(Acp2Link_st *link, Acp2Packet_st *packet) {
    if (!link || !packet) return;
    ++link->stats.packetsRecv;
    if (packet->parseState >= kAcp2PacketParseStateAcp1Detect &&
        packet->parseState <= kAcp2PacketParseStateAcp1Other) {
        Acp2FSMHandleEvent(link->fsm, static_cast<uint8_t>(packet->parseState + 4));
        return;
    }
    if (packet->parseState != kAcp2PacketParseStateComplete) return;
    const Acp2PacketSYNData_st &neg = link->negotiatedParams;
    if (packet->packetLen > neg.maxPacketSize) {
        Acp2Log("Packet 0x%x has length = %d bytes > maxPacketLength (%d bytes)\n", Acp2PacketGetSeq(packet),
                packet->packetLen, neg.maxPacketSize);
        ++link->stats.invalidPackets;
        return;
    }
    if (Acp2LinkGetState(link) == kAcp2LinkStateSuspended) {
        Acp2Log("Packet seq:0x%x length:%d received while link state = SUSPEND !\n", Acp2PacketGetSeq(packet),
                packet->packetLen);
        return;
    }

    releaseRecvPck(link);
    Acp2PacketRetain(packet);
    link->recvPck = packet;

    const uint8_t control = Acp2PacketGetControl(packet);
    const uint8_t seq = Acp2PacketGetSeq(packet);
    const bool noRetx = Acp2LinkIsNoRetransmit(&neg);
    const bool hasAck = control & kAcp2PacketControlACK;
    const uint8_t seqDelta = dist(link->recvSeq, seq);
    const uint8_t ackDelta = link->bSentSeqValid && hasAck ? dist(Acp2PacketGetAck(packet), link->sentSeq) : 0;

    bool now = false, drop = false;
    if (!noRetx && ackDelta > neg.peerMaxOutstandingPackets) {
        Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventRecvInvalid);
        ++link->stats.invalidPackets;
        drop = true;
    } else if (control & kAcp2PacketControlCMD) {
        now = true;
    } else if (!(control & kAcp2PacketControlSYN) && link->bRecvSeqValid && seqDelta != 1) {
        bool eak = (control & kAcp2PacketControlEAK) != 0;
        bool unreliable = Acp2LinkIsSessionUnreliable(link, Acp2PacketGetSessionID(packet));
        if (seqDelta <= neg.maxOutstandingPackets && (eak || isBareAck(packet) || unreliable)) {
            now = true;
        } else if (seqDelta == 0) {
            if (noRetx) {
                ++link->stats.invalidPackets;
                drop = true;
            } else {
                Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventRecvOutOfSequence);
            }
        } else if (noRetx) {
            Acp2LinkResetAndSendRST(link);
            drop = true;
        } else if (seqDelta > neg.maxOutstandingPackets) {
            ++link->stats.invalidPackets;
            drop = true;
        } else if (needsAckReceived(packet)) {
            if (Acp2ListArrayFindItem(link->recvAheadList, &packet, _Acp2LinkComparePacketSeq) ==
                    kAcp2ListArrayInvalidIndex &&
                Acp2LinkListAppendPacket(link->recvAheadList, packet) != kAcp2ListArrayInvalidIndex) {
                ++link->stats.outOfSeqHeld;
            }
            if (!noRetx) startCumAckTimer(link);
        }
    } else if ((control & kAcp2PacketControlSYN) && !hasAck) {
        now = true;
    } else if (Acp2LinkListAppendPacket(link->recvAheadList, packet) == kAcp2ListArrayInvalidIndex) {
        // No room to queue it behind held packets; its turn has come anyway.
        now = true;
    }

    if (!drop) {
        if (hasAck && (!link->bRecvAckValid || dist(link->recvAck, Acp2PacketGetAck(packet)) <= 127)) {
            link->recvAck = Acp2PacketGetAck(packet);
            link->bRecvAckValid = 1;
            bool removed = false;
            uint8_t i = Acp2ListArrayGetFirstItemIndex(link->sendPckList);
            while (i != kAcp2ListArrayInvalidIndex) {
                uint8_t next = Acp2ListArrayGetNextItemIndex(link->sendPckList, i);
                Acp2Packet_st *p = Acp2LinkListPacketAt(link->sendPckList, i);
                uint8_t s = Acp2PacketGetSeq(p);
                bool acked = dist(s, link->recvAck) <= neg.peerMaxOutstandingPackets ||
                             ((Acp2PacketGetControl(p) & kAcp2PacketControlSYN) &&
                              dist(s, link->sentSeq) > neg.peerMaxOutstandingPackets);
                if (acked) {
                    uint32_t rtt = Acp2TimeGetCurrentTimeMs() - p->sendTime;
                    link->stats.rttSum += rtt;
                    ++link->stats.rttCount;
                    Acp2ListArrayDeleteItem(link->sendPckList, i, Acp2LinkListReleasePacket);
                    removed = true;
                }
                i = next;
            }
            if (removed) Acp2LinkSignalRunLoop(link);
        }
        if (now && !Acp2LinkProcessInOrderPacket(link, packet)) ++link->stats.invalidPackets;
    }

    releaseRecvPck(link);
    uint8_t i = Acp2ListArrayGetFirstItemIndex(link->recvAheadList);
    while (i != kAcp2ListArrayInvalidIndex) {
        Acp2Packet_st *p = Acp2LinkListPacketAt(link->recvAheadList, i);
        uint8_t d = dist(link->recvSeq, Acp2PacketGetSeq(p));
        if (link->bRecvSeqValid && d != 1) {
            uint8_t next = Acp2ListArrayGetNextItemIndex(link->recvAheadList, i);
            if (d > link->negotiatedParams.maxOutstandingPackets) {
                Acp2ListArrayDeleteItem(link->recvAheadList, i, Acp2LinkListReleasePacket);
            }
            i = next;
            continue;
        }
        // Its turn: the list's reference becomes recvPck.
        Acp2ListArrayDeleteItem(link->recvAheadList, i, nullptr);
        link->recvPck = p;
        if (!Acp2LinkProcessInOrderPacket(link, p)) ++link->stats.invalidPackets;
        releaseRecvPck(link);
        i = Acp2ListArrayGetFirstItemIndex(link->recvAheadList);
    }
}

bool Acp2LinkProcessInOrderPacket(Acp2Link_st *link, Acp2Packet_st *packet) {
    uint8_t control = Acp2PacketGetControl(packet);
    if (control & kAcp2PacketControlSYN) return Acp2LinkProcessInOrderPacketSYN(link, packet);
    if ((control & kAcp2PacketControlEAK) && packet->dataLen > 0) {
        ++link->stats.eakRecv;
        Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventRecvEAK);
        return true;
    }
    if (control & kAcp2PacketControlCMD) {
        if (Acp2LinkProcessInOrderPacketCMD(link, packet)) return true;
    } else if ((control & kAcp2PacketControlACK) && packet->dataLen > 0) {
        link->recvSeq = Acp2PacketGetSeq(packet);
        link->bRecvSeqValid = 1;
        ++link->stats.dataPacketsRecv;
        Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventRecvData);
        uint8_t sessionID = Acp2PacketGetSessionID(packet);
        uint8_t pending = dist(link->sentAck, link->recvSeq);
        if (Acp2LinkGetState(link) > kAcp2LinkStateNegotiate && !Acp2LinkIsNoRetransmit(&link->negotiatedParams) &&
            !Acp2LinkIsSessionUnreliable(link, sessionID) && pending >= 1 && pending <= 127 &&
            pending >= link->negotiatedParams.maxCumAck) {
            sendBareAck(link);
        }
        Acp2LinkSignalRunLoop(link);
        return true;
    } else if ((control & kAcp2PacketControlACK) && packet->dataLen == 0) {
        Acp2LinkProcessInOrderPacketACK(link, packet);
        return true;
    }
    reportInvalid(link, packet);
    return false;
}

// --- actions ---

void Acp2LinkActionSendData(Acp2FSM_st *fsm, uint8_t *) { Acp2LinkProcessOutQueue(linkOf(fsm)); }

void Acp2LinkActionHandleACK(Acp2FSM_st *, uint8_t *) {}

void Acp2LinkActionHandleData(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2Packet_st *p = link->recvPck;
    if (!p) return;
    link->stats.dataBytesRecv += p->dataLen;
    uint8_t sessionID = Acp2PacketGetSessionID(p);
    if (sessionNegotiated(link, sessionID)) {
        Acp2LinkDataReadyCB(link, p->pckData.data, p->dataLen, p, sessionID);
    } else {
        Acp2LogError("%s:%d Invalid session(%u)!\n", __func__, __LINE__, sessionID);
    }
    if (!Acp2LinkIsNoRetransmit(&link->negotiatedParams)) startCumAckTimer(link);
}

void Acp2LinkActionSendACK(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    cancelCumAckTimer(link);
    Acp2ListArray *held = link->recvAheadList;
    if (Acp2ListArrayGetCount(held) > 0) {
        unsigned gap = 128;
        if (link->bRecvSeqValid) {
            gap = 256;
            for (uint8_t i = Acp2ListArrayGetFirstItemIndex(held); i != kAcp2ListArrayInvalidIndex;
                 i = Acp2ListArrayGetNextItemIndex(held, i)) {
                uint8_t d = dist(link->recvSeq, Acp2PacketGetSeq(Acp2LinkListPacketAt(held, i)));
                if (d != 0 && d < gap) gap = d;
            }
        }
        if (gap >= 2 && gap <= link->negotiatedParams.maxOutstandingPackets) {
            uint8_t seqs[255];
            uint32_t room = Acp2LinkGetMaxSendPayloadSize(link, nullptr);
            uint16_t n = 0;
            for (uint8_t i = Acp2ListArrayGetFirstItemIndex(held); i != kAcp2ListArrayInvalidIndex && n < room;
                 i = Acp2ListArrayGetNextItemIndex(held, i)) {
                seqs[n++] = Acp2PacketGetSeq(Acp2LinkListPacketAt(held, i));
            }
            Acp2Packet_st *eak = Acp2PacketCreateEAKPacket(link, link->sentSeq, link->recvSeq, seqs, n);
            if (eak) {
                ++link->stats.eakSent;
                Acp2LinkSendPacket(link, eak, false, false);
                Acp2PacketRelease(eak);
            }
            return;
        }
    }
    sendBareAck(link);
}

void Acp2LinkActionResendData(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    const Acp2PacketSYNData_st &neg = link->negotiatedParams;
    uint32_t now = Acp2TimeGetCurrentTimeMs();
    bool any = false;
    uint8_t i = Acp2ListArrayGetFirstItemIndex(link->sendPckList);
    while (i != kAcp2ListArrayInvalidIndex) {
        uint8_t next = Acp2ListArrayGetNextItemIndex(link->sendPckList, i);
        Acp2Packet_st *p = Acp2LinkListPacketAt(link->sendPckList, i);
        if (Acp2TimeDiff(p->sendTime, now + neg.retransmitTimeout) > 0) {
            i = next;
            continue;
        }
        unsigned f = link->bRecvSeqValid ? dist(link->recvAck, Acp2PacketGetSeq(p)) : 128;
        if (f == 0 || f > neg.maxOutstandingPackets || isBareAck(p)) {
            Acp2ListArrayDeleteItem(link->sendPckList, i, Acp2LinkListReleasePacket);
        } else if (resend(link, p, "Device:ResendData", nextEvent)) {
            ++link->stats.resentAfterTimeout;
            any = true;
        }
        i = next;
    }
    if (any) Acp2LinkEventNotify(link, kAcp2LinkEventRetransmission, nullptr);
}

void Acp2LinkActionResendMissing(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    if (!link->recvPck) return;
    uint8_t *missing = nullptr;
    uint16_t count =
        Acp2PacketGetMissingSeqList(link->recvPck, link->negotiatedParams.peerMaxOutstandingPackets, &missing);
    bool any = false;
    for (uint16_t k = 0; k < count; ++k) {
        for (uint8_t i = Acp2ListArrayGetFirstItemIndex(link->sendPckList); i != kAcp2ListArrayInvalidIndex;
             i = Acp2ListArrayGetNextItemIndex(link->sendPckList, i)) {
            Acp2Packet_st *p = Acp2LinkListPacketAt(link->sendPckList, i);
            if (Acp2PacketGetSeq(p) != missing[k]) continue;
            if (isBareAck(p)) {
                Acp2ListArrayDeleteItem(link->sendPckList, i, Acp2LinkListReleasePacket);
            } else if (resend(link, p, "Device:ResendMissing", nextEvent)) {
                ++link->stats.resentAfterEAK;
                any = true;
            }
            break;
        }
    }
    if (missing) Acp2BuffPoolReturn(link->generalPool, missing);
    if (any) Acp2LinkEventNotify(link, kAcp2LinkEventRetransmission, nullptr);
}

}  // namespace accessory
