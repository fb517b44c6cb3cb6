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

// The named distributed notification centre on which the accessory daemon
// tells apps of their accessories' changes and feature events
// (platform::notify::DistributedCenter::centerNamed); apps listen there.
inline constexpr const char *AccessoryAppNotificationCenterName = "com.ovrin.accessoryframework.apps";

// The framework's accessory client service: the app side of accessory
// features (the screen reader's accessory support among them) takes the
// daemon's requests there, each a dictionary with "requestType".
inline constexpr const char *kAccessoryClientServiceName = "com.ovrin.accessoryframework.client";

// The screen reader's requests there: {"requestType": "Narrio", "Narrio":
// "Action" or "SystemPropertyChange", "userInfo": a binary property list of
// a dictionary with the keys below}. Answers go back to the accessory daemon
// as its request "ACPAppAccessibilityResponse" with the same kind of
// dictionary (a reader property or an item property, and its value).
inline constexpr const char *kNarrioRequestType = "Narrio";
inline constexpr const char *kNarrioKeyConnectionID = "connectionID";
inline constexpr const char *kNarrioKeyAction = "action";
inline constexpr const char *kNarrioKeyContext = "context";
inline constexpr const char *kNarrioKeyText = "text";
inline constexpr const char *kNarrioKeyProperty = "property";  // a reader property, with "value"
inline constexpr const char *kNarrioKeyItemProperty = "itemProperty";
inline constexpr const char *kNarrioKeyValue = "value";
// Reader properties and item properties as the service numbers them.
inline constexpr int64_t kNarrioPropertyEnabled = 1, kNarrioPropertyVolume = 2, kNarrioPropertyRate = 3;
inline constexpr int64_t kNarrioItemLabel = 1, kNarrioItemValue = 2, kNarrioItemHint = 3, kNarrioItemTraits = 5;
// Actions that start and stop the answers: reader state, item descriptions.
inline constexpr int64_t kNarrioActionStartItemUpdates = 25, kNarrioActionStopItemUpdates = 26,
                         kNarrioActionStartUpdates = 27, kNarrioActionStopUpdates = 28;
// What the service asks of the peers it takes requests from.
inline constexpr const char *kAccessoryClientEntitlement = "com.ovrin.accessoryframework.client";

// <runtime folder>/accessory-sessions
std::string AppProtocolPipeDirectory();
// Creates the folder owner-only, or narrows an existing one to 0700; false
// when it cannot be made so (another owner, or not a folder).
bool PrepareAppProtocolPipeDirectory();
// <folder>/ea-<connection ID>-<session ID>
std::string AppToAppSocketPath(uint32_t connectionID, uint16_t sessionID);

}  // namespace platform::accessoryfw
