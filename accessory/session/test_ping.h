#pragma once
// The test ping of the control session (message 0x0000): echoed back as it
// came, before identification too.

#include "accessory/session/message.h"
#include "accessory/session/session.h"

namespace accessory {

constexpr uint16_t kAcp2MsgTestPing = 0x0000;

int msgTestPingHandler(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
