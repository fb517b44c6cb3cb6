#pragma once
// The reporting client library: what a process that reports real-time
// communication metrics shares with the reporting daemon. The key strings
// of session information, user information, messages and hierarchy
// tokens, the backend names of store bags, the error domain, the library's
// version, the store-bag verification key resource and the two interfaces
// that cross a session's connection.

#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/interface.h"
#include "platform/value/value.h"

namespace platform::rtcreporting {

// The daemon's service and the entitlement its clients need.
inline constexpr const char *kRTCReportingServiceName = "com.ovrin.callmetricsd";
inline constexpr const char *kRTCReportingEntitlement = "com.ovrin.private.callmetricsd";

inline constexpr const char *kRTCReportingErrorDomain = "com.ovrin.rtcreporting.error";

// Session information.
inline constexpr const char *kRTCReportingSessionInfoSessionID = "RTCSessionID";
inline constexpr const char *kRTCReportingSessionInfoClientType = "RTCClientType";
inline constexpr const char *kRTCReportingSessionInfoClientVersion = "RTCClientVersion";
inline constexpr const char *kRTCReportingSessionInfoRequireUserInfo = "RTCRequireUserInfo";
inline constexpr const char *kRTCReportingSessionInfoBatchEvent = "RTCBatchEvent";
inline constexpr const char *kRTCReportingSessionInfoHierarchyToken = "RTCHierarchyToken";

// The hierarchy entry of session information.
inline constexpr const char *kRTCReportingHierarchyTokenTokenID = "RTCTokenID";
inline constexpr const char *kRTCReportingHierarchyTokenLevel = "RTCLevel";

// User information.
inline constexpr const char *kRTCReportingUserInfoClientName = "RTCClientName";
inline constexpr const char *kRTCReportingUserInfoServiceName = "RTCServiceName";

// A client message.
inline constexpr const char *kRTCReportingMessageParametersCategory = "RTCCategory";
inline constexpr const char *kRTCReportingMessageParametersType = "RTCType";
inline constexpr const char *kRTCReportingMessageParametersPayload = "RTCPayload";
inline constexpr const char *kRTCReportingMessageParametersFlag = "RTCFlag";

// What a backend gets of a message: the hierarchy's shared data and the
// client's payload.
inline constexpr const char *kRTCReportingMessageBlobSharedData = "SharedData";
inline constexpr const char *kRTCReportingMessageBlobClientData = "ClientData";

// Backend names, the keys of a store bag's section.
inline constexpr const char *kRTCReportingBackendDashboard = "dashboard";
inline constexpr const char *kRTCReportingBackendUploadServer = "upload";
inline constexpr const char *kRTCReportingBackendHTTPPost = "httppost";
inline constexpr const char *kRTCReportingBackendHTTPPost2 = "httppost2";
inline constexpr const char *kRTCReportingBackendPowerlog = "powerlog";
inline constexpr const char *kRTCReportingBackendQRS = "qrs";
inline constexpr const char *kRTCReportingBackendOWD = "owd";

// The library's bundle: its version ("CFBundleVersion" of its Info.plist
// under the data root; none when it cannot be read) and the DER of the RSA
// public key that verifies store bags (its resource "publicKey.der").
inline constexpr const char *kRTCReportingBundlePath = "/System/Library/PrivateFrameworks/RTCReporting.framework";
std::optional<std::string> bundleVersion();
std::string publicKeyPath();
std::optional<Bytes> publicKeyData();

// A stable identifier of this device for reports, one per consent mode:
// respecting the user's diagnostics consent (true) or overriding it
// (false). Made at first use and kept in the reporting preference domain,
// so every process on the device, the daemon's included, gets the same
// one; a stored value that is not a UUID is replaced.
std::string getPersistentIdentifierForDNU(bool respectDNU);

// The interfaces of a session's connection: the daemon exports the first,
// the client the second (its aggregation block).
inline constexpr const char *kClientSessionInterfaceName = "ClientSessionInterface";
inline constexpr const char *kClientSessionReplyInterfaceName = "ClientSessionReplyInterface";
std::shared_ptr<proxy::Interface> clientSessionInterface();
std::shared_ptr<proxy::Interface> clientSessionReplyInterface();

}  // namespace platform::rtcreporting
