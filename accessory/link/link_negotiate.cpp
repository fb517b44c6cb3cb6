// Link negotiation: validation and correction of the accessory's SYN
// parameters, the merge into the link's own, the handling of received SYN
// and bare-ACK packets, and the connection actions of the DeviceFSM.

#include <cstring>
#include <type_traits>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"

namespace accessory {

namespace {

constexpr uint32_t kMaxSynAcksSinceReset = 10;
constexpr uint32_t kMaxSynsSinceDetect = 10;

Acp2Link_st *linkOf(Acp2FSM_st *fsm) { return static_cast<Acp2Link_st *>(fsm->context); }

void dumpInvalid(const Acp2PacketSYNData_st *p, const uint8_t *maxVer, const uint8_t *minVer) {
    Acp2LogLock();
    Acp2LogError("Invalid SYN Params detected:\n");
    Acp2LogError("    version=%u\n", p->version);
    Acp2LogError("    maxOutstandingPackets=%u maxPacketSize=%u\n", p->maxOutstandingPackets, p->maxPacketSize);
    Acp2LogError("    retransmitTimeout=%u cumAckTimeout=%u\n", p->retransmitTimeout, p->cumAckTimeout);
    Acp2LogError("    maxRetransmissions=%u maxCumAck=%u\n", p->maxRetransmissions, p->maxCumAck);
    Acp2LogError("    numSessionInfo=%u\n", p->numSessionInfo);
    uint8_t n = p->numSessionInfo < kAcp2SYNMaxSessions ? p->numSessionInfo : kAcp2SYNMaxSessions;
    for (uint8_t i = 0; i < n; ++i) {
        const Acp2PacketSessionInfo_st &s = p->sessionInfo[i];
        uint8_t t = s.serviceType < kAcp2ServiceTypeCount ? s.serviceType : 0;
        Acp2LogError("    session %u [id=%u type=%u ver=%u unrel=%d (min=%u max=%u)]\n", i, s.sessionID,
                     s.serviceType, s.version, s.unreliable, minVer ? minVer[t] : 0, maxVer ? maxVer[t] : 0);
    }
    Acp2LogUnlock();
}

bool sessionsValid(const Acp2PacketSYNData_st *p, const uint8_t *maxVer, const uint8_t *minVer) {
    if (p->numSessionInfo == 0 || p->numSessionInfo > kAcp2SYNMaxSessions) return false;
    bool hasControl = false;
    for (uint8_t i = 0; i < p->numSessionInfo; ++i) {
        const Acp2PacketSessionInfo_st &s = p->sessionInfo[i];
        if (s.sessionID == 0 || s.serviceType >= kAcp2ServiceTypeCount || s.unreliable) return false;
        if (maxVer && s.version > maxVer[s.serviceType]) return false;
        if (minVer && s.version < minVer[s.serviceType]) return false;
        for (uint8_t j = 0; j < i; ++j) {
            if (p->sessionInfo[j].sessionID == s.sessionID || p->sessionInfo[j].serviceType == s.serviceType) {
                return false;
            }
        }
        hasControl |= s.serviceType == kAcp2ServiceTypeControl;
    }
    return hasControl;
}

Acp2PacketSYNData_st synParamsOf(const Acp2Packet_st *packet) {
    Acp2PacketSYNData_st peer{};
    Acp2PacketParseSYNData(packet->pckData.data, packet->dataLen, &peer);
    return peer;
}

void sendSynAck(Acp2Link_st *link, uint8_t seq, uint8_t *nextEvent) {
    Acp2Packet_st *p = Acp2PacketCreateSYNPacket(link, seq, true, link->recvSeq, &link->localParams);
    if (p) {
        Acp2LinkSendPacket(link, p, false, false);
        Acp2PacketRelease(p);
    }
    ++link->stats.synAckSent;
    if (++link->stats.synAckSinceReset > kMaxSynAcksSinceReset && !link->bIgnoreSynRetryLimit) {
        *nextEvent = kAcp2LinkFSMEventMaxRetries;
    }
}

void sendBare(Acp2Link_st *link, Acp2Packet_st *p, bool wait) {
    if (!p) return;
    Acp2LinkSendPacket(link, p, false, wait);
    Acp2PacketRelease(p);
}

}  // namespace

bool Acp2LinkValidateCommands(const Acp2PacketSYNData_st *params) {
    if (params->linkCmdCnt == 0) return true;
    if (params->linkCmdCnt > kAcp2SYNMaxLinkCommands) return false;
    bool t = false, u = false;
    for (uint8_t i = 0; i < params->linkCmdCnt; ++i) {
        uint8_t c = params->linkCmdInfo[i];
        if (c == kAcp2LinkCommandTimeSyncRequest) t = true;
        else if (c == kAcp2LinkCommandTimeSyncResponse) u = true;
        else return false;
    }
    return t && u;
}

bool Acp2LinkValidateSynParams(const Acp2PacketSYNData_st *p, uint8_t minLinkVersion, const uint8_t *maxVer,
                               const uint8_t *minVer) {
    bool noRetx = Acp2LinkIsNoRetransmit(p);
    const char *reason = nullptr;
    int value = 0;
    if (minLinkVersion < 1 || minLinkVersion > 3 || p->version < minLinkVersion || p->version > 3) {
        reason = "Invalid SYN Params detected: linkVersion=%d\n";
        value = p->version;
    } else if (p->maxOutstandingPackets > 127 || (p->maxOutstandingPackets == 0 && !noRetx)) {
        reason = "Invalid SYN Params detected: maxOutstandingPackets=%d\n";
        value = p->maxOutstandingPackets;
    } else if (p->maxPacketSize < 24) {
        reason = "Invalid SYN Params detected: maxPacketSize=%d\n";
        value = p->maxPacketSize;
    } else if (!noRetx && p->retransmitTimeout < 20) {
        reason = "Invalid SYN Params detected: retransmitTimeout=%d\n";
        value = p->retransmitTimeout;
    } else if (!noRetx && (p->cumAckTimeout < 10 || p->cumAckTimeout > 0x7FFF)) {
        reason = "Invalid SYN Params detected: cumAckTimeout=%d\n";
        value = p->cumAckTimeout;
    } else if (!noRetx && (p->maxRetransmissions < 1 || p->maxRetransmissions > 30)) {
        reason = "Invalid SYN Params detected: maxRetransmissions=%d\n";
        value = p->maxRetransmissions;
    } else if (!noRetx && (p->maxCumAck > 127 || p->maxCumAck > p->maxOutstandingPackets)) {
        reason = "Invalid SYN Params detected: maxCumAck=%d\n";
        value = p->maxCumAck;
    } else if (p->version >= 2 && p->linkCmdCnt > 0 && !Acp2LinkValidateCommands(p)) {
        reason = "Invalid SYN Params detected: linkCmdCnt=%d\n";
        value = p->linkCmdCnt;
    } else if (!sessionsValid(p, maxVer, minVer)) {
        reason = "Invalid SYN Params detected: numSessionInfo=%d\n";
        value = p->numSessionInfo;
    }
    if (!reason) return true;
    Acp2LogError(reason, value);
    dumpInvalid(p, maxVer, minVer);
    return false;
}

void Acp2LinkNegotiateCommands(Acp2Link_st *link, Acp2PacketSYNData_st *peer) {
    link->linkCommands = 0;
    if (peer->linkCmdCnt == 0) return;
    bool timeSync = false;
    uint8_t n = peer->linkCmdCnt < kAcp2SYNMaxLinkCommands ? peer->linkCmdCnt : kAcp2SYNMaxLinkCommands;
    for (uint8_t i = 0; i < n; ++i) {
        uint8_t c = peer->linkCmdInfo[i];
        if (c == kAcp2LinkCommandTimeSyncRequest || c == kAcp2LinkCommandTimeSyncResponse) timeSync = true;
        else link->linkCommands |= kAcp2LinkCommandBitUnknown;
    }
    std::memset(peer->linkCmdInfo, 0, sizeof peer->linkCmdInfo);
    if (timeSync) {
        peer->linkCmdCnt = 2;
        peer->linkCmdInfo[0] = kAcp2LinkCommandTimeSyncRequest;
        peer->linkCmdInfo[1] = kAcp2LinkCommandTimeSyncResponse;
        link->linkCommands |= kAcp2LinkCommandBitTimeSyncRequest | kAcp2LinkCommandBitTimeSyncResponse;
    } else {
        peer->linkCmdCnt = 0;
    }
}

bool Acp2LinkFixSynParams(Acp2Link_st *link, Acp2PacketSYNData_st *peer) {
    bool unchanged = true;
    auto fix = [&](auto &field, unsigned to, const char *fmt) {
        Acp2LogError(fmt, static_cast<int>(field), static_cast<int>(to));
        field = static_cast<std::remove_reference_t<decltype(field)>>(to);
        unchanged = false;
    };
    bool noRetx = Acp2LinkIsNoRetransmit(peer);

    if (peer->version < link->minLinkVersion) {
        fix(peer->version, link->minLinkVersion, "Invalid SYN Params detected: linkVersion=%d->%d\n");
    } else if (peer->version > 3) {
        fix(peer->version, 3, "Invalid SYN Params detected: linkVersion=%d->%d\n");
    }
    if (peer->maxOutstandingPackets == 0 && !noRetx) {
        fix(peer->maxOutstandingPackets, 1, "Invalid SYN Params detected: maxOutstandingPackets=%d->%d\n");
    } else if (peer->maxOutstandingPackets >= 128) {
        fix(peer->maxOutstandingPackets, 127, "Invalid SYN Params detected: maxOutstandingPackets=%d->%d\n");
    }
    if (peer->maxPacketSize < 24) fix(peer->maxPacketSize, 24, "Invalid SYN Params detected: maxPacketSize=%d->%d\n");
    if (!noRetx) {
        if (peer->retransmitTimeout < 20) {
            fix(peer->retransmitTimeout, 20, "Invalid SYN Params detected: retransmitTimeout=%d->%d\n");
        }
        if (peer->cumAckTimeout < 10) {
            fix(peer->cumAckTimeout, 10, "Invalid SYN Params detected: cumAckTimeout=%d->%d\n");
        } else if (peer->cumAckTimeout > 0x7FFF) {
            fix(peer->cumAckTimeout, 0x7FFF, "Invalid SYN Params detected: cumAckTimeout=%d->%d\n");
        }
        if (peer->maxRetransmissions == 0) {
            fix(peer->maxRetransmissions, 1, "Invalid SYN Params detected: maxRetransmissions=%d->%d\n");
        } else if (peer->maxRetransmissions > 30) {
            fix(peer->maxRetransmissions, 30, "Invalid SYN Params detected: maxRetransmissions=%d->%d\n");
        }
        // Both bounds apply: a value cut to 127 may still exceed the window,
        // which the validation of the result would refuse.
        if (peer->maxCumAck >= 128) fix(peer->maxCumAck, 127, "Invalid SYN Params detected: maxCumAck=%d->%d\n");
        if (peer->maxCumAck > peer->maxOutstandingPackets) {
            fix(peer->maxCumAck, peer->maxOutstandingPackets, "Invalid SYN Params detected: maxCumAck=%d->%d\n");
        }
    }

    Acp2LinkNegotiateCommands(link, peer);

    const uint8_t *maxVer = link->initParams->maxSessVer;
    const uint8_t *minVer = link->initParams->minSessVer;
    Acp2PacketSessionInfo_st kept[kAcp2SYNMaxSessions];
    uint8_t keptCount = 0;
    bool offeredControl = false;
    uint8_t offered = peer->numSessionInfo < kAcp2SYNMaxSessions ? peer->numSessionInfo : kAcp2SYNMaxSessions;
    for (uint8_t i = 0; i < offered; ++i) {
        Acp2PacketSessionInfo_st s = peer->sessionInfo[i];
        offeredControl |= s.serviceType == kAcp2ServiceTypeControl;
        if (s.sessionID == 0 || s.serviceType >= kAcp2ServiceTypeCount || s.unreliable) {
            Acp2LogError("Invalid SYN Params detected: session %u [id=%u type=%u ver=%u unrel=%d]\n", i, s.sessionID,
                         s.serviceType, s.version, s.unreliable);
            unchanged = false;
            continue;
        }
        uint8_t lo = minVer[s.serviceType], hi = maxVer[s.serviceType];
        if (s.version >= lo && s.version <= hi) {
            bool repeat = false;
            for (uint8_t j = 0; j < keptCount; ++j) {
                repeat |= kept[j].sessionID == s.sessionID || kept[j].serviceType == s.serviceType;
            }
            if (repeat) {
                Acp2LogError("Duplicate session id/type detected: session %u [id=%u type=%u ver=%u unrel=%d]\n", i,
                             s.sessionID, s.serviceType, s.version, s.unreliable);
                unchanged = false;
                continue;
            }
        } else {
            uint8_t to = s.version < lo ? lo : hi;
            Acp2LogError("Invalid SYN Params session version detected: session %u [id=%u type=%u ver=%u->%u unrel=%d]\n",
                         i, s.sessionID, s.serviceType, s.version, to, s.unreliable);
            s.version = to;
        }
        kept[keptCount++] = s;
    }
    if (!offeredControl && keptCount < kAcp2SYNMaxSessions) {
        uint8_t id = 1;
        for (bool used = true; used; ) {
            used = false;
            for (uint8_t j = 0; j < keptCount; ++j) used |= kept[j].sessionID == id;
            if (used) ++id;
        }
        kept[keptCount++] = Acp2PacketSessionInfo_st{id, kAcp2ServiceTypeControl, 1, false};
    }
    std::memset(peer->sessionInfo, 0, sizeof peer->sessionInfo);
    std::memcpy(peer->sessionInfo, kept, keptCount * sizeof kept[0]);
    peer->numSessionInfo = keptCount;
    return unchanged;
}

void Acp2LinkNegotiateParams(Acp2Link_st *link, Acp2PacketSYNData_st *peer) {
    if (!Acp2LinkFixSynParams(link, peer)) Acp2LinkEventNotify(link, kAcp2LinkEventNegotiationFailed, peer);
    Acp2PacketSYNData_st &local = link->localParams;
    if (Acp2LinkIsNoRetransmit(&local) && !Acp2LinkIsNoRetransmit(peer)) {
        local.maxOutstandingPackets = 1;
        local.maxRetransmissions = 30;
        local.maxCumAck = 0;
        local.maxPacketSize = 128;
        local.retransmitTimeout = 1000;
        local.cumAckTimeout = 10;
    }
    if (peer->version < local.version) {
        Acp2Log("%s:%d Older protocol Version detected on the accessory (%d->%d)\n", __func__, __LINE__,
                local.version, peer->version);
        local.version = peer->version;
    }
    auto lower = [](auto a, auto b) { return a < b ? a : b; };
    local.maxRetransmissions = lower(local.maxRetransmissions, peer->maxRetransmissions);
    local.maxCumAck = lower(local.maxCumAck, peer->maxCumAck);
    local.retransmitTimeout = lower(local.retransmitTimeout, peer->retransmitTimeout);
    local.cumAckTimeout = lower(local.cumAckTimeout, peer->cumAckTimeout);
    if (Acp2LinkIsNoRetransmit(peer)) local.maxOutstandingPackets = peer->maxOutstandingPackets;
    local.peerMaxOutstandingPackets = peer->maxOutstandingPackets;
    local.peerMaxPacketSize = peer->maxPacketSize;
    local.linkCmdCnt = peer->linkCmdCnt;
    std::memcpy(local.linkCmdInfo, peer->linkCmdInfo, sizeof local.linkCmdInfo);
    local.numSessionInfo = peer->numSessionInfo;
    std::memcpy(local.sessionInfo, peer->sessionInfo, sizeof local.sessionInfo);
}

uint8_t Acp2LinkInitialSequence(const Acp2Link_st *link) {
    uint32_t now = Acp2TimeGetCurrentTimeMs();
    if (!link->bSentSeqValid) return static_cast<uint8_t>(now);
    return static_cast<uint8_t>((link->sentSeq + 71u) & now);
}

bool Acp2LinkProcessInOrderPacketSYN(Acp2Link_st *link, Acp2Packet_st *packet) {
    uint8_t control = Acp2PacketGetControl(packet);
    uint8_t seq = Acp2PacketGetSeq(packet);
    bool repeat = link->bRecvSeqValid && seq == link->recvSeq;
    link->recvSeq = seq;
    link->bRecvSeqValid = 1;
    ++link->stats.synRecv;
    bool hasAck = control & kAcp2PacketControlACK;
    ++(hasAck ? link->stats.synRecvWithAck : link->stats.synRecvNoAck);

    if (++link->stats.synRecvCount > kMaxSynsSinceDetect && !link->bIgnoreSynRetryLimit) {
        Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventMaxRetries);
        return true;
    }
    uint32_t minLen = Acp2LinkGetPacketHeaderLen(link) + kAcp2PacketSYNFixedLen + Acp2LinkGetPacketChecksumLen(link);
    if (packet->packetLen < minLen || packet->dataLen < kAcp2PacketSYNFixedLen) return false;

