#pragma once
// The credentials agent's device-link messages with the paired phone, on the
// relay service kRLYRemoteCredentialsRelayService, both ways. A message is a
// dictionary of the keys below, written as a binary property list and
// gzip-compressed; gunzipping stops at kRLYRemoteCredentialMaxMessageSize.
// Odd commands are requests; the next even number is the response, which
// copies the request's unique identifier.
//
// Local clients reach the agent on kRLYRemoteCredentialsGrantPortName and
// must hold kRLYRemoteCredentialsClientEntitlement.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/value/value.h"

namespace platform::relay {

inline constexpr const char *kRLYRemoteCredentialsRelayService = "com.ovrin.private.fusel.idscredentials";
inline constexpr const char *kRLYRemoteCredentialsGrantPortName = "com.ovrin.relay.remotecredentials.auth";
inline constexpr const char *kRLYRemoteCredentialsClientEntitlement = "com.ovrin.private.relay.remotecredentials";
// The relay service name of the chat accounts (FetchIMVD lists its accounts).
inline constexpr const char *kRLYChatrelServiceName = "com.ovrin.private.fusel.chatrel";
// The drawing-message service whose accounts FetchRA lists by type 0 only.
inline constexpr const char *kRLYVoltpadServiceName = "com.ovrin.private.fusel.voltpad";

enum RLYRemoteCredentialCommand : uint64_t {
    RLYRemoteCredentialCommandFetchPassword = 1,
    RLYRemoteCredentialCommandFetchPasswordResponse = 2,
    RLYRemoteCredentialCommandFetchAuthToken = 3,
    RLYRemoteCredentialCommandFetchAuthTokenResponse = 4,
    RLYRemoteCredentialCommandRequestPassword = 5,
    RLYRemoteCredentialCommandRequestPasswordResponse = 6,
    RLYRemoteCredentialCommandRequestAuthToken = 7,
    RLYRemoteCredentialCommandRequestAuthTokenResponse = 8,
    RLYRemoteCredentialCommandFetchIMVD = 9,
    RLYRemoteCredentialCommandFetchIMVDResponse = 10,
    RLYRemoteCredentialCommandRequestDeviceInfo = 11,
    RLYRemoteCredentialCommandRequestDeviceInfoResponse = 12,
    RLYRemoteCredentialCommandRequestIDStatus = 13,
    RLYRemoteCredentialCommandRequestIDStatusResponse = 14,
    RLYRemoteCredentialCommandAccountSyncMessage = 15,
    RLYRemoteCredentialCommandAccountSyncMessageResponse = 16,
    RLYRemoteCredentialCommandFetchRA = 17,
    RLYRemoteCredentialCommandFetchRAResponse = 18,
};

// The name of a request command ("RLYRemoteCredentialCommandFetchPassword"…);
// empty for any other number.
const char *RLYRemoteCredentialCommandName(uint64_t command);

inline constexpr const char *RLYRemoteCredentialKeyCommand = "c";
inline constexpr const char *RLYRemoteCredentialKeyUniqueID = "u";
inline constexpr const char *RLYRemoteCredentialKeyProfileID = "pid";
inline constexpr const char *RLYRemoteCredentialKeyUserName = "un";
inline constexpr const char *RLYRemoteCredentialKeyService = "s";
inline constexpr const char *RLYRemoteCredentialKeyRequestID = "rid";
inline constexpr const char *RLYRemoteCredentialKeyOutServiceID = "osid";
inline constexpr const char *RLYRemoteCredentialKeyOutSelfID = "oself";
inline constexpr const char *RLYRemoteCredentialKeyPasswordOrToken = "pt";
inline constexpr const char *RLYRemoteCredentialKeyBadPassword = "bp";
inline constexpr const char *RLYRemoteCredentialKeyShowForgotPassword = "sfp";
inline constexpr const char *RLYRemoteCredentialKeyShouldRememberPassword = "srp";
inline constexpr const char *RLYRemoteCredentialKeyWasCancelled = "wc";
inline constexpr const char *RLYRemoteCredentialKeyWasSavedInKeychain = "wsk";
inline constexpr const char *RLYRemoteCredentialKeyForgotPasswordClicked = "fpc";
inline constexpr const char *RLYRemoteCredentialKeyChatrelAccountInfo = "cai";
inline constexpr const char *RLYRemoteCredentialKeyIdentifier = "id";
inline constexpr const char *RLYRemoteCredentialKeyEncryptionKey = "ek";
inline constexpr const char *RLYRemoteCredentialKeyEncryptionClassAKey = "eka";
inline constexpr const char *RLYRemoteCredentialKeyEncryptionClassCKey = "ekc";
inline constexpr const char *RLYRemoteCredentialKeySuccess = "ok";
inline constexpr const char *RLYRemoteCredentialKeyPrivateDeviceData = "pdd";
inline constexpr const char *RLYRemoteCredentialKeyDeviceName = "dn";
inline constexpr const char *RLYRemoteCredentialKeyHardwareVersion = "hw";
inline constexpr const char *RLYRemoteCredentialKeyIDs = "ids";
inline constexpr const char *RLYRemoteCredentialKeyLightQuery = "lq";
inline constexpr const char *RLYRemoteCredentialKeyAllowQuery = "aq";
inline constexpr const char *RLYRemoteCredentialKeyIdStatusUpdates = "isu";
inline constexpr const char *RLYRemoteCredentialKeyFromURI = "fu";
inline constexpr const char *RLYRemoteCredentialKeySyncPayload = "sp";
// The receiver reads the requested service types under this text.
inline constexpr const char *RLYRemoteCredentialKeyServiceTypes = "serviceTypes";
inline constexpr const char *RLYRemoteCredentialKeyAccountMap = "am";

inline constexpr size_t kRLYRemoteCredentialMaxMessageSize = 16u * 1024 * 1024;

// The message's data: encoded, then compressed. Empty when it cannot be encoded.
std::optional<Bytes> RLYRemoteCredentialEncodeMessage(const Value &message);
// Gunzips when compressed (at most kRLYRemoteCredentialMaxMessageSize), then
// decodes; empty for anything that is not a dictionary within bounds.
std::optional<Value> RLYRemoteCredentialDecodeMessage(const Bytes &data);

}  // namespace platform::relay
