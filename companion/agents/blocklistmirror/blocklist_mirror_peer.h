#pragma once
// The agent's clients: IPC requests on kCMFAgentServiceName, each a
// dictionary with an event code and, for codes 0, 1 and 3, an item.
//   0 add (change notice when added)    1 remove (change notice when removed)
//   2 list → {response: {result: [item dictionaries]}}
//   3 test → {response: {result: bool}}
//   other codes: an empty reply
// A client holds one of the three private entitlements, else it is cancelled.

#include <memory>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kBlocklistMirrorAVChatEntitlement = "com.ovrin.private.avchatagent.communicationsfilter";
inline constexpr const char *kBlocklistMirrorCallFilterEntitlement = "com.ovrin.private.incomingcallfilter";

// The payload the request's reply carries (null for none), and whether the
// list changed. Outside input: never fails.
struct BlocklistMirrorResult {
    platform::Value response;
    bool shouldPostDidChange = false;
};
BlocklistMirrorResult BlocklistMirrorProcessRequest(const platform::Value &message);

bool BlocklistMirrorPeerIsEntitled(const platform::ipc::Connection &connection);
void BlocklistMirror_peer_event_handler(const std::shared_ptr<platform::ipc::Connection> &connection,
                                        const platform::Value &event);

}  // namespace companion