    Acp2PacketSYNData_st peer = synParamsOf(packet);
    const Acp2PacketSYNData_st *init = link->initParams;
    bool valid = Acp2LinkValidateSynParams(&peer, link->minLinkVersion, init->maxSessVer, init->minSessVer);
    const Acp2PacketSYNData_st &local = link->localParams;
    uint8_t event;
    if (valid && !hasAck) {
        event = repeat ? kAcp2LinkFSMEventRecvSYNAgain : kAcp2LinkFSMEventRecvSYN;
    } else if (valid && peer.version == local.version && peer.retransmitTimeout == local.retransmitTimeout &&
               peer.cumAckTimeout == local.cumAckTimeout && peer.maxRetransmissions == local.maxRetransmissions &&
               peer.maxCumAck == local.maxCumAck && peer.numSessionInfo == local.numSessionInfo) {
        event = Acp2PacketGetAck(packet) == link->sentSeq ? kAcp2LinkFSMEventRecvSYNACK
                                                          : kAcp2LinkFSMEventRecvSYNACKBadAck;
    } else if (Acp2LinkIsNoRetransmit(&local) && !Acp2LinkIsNoRetransmit(&peer)) {
        event = kAcp2LinkFSMEventRecvSYNNeedsRetransmit;
    } else {
        event = kAcp2LinkFSMEventRecvSYNParamsDiffer;
    }
    Acp2FSMHandleEvent(link->fsm, event);
    return true;
}

