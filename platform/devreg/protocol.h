#pragma once
// The protocol between corvel-devregd and its clients, over the IPC service
// kServiceName. The client library (devreg.h, power.h, publisher.h,
// launch_events.h, control.h) is its only intended speaker; this header is
// what both sides share.
//
// Requests are dictionaries with "op" (a string below), sent with a reply.
// Every reply holds "status" (Int, an IOReturn) and, on success, the entries
// named. Entries travel as summaries {"id": UInt, "class": String,
// "classes": [String, … most derived first], "name": String}.
//
// Registry (any client):
//   hello                        -
//   root                         → entry
//   lookupPath  path             → entry
//   match       matching         → entries (registration order)
//   entryInfo   id               → entry
//   properties  id               → properties
//   property    id key           → value (absent when the entry has none)
//   search      id plane key options → value
//   parent      id plane         → entry
//   children    id plane         → entries
//   path        id plane         → path
//   setProperties id properties  (entitlement: see io_types.h)
//   addMatching token type matching → entries already matching (none for
//                                   IOServiceTerminate); later: "matching" events
//   addInterest token id interest → later: "interest" events
//   removeNotification token
//   open        id type          → connect
//   close       connect
//   call        connect selector scalars structure scalarOutputs
//               structureOutputSize → scalars structure
//   setNotificationPort connect type port reference
// Power (power.h):
//   registerPower token → rootPort;  deregisterPower token
//   allowPowerChange / cancelPowerChange  argument
//   assertionCreate type level name details reason timeout timeoutAction → assertion
//   assertionRelease assertion;  assertions → assertions
//   reboot flags
// Matching launch events (launch_events.h): checkInEvents stream
// Control (control.h, entitlement kControlEntitlement):
//   sleep force timeout → acknowledged timedOut (pids);  wake
//   battery [level maxCapacity charging external] ; reboots → requests
//   button usagePage usage down → delivered (the clients that heard it)
// Owners (publisher.h, entitlement kPublishEntitlement):
//   publish  class superclasses name parent plane properties userClients → id
//   update   id properties remove;  terminate id;  message id message argument
//   publishResource key;  async connect type arguments data
//
// Events from the daemon to a client (one-way): {"event": "matching",
// "token", "entries"}, {"event": "interest", "token", "id", "message",
// "argument"}, {"event": "power", "token", "message", "argument"},
// {"event": "async", "port", "reference", "type", "arguments", "data"},
// {"event": "launchEvent", "stream", "name", "IOMatchLaunchServiceID"}.
//
// Requests from the daemon to an owner, with a reply {"status", …}:
// {"request": "open" | "call" | "setProperties", "id", "connect", "type",
// "selector", "scalars", "structure", "scalarOutputs", "structureOutputSize",
// "properties", "caller": {"pid", "uid", "gid", "executable"}}; and one-way
// {"request": "close", "connect"}.
//
// Anything malformed is answered kIOReturnBadArgument; it never ends the
// daemon or the connection.

