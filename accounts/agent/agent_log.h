#pragma once
// signinbroker's logs: lines to the system log with their source position and
// queue, records through one structured handle, and the masked account name
// every line shows in place of the name.

#include <optional>
#include <string>

#include "platform/log/log.h"

namespace accounts {

inline constexpr const char *kOvrinIDLogIdent = "signinbroker";
inline constexpr const char *kOvrinIDLogFacility = "com.ovrin.coreservices.ovrinidauth";
inline constexpr unsigned kOvrinIDLogFilterMask = 63;  // emergency to notice

// Opens the system-log client once; every other call here opens it first.
void __OvrinIDOpenLog();
bool __OvrinIDLogLevelEnabled(int level);
// Writes "SERVER <message> (<function>()/<file> #<line>) <queue>"; returns
// the system log's result (0 written).
int __OvrinIDLog(int level, const char *sourcePath, const char *function, int line, const char *message);
const platform::log::Handle &__OvrinIDLogHandle();
std::string __OvrinIDRedactedAccountName(const std::optional<std::string> &name);
std::string __OvrinIDKeychainStatusText(int status);

}  // namespace accounts

#define OVRINID_LOG(level, message) ::accounts::__OvrinIDLog((level), __FILE__, __func__, __LINE__, (message))
