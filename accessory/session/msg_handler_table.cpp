#include "accessory/session/msg_handler_table.h"

#include <array>

namespace accessory {
namespace {

// Rows in ascending message-ID order. The table grows as the message
// families land (ping, identification and authentication, app protocols,
// the feature services); until then the control session parses and gates
// every message and drops it with "NO MSG HANDLER". With rows, write it as
//   constexpr auto kRows = std::to_array<msgHandlerEntry_>({{0x0000, msgTestPingHandler}, ...});
constexpr std::array<msgHandlerEntry_, 0> kRows{};

static_assert(Acp2MsgHandlerTableIsSorted(kRows), "message handler rows must be sorted by message ID");

}  // namespace

std::span<const msgHandlerEntry_> Acp2MsgHandlerTable() { return kRows; }

}  // namespace accessory