namespace platform::devreg::protocol {

inline constexpr const char *kServiceName = "com.ovrin.corvel-devregd";

inline constexpr const char *kOp = "op";
inline constexpr const char *kStatus = "status";
inline constexpr const char *kEvent = "event";
inline constexpr const char *kRequest = "request";

inline constexpr const char *kId = "id";
inline constexpr const char *kClass = "class";
inline constexpr const char *kClasses = "classes";
inline constexpr const char *kSuperclasses = "superclasses";
inline constexpr const char *kName = "name";
inline constexpr const char *kEntry = "entry";
inline constexpr const char *kEntries = "entries";
inline constexpr const char *kPath = "path";
inline constexpr const char *kPlane = "plane";
inline constexpr const char *kParent = "parent";
inline constexpr const char *kMatching = "matching";
inline constexpr const char *kKey = "key";
inline constexpr const char *kValue = "value";
inline constexpr const char *kOptions = "options";
inline constexpr const char *kProperties = "properties";
inline constexpr const char *kRemove = "remove";
inline constexpr const char *kToken = "token";
inline constexpr const char *kType = "type";
inline constexpr const char *kInterest = "interest";
inline constexpr const char *kMessage = "message";
inline constexpr const char *kArgument = "argument";
inline constexpr const char *kConnect = "connect";
inline constexpr const char *kSelector = "selector";
inline constexpr const char *kScalars = "scalars";
inline constexpr const char *kStructure = "structure";
inline constexpr const char *kScalarOutputs = "scalarOutputs";
inline constexpr const char *kStructureOutputSize = "structureOutputSize";
inline constexpr const char *kPort = "port";
inline constexpr const char *kReference = "reference";
inline constexpr const char *kArguments = "arguments";
inline constexpr const char *kData = "data";
inline constexpr const char *kUserClients = "userClients";
inline constexpr const char *kReadOnlySelectors = "readOnlySelectors";
inline constexpr const char *kCaller = "caller";
inline constexpr const char *kRootPort = "rootPort";
inline constexpr const char *kAssertion = "assertion";
inline constexpr const char *kAssertions = "assertions";
inline constexpr const char *kLevel = "level";
inline constexpr const char *kDetails = "details";
inline constexpr const char *kReason = "reason";
inline constexpr const char *kTimeout = "timeout";
inline constexpr const char *kTimeoutAction = "timeoutAction";
inline constexpr const char *kFlags = "flags";
inline constexpr const char *kForce = "force";
inline constexpr const char *kAcknowledged = "acknowledged";
inline constexpr const char *kTimedOut = "timedOut";
inline constexpr const char *kPrevented = "prevented";
inline constexpr const char *kCancelledBy = "cancelledBy";
inline constexpr const char *kRequests = "requests";
inline constexpr const char *kStream = "stream";
inline constexpr const char *kLevelPercent = "level";
inline constexpr const char *kMaxCapacity = "maxCapacity";
inline constexpr const char *kCharging = "charging";
inline constexpr const char *kExternal = "external";
inline constexpr const char *kPid = "pid";
inline constexpr const char *kUid = "uid";
inline constexpr const char *kGid = "gid";
inline constexpr const char *kExecutable = "executable";

// Ops.
inline constexpr const char *kOpHello = "hello";
inline constexpr const char *kOpRoot = "root";
inline constexpr const char *kOpLookupPath = "lookupPath";
inline constexpr const char *kOpMatch = "match";
inline constexpr const char *kOpEntryInfo = "entryInfo";
inline constexpr const char *kOpProperties = "properties";
inline constexpr const char *kOpProperty = "property";
inline constexpr const char *kOpSearch = "search";
inline constexpr const char *kOpParent = "parent";
inline constexpr const char *kOpChildren = "children";
inline constexpr const char *kOpPath = "path";
inline constexpr const char *kOpSetProperties = "setProperties";
inline constexpr const char *kOpAddMatching = "addMatching";
inline constexpr const char *kOpAddInterest = "addInterest";
inline constexpr const char *kOpRemoveNotification = "removeNotification";
inline constexpr const char *kOpOpen = "open";
inline constexpr const char *kOpClose = "close";
inline constexpr const char *kOpCall = "call";
// {"op": "mapMemory", "connect", "type"} → {"status", "memory": descriptor}
inline constexpr const char *kOpMapMemory = "mapMemory";
inline constexpr const char *kMemory = "memory";
inline constexpr const char *kOpSetNotificationPort = "setNotificationPort";
inline constexpr const char *kOpRegisterPower = "registerPower";
inline constexpr const char *kOpDeregisterPower = "deregisterPower";
inline constexpr const char *kOpAllowPowerChange = "allowPowerChange";
inline constexpr const char *kOpCancelPowerChange = "cancelPowerChange";
inline constexpr const char *kOpAssertionCreate = "assertionCreate";
inline constexpr const char *kOpAssertionRelease = "assertionRelease";
inline constexpr const char *kOpAssertions = "assertions";
inline constexpr const char *kOpReboot = "reboot";
inline constexpr const char *kOpCheckInEvents = "checkInEvents";
inline constexpr const char *kOpSleep = "sleep";
inline constexpr const char *kOpWake = "wake";
inline constexpr const char *kOpBattery = "battery";
inline constexpr const char *kOpSecureElement = "secureElement";  // faults of the secure element (secure_element_device.h)
inline constexpr const char *kOpBluetoothHci = "bluetoothHci";  // the HCI controller's settings and record (server/bluetooth_hci_device.h)
inline constexpr const char *kOpQSPStorage = "qspStorage";  // the flash controller's lists (server/storage_device.h)
inline constexpr const char *kOpReboots = "reboots";
inline constexpr const char *kOpButton = "button";  // a button of the built-in "buttons" goes down or up
inline constexpr const char *kUsagePage = "usagePage";
inline constexpr const char *kUsage = "usage";
inline constexpr const char *kDown = "down";
inline constexpr const char *kDelivered = "delivered";
inline constexpr const char *kOpPublish = "publish";
inline constexpr const char *kOpUpdate = "update";
inline constexpr const char *kOpTerminate = "terminate";
inline constexpr const char *kOpMessage = "message";
inline constexpr const char *kOpPublishResource = "publishResource";
inline constexpr const char *kOpAsync = "async";

// Events.
inline constexpr const char *kEventMatching = "matching";
inline constexpr const char *kEventInterest = "interest";
inline constexpr const char *kEventPower = "power";
inline constexpr const char *kEventAsync = "async";
inline constexpr const char *kEventLaunch = "launchEvent";

// Requests to owners.
inline constexpr const char *kRequestOpen = "open";
inline constexpr const char *kRequestCall = "call";
// {"request": "memory", "id", "connect", "type", "caller"} → {"status", "memory"}
inline constexpr const char *kRequestMemory = "memory";
inline constexpr const char *kRequestSetProperties = "setProperties";
inline constexpr const char *kRequestClose = "close";

}  // namespace platform::devreg::protocol
