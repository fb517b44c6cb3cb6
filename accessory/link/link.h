#pragma once
// One accessory link (device role): the DeviceFSM, the link parameters
// (own, being negotiated, in force), the packet pools, the send, sent and
// receive-ahead lists, the timer table, the time-sync context and the link
// statistics, all carved out of one caller-supplied block. A link is used
// only on its port's link queue and has no lock of its own.

#include <cstddef>
#include <cstdint>

#include "accessory/link/buff_pool.h"
#include "accessory/link/fsm.h"
#include "accessory/link/list_array.h"
#include "accessory/link/packet.h"
#include "accessory/link/time_sync.h"
#include "accessory/link/timer.h"

namespace accessory {

constexpr uint8_t Acp2_LINK_MAX_SESS_PCKS_SUPPORTED = 128;

constexpr int kAcp2LinkRoleAccessory = 0;
constexpr int kAcp2LinkRoleDevice = 1;

// Link events reported through the event callbacks.
constexpr uint8_t kAcp2LinkEventBufferIDReleased = 0;
constexpr uint8_t kAcp2LinkEventFileTransferStateChanged = 1;
constexpr uint8_t kAcp2LinkEventNegotiationSucceeded = 2;
constexpr uint8_t kAcp2LinkEventNegotiationFailed = 3;
constexpr uint8_t kAcp2LinkEventMaxOutstandingReached = 4;
constexpr uint8_t kAcp2LinkEventRetransmission = 5;
constexpr uint8_t kAcp2LinkEventMaxRetries = 6;
constexpr uint8_t kAcp2LinkEventSuspend = 7;
constexpr uint8_t kAcp2LinkEventResume = 8;
constexpr uint8_t kAcp2LinkEventCount = 9;

// Link commands in use (linkCommands).
constexpr uint32_t kAcp2LinkCommandBitTimeSyncRequest = 1u << 0;
constexpr uint32_t kAcp2LinkCommandBitTimeSyncResponse = 1u << 1;
constexpr uint32_t kAcp2LinkCommandBitUnknown = 1u << 31;

struct Acp2Link_st;
typedef int (*Acp2LinkEventCB)(Acp2Link_st *link, uint8_t event, void *param);

struct Acp2LinkStats_st {
    uint32_t synRecv, synRecvWithAck, synRecvNoAck;
    uint32_t synAckSent, synAckResent;
    uint32_t rstSent, ackSent, eakSent, eakRecv, ackRecv;
    uint32_t packetsSent, bytesSent, packetsRecv;
    uint32_t dataPacketsSent, dataBytesSent, dataPacketsRecv, dataBytesRecv;
    uint32_t outOfSeqHeld;
    uint32_t resentAfterTimeout, resentAfterEAK, retransmissions;
    uint32_t invalidPackets;
    uint32_t rttSum, rttCount;
    // These steer behaviour: SYNs received since the last detect, SYN-ACKs
    // since the counters were cleared (limit 10), SYN-ACK resends (limit:
    // maximum retransmissions).
    uint32_t synRecvCount;
    uint32_t synAckSinceReset;
    uint32_t synAckResendCount;
    uint32_t negotiationCount, negotiationFailCount;
};

struct Acp2Link_st {
    Acp2Link_st *self;
    Acp2FSM_st *fsm;
    Acp2LinkEventCB eventNotifyCB[kAcp2LinkEventCount];
    void *context;  // the run loop
    int role;
    uint8_t recvSeq;
    uint8_t recvAck;
    uint8_t sentSeq;
    uint8_t sentAck;
    uint16_t maxSendPacketSize;
    uint8_t cumAckTimerID;
    Acp2Timer_st *timer;
    uint8_t bRecvSeqValid : 1;
    uint8_t bRecvAckValid : 1;
    uint8_t bSentSeqValid : 1;
    uint8_t bSentAckValid : 1;
    uint8_t bUseRunLoopTimers : 1;
    uint8_t bIgnoreSynRetryLimit : 1;
    uint8_t bValidateSyn : 1;
    uint8_t packetFormat;
    uint8_t previousPacketFormat;
    uint8_t minLinkVersion;
    uint8_t nextBufferID;
    uint8_t bufferIDBitmap[16];
    Acp2BuffPool_st *recvPool;
    Acp2BuffPool_st *sendPool;
    Acp2BuffPool_st *generalPool;
    Acp2TimeSync_st *timeSync;
    uint32_t linkCommands;
    Acp2Packet_st *recvPck;
    Acp2ListArray *recvAheadList;
    Acp2ListArray *sendPckList;
    Acp2ListArray *sessionSendLists[kAcp2ServiceTypeCount];
    uint8_t sendListIndex;
    const Acp2PacketSYNData_st *initParams;
    Acp2PacketSYNData_st localParams;
    Acp2PacketSYNData_st negotiatedParams;
    Acp2LinkStats_st stats;
};

// --- The link object ---

size_t Acp2LinkGetBuffSize(uint8_t maxPacketSentRcvdAtOnce, uint16_t maxPacketSize);
Acp2Link_st *Acp2LinkCreate(int role, void *runLoop, uint8_t minLinkVersion, const Acp2PacketSYNData_st *initParams,
                            bool validateSyn, uint8_t maxPacketSentRcvdAtOnce, uint16_t maxSendPacketSize,
                            void *linkBuffer);
void Acp2LinkDelete(Acp2Link_st *link);
void Acp2LinkSetEventCB(Acp2Link_st *link, uint8_t event, Acp2LinkEventCB callback);
void Acp2LinkEventNotify(Acp2Link_st *link, uint8_t event, void *param);

uint8_t Acp2LinkGetPacketHeaderLen(const Acp2Link_st *link);
uint8_t Acp2LinkGetPacketChecksumLen(const Acp2Link_st *link);
uint32_t Acp2LinkGetMaxSendPayloadSize(const Acp2Link_st *link, const Acp2Packet_st *packet);
uint32_t Acp2LinkGetMaxRecvPacketSize(const Acp2Link_st *link);
uint32_t Acp2LinkGetMaxRecvPayloadSize(const Acp2Link_st *link, const Acp2Packet_st *packet);
const Acp2PacketSessionInfo_st *Acp2LinkGetSessionInfo(const Acp2Link_st *link, uint8_t sessionID);
uint8_t Acp2LinkGetSessionIDForType(const Acp2Link_st *link, uint8_t serviceType);
bool Acp2LinkIsSessionUnreliable(const Acp2Link_st *link, uint8_t sessionID);
Acp2Timer_st *Acp2LinkGetTimer(Acp2Link_st *link);
uint8_t Acp2LinkGetState(const Acp2Link_st *link);

void Acp2LinkSetUseRunLoopTimers(Acp2Link_st *link);
void Acp2LinkSetIgnoreSynRetryLimit(Acp2Link_st *link, bool on);

// Run-loop entry points.
void Acp2LinkStart(Acp2Link_st *link);
void Acp2LinkAttach(Acp2Link_st *link);
void Acp2LinkDetach(Acp2Link_st *link);
void Acp2LinkSetInitParams(Acp2Link_st *link, const Acp2PacketSYNData_st *params, bool validate);
void Acp2LinkHandleSuspend(Acp2Link_st *link);
void Acp2LinkHandleResume(Acp2Link_st *link);
void Acp2LinkHandleTimeout(Acp2Link_st *link, uint32_t now, uint8_t type);

// Resets.
void Acp2LinkResetState(Acp2Link_st *link, bool keepRecv, bool resetCounters);
void Acp2LinkClearSendQueues(Acp2Link_st *link);
void Acp2LinkResetAndSendRST(Acp2Link_st *link);
void Acp2LinkSetDefaultParams(Acp2PacketSYNData_st *params);

bool Acp2LinkIsNoRetransmit(const Acp2PacketSYNData_st *params);
bool Acp2LinkCanSend(const Acp2Link_st *link);
// List order by sequence number (items are packet pointers).
int _Acp2LinkComparePacketSeq(const void *item, const void *key, uint8_t itemSize);

// Packet pointers in the link's lists (items are unaligned, so copied).
Acp2Packet_st *Acp2LinkListPacketAt(Acp2ListArray *list, uint8_t index);
uint8_t Acp2LinkListAppendPacket(Acp2ListArray *list, Acp2Packet_st *packet);
void Acp2LinkListReleasePacket(void *item, uint8_t itemSize);

// --- Negotiation and connection ---

bool Acp2LinkValidateSynParams(const Acp2PacketSYNData_st *params, uint8_t minLinkVersion,
                               const uint8_t *maxVersionByType, const uint8_t *minVersionByType);
bool Acp2LinkFixSynParams(Acp2Link_st *link, Acp2PacketSYNData_st *peer);
void Acp2LinkNegotiateParams(Acp2Link_st *link, Acp2PacketSYNData_st *peer);
bool Acp2LinkValidateCommands(const Acp2PacketSYNData_st *params);
void Acp2LinkNegotiateCommands(Acp2Link_st *link, Acp2PacketSYNData_st *peerParams);
uint8_t Acp2LinkInitialSequence(const Acp2Link_st *link);
// In-order handling of a SYN or a bare ACK; false for an invalid packet.
bool Acp2LinkProcessInOrderPacketSYN(Acp2Link_st *link, Acp2Packet_st *packet);
void Acp2LinkProcessInOrderPacketACK(Acp2Link_st *link, Acp2Packet_st *packet);

// --- Data transfer ---

int Acp2LinkQueueSendData(Acp2Link_st *link, const uint8_t *payload, uint32_t payloadLen, uint8_t sessionID,
                          void *context, Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB,
                          bool notifyOnRelease);
int Acp2LinkQueueSendDataPacket(Acp2Link_st *link, Acp2Packet_st *packet, uint8_t sessionID, void *context,
                                Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB, bool notifyOnRelease);
int Acp2LinkQueueSendDataPacketInternal(Acp2Link_st *link, Acp2Packet_st *packet, uint8_t sessionID, void *context,
                                        Acp2PacketCallback sentCB, Acp2PacketCallback releasedCB,
                                        bool notifyOnRelease);
int Acp2LinkTrySend(Acp2Link_st *link);
void Acp2LinkProcessOutQueue(Acp2Link_st *link);
bool Acp2LinkSendPacket(Acp2Link_st *link, Acp2Packet_st *packet, bool isResend, bool waitSend);
void Acp2LinkProcessRecvPacket(Acp2Link_st *link, Acp2Packet_st *packet);
bool Acp2LinkProcessInOrderPacket(Acp2Link_st *link, Acp2Packet_st *packet);
bool Acp2LinkProcessInOrderPacketCMD(Acp2Link_st *link, Acp2Packet_st *packet);
bool Acp2LinkAnySessionQueued(const Acp2Link_st *link);
void Acp2LinkSignalRunLoop(Acp2Link_st *link);

}  // namespace accessory
