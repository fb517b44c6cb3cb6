#pragma once
// globalnoticed: the relay of distributed notifications
// (platform/notify/distributed_protocol.h has the wire).

#include <memory>
#include <string>

#include "system/services/globalnoticed/qfdnnbx_server.h"

namespace sys {

inline constexpr const char *kGlobalNoticeServiceName = "com.ovrin.distributed_notifications@1v3";

// A started server on the service, making a ClientOfLocalNoteServer for
// every connection; it logs "LocalNoteServer '<service>' became invalid"
// when it ends.
std::shared_ptr<_QFDNNBXServer> startGlobalNoticeServer(const std::string &serviceName = kGlobalNoticeServiceName);

// Writes every client's registrations, held messages and sandbox refusals
// as debug records of ("com.ovrin.globalnoticed.agent", "debug-info").
void writeDiagnosticDump(const _QFDNNBXServer &server);

}  // namespace sys
