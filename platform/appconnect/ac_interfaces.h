#pragma once
// The two object interfaces between a wrist app and the daemon, as
// platform::proxy interfaces:
//
// "ACNBXManagerDaemonProtocol", exported by the daemon for each app:
//   sessionReadyForInitialStateForClientPairingID:supportsActiveDeviceSwitch:withErrorHandler:
//                                       (QFString?, bool, reply(error?))
//   sendMessage:clientPairingID:acceptanceHandler:
//                                       (ACMessageRequest | ACMessageResponse, QFString?,
//                                        reply(bool accepted, bool allowMore))
//   updateApplicationContext:clientPairingID:errorHandler:   (QFData, QFString?, reply(error?))
//   transferFile:sandboxToken:clientPairingID:errorHandler:  (QFDictionary, QFString, QFString?, reply(error?))
//   transferUserInfo:withURL:clientPairingID:errorHandler:   (QFDictionary, QFString, QFString?, reply(error?))
//   cancelSendWithIdentifier:           (QFString)
//   cancelAllOutstandingMessages
//   acknowledge{File,FileResult,UserInfo,UserInfoResult}IndexWithIdentifier:clientPairingID:
//                                       (QFString, QFString?)
// "ACNBXPrivateManagerClientProtocol", exported by the private peer:
//   isExtensionPrivileged:completionHandler:   (QFString, reply(bool privileged, error?))
//   handlePingForExtensionBundleID:            (QFString)
//   handlePairedSyncComplicationsStartedWithCompletionHandler:  (reply(error?))
// "ACNBXPrivateManagerDaemonProtocol", exported by the daemon for the private peer:
//   fakeIncomingPayloadOnSubService:ofType:clientData:resource:resourceSandboxToken:completionHandler:
//                                       (QFString, QFString, QFData?, QFString? path, QFString, reply(error?))
//   reconnect
// "ACNBXManagerClientProtocol", exported by the app:
//   handleSessionStateChanged:          (ACSessionState)
//   handleMessageSendingAllowed
//   handleRequest: / handleResponse:    (ACMessageRequest / ACMessageResponse)
//   handleSentMessageWithIdentifier:error:  (QFString, error?)
//   handle{ApplicationContext,UserInfoResult,IncomingUserInfo,FileResult,IncomingFile}WithPairingID:
//                                       (QFString?)

#include <memory>

#include "platform/proxy/interface.h"

namespace platform::appconnect {

inline constexpr const char *kDaemonProtocolName = "ACNBXManagerDaemonProtocol";
inline constexpr const char *kClientProtocolName = "ACNBXManagerClientProtocol";
inline constexpr const char *kPrivateClientProtocolName = "ACNBXPrivateManagerClientProtocol";
inline constexpr const char *kPrivateDaemonProtocolName = "ACNBXPrivateManagerDaemonProtocol";

// The interfaces with the classes each argument allows.
std::shared_ptr<proxy::Interface> ACDaemonInterface();
std::shared_ptr<proxy::Interface> ACClientInterface();
std::shared_ptr<proxy::Interface> ACPrivateClientInterface();
std::shared_ptr<proxy::Interface> ACPrivateDaemonInterface();

}  // namespace platform::appconnect
