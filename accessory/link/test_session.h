#pragma once
// The link's test session (service type 3): framed test messages of any
// length over the link. A message is a 6-byte header (two caller bytes and
// the big-endian data length) and the data; only the first packet of a
// message holds the header. Received messages are put back together and
// handed to the receive callback whole, header included.
//
// A message longer than the session's limit is refused (its data skipped),
// a length that would wrap with its header too; a header split across
// packets is held until it is complete. Everything runs on the link's queue.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "accessory/link/packet.h"

namespace accessory {

struct Acp2Link_st;
struct Acp2TestSession_st;

constexpr uint32_t kAcp2TestSessionHeaderLen = 6;
// Default for the longest message data a test session takes.
constexpr uint32_t kAcp2TestSessionDefaultMaxMessageLen = 64 * 1024;

typedef void (*Acp2TestSessionRecvCB)(Acp2TestSession_st *testSess);

struct Acp2TestSession_st {
    Acp2Link_st *link;
    uint32_t value;         // the caller's
    uint32_t msgTotalLen;   // header included; 0 without a message in progress
    uint32_t buffered;      // bytes of the message held so far
    std::vector<uint8_t> *buffer;
    uint8_t *writePos;
    Acp2TestSessionRecvCB recvDataCB;
    uint8_t sessionID;
    uint32_t maxMessageLen;                         // data bytes
    uint8_t header[kAcp2TestSessionHeaderLen];      // a header still arriving
    uint8_t headerLen;
    uint32_t discarding;  // data bytes of a refused message still to skip
};

// Fills testSessBuff (which must be given) and returns it.
Acp2TestSession_st *Acp2TestSessionCreate2(Acp2Link_st *link, uint8_t sessionID, uint32_t value,
                                           Acp2TestSessionRecvCB recvDataCB, Acp2TestSession_st *testSessBuff);
// Frees a partly received message and clears the receive state.
void Acp2TestSessionReset(Acp2TestSession_st *testSess);
void Acp2TestSessionSetMaxMessageLength(Acp2TestSession_st *testSess, uint32_t maxDataLen);
// Queues one message; 0 for no session, no data or length 0 (or a length
// that does not fit the frame), else the link's queueing result.
int Acp2TestSessionSend(Acp2TestSession_st *testSess, uint8_t byte0, uint8_t byte1, const uint8_t *data,
                        uint32_t dataLen, Acp2PacketCallback sentCB, void *context, Acp2PacketCallback releasedCB);
void Acp2TestSessionHandleRecv(Acp2TestSession_st *testSess, const uint8_t *data, uint32_t len);

// The message being handed to the receive callback: buffer and total length.
inline const uint8_t *Acp2TestSessionMessage(const Acp2TestSession_st *s) {
    return s->buffer ? s->buffer->data() : nullptr;
}
inline uint32_t Acp2TestSessionMessageLen(const Acp2TestSession_st *s) { return s->msgTotalLen; }

}  // namespace accessory
