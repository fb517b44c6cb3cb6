/*
 * Frames test messages for sending and rebuilds them from whatever pieces the link delivers.
 * Sending builds header and data in one temporary buffer and queues it on the link. Receiving is a
 * small state machine kept in the session between calls: it skips refused data, gathers a header,
 * or fills the current message, and one call may pass through all three several times. The rebuilt
 * message belongs to the session and exists only until the receive callback returns.
 */
#include "accessory/link/test_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "accessory/link/link.h"
#include "accessory/link/link_log.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

// Puts the session back to having no message; msgTotalLen 0 is what makes the receiver expect a
// header next. With no buffer held the delete does nothing.
void clearMessage(Acp2TestSession_st *s) {
    delete s->buffer;
    s->buffer = nullptr;
    s->writePos = nullptr;
    s->msgTotalLen = 0;
    s->buffered = 0;
}

// Widens each byte before shifting, so a high first byte does not land in a signed int: 00 01 00
// 00 gives 65536.
uint32_t readBE32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

Acp2TestSession_st *Acp2TestSessionCreate2(Acp2Link_st *link, uint8_t sessionID, uint32_t value,
                                           Acp2TestSessionRecvCB recvDataCB, Acp2TestSession_st *testSessBuff) {
    PLATFORM_ASSERT(testSessBuff != nullptr);
    *testSessBuff = Acp2TestSession_st{};
    testSessBuff->link = link;
    testSessBuff->sessionID = sessionID;
    testSessBuff->value = value;
    testSessBuff->recvDataCB = recvDataCB;
    testSessBuff->maxMessageLen = kAcp2TestSessionDefaultMaxMessageLen;
    return testSessBuff;
}

void Acp2TestSessionReset(Acp2TestSession_st *testSess) {
    if (!testSess) return;
    clearMessage(testSess);
    testSess->headerLen = 0;
    testSess->discarding = 0;
}

void Acp2TestSessionSetMaxMessageLength(Acp2TestSession_st *testSess, uint32_t maxDataLen) {
    if (testSess) testSess->maxMessageLen = maxDataLen;
}

int Acp2TestSessionSend(Acp2TestSession_st *testSess, uint8_t byte0, uint8_t byte1, const uint8_t *data,
                        uint32_t dataLen, Acp2PacketCallback sentCB, void *context, Acp2PacketCallback releasedCB) {
    // The upper bound keeps the frame size from wrapping: a length of 0xFFFFFFFA plus the 6 header
    // bytes would come out as 0.
    if (!testSess || !data || dataLen == 0 || dataLen > UINT32_MAX - kAcp2TestSessionHeaderLen) return 0;
    std::vector<uint8_t> frame;
    try {
        frame.resize(dataLen + kAcp2TestSessionHeaderLen);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    frame[0] = byte0;
    frame[1] = byte1;
    // Writes the length high byte first, with shifts of 24, 16, 8 and 0, to match readBE32.
    for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(dataLen >> (24 - 8 * i));
    std::memcpy(frame.data() + kAcp2TestSessionHeaderLen, data, dataLen);
    // The link cuts the frame into packets of its largest send payload.
    return Acp2LinkQueueSendData(testSess->link, frame.data(), static_cast<uint32_t>(frame.size()),
                                 testSess->sessionID, context, sentCB, releasedCB, false);
}

void Acp2TestSessionHandleRecv(Acp2TestSession_st *s, const uint8_t *data, uint32_t len) {
    if (!s || !data) return;
    while (len > 0) {
        // The count lasts across calls: a refused length of 100000 with 500 bytes at hand leaves
        // 99500 to skip, and only then is a header looked for again.
        if (s->discarding) {
            const uint32_t skip = std::min(len, s->discarding);
            s->discarding -= skip;
            data += skip;
            len -= skip;
            continue;
        }
        if (s->msgTotalLen == 0) {
            // Gather the header, which may come in pieces.
            const uint32_t take = std::min<uint32_t>(len, kAcp2TestSessionHeaderLen - s->headerLen);
            std::memcpy(s->header + s->headerLen, data, take);
            s->headerLen = static_cast<uint8_t>(s->headerLen + take);
            data += take;
            len -= take;
            if (s->headerLen < kAcp2TestSessionHeaderLen) return;
            // Cleared as soon as the header is whole, so the next message gathers its own from the
            // start.
            s->headerLen = 0;
            const uint32_t dataLen = readBE32(s->header + 2);
            if (dataLen > s->maxMessageLen || dataLen > UINT32_MAX - kAcp2TestSessionHeaderLen) {
                Acp2LogError("%s:%d Could not allocate buffer size %u\n", __func__, __LINE__, dataLen);
                // Skipping exactly the announced data keeps the stream in step, so the following
                // message is still read from its true header.
                s->discarding = dataLen;
                continue;
            }
            try {
                s->buffer = new std::vector<uint8_t>(dataLen + kAcp2TestSessionHeaderLen);
            } catch (const std::bad_alloc &) {
                Acp2LogError("%s:%d Could not allocate buffer size %u\n", __func__, __LINE__, dataLen);
                s->buffer = nullptr;
                s->discarding = dataLen;
                continue;
            }
            std::memcpy(s->buffer->data(), s->header, kAcp2TestSessionHeaderLen);
            s->msgTotalLen = dataLen + kAcp2TestSessionHeaderLen;
            s->buffered = kAcp2TestSessionHeaderLen;
            s->writePos = s->buffer->data() + s->buffered;
        }
        // Never takes more than this message lacks; the rest of the input goes round the loop as
        // the next header. A message of length 0 takes nothing and completes right here.
        const uint32_t take = std::min(len, s->msgTotalLen - s->buffered);
        if (take) std::memcpy(s->writePos, data, take);
        s->writePos += take;
        s->buffered += take;
        data += take;
        len -= take;
        if (s->buffered == s->msgTotalLen) {
            // The callback must copy what it wants to keep, since the buffer is freed as soon as
            // it returns.
            if (s->recvDataCB) s->recvDataCB(s);
            clearMessage(s);
        }
    }
}

}  // namespace accessory