void Acp2LinkProcessInOrderPacketACK(Acp2Link_st *link, Acp2Packet_st *) {
    ++link->stats.ackRecv;
    uint8_t event = kAcp2LinkFSMEventRecvACK;
    if (Acp2LinkGetState(link) <= kAcp2LinkStateNegotiate) {
        Acp2PacketSYNData_st implied = link->localParams;
        implied.maxOutstandingPackets = link->localParams.peerMaxOutstandingPackets;
        implied.maxPacketSize = link->localParams.peerMaxPacketSize;
        const Acp2PacketSYNData_st *init = link->initParams;
        bool ok = Acp2LinkValidateSynParams(&implied, link->minLinkVersion, init->maxSessVer, init->minSessVer) &&
                  implied.maxPacketSize <= init->peerMaxPacketSize;
        if (!ok) event = kAcp2LinkFSMEventRecvACKParamsBad;
    }
    Acp2FSMHandleEvent(link->fsm, event);
    Acp2LinkSignalRunLoop(link);
}

// --- connection actions ---

void Acp2LinkActionNone(Acp2FSM_st *, uint8_t *) {}

void Acp2LinkActionDetach(Acp2FSM_st *fsm, uint8_t *) { Acp2LinkConnectedCB(linkOf(fsm), false); }

