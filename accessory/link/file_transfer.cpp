#include "accessory/link/file_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "accessory/link/buff_pool.h"
#include "accessory/link/link_log.h"
#include "accessory/link/timer.h"

namespace accessory {
namespace {

std::atomic<uint64_t> gMaxRecvSize{kAcp2FileTransferDefaultMaxRecvSize};
std::atomic<uint32_t (*)()> gClock{nullptr};

// Queued packets carry their transfer as context and may be transmitted after
// the transfer was deleted: the data-sent callback only touches transfers
// that are still alive.
struct LiveTransfers {
    std::mutex mutex;
    std::unordered_set<const Acp2FileTransfer_st *> set;
};
LiveTransfers &live() {
    static auto *l = new LiveTransfers;  // reached from any link queue until exit
    return *l;
}
void addLive(const Acp2FileTransfer_st *x) {
    std::lock_guard lock(live().mutex);
    live().set.insert(x);
}
void removeLive(const Acp2FileTransfer_st *x) {
    std::lock_guard lock(live().mutex);
    live().set.erase(x);
}
bool isLive(const Acp2FileTransfer_st *x) {
    std::lock_guard lock(live().mutex);
    return live().set.count(x) > 0;
}

bool isBufferSession(const Acp2Link_st *link, uint8_t sessionID) {
    const Acp2PacketSessionInfo_st *info = link ? Acp2LinkGetSessionInfo(link, sessionID) : nullptr;
    return info && info->serviceType == kAcp2ServiceTypeBuffer;
}

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool isLibItemType(uint16_t type) { return type == 4 || type == 5 || type == 7; }
bool isPlainType(uint16_t type) { return type == 2 || type == 3 || type == 6 || type >= 0xFFFE; }

void stateChanged(Acp2FileTransfer_st *x, int state) {
    x->state = state;
    Acp2LinkEventNotify(x->link, kAcp2LinkEventFileTransferStateChanged, x);
}

void timerStatus(Acp2FileTransfer_st *x, int status) {
    if (x->timerStatusCB) x->timerStatusCB(x, status, x->timerStatusCBUserInfo);
}

void endCB(Acp2FileTransfer_st *x) {
    if (x->endCB) x->endCB(x, x->endCBUserInfo);
}

// A true answer lets the transfer free its buffer.
void offerToOwner(Acp2FileTransfer_st *x);

void freeBuffer(Acp2FileTransfer_st *x) {
    if (x->pBuffer && x->link) Acp2BuffPoolReturn(x->link->generalPool, x->pBuffer);
    x->pBuffer = nullptr;
    x->pCurPos = nullptr;
    x->buffSize = 0;
    x->buffSentSize = 0;
}

void offerToOwner(Acp2FileTransfer_st *x) {
    if (x->gotCB && x->gotCB(x, x->gotCBUserInfo)) freeBuffer(x);
}

int sendControl(Acp2FileTransfer_st *x, uint8_t type) {
    uint8_t d[2] = {x->bufferID, type};
    return Acp2LinkQueueSendData(x->link, d, sizeof d, x->session, nullptr, nullptr, nullptr, false);
}

void clearTimes(Acp2FileTransfer_st *x) {
    x->setupTimestamp = 0;
    x->waitEndTimestamp = 0;
}

void reset(Acp2FileTransfer_st *x, bool keepTimerCB) {
    x->state = kAcp2FileTransferStateIdle;
    if (x->bDeleteBuffOnFinish || x->bIsReceive) freeBuffer(x);
    x->bIsReceive = 0;
    x->bDeleteBuffOnFinish = 0;
    x->pBuffer = x->pCurPos = nullptr;
    x->sentSize = x->totalSize = x->buffSize = x->buffSentSize = 0;
    x->version = 0;
    x->type = 0;
    x->typeData = {};
    clearTimes(x);
    if (keepTimerCB) return;
    Acp2FileTransferTimerStatusCB cb = x->timerStatusCB;
    void *userInfo = x->timerStatusCBUserInfo;
    x->timerStatusCB = nullptr;
    x->timerStatusCBUserInfo = nullptr;
    if (cb) cb(x, kAcp2FileTransferTimerStatusCleanup, userInfo);
}

// Ends a receive that cannot go on: the accessory is told to stop and the
// owner hears the end.
int failRecv(Acp2FileTransfer_st *x) {
    clearTimes(x);
    timerStatus(x, kAcp2FileTransferTimerStatusSetupReset);
    sendControl(x, kAcp2FileTransferDatagramCancel);
    stateChanged(x, kAcp2FileTransferStateFailRecv);
    offerToOwner(x);
    return 1;
}

// The owner hears a send's end only through the end callback, and a failed
// send has nothing left to time out: it is ended here as a Failure answer
// ends it, not left waiting with no one told.
void failSend(Acp2FileTransfer_st *x) {
    clearTimes(x);
    timerStatus(x, kAcp2FileTransferTimerStatusWaitEndReset);
    stateChanged(x, kAcp2FileTransferStateFailSend);
    endCB(x);
}

uint32_t setupLength(const Acp2FileTransfer_st *x) {
    if (x->version < 2) return 10;
    if (x->type == 1 || isLibItemType(x->type)) return 12u + x->typeData.len;
    return 12;
}

void dataSentCB(Acp2Link_st *link, void *context);

// restOfBuffer: the datagram carries what is left of the current buffer.
int queueDatagram(Acp2FileTransfer_st *x, const uint8_t *head, uint32_t headLen, const uint8_t *body,
                  uint32_t bodyLen, bool restOfBuffer) {
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(headLen + bodyLen);
    std::memcpy(scratch.data(), head, headLen);
    if (bodyLen) std::memcpy(scratch.data() + headLen, body, bodyLen);
    Acp2Packet_st *p = Acp2PacketCreateDataPacket(x->link, 0, 0, scratch.data(), static_cast<uint16_t>(scratch.size()),
                                                  x->session);
    if (!p) return 0;
    int ok = Acp2LinkQueueSendDataPacket(x->link, p, x->session, x, &dataSentCB, nullptr, false);
    if (!ok && restOfBuffer)
        Acp2LogError("%s:%d Failed to Acp2LinkQueueSendDataPAcket, delete packet=%hhx\n", "sendNextPacket", __LINE__,
                     Acp2LogPtr(p));
    else if (!ok)
        Acp2LogError("%s:%d Failed to Acp2LinkQueueSendDataPacket, delete packet=%hhx\n", "sendNextPacket", __LINE__,
                     Acp2LogPtr(p));
    Acp2PacketRelease(p);
    return ok;
}

// The next data datagram of the current buffer; 0 when it could not be queued.
int sendNextPacket(Acp2FileTransfer_st *x) {
    uint32_t max = Acp2LinkGetMaxSendPayloadSize(x->link, nullptr);
    if (max <= 2) return 0;
    uint64_t remaining = x->buffSize - x->buffSentSize;
    uint8_t head[2] = {x->bufferID, static_cast<uint8_t>(x->sentSize == 0 ? kAcp2FileTransferFlagFirst : 0)};
    if (remaining + 2 <= max) {
        bool more = x->sentSize + remaining < x->totalSize || (x->totalSize == 0 && x->bStream);
        if (!more) {
            head[1] |= kAcp2FileTransferFlagLast;
            x->waitEndTimestamp = Acp2FileTransferNowMs();
            timerStatus(x, kAcp2FileTransferTimerStatusWaitEndSet);
        }
        if (!queueDatagram(x, head, 2, x->pCurPos, static_cast<uint32_t>(remaining), true)) return 0;
        x->pCurPos += remaining;
        x->sentSize += remaining;
        x->buffSentSize += remaining;
        if (!more) stateChanged(x, kAcp2FileTransferStateWaitStatus);
        endCB(x);
        return 1;
    }
    uint32_t n = max - 2;
    if (!queueDatagram(x, head, 2, x->pCurPos, n, false)) return 0;
    x->pCurPos += n;
    x->sentSize += n;
    x->buffSentSize += n;
    return 1;
}

void sendOrFail(Acp2FileTransfer_st *x) {
    if (!sendNextPacket(x)) failSend(x);
}

void dataSentCB(Acp2Link_st *link, void *context) {
    auto *x = static_cast<Acp2FileTransfer_st *>(context);
    if (!x || !isLive(x) || x->link != link) return;
    switch (x->state) {
        case kAcp2FileTransferStateSend:
            // A stream buffer that was sent whole waits for the next one.
            if (x->buffSentSize < x->buffSize) sendOrFail(x);
            return;
        case kAcp2FileTransferStateSetup:
        case kAcp2FileTransferStatePauseSend:
        case kAcp2FileTransferStateWaitStatus:
        case kAcp2FileTransferStateRecv:
        case kAcp2FileTransferStatePauseRecv: return;
        default: Acp2LogError("%s:%d Data send callback with invalid state(%u)!\n", __func__, __LINE__, x->state); return;
    }
}

void wrongState(const char *what, const Acp2FileTransfer_st *x) {
    Acp2LogError("%s:%d Wrong state for %s! fileXfer=%p buffID=0x%X state=%d\n", "Acp2FileTransferHandleRecv", __LINE__,
                 what, static_cast<const void *>(x), x->bufferID, x->state);
}

// Copies a NUL-terminated text that starts at `from` and may run to byte 79
// of the datagram into `out` (room bytes, NUL kept); returns the count with
// the NUL.
uint16_t copyText(const uint8_t *d, uint32_t len, uint32_t from, char *out, uint16_t room) {
    uint32_t end = std::min<uint32_t>(len, kAcp2FileTransferSetupMaxLen);
    uint16_t n = 0;
    for (uint32_t i = from; i < end && n + 1 < room; ++i) {
        if (d[i] == 0) break;
        out[n++] = static_cast<char>(d[i]);
    }
    out[n] = 0;
    return static_cast<uint16_t>(n + 1);
}

int handleSetup(Acp2FileTransfer_st *x, const uint8_t *d, uint32_t len) {
    if (len < 10) return 0;
    // Only the accessory's own IDs are set up by it: a Setup for a transfer
    // this side is sending would drop the owner's buffer mid-send (and free
    // it as if it had been received).
    if (x->state != kAcp2FileTransferStateIdle && x->state < kAcp2FileTransferStateRecv) {
        wrongState("Setup", x);
        return 0;
    }
    // A buffer of an earlier use goes; this one's buffer is freed with it.
    x->bIsReceive = 1;
    reset(x, true);
    x->bIsReceive = 1;
    const Acp2PacketSessionInfo_st *info = Acp2LinkGetSessionInfo(x->link, x->session);
    x->version = info ? info->version : 0;
    // The total is the size field's low word; its high word is not used.
    const uint32_t low = get32(d + 6);
    if (low > Acp2FileTransferGetMaxRecvSize()) {
        Acp2LogError("%s:%d fileXfer buffID=0x%X Setup size=%u refused, larger than %llu\n", __func__, __LINE__,
                     x->bufferID, low, static_cast<unsigned long long>(Acp2FileTransferGetMaxRecvSize()));
        return failRecv(x);
    }
    x->totalSize = low;
    if (x->version >= 2 && len >= 12) {
        x->type = static_cast<uint16_t>(d[10] << 8 | d[11]);
        if (isLibItemType(x->type)) {
            if (len >= 20) {
                x->typeData.data.libItem.pid = get64(d + 12);
                uint16_t n = copyText(d, len, 20, x->typeData.data.libItem.libUUID, kAcp2FileTransferLibUUIDMax);
                x->typeData.len = static_cast<uint16_t>(8 + n);
            }
        } else if (x->type == 1) {
            x->typeData.len = copyText(d, len, 12, x->typeData.data.callUUID, kAcp2FileTransferCallUUIDMax);
        } else if (!isPlainType(x->type)) {
            Acp2LogError("%s:%d fileXfer ver=%u buffID=0x%X Setup size=%u type=%d typeData.len=%u, ERROR: Invalid type!\n",
                         __func__, __LINE__, x->version, x->bufferID, low, x->type, x->typeData.len);
        }
    }
    stateChanged(x, kAcp2FileTransferStatePauseRecv);
    x->setupTimestamp = Acp2FileTransferNowMs();
    timerStatus(x, kAcp2FileTransferTimerStatusSetupSet);
    Acp2FileTransferResume(x);
    return 1;
}

// A new receive buffer of n bytes in place of the old one; false when none.
bool takeBuffer(Acp2FileTransfer_st *x, uint64_t n) {
    freeBuffer(x);
    void *b = Acp2BuffPoolGet(x->link->generalPool, static_cast<uint32_t>(n));
    if (!b) return false;
    x->pBuffer = x->pCurPos = static_cast<uint8_t *>(b);
    x->buffSize = n;
    x->buffSentSize = 0;
    return true;
}

int handleData(Acp2FileTransfer_st *x, const uint8_t *d, uint32_t len) {
    if (!x->bIsReceive ||
        (x->state != kAcp2FileTransferStateRecv && x->state != kAcp2FileTransferStatePauseRecv)) {
        Acp2LogError("%s:%d fileXfer=%hhx buffID=0x%X data in state %d ignored\n", __func__, __LINE__, Acp2LogPtr(x),
                     x->bufferID, x->state);
        return 0;
    }
    if (x->setupTimestamp) {
        x->setupTimestamp = 0;
        timerStatus(x, kAcp2FileTransferTimerStatusSetupReset);
    }
    const uint8_t *data = d + 2;
    uint32_t dlen = len - 2;
    bool first = d[1] & kAcp2FileTransferFlagFirst, last = d[1] & kAcp2FileTransferFlagLast;
    bool perPacket = x->bStream && (x->totalSize == 0 || x->totalSize > dlen);
    if (first) {
        x->sentSize = 0;
        if (!takeBuffer(x, perPacket ? dlen : x->totalSize)) {
            Acp2LogError("%s:%d fileXfer=%hhx buffID=0x%X no buffer of %llu bytes\n", __func__, __LINE__, Acp2LogPtr(x),
                         x->bufferID, static_cast<unsigned long long>(perPacket ? dlen : x->totalSize));
            return failRecv(x);
        }
    } else if (x->sentSize == 0 && !x->pBuffer) {
        // Nothing may be written before the first packet provided a buffer.
        Acp2LogError("%s:%d fileXfer=%hhx buffID=0x%X data before the first packet ignored\n", __func__, __LINE__,
                     Acp2LogPtr(x), x->bufferID);
        return 0;
    } else if (x->bStream && (perPacket || !x->pBuffer)) {
        if (!takeBuffer(x, dlen)) return failRecv(x);
    }
    uint64_t room = x->buffSize - x->buffSentSize;
    // A stream's buffers are per packet: the known total is what bounds it.
    if (x->totalSize) room = std::min<uint64_t>(room, x->totalSize > x->sentSize ? x->totalSize - x->sentSize : 0);
    uint32_t n = dlen;
    if (n > room) {
        Acp2LogError("%s:%d Got too much data for fileXfer=%hhx, buffID=0x%X expected %u bytes, got %u\n", __func__,
                     __LINE__, Acp2LogPtr(x), x->bufferID, static_cast<uint32_t>(x->totalSize),
                     static_cast<uint32_t>(x->sentSize + dlen));
        n = static_cast<uint32_t>(room);
    }
    if (n) std::memcpy(x->pCurPos, data, n);
    x->pCurPos += n;
    x->sentSize += n;
    x->buffSentSize += n;
    if (last) {
        stateChanged(x, kAcp2FileTransferStateFinishRecv);
        if (!x->gotCB) Acp2FileTransferSuccess(x);
        else offerToOwner(x);
        return 1;
    }
    if (x->bStream && n) offerToOwner(x);
    return 0;
}

}  // namespace

// --- Settings ---

void Acp2FileTransferSetMaxRecvSize(uint64_t bytes) { gMaxRecvSize = bytes; }
uint64_t Acp2FileTransferGetMaxRecvSize() { return gMaxRecvSize.load(); }
void Acp2FileTransferSetClock(uint32_t (*nowMs)()) { gClock = nowMs; }
uint32_t Acp2FileTransferNowMs() {
    auto clock = gClock.load();
    return clock ? clock() : Acp2TimeGetCurrentTimeMs();
}

const char *Acp2FileTransferStateName(int state) {
    static const char *const names[kAcp2FileTransferStateCount] = {
        "Idle",       "Setup",     "Send",       "PauseSend",  "CancelSend", "WaitStatus", "FinishSend",
        "FailSend",   "Recv",      "PauseRecv",  "CancelRecv", "FinishRecv", "FailRecv"};
    return state >= 0 && state < kAcp2FileTransferStateCount ? names[state] : "INVALID";
}

// --- Buffer IDs ---

int Acp2FileTransferAllocBufferID(Acp2Link_st *link, uint8_t sessionID, uint8_t *outID) {
    if (!isBufferSession(link, sessionID) || !outID) {
        Acp2LogError("%s:%d Attempting to allocate buffer ID for non-buffer transfer session (%d)\n", __func__,
                     __LINE__, sessionID);
        return 0;
    }
    for (int i = 0; i < 128; ++i) {
        uint8_t id = static_cast<uint8_t>((link->nextBufferID + i) & 0x7F);
        uint8_t bit = static_cast<uint8_t>(1u << (id & 7));
        if (link->bufferIDBitmap[id >> 3] & bit) continue;
        link->bufferIDBitmap[id >> 3] |= bit;
        link->nextBufferID = static_cast<uint8_t>((id + 1) & 0x7F);
        *outID = static_cast<uint8_t>(link->role == kAcp2LinkRoleDevice ? id | 0x80 : id);
        return 1;
    }
    Acp2LogError("%s:%d Could not allocate buffer ID for transfer, session=%d\n", __func__, __LINE__, sessionID);
    return 0;
}

int Acp2FileTransferReleaseBufferID(Acp2Link_st *link, uint8_t sessionID, uint8_t bufferID) {
    // A link reset forgets the negotiated sessions but not the IDs handed
    // out under them, and the transfers holding them end after it: only a
    // session the link knows to be of another kind is refused.
    const Acp2PacketSessionInfo_st *info = link ? Acp2LinkGetSessionInfo(link, sessionID) : nullptr;
    if (!link || (info && info->serviceType != kAcp2ServiceTypeBuffer)) {
        Acp2LogError("%s:%d Attempting to release buffer ID for non-buffer transfer session (%d)\n", __func__,
                     __LINE__, sessionID);
        return 0;
    }
    // The bitmap holds this side's IDs only: the accessory's ID 0x05 is not
    // our 0x85.
    bool own = (bufferID & 0x80) == (link->role == kAcp2LinkRoleDevice ? 0x80 : 0);
    if (!own) return 1;
    uint8_t id = bufferID & 0x7F;
    link->bufferIDBitmap[id >> 3] &= static_cast<uint8_t>(~(1u << (id & 7)));
    Acp2LinkEventNotify(link, kAcp2LinkEventBufferIDReleased, reinterpret_cast<void *>(static_cast<uintptr_t>(bufferID)));
    return 1;
}

// --- Transfers ---

int Acp2FileTransferCreate(Acp2Link_st *link, uint8_t sessionID, uint8_t bufferID, Acp2FileTransferGotCB gotCB,
                           void *gotCBUserInfo, bool recvAsStream, Acp2FileTransfer_st *xferBuff) {
    if (!xferBuff || !link) {
        Acp2LogError("%s:%d NULL link(%hhx) or xferBuff(%hhx)!\n", __func__, __LINE__, Acp2LogPtr(link),
                     Acp2LogPtr(xferBuff));
        return 0;
    }
    *xferBuff = Acp2FileTransfer_st{};
    xferBuff->link = link;
    xferBuff->session = sessionID;
    xferBuff->bufferID = bufferID;
    const Acp2PacketSessionInfo_st *info = Acp2LinkGetSessionInfo(link, sessionID);
    xferBuff->version = info ? info->version : 0;
    xferBuff->gotCB = gotCB;
    xferBuff->gotCBUserInfo = gotCBUserInfo;
    xferBuff->bStream = gotCB && recvAsStream;
    addLive(xferBuff);
    return 1;
}

int Acp2FileTransferSetType(Acp2FileTransfer_st *xfer, uint16_t type, const Acp2FileTransferTypeData_st *typeData) {
    if (!xfer) return 0;
    uint16_t len = typeData ? typeData->len : 0;
    auto invalidLen = [&] {
        Acp2LogError("%s:%d buffID=0x%X type=%d typeData.len=%d WARNING: Invalid typeData.len!\n", __func__, __LINE__,
                     xfer->bufferID, type, len);
        return 0;
    };
    if (type == 1) {
        if (len < 32 || len > kAcp2FileTransferCallUUIDMax) return invalidLen();
        xfer->type = type;
        xfer->typeData = *typeData;
        return 1;
    }
    if (isLibItemType(type)) {
        if (len <= 8 || len > 8 + kAcp2FileTransferLibUUIDMax) return invalidLen();
        xfer->type = type;
        xfer->typeData = *typeData;
        return 1;
    }
    if (isPlainType(type)) {
        if (len != 0) {
            Acp2LogError("%s:%d buffID=0x%X type=%d typeData.len=%d WARNING: Type does not require typeData!\n",
                         __func__, __LINE__, xfer->bufferID, type, len);
            return 0;
        }
        xfer->type = type;
        xfer->typeData = {};
        return 1;
    }
    Acp2LogError("%s:%d buffID=0x%X type=%d typeData.len=%d ERROR: Invalid type!\n", __func__, __LINE__, xfer->bufferID,
                 type, len);
    return 0;
}

void Acp2FileTransferSetTimerStatusCB(Acp2FileTransfer_st *xfer, Acp2FileTransferTimerStatusCB cb, void *userInfo) {
    if (!xfer) return;
    if (xfer->timerStatusCB) xfer->timerStatusCB(xfer, kAcp2FileTransferTimerStatusCleanup, xfer->timerStatusCBUserInfo);
    xfer->timerStatusCB = cb;
    xfer->timerStatusCBUserInfo = userInfo;
}

int Acp2FileTransferStart(Acp2FileTransfer_st *xfer, uint8_t *buff, uint64_t buffLen, uint64_t totalLen,
                          Acp2FileTransferEndCB endCB, void *endCBUserInfo, bool sendAsStream,
                          bool deleteBuffOnFinish) {
    if (!xfer || xfer->state != kAcp2FileTransferStateIdle || (!buff && buffLen)) return 0;
    uint32_t payloadLen = setupLength(xfer);
    if (xfer->version >= 2 && isLibItemType(xfer->type) && xfer->typeData.len <= 8) {
        Acp2LogError("%s:%d Send Buffer Setup FAILED, invalid setup data, payloadLen=%u fileXfer: session=%u "
                     "version=%u type=%u typeDataLen=%u\n",
                     __func__, __LINE__, payloadLen, xfer->session, xfer->version, xfer->type, xfer->typeData.len);
        return 0;
    }
    // The accessory's packet size may leave no room for the Setup: refused,
    // never assumed.
    if (payloadLen > kAcp2FileTransferSetupMaxLen || payloadLen > Acp2LinkGetMaxSendPayloadSize(xfer->link, nullptr)) {
        Acp2LogError("%s:%d Setup of %u bytes does not fit a packet (buffID=0x%X)\n", __func__, __LINE__, payloadLen,
                     xfer->bufferID);
        return 0;
    }
    stateChanged(xfer, kAcp2FileTransferStateSetup);
    xfer->pBuffer = xfer->pCurPos = buff;
    xfer->sentSize = 0;
    xfer->totalSize = totalLen;
    xfer->buffSize = buffLen;
    xfer->buffSentSize = 0;
    xfer->endCB = endCB;
    xfer->endCBUserInfo = endCBUserInfo;
    xfer->bDeleteBuffOnFinish = deleteBuffOnFinish;
    xfer->bStream = endCB && sendAsStream;
    xfer->setupTimestamp = Acp2FileTransferNowMs();
    timerStatus(xfer, kAcp2FileTransferTimerStatusSetupSet);

    uint8_t setup[kAcp2FileTransferSetupMaxLen] = {xfer->bufferID, kAcp2FileTransferDatagramSetup};
    put64(setup + 2, totalLen);
    if (xfer->version >= 2) {
        setup[10] = static_cast<uint8_t>(xfer->type >> 8);
        setup[11] = static_cast<uint8_t>(xfer->type);
        if (xfer->type == 1) {
            std::memcpy(setup + 12, xfer->typeData.data.callUUID, xfer->typeData.len);
        } else if (isLibItemType(xfer->type)) {
            put64(setup + 12, xfer->typeData.data.libItem.pid);
            std::memcpy(setup + 20, xfer->typeData.data.libItem.libUUID, xfer->typeData.len - 8u);
        }
    }
    stateChanged(xfer, kAcp2FileTransferStatePauseSend);
    return Acp2LinkQueueSendData(xfer->link, setup, payloadLen, xfer->session, xfer, &dataSentCB, nullptr, false);
}

int Acp2FileTransferSendNext(Acp2FileTransfer_st *xfer, uint8_t *buff, uint64_t buffLen, bool deleteBuffOnFinish,
                             bool final) {
    if (!xfer || (xfer->state != kAcp2FileTransferStateSend && xfer->state != kAcp2FileTransferStatePauseSend)) {
        Acp2LogError("%s:%d fileXfer=%hhx buffID=0x%X Wrong state to send buff=%hhx len=%hhx sent=%u/%u\n", __func__,
                     __LINE__, Acp2LogPtr(xfer), xfer ? xfer->bufferID : 0, Acp2LogPtr(buff),
                     static_cast<unsigned long long>(buffLen), xfer ? static_cast<uint32_t>(xfer->sentSize) : 0,
                     xfer ? static_cast<uint32_t>(xfer->totalSize) : 0);
        return 0;
    }
    bool wasIdle = xfer->buffSentSize >= xfer->buffSize;
    if (xfer->bDeleteBuffOnFinish && xfer->pBuffer) Acp2BuffPoolReturn(xfer->link->generalPool, xfer->pBuffer);
    xfer->pBuffer = xfer->pCurPos = buff;
    xfer->buffSize = buffLen;
    xfer->buffSentSize = 0;
    xfer->bDeleteBuffOnFinish = deleteBuffOnFinish;
    if (final) xfer->totalSize = xfer->sentSize + buffLen;
    // The previous buffer went out whole, so no data-sent callback will carry
    // on with this one: start it here.
    if (wasIdle && xfer->state == kAcp2FileTransferStateSend) sendOrFail(xfer);
    return 1;
}

int Acp2FileTransferHandleRecv(Acp2FileTransfer_st *xfer, const uint8_t *datagram, uint32_t len) {
    if (!xfer || !datagram || len < 2 || !xfer->link) return 0;
    switch (datagram[1] & 0x0F) {
        case kAcp2FileTransferDatagramSetup: return handleSetup(xfer, datagram, len);
        case kAcp2FileTransferDatagramData: return handleData(xfer, datagram, len);
        case kAcp2FileTransferDatagramStart:
            if (xfer->state == kAcp2FileTransferStateSetup || xfer->state == kAcp2FileTransferStatePauseSend) {
                xfer->setupTimestamp = 0;
                timerStatus(xfer, kAcp2FileTransferTimerStatusSetupReset);
                stateChanged(xfer, kAcp2FileTransferStateSend);
                sendOrFail(xfer);
                return 1;
            }
            if (xfer->state == kAcp2FileTransferStatePauseRecv) {
                stateChanged(xfer, kAcp2FileTransferStateRecv);
                return 1;
            }
            wrongState("Start", xfer);
            return 0;
        case kAcp2FileTransferDatagramPause:
            if (xfer->state == kAcp2FileTransferStateSend) {
                stateChanged(xfer, kAcp2FileTransferStatePauseSend);
                sendControl(xfer, kAcp2FileTransferDatagramPause);
                return 1;
            }
            if (xfer->state == kAcp2FileTransferStateRecv) {
                stateChanged(xfer, kAcp2FileTransferStatePauseRecv);
                return 1;
            }
            wrongState("Pause", xfer);
            return 0;
        case kAcp2FileTransferDatagramCancel: {
            int next;
            if (xfer->state == kAcp2FileTransferStateRecv || xfer->state == kAcp2FileTransferStatePauseRecv) {
                next = kAcp2FileTransferStateCancelRecv;
            } else if (xfer->state == kAcp2FileTransferStateSend || xfer->state == kAcp2FileTransferStatePauseSend) {
                sendControl(xfer, kAcp2FileTransferDatagramCancel);
                next = kAcp2FileTransferStateCancelSend;
            } else {
                wrongState("Cancel", xfer);
                return 0;
            }
            clearTimes(xfer);
            timerStatus(xfer, kAcp2FileTransferTimerStatusWaitEndReset);
            stateChanged(xfer, next);
            endCB(xfer);
            // A receiver hears its end only through its data callback.
            if (next == kAcp2FileTransferStateCancelRecv) offerToOwner(xfer);
            return 1;
        }
        case kAcp2FileTransferDatagramSuccess:
        case kAcp2FileTransferDatagramFailure: {
            bool success = (datagram[1] & 0x0F) == kAcp2FileTransferDatagramSuccess;
            if (xfer->state != kAcp2FileTransferStateWaitStatus) {
                wrongState(success ? "Success" : "Failure", xfer);
                return 0;
            }
            clearTimes(xfer);
            timerStatus(xfer, kAcp2FileTransferTimerStatusWaitEndReset);
            stateChanged(xfer, success ? kAcp2FileTransferStateFinishSend : kAcp2FileTransferStateFailSend);
            endCB(xfer);
            return 1;
        }
        default:
            Acp2LogError("%s:%d fileXfer=%hhx buffID=0x%X Invalid packet type! %u(0x%x) pBuffer=%hhx buffSize=%d\n",
                         __func__, __LINE__, Acp2LogPtr(xfer), xfer->bufferID, datagram[1] & 0x0F, datagram[1],
                         Acp2LogPtr(xfer->pBuffer), static_cast<int>(xfer->buffSize));
            return 0;
    }
}

int Acp2FileTransferCancel(Acp2FileTransfer_st *xfer) {
    if (!xfer) return 0;
    switch (xfer->state) {
        case kAcp2FileTransferStateSend:
        case kAcp2FileTransferStatePauseSend:
        case kAcp2FileTransferStateWaitStatus:
        case kAcp2FileTransferStateRecv:
        case kAcp2FileTransferStatePauseRecv: break;
        default: return 0;
    }
    clearTimes(xfer);
    timerStatus(xfer, kAcp2FileTransferTimerStatusWaitEndReset);
    sendControl(xfer, kAcp2FileTransferDatagramCancel);
    stateChanged(xfer, (xfer->bufferID & 0x80) ? kAcp2FileTransferStateCancelSend : kAcp2FileTransferStateCancelRecv);
    endCB(xfer);
    return 1;
}

int Acp2FileTransferResume(Acp2FileTransfer_st *xfer) {
    if (!xfer) return 0;
    if (xfer->state == kAcp2FileTransferStatePauseSend) {
        stateChanged(xfer, kAcp2FileTransferStateSend);
        sendOrFail(xfer);
        return 1;
    }
    if (xfer->state == kAcp2FileTransferStatePauseRecv) {
        stateChanged(xfer, kAcp2FileTransferStateRecv);
        return sendControl(xfer, kAcp2FileTransferDatagramStart);
    }
    return 0;
}

int Acp2FileTransferSuccess(Acp2FileTransfer_st *xfer) {
    if (!xfer || xfer->state != kAcp2FileTransferStateFinishRecv) return 0;
    xfer->setupTimestamp = 0;
    timerStatus(xfer, kAcp2FileTransferTimerStatusWaitEndReset);
    return sendControl(xfer, kAcp2FileTransferDatagramSuccess);
}

void Acp2FileTransferCleanup(Acp2FileTransfer_st *xfer) {
    if (xfer) reset(xfer, false);
}

void Acp2FileTransferDelete(Acp2FileTransfer_st *xfer) {
    if (!xfer) return;
    Acp2FileTransferCleanup(xfer);
    removeLive(xfer);
    if (xfer->link) Acp2FileTransferReleaseBufferID(xfer->link, xfer->session, xfer->bufferID);
}

void Acp2FileTransferDiscard(Acp2FileTransfer_st *xfer) {
    if (!xfer) return;
    removeLive(xfer);
    // The general pool's blocks are plain heap blocks; its record went with the link.
    if (xfer->pBuffer && (xfer->bDeleteBuffOnFinish || xfer->bIsReceive)) std::free(xfer->pBuffer);
    Acp2FileTransferTimerStatusCB cb = xfer->timerStatusCB;
    void *userInfo = xfer->timerStatusCBUserInfo;
    *xfer = Acp2FileTransfer_st{};
    // The owner's record goes as with a cleanup.
    if (cb) cb(xfer, kAcp2FileTransferTimerStatusCleanup, userInfo);
}

bool Acp2FileTransferCheckTimeout(const Acp2FileTransfer_st *xfer, uint32_t timeoutMs) {
    if (!xfer) return false;
    // Inclusive: a timer armed for timeoutMs after the timestamp fires when
    // the millisecond clock has moved exactly that far, and must find it due.
    uint32_t now = Acp2FileTransferNowMs();
    return (xfer->setupTimestamp && Acp2TimeDiff(now, xfer->setupTimestamp + timeoutMs) >= 0) ||
           (xfer->waitEndTimestamp && Acp2TimeDiff(now, xfer->waitEndTimestamp + timeoutMs) >= 0);
}

}  // namespace accessory
