#pragma once
// File transfers over the link's buffer session (service type 1): one
// transfer per one-byte buffer ID, carried in datagrams of one packet each
// (Setup, data, and the control datagrams Start, Cancel, Pause, Success and
// Failure). The link keeps the buffer-ID bitmap; bit 7 of an ID marks one
// this device allocated.
//
// A transfer is used only on its link's queue. Every state change raises
// link event 1 with the transfer; releasing a buffer ID raises link event 0
// with the ID.

#include <cstdint>

#include "accessory/link/link.h"

namespace accessory {

constexpr uint8_t kAcp2FileTransferStateIdle = 0;
constexpr uint8_t kAcp2FileTransferStateSetup = 1;
constexpr uint8_t kAcp2FileTransferStateSend = 2;
constexpr uint8_t kAcp2FileTransferStatePauseSend = 3;
constexpr uint8_t kAcp2FileTransferStateCancelSend = 4;
constexpr uint8_t kAcp2FileTransferStateWaitStatus = 5;
constexpr uint8_t kAcp2FileTransferStateFinishSend = 6;
constexpr uint8_t kAcp2FileTransferStateFailSend = 7;
constexpr uint8_t kAcp2FileTransferStateRecv = 8;
constexpr uint8_t kAcp2FileTransferStatePauseRecv = 9;
constexpr uint8_t kAcp2FileTransferStateCancelRecv = 10;
constexpr uint8_t kAcp2FileTransferStateFinishRecv = 11;
constexpr uint8_t kAcp2FileTransferStateFailRecv = 12;
constexpr uint8_t kAcp2FileTransferStateCount = 13;

// Statuses of the timing hook.
constexpr int kAcp2FileTransferTimerStatusCleanup = 1;
constexpr int kAcp2FileTransferTimerStatusSetupSet = 2;
constexpr int kAcp2FileTransferTimerStatusSetupReset = 3;
constexpr int kAcp2FileTransferTimerStatusWaitEndSet = 4;
constexpr int kAcp2FileTransferTimerStatusWaitEndReset = 5;

// Datagram types (low 4 bits of byte 1) and the data flags.
constexpr uint8_t kAcp2FileTransferDatagramData = 0;
constexpr uint8_t kAcp2FileTransferDatagramStart = 1;
constexpr uint8_t kAcp2FileTransferDatagramCancel = 2;
constexpr uint8_t kAcp2FileTransferDatagramPause = 3;
constexpr uint8_t kAcp2FileTransferDatagramSetup = 4;
constexpr uint8_t kAcp2FileTransferDatagramSuccess = 5;
constexpr uint8_t kAcp2FileTransferDatagramFailure = 6;
constexpr uint8_t kAcp2FileTransferFlagFirst = 0x80;
constexpr uint8_t kAcp2FileTransferFlagLast = 0x40;

constexpr uint8_t kAcp2FileTransferSetupMaxLen = 80;
constexpr uint16_t kAcp2FileTransferCallUUIDMax = 38;
constexpr uint16_t kAcp2FileTransferLibUUIDMax = 60;

// Receives larger than this are refused unless the owner sets another bound.
constexpr uint64_t kAcp2FileTransferDefaultMaxRecvSize = 64ull << 20;

struct Acp2FileTransferLibItem_st {
    uint64_t pid;
    char libUUID[kAcp2FileTransferLibUUIDMax];
};

struct Acp2FileTransferTypeData_st {
    uint16_t len;
    union {
        char callUUID[kAcp2FileTransferCallUUIDMax];
        Acp2FileTransferLibItem_st libItem;
    } data;
};

struct Acp2FileTransfer_st;
typedef void (*Acp2FileTransferEndCB)(Acp2FileTransfer_st *xfer, void *userInfo);
typedef bool (*Acp2FileTransferGotCB)(Acp2FileTransfer_st *xfer, void *userInfo);
typedef void (*Acp2FileTransferTimerStatusCB)(Acp2FileTransfer_st *xfer, int status, void *userInfo);

struct Acp2FileTransfer_st {
    Acp2Link_st *link;
    uint8_t *pCurPos;
    uint8_t *pBuffer;
    uint64_t sentSize;
    uint64_t totalSize;
    uint64_t buffSize;
    uint64_t buffSentSize;
    Acp2FileTransferEndCB endCB;
    void *endCBUserInfo;
    Acp2FileTransferGotCB gotCB;
    void *gotCBUserInfo;
    Acp2FileTransferTimerStatusCB timerStatusCB;
    void *timerStatusCBUserInfo;
    int state;
    uint8_t session;
    uint8_t bufferID;
    uint8_t version;
    uint8_t bDeleteBuffOnFinish : 1;
    uint8_t bStream : 1;
    uint8_t bIsReceive : 1;
    uint16_t type;
    Acp2FileTransferTypeData_st typeData;
    uint32_t setupTimestamp;
    uint32_t waitEndTimestamp;
};

// Buffer IDs of a buffer session; 1 on success.
int Acp2FileTransferAllocBufferID(Acp2Link_st *link, uint8_t sessionID, uint8_t *outID);
int Acp2FileTransferReleaseBufferID(Acp2Link_st *link, uint8_t sessionID, uint8_t bufferID);

// Fills xferBuff (required); the transfer is Idle. recvAsStream counts only
// with a gotCB.
int Acp2FileTransferCreate(Acp2Link_st *link, uint8_t sessionID, uint8_t bufferID, Acp2FileTransferGotCB gotCB,
                           void *gotCBUserInfo, bool recvAsStream, Acp2FileTransfer_st *xferBuff);
// 1 when the type and its type data were stored.
int Acp2FileTransferSetType(Acp2FileTransfer_st *xfer, uint16_t type, const Acp2FileTransferTypeData_st *typeData);
void Acp2FileTransferSetTimerStatusCB(Acp2FileTransfer_st *xfer, Acp2FileTransferTimerStatusCB cb, void *userInfo);

// Sender. The buffer stays the caller's unless deleteBuffOnFinish (then it
// must come from the link's general pool).
int Acp2FileTransferStart(Acp2FileTransfer_st *xfer, uint8_t *buff, uint64_t buffLen, uint64_t totalLen,
                          Acp2FileTransferEndCB endCB, void *endCBUserInfo, bool sendAsStream,
                          bool deleteBuffOnFinish);
int Acp2FileTransferSendNext(Acp2FileTransfer_st *xfer, uint8_t *buff, uint64_t buffLen, bool deleteBuffOnFinish,
                             bool final);

// One datagram for this transfer's buffer ID; 1 when the transfer reached an
// end or a state change the caller acts on.
int Acp2FileTransferHandleRecv(Acp2FileTransfer_st *xfer, const uint8_t *datagram, uint32_t len);

int Acp2FileTransferCancel(Acp2FileTransfer_st *xfer);
int Acp2FileTransferResume(Acp2FileTransfer_st *xfer);
int Acp2FileTransferSuccess(Acp2FileTransfer_st *xfer);
void Acp2FileTransferCleanup(Acp2FileTransfer_st *xfer);
void Acp2FileTransferDelete(Acp2FileTransfer_st *xfer);
bool Acp2FileTransferCheckTimeout(const Acp2FileTransfer_st *xfer, uint32_t timeoutMs);
// Forgets a transfer whose link is already gone: the buffer it owns is
// freed, the timing hook hears Cleanup, and nothing of the link is touched.
void Acp2FileTransferDiscard(Acp2FileTransfer_st *xfer);

// The largest receive a Setup may announce (process-wide).
void Acp2FileTransferSetMaxRecvSize(uint64_t bytes);
uint64_t Acp2FileTransferGetMaxRecvSize();
// The millisecond clock of the transfers' timestamps (process-wide; null
// restores the link clock). Installed once, before transfers run.
void Acp2FileTransferSetClock(uint32_t (*nowMs)());
uint32_t Acp2FileTransferNowMs();

const char *Acp2FileTransferStateName(int state);

}  // namespace accessory
