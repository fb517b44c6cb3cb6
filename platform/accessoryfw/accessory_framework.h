#pragma once
// What the accessory daemon and the apps' side of the accessory framework
// agree on: the folder of app-protocol session sockets and the socket path
// of one session. The folder is the daemon's own (mode 0700), so no other
// user can reach a session socket.

#include <cstdint>
#include <string>

namespace platform::accessoryfw {

// Protocols of the platform's own accessories: they never make the device
// look for an app (a regular expression, matched anywhere, ignoring case).
inline constexpr const char *WhitelistedProtocolPattern = "^com\\.ovrin\\.";

// The framework's accessory client service: the app side of accessory
// features (the screen reader's accessory support among them) takes the
// daemon's requests there, each a dictionary with "requestType".
inline constexpr const char *kAccessoryClientServiceName = "com.ovrin.accessoryframework.client";

// <runtime folder>/accessory-sessions
std::string AppProtocolPipeDirectory();
// Creates the folder owner-only, or narrows an existing one to 0700; false
// when it cannot be made so (another owner, or not a folder).
bool PrepareAppProtocolPipeDirectory();
// <folder>/ea-<connection ID>-<session ID>
std::string AppToAppSocketPath(uint32_t connectionID, uint16_t sessionID);

}  // namespace platform::accessoryfw
