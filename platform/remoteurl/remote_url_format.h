#pragma once
// The request and reply of the messaging stack's URL agents (chatfetchagent
// loads on the wrist, relayfetchagent through the paired phone or directly):
// one IPC dictionary per request, its reply on the same connection.
//
// Request: kIMRemoteURLRequestKey holds the archived URL request
// (archived_objects.h, read admitting that class alone); the nine options
// below are booleans, integers (milliseconds for the keep-alive times) and
// a string; a key that is absent reads as false, 0 or none. The boolean
// kIMRemoteURLPublicAddressesOnlyKey, written only when true, has the load
// connect to public addresses only (relayfetchagent's loads for the phone,
// redirects included). A message with
// kIMRemoteURLMockResponseKey instead (an archived IMMockURLResponse)
// stores a mock and gets no reply.
//
// Reply: kIMRemoteURLResultDataKey (the body, when any), kIMRemoteURLResponseKey
// (archived response, when any), kIMRemoteURLErrorKey (archived error of a
// failed load) and kIMRemoteURLStatusCodeKey (0 when no response came).

namespace platform::remoteurl {

// The client entitlement of both agents (a boolean).
inline constexpr const char *kIMRemoteURLConnectionEntitlement = "com.ovrin.private.chatcore.imremoteurlconnection";
// relayfetchagent also admits holders of this one.
inline constexpr const char *kRLYRemoteURLConnectionEntitlement = "com.ovrin.private.relay.remoteurlconnection";
// Mocks are taken only from holders of this one, and only while the test
// harness setting is on (mock_url_response.h).
inline constexpr const char *kIMRemoteURLMockEntitlement = "com.ovrin.private.chatcore.imremoteurlconnection.mock";

// chatfetchagent's service, and relayfetchagent's grant port.
inline constexpr const char *kIMRemoteURLAgentServiceName = "com.ovrin.imbedrock.chatfetchagent";
inline constexpr const char *kRLYRemoteURLConnectionDaemonAuthGrantPortName = "com.ovrin.relay.remoteurlconnection.auth";

// relayfetchagent's own failures: 1 the request could not be sent to the
// phone, 2 no answer came within 20 s after it was sent.
inline constexpr const char *RLYRemoteURLConnectionErrorDomain = "RLYRemoteURLConnectionErrorDomain";

inline constexpr const char *kIMRemoteURLRequestKey = "request";
inline constexpr const char *kIMRemoteURLTryForceCellularKey = "tryForceCellular";
inline constexpr const char *kIMRemoteURLAlwaysForceCellularKey = "alwaysForceCellular";
inline constexpr const char *kIMRemoteURLRequireRLYHostKey = "requireRLYHost";
inline constexpr const char *kIMRemoteURLShouldUsePipeliningKey = "shouldUsePipelining";
inline constexpr const char *kIMRemoteURLConcurrentConnectionsKey = "concurrentConnections";
inline constexpr const char *kIMRemoteURLDisableKeepAliveKey = "disableKeepAlive";
inline constexpr const char *kIMRemoteURLKeepAliveWifiKey = "keepAliveWifi";
inline constexpr const char *kIMRemoteURLKeepAliveCellKey = "keepAliveCell";
inline constexpr const char *kIMRemoteURLDataUsageBundleIdentifierKey = "dataUsageBundleIdentifier";
inline constexpr const char *kIMRemoteURLPublicAddressesOnlyKey = "publicAddressesOnly";
inline constexpr const char *kIMRemoteURLMockResponseKey = "mockResponse";

inline constexpr const char *kIMRemoteURLResultDataKey = "resultData";
inline constexpr const char *kIMRemoteURLResponseKey = "response";
inline constexpr const char *kIMRemoteURLErrorKey = "error";
inline constexpr const char *kIMRemoteURLStatusCodeKey = "statusCode";

}  // namespace platform::remoteurl
