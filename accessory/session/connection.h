#pragma once
// The accessory connection as the message layer and the protocol manager see
// it: one accessory protocol session over one port, which owns the port's
// sessions, holds the identification and authentication state, and sends
// session data through the port's link.
//
// These are the operations the control session, the messages and the
// protocol manager call. The connection proper (its feature objects, its
// life cycle, the connection list) completes this class; the operations
// stay virtual so that tests can stand in for a connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"

namespace accessory {

class Acp2Session;
class Acp2Connection;

// Completion of a notifying send, called on the queue the sender named.
using Acp2ConnectionSendCompletion = std::function<void(const std::shared_ptr<Acp2Connection> &connection,
                                                        void *context)>;

class Acp2Connection : public std::enable_shared_from_this<Acp2Connection> {
  public:
    virtual ~Acp2Connection() = default;

    // --- Link access ---
    // Service type of a negotiated link session: 0 control, 1 buffer, 2 app protocol, 3 test.
    virtual int32_t serviceTypeForSessionID(uint8_t sessionID) = 0;
    // The port's main link queue, or null without a port.
    virtual std::shared_ptr<platform::dispatch::Queue> MainQueue() = 0;
    virtual std::shared_ptr<Acp2Session> ControlSession() = 0;

    // --- What the control session's gates ask ---
    virtual int32_t identificationState() = 0;  // 5: identified
    // authState of the connection's authentication status (4: passed); 0 without one.
    virtual int32_t authenticationState() = 0;
    // Whether the connection has an authentication status object (AuthStatus).
    virtual bool hasAuthStatus() = 0;
    // Membership in the identification's messagesSentByAccessorySet and
    // messagesRcvdByAccessorySet; false without identification information.
    virtual bool isMessageSentByAccessory(uint16_t msgID) = 0;
    virtual bool isMessageRcvdByAccessory(uint16_t msgID) = 0;

    // --- Sending on a link session; true when the link took the data ---
    virtual bool SendDataForSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(
        uint8_t sessionID, const uint8_t *data, uint32_t length, Acp2ConnectionSendCompletion notify, void *context,
        std::shared_ptr<platform::dispatch::Queue> queue) = 0;

    // --- In-order session payloads, from the protocol manager ---
    virtual bool ProcessControlSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool ProcessBufferSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool ProcessEASessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool ProcessTestSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;

    virtual std::string description() const {
        return platform::format("<Acp2Connection %p>", static_cast<const void *>(this));
    }

  protected:
    Acp2Connection() = default;
};

}  // namespace accessory
