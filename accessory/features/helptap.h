#pragma once
// Helptap: an accessory switches on the setting that lets it drive Helptap
// (0x5400, off with 0x5401) and subscribes to Helptap's state (0x5402 to
// 0x5404): the device sends the state (0x5403) at once and at every
// change. The connection's end leaves the accessory switch off.

#include <memory>
#include <mutex>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartHelptap = 0x5400,
    kAcp2MsgStopHelptap = 0x5401,
    kAcp2MsgStartHelptapInformation = 0x5402,
    kAcp2MsgHelptapInformation = 0x5403,
    kAcp2MsgStopHelptapInformation = 0x5404,
};

class Acp2MsgHelptap : public std::enable_shared_from_this<Acp2MsgHelptap> {
  public:
    static std::shared_ptr<Acp2MsgHelptap> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MsgHelptap();

    bool helptapNotificationsStarted();
    // Subscribing sends the current state at once.
    void setHelptapNotificationsStarted(bool on);
    void shuttingDown();
    std::shared_ptr<Acp2Connection> connection();
    std::string description();

    struct Private {};
    Acp2MsgHelptap(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    void _sendHelptapNotification();  // on _helptapQ
    void _helptapToggled();

    std::shared_ptr<platform::dispatch::Queue> _helptapQ;
    bool _helptapNotificationsStarted = false;  // on _helptapQ
    std::mutex connectionMutex_;
    std::shared_ptr<Acp2Connection> _connection;  // under connectionMutex_
    platform::notify::Center::Token observer_ = 0;
};

// The handler of 0x5400, 0x5401, 0x5402 and 0x5404: 0, or -1.
int Acp2MsgHelptapHandler(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
