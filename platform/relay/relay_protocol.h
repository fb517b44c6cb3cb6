#pragma once
// How the relay's client library talks to corvel-relayd: IPC dictionaries
// on kRelayServiceName (requests carry "op") and on kRegistryServiceName.
// Internal to the relay; clients use RLYService and TRPairedDeviceRegistry.
//
// Relay service, one connection per RLYService:
//   {op: "open", service}                    reply {ok, error?, devices, accounts}
//   {op: "send", id, kind, destination, priority, options (the caller's
//    send options), type and resp (protobuf), body (Data) or dict, meta and
//    file (an Fd of the file to send) for a resource}
//                                           reply {ok, error?}
//    acks (optional): ack and outcomeAck requests that waited for this
//    send; the relay takes them after the send, whatever its answer
//   {op: "cancel", id}                       reply {ok, error?}
//   {op: "ack", id, device}                  one-way: the client took an incoming message
//   {op: "outcomeAck", seq}                  one-way: the client heard an outcome
//   {op: "subServices", list}                one-way
//   {op: "switchAck", token}                 one-way: every delegate acknowledged a switch
//   {op: "openStream", destination, name, transport, priority}
//                                           reply {ok, error?, fd (the device stream's socket)}
//                                           once the phone's end has joined, or after
//                                           kRLYDeviceConnectionOpenTimeout
// The phone's side of a stream (kRLYPhoneLinkEntitlement, no service opened):
//   {op: "streamJoin", token, fd}            reply {ok, error?}: the socket whose other end
//                                           the phone keeps, for the "stream" frame of that token
// A request other than open on a connection that has opened no service is
// refused with {ok: false, error, notOpen: true}: it did nothing, and a
// client that had opened the service (a relay restarted under it) opens it
// again and asks once more.
// Events from the daemon on that connection (one-way, "event"):
//   {event: "incoming", id, device, kind, type, resp, body | dict | path and
//    meta, context}
//   {event: "outcome", id, code (0: sent), seq, store, context}
//   {event: "delivered", id, seq, store, context}
// Outcomes are kept until acknowledged by seq, and sent again to a client
// that opens the service. A seq is unique under one store (the identity of
// the relay's store file); a store made anew numbers from 1 again.
//   {event: "devices", devices, accounts, changed: [what]}  what: "devices",
//    "connected", "nearby", "accounts"
//   {event: "switch", token, device}
// A device is a dictionary of kDevice… keys; a context of kContext… keys.
//
// Registry service:
//   {op: "subscribe"}            reply {snapshot}; then events {event: name of
//                                the notification, userInfo, snapshot}
//   {op: "snapshot"}             reply {snapshot}
//   {op: "advertise", mode ("oob" | "passcode"), name}   reply {error?}
//   {op: "abort", reason}        reply {}
//   {op: "unpair", device?, options}  reply {error?} once the unpair has begun
//   {op: "setActive", device}    reply {error?} once the switch is done
//   {op: "oobKey"}               reply {key?}
// A snapshot: {devices: [{id, properties}], active?, status, compatibilityState}.

namespace platform::relay::protocol {

inline constexpr const char *kOp = "op";
inline constexpr const char *kEvent = "event";
inline constexpr const char *kOk = "ok";
inline constexpr const char *kError = "error";

inline constexpr const char *kOpOpen = "open";
inline constexpr const char *kOpSend = "send";
inline constexpr const char *kOpCancel = "cancel";
inline constexpr const char *kOpAck = "ack";
inline constexpr const char *kOpSubServices = "subServices";
inline constexpr const char *kOpSwitchAck = "switchAck";
inline constexpr const char *kOpOutcomeAck = "outcomeAck";
inline constexpr const char *kOpOpenStream = "openStream";
inline constexpr const char *kOpStreamJoin = "streamJoin";

inline constexpr const char *kEventIncoming = "incoming";
inline constexpr const char *kEventOutcome = "outcome";
inline constexpr const char *kEventDelivered = "delivered";
inline constexpr const char *kEventDevices = "devices";
inline constexpr const char *kEventSwitch = "switch";

inline constexpr const char *kService = "service";
inline constexpr const char *kId = "id";
inline constexpr const char *kKind = "kind";
inline constexpr const char *kType = "type";
inline constexpr const char *kResp = "resp";
inline constexpr const char *kBody = "body";
inline constexpr const char *kDict = "dict";
inline constexpr const char *kMeta = "meta";
inline constexpr const char *kFile = "file";
inline constexpr const char *kPath = "path";
inline constexpr const char *kDestination = "destination";
inline constexpr const char *kPriority = "priority";
inline constexpr const char *kOptions = "options";
inline constexpr const char *kCode = "code";
inline constexpr const char *kContext = "context";
inline constexpr const char *kDevice = "device";
inline constexpr const char *kDevices = "devices";
inline constexpr const char *kAccounts = "accounts";
inline constexpr const char *kChanged = "changed";
inline constexpr const char *kToken = "token";
inline constexpr const char *kList = "list";
inline constexpr const char *kSeq = "seq";
inline constexpr const char *kStore = "store";
inline constexpr const char *kFd = "fd";
inline constexpr const char *kTransport = "transport";
inline constexpr const char *kNotOpen = "notOpen";
inline constexpr const char *kAcks = "acks";

// Device entries.
inline constexpr const char *kDeviceID = "id";
inline constexpr const char *kDeviceName = "name";
inline constexpr const char *kDeviceModel = "model";
inline constexpr const char *kDeviceProductVersion = "productVersion";
inline constexpr const char *kDeviceBuildVersion = "buildVersion";
inline constexpr const char *kDeviceDefault = "default";
inline constexpr const char *kDeviceActive = "active";
inline constexpr const char *kDeviceConnected = "connected";
inline constexpr const char *kDeviceNearby = "nearby";

// Context entries.
inline constexpr const char *kContextService = "serviceIdentifier";
inline constexpr const char *kContextSubService = "subService";
inline constexpr const char *kContextOutgoingResponse = "outgoingResponseIdentifier";
inline constexpr const char *kContextIncomingResponse = "incomingResponseIdentifier";
inline constexpr const char *kContextDestination = "originalDestinationDevice";
inline constexpr const char *kContextFromID = "fromID";
inline constexpr const char *kContextExpectsResponse = "expectsPeerResponse";

// Registry.
inline constexpr const char *kOpSubscribe = "subscribe";
inline constexpr const char *kOpSnapshot = "snapshot";
inline constexpr const char *kOpAdvertise = "advertise";
inline constexpr const char *kOpAbort = "abort";
inline constexpr const char *kOpUnpair = "unpair";
inline constexpr const char *kOpSetActive = "setActive";
inline constexpr const char *kOpOOBKey = "oobKey";
inline constexpr const char *kSnapshot = "snapshot";
inline constexpr const char *kUserInfo = "userInfo";
inline constexpr const char *kMode = "mode";
inline constexpr const char *kName = "name";
inline constexpr const char *kReason = "reason";
inline constexpr const char *kKey = "key";
inline constexpr const char *kProperties = "properties";
inline constexpr const char *kActive = "active";
inline constexpr const char *kStatus = "status";
inline constexpr const char *kCompatibilityState = "compatibilityState";
// The name advertised for pairing, while advertising.
inline constexpr const char *kAdvertisingName = "advertisingName";

}  // namespace platform::relay::protocol
