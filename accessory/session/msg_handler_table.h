#pragma once
// The control session's dispatch table: one row per message ID that has a
// handler, sorted by ascending ID, each ID once. Each message family adds
// its rows to the table in msg_handler_table.cpp as it lands; the table is
// its own library (accessory_msg_table), above the families' handlers.

#include <cstdint>
#include <span>

namespace accessory {

class Acp2Message;
class Acp2Session;

// Handles one complete received message (the session's parser object, not
// yet reset) and may reply through the session; 0 when handled, any other
// value is only logged.
using Acp2MsgHandler = int (*)(Acp2Message *message, Acp2Session *session);

struct msgHandlerEntry_ {
    uint16_t msgID;
    Acp2MsgHandler handler;
};

// The table the control session installs.
std::span<const msgHandlerEntry_> Acp2MsgHandlerTable();

// Ascending IDs, no ID twice.
constexpr bool Acp2MsgHandlerTableIsSorted(std::span<const msgHandlerEntry_> table) {
    for (size_t i = 1; i < table.size(); ++i)
        if (table[i - 1].msgID >= table[i].msgID) return false;
    return true;
}

}  // namespace accessory
