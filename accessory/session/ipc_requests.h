#pragma once
// The request handler of accylinkd's IPC service, the same for every peer
// connection, on the server's listener queue. It reads "requestType", does
// the work (mostly on a port or a connection) and sends the reply on the
// peer connection.
//
// Who may ask what: transport traffic and transport events ("dataArrived",
// "transportLeft", "EAProtocolTransportNotification",
// "BTAccessoryAttachNotification") come only from a peer holding
// kAccylinkdTransportEntitlement; every other request only from a peer
// holding kAccylinkdClientEntitlement (server.h). Anything else is refused
// with a log line and, where the request has a reply, no reply.

#include <memory>
#include <string_view>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace accessory {

void _nbx_accylinkd_handle_incoming_request(const std::shared_ptr<platform::ipc::Connection> &peer,
                                            const platform::Value &event);

// True for the requests of the transport daemon.
bool Acp2IsTransportDaemonRequest(std::string_view requestType);

}  // namespace accessory