void Acp2LinkActionNotifyConnectionFail(Acp2FSM_st *fsm, uint8_t *) { Acp2LinkConnectedCB(linkOf(fsm), false); }

void Acp2LinkDeviceActionAttach(Acp2FSM_st *fsm, uint8_t *) {
    Acp2LinkSetDefaultParams(&linkOf(fsm)->negotiatedParams);
}

void Acp2LinkDeviceActionSendResetSYNACK(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    uint8_t initialSeq = Acp2LinkInitialSequence(link);
    Acp2LinkConnectedCB(link, false);
    if (link->recvPck) {
        Acp2LinkSetDefaultParams(&link->negotiatedParams);
        Acp2LinkResetState(link, true, false);
        link->localParams = *link->initParams;
        Acp2PacketSYNData_st peer = synParamsOf(link->recvPck);
        Acp2LinkNegotiateParams(link, &peer);
    }
    Acp2LinkClearSendQueues(link);
    link->sentSeq = initialSeq;
    sendSynAck(link, static_cast<uint8_t>(link->sentSeq + 1), nextEvent);
}

void Acp2LinkDeviceActionSendSYNACK(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    if (link->recvPck && (Acp2PacketGetControl(link->recvPck) & kAcp2PacketControlSYN)) {
        Acp2PacketSYNData_st peer = synParamsOf(link->recvPck);
        Acp2LinkNegotiateParams(link, &peer);
    } else {
        Acp2Log("%s:%d Expected recvPck, just use previous negotiatedParam for now.", __func__, __LINE__);
    }
    uint8_t seq = link->bSentSeqValid ? link->sentSeq : Acp2LinkInitialSequence(link);
    sendSynAck(link, static_cast<uint8_t>(seq + 1), nextEvent);
}

