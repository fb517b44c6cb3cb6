#pragma once
// Answering a request on its reply (createReply): the result and, when
// there is one, a text under the key the service names; a request sent
// without a reply context is answered with nothing.

#include <string>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace platform::ipc {

inline void sendResult(Connection &peer, Value &reply, bool result, const std::string &text = {},
                       const char *textKey = "reason") {
    if (reply.isNull()) return;
    reply.set("result", result);
    if (!text.empty()) reply.set(textKey, text);
    peer.send(reply);
}

}  // namespace platform::ipc
