#include "accessory/session/test_ping.h"

#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "accessory/session/result_codes.h"

namespace accessory {

int msgTestPingHandler(Acp2Message *message, Acp2Session *session) {
    using platform::log::Level;
    if (!message) {
        Acp2CoreLog(Level::Error, "%s: pMsg:%hhx NULL message pointer!\n", __func__, static_cast<uint8_t>(0));
        return kAcp2ENOMSG;
    }
    Acp2CoreLog(Level::Default, "%s: Test Ping Message, pMsg:%hhx, msgID:%04X, msgLen:%04X\n", __func__,
                static_cast<uint8_t>(reinterpret_cast<uintptr_t>(message)), message->getMsgID(), message->getMsgLen());
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (connection)
        Acp2CoreLog(Level::Default, "%s: port=%s connection=%s", __func__,
                    connection->port() ? connection->port()->Name() : std::string("none"), connection->description());
    return session ? session->transmitAcp2Msg(message) : kAcp2ENOMSG;
}

}  // namespace accessory
