#include "accessory/session/session.h"

#include <cstdint>
#include <new>
#include <vector>

#include "accessory/link/packet.h"
#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"

namespace accessory {
namespace {

using platform::log::Level;

constexpr int32_t kIdentificationStateIdentified = 5;
constexpr int32_t kAuthStatePassed = 4;

uint8_t lowByte(const void *p) { return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

Acp2Session::Acp2Session(Private, std::shared_ptr<Acp2Connection> connection, uint8_t sessionID)
    : pMsgParser(std::make_shared<Acp2Message>()), pConnection(std::move(connection)), _sessionID(sessionID) {}

std::shared_ptr<Acp2Session> Acp2Session::createWithConnectionSessionHandlerTable(
    std::shared_ptr<Acp2Connection> connection, uint8_t sessionID, std::span<const msgHandlerEntry_> table) {
    if (!connection) return nullptr;
    std::shared_ptr<Acp2Session> session;
    try {
        session = std::make_shared<Acp2Session>(Private{}, connection, sessionID);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    session->serviceType = static_cast<uint8_t>(connection->serviceTypeForSessionID(sessionID));
    if (session->serviceType == kAcp2ServiceTypeControl)
        session->installTable(table);
    else
        Acp2CoreLog(Level::Default, "[Acp2Session initWithConnection] Unknown serviceType:%02X", session->serviceType);
    return session;
}

void Acp2Session::installTable(std::span<const msgHandlerEntry_> table) {
    pHandlerList = table;
    handlerCount = static_cast<uint32_t>(table.size());
    minMsgID = table.empty() ? 0 : table.front().msgID;
    maxMsgID = table.empty() ? 0 : table.back().msgID;
}

void Acp2Session::shuttingDown() { pConnection.store(nullptr); }

void Acp2Session::setMsgObject(std::shared_ptr<Acp2Message> parser) {
    if (parser) pMsgParser = std::move(parser);
}

bool Acp2Session::isAlwaysAllowedMsgID(uint16_t id) {
    return id == 0x0000 || (id >= 0x1D00 && id <= 0x1D06) || (id >= 0xAA00 && id <= 0xAA06);
}

Acp2MsgHandler Acp2Session::getMsgHandlerForID(uint16_t id) const {
    if (!pHandlerList || id < minMsgID || id > maxMsgID) return nullptr;
    const std::span<const msgHandlerEntry_> &rows = *pHandlerList;
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(handlerCount) - 1;
    while (high >= low) {
        int64_t mid = (low + high) / 2;
        uint16_t rowID = rows[static_cast<size_t>(mid)].msgID;
        if (id < rowID)
            high = mid - 1;
        else if (id == rowID)
            return rows[static_cast<size_t>(mid)].handler;
        else
            low = mid + 1;
    }
    return nullptr;
}

int Acp2Session::parseAcp2MsgData(const uint8_t *data, uint16_t length, uint16_t *consumed) {
    if (consumed) *consumed = 0;
    // The handler may replace the parser; this one stays alive until it is reset.
    std::shared_ptr<Acp2Message> parser = pMsgParser;
    if (!pHandlerList || !parser) {
        Acp2CoreLog(Level::Error, "%s:%d ERROR NO pHandlerList(%hhx) or pMsgParser(%hhx)", __func__, __LINE__,
                    pHandlerList ? uint8_t{1} : uint8_t{0}, lowByte(parser.get()));
        return kAcp2ENOMEM;
    }
    uint16_t used = 0;
    int result = parser->parseMsgBuffer(0, data, length, &used);
    if (consumed) *consumed = used;
    if (result == kAcp2EINPROGRESS) return result;
    if (result != kAcp2Success) {
        parser->reinit();
        return result;
    }

    uint16_t msgID = parser->getMsgID();
    std::shared_ptr<Acp2Connection> connection = getAcp2Connection();
    bool allowed = isAlwaysAllowedMsgID(msgID) ||
                   (connection && connection->authenticationState() == kAuthStatePassed &&
                    connection->identificationState() == kIdentificationStateIdentified &&
                    connection->isMessageSentByAccessory(msgID));
    if (!allowed) {
        Acp2CoreLog(Level::Default, "[Acp2Session parseAcp2MsgData] msgID:%04X, NOT IDENTIFIED FOR !", msgID);
    } else if (Acp2MsgHandler handler = getMsgHandlerForID(msgID)) {
        int status = handler(parser.get(), this);
        if (status != 0)
            Acp2CoreLog(Level::Default, "[Acp2Session parseAcp2MsgData] msgID:%04X message handler status:%02X", msgID,
                        status);
    } else {
        Acp2CoreLog(Level::Default, "[Acp2Session parseAcp2MsgData] msgID:%04X, NO MSG HANDLER !", msgID);
    }
    parser->reinit();
    return kAcp2Success;
}

int Acp2Session::transmitAcp2Msg(Acp2Message *message) { return transmit(message, false, nullptr, nullptr, nullptr); }

int Acp2Session::transmitAcp2MsgAndNotifyWithContextOnQueue(Acp2Message *message, Acp2ConnectionSendCompletion notify,
                                                            void *context,
                                                            std::shared_ptr<platform::dispatch::Queue> queue) {
    return transmit(message, true, std::move(notify), context, std::move(queue));
}

int Acp2Session::transmit(Acp2Message *message, bool notifying, Acp2ConnectionSendCompletion notify, void *context,
                          std::shared_ptr<platform::dispatch::Queue> queue) {
    const char *name = notifying ? "[Acp2Session transmitAcp2Msg:andNotify:withContext:onQueue:]"
                                 : "[Acp2Session transmitAcp2Msg]";
    if (!message) return kAcp2ENOMSG;
    std::shared_ptr<Acp2Connection> connection = getAcp2Connection();
    if (!connection) {
        Acp2CoreLog(Level::Error, "%s ERROR: no connection, msgID:%04X", name, message->getMsgID());
        return kAcp2ENOMSG;
    }
    uint16_t msgID = message->getMsgID();
    if (serviceType == kAcp2ServiceTypeControl && !isAlwaysAllowedMsgID(msgID)) {
        bool declared = connection->isMessageRcvdByAccessory(msgID);
        if (!declared || (notifying && connection->identificationState() != kIdentificationStateIdentified))
            return kAcp2ENOMSG;
    }
    uint16_t length = message->getRawMsgLength();
    if (length == 0) {
        Acp2CoreLog(Level::Error, "%s ERROR: Msg size invalid !", name);
        return kAcp2EMSGSIZE;
    }
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(length);
    } catch (const std::bad_alloc &) {
        Acp2CoreLog(Level::Error, "%s ERROR: Memory alloc failed !", name);
        return kAcp2ENOMEM;
    }
    uint16_t encoded = message->generateRawMsgBuffer(buffer.data());
    buffer.resize(encoded);

    std::shared_ptr<platform::dispatch::Queue> mainQueue = connection->MainQueue();
    if (!mainQueue) {
        Acp2CoreLog(Level::Error, "%s ERROR: no MainQueue, msgID:%04X", name, msgID);
        return kAcp2ENOMSG;
    }
    mainQueue->async([connection, self = shared_from_this(), msg = message->weak_from_this().lock(),
                      buffer = std::move(buffer), notifying, notify = std::move(notify), context,
                      queue = std::move(queue), name] {
        if (buffer.empty()) return;
        uint32_t n = static_cast<uint32_t>(buffer.size());
        bool sent = notifying ? connection->SendDataForSessionDataLenAndNotifyWithContextOnQueue(
                                    self->_sessionID, buffer.data(), n, notify, context, queue)
                              : connection->SendDataForSessionDataLen(self->_sessionID, buffer.data(), n);
        if (!sent) Acp2CoreLog(Level::Error, "%s ERROR: SendDataForSession:... failed! msg=%@", name, msg);
    });
    return kAcp2Success;
}

std::string Acp2Session::description() const {
    return platform::format("<Acp2Session %p sessionID:%u serviceType:%u>", static_cast<const void *>(this),
                            _sessionID, serviceType);
}

}  // namespace accessory