void Acp2LinkDeviceActionResendSYNACK(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    uint8_t seq = link->bSentSeqValid ? link->sentSeq : Acp2LinkInitialSequence(link);
    if (link->stats.synAckResendCount >= link->negotiatedParams.maxRetransmissions && !link->bIgnoreSynRetryLimit) {
        Acp2LogError("%s:%d %s Resend too many times! max=%d\n", __func__, __LINE__, "Device:ResendSYNACK",
                     link->negotiatedParams.maxRetransmissions);
        *nextEvent = kAcp2LinkFSMEventMaxRetries;
        return;
    }
    ++link->stats.synAckResendCount;
    ++link->stats.synAckResent;
    Acp2Packet_st *p = Acp2PacketCreateSYNPacket(link, seq, true, link->recvSeq, &link->localParams);
    if (!p) return;
    p->retransmitCount = static_cast<uint8_t>(link->stats.synAckResendCount);
    Acp2LinkSendPacket(link, p, false, false);
    Acp2PacketRelease(p);
}

void Acp2LinkDeviceActionSendRST(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2LinkResetState(link, false, false);
    Acp2LinkSetDefaultParams(&link->negotiatedParams);
    link->localParams = *link->initParams;
    if (link->bIgnoreSynRetryLimit || link->stats.synAckSinceReset <= kMaxSynAcksSinceReset) {
        ++link->stats.rstSent;
        sendBare(link, Acp2PacketCreateRSTPacket(link, link->sentSeq), false);
    } else {
        *nextEvent = kAcp2LinkFSMEventMaxRetries;
    }
}

