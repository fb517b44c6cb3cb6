#pragma once
// For an event handler that may put work off while more of its
// connection's messages are about to be handled (a store that lets them
// share one commit).

namespace platform::ipc {

// Inside a connection's event handler: whether more received messages of
// that connection are handled right after this one, in the same turn of
// its queue. False anywhere else.
bool moreMessagesFollow();

}  // namespace platform::ipc
