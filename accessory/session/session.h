#pragma once
// One link session of a connection. The control session (service type 0)
// turns its byte stream into messages, lets through only what the accessory
// may send, and calls the handler the dispatch table names for each message
// ID. Every session transmits messages to the accessory.
//
// Parsing and the handlers run on the port's main link queue; transmits may
// come from any queue and are sent from the connection's main queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/dispatch/queue.h"

namespace accessory {

class Acp2Session : public std::enable_shared_from_this<Acp2Session> {
  public:
    // A session of the connection's link session; the control session gets
    // the dispatch table (the daemon's is Acp2MsgHandlerTable(), sorted as
    // Acp2MsgHandlerTableIsSorted checks), any other type none. Null when it
    // cannot be made.
    static std::shared_ptr<Acp2Session> createWithConnectionSessionHandlerTable(
        std::shared_ptr<Acp2Connection> connection, uint8_t sessionID, std::span<const msgHandlerEntry_> table);

    // Drops the reference to the connection (the connection's teardown).
    void shuttingDown();

    std::shared_ptr<Acp2Message> getMsgObject() const { return pMsgParser; }
    // Replaces the parser object; null is ignored.
    void setMsgObject(std::shared_ptr<Acp2Message> parser);

    // Feeds bytes of the link session: 36 while a message is incomplete, 0
    // once one was dispatched or dropped, a parse error code (the message is
    // dropped), or 12 for a session without table or parser.
    int parseAcp2MsgData(const uint8_t *data, uint16_t length, uint16_t *consumed);

    // Encodes the message and queues it for sending on the connection's main
    // queue: 0 when accepted, 91 when refused, 40 when it cannot be encoded, 12.
    int transmitAcp2Msg(Acp2Message *message);
    // As above; the connection calls notify(connection, context) on the queue
    // once the link has sent the message. Also refused before identification.
    int transmitAcp2MsgAndNotifyWithContextOnQueue(Acp2Message *message, Acp2ConnectionSendCompletion notify,
                                                   void *context, std::shared_ptr<platform::dispatch::Queue> queue);

    std::shared_ptr<Acp2Connection> getAcp2Connection() const { return pConnection.load(); }
    uint8_t sessionID() const { return _sessionID; }
    uint8_t getServiceType() const { return serviceType; }

    // Binary search of the table; null when the ID has no row.
    Acp2MsgHandler getMsgHandlerForID(uint16_t msgID) const;

    std::string description() const;

    // The message IDs that pass the gates before identification: ping,
    // identification (0x1D00–0x1D06) and authentication (0xAA00–0xAA06).
    static bool isAlwaysAllowedMsgID(uint16_t msgID);

    struct Private {};
    Acp2Session(Private, std::shared_ptr<Acp2Connection> connection, uint8_t sessionID);

  private:
    int transmit(Acp2Message *message, bool notifying, Acp2ConnectionSendCompletion notify, void *context,
                 std::shared_ptr<platform::dispatch::Queue> queue);
    void installTable(std::span<const msgHandlerEntry_> table);

    std::shared_ptr<Acp2Message> pMsgParser;
    std::atomic<std::shared_ptr<Acp2Connection>> pConnection;
    std::optional<std::span<const msgHandlerEntry_>> pHandlerList;
    uint32_t handlerCount = 0;
    uint32_t minMsgID = 0;
    uint32_t maxMsgID = 0;
    uint8_t _sessionID = 0;
    uint8_t serviceType = 0;
};

}  // namespace accessory