void Acp2LinkDeviceActionSendRSTWithNewChecksumEnabled(Acp2FSM_st *fsm, uint8_t *nextEvent) {
    Acp2Link_st *link = linkOf(fsm);
    // The accessory took our SYN-ACK and already speaks the version it
    // carried; the RST must use that version's checksums to reach it.
    link->previousPacketFormat = link->packetFormat;
    link->packetFormat = link->localParams.version;
    Acp2LinkDeviceActionSendRST(fsm, nextEvent);
}

void Acp2LinkDeviceActionSendDetect(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2LinkResetState(link, false, true);
    link->localParams = *link->initParams;
    Acp2LinkConnectedCB(link, false);
    Acp2LinkSendDetectCB(link, false);
}

void Acp2LinkActionSwitchToAcp1(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2LinkSendDetectCB(link, true);
    Acp2LinkConnectedCB(link, false);
}

void Acp2LinkDeviceActionNotifyConnection(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    link->negotiatedParams = link->localParams;
    link->previousPacketFormat = link->packetFormat;
    link->packetFormat = link->negotiatedParams.version;
    Acp2LinkEventNotify(link, kAcp2LinkEventNegotiationSucceeded, &link->negotiatedParams);
    Acp2LinkConnectedCB(link, true);
}

void Acp2LinkDeviceActionHandleMaxRetries(Acp2FSM_st *fsm, uint8_t *) {
    Acp2LinkEventNotify(linkOf(fsm), kAcp2LinkEventMaxRetries, nullptr);
}

void Acp2LinkDeviceActionSendSuspend(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2LinkEventNotify(link, kAcp2LinkEventSuspend, &link->localParams);
    sendBare(link, Acp2PacketCreateSUSPacket(link, link->sentSeq), true);
}

void Acp2LinkDeviceActionSendResume(Acp2FSM_st *fsm, uint8_t *) {
    Acp2Link_st *link = linkOf(fsm);
    Acp2LinkEventNotify(link, kAcp2LinkEventResume, &link->localParams);
    sendBare(link, Acp2PacketCreateACKPacket(link, link->sentSeq, link->recvSeq), false);
}

}  // namespace accessory
