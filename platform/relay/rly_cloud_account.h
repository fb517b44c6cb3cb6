#pragma once
// The messaging relay's account side: its share of a login answer (the
// relay part under kRLYDelegateKey), what it makes of it (parse, account
// properties), its service defaults, and its cloud services' sign-in,
// modify, update and sign-out, which corvel-relayd takes (and records) from
// holders of kRLYCloudAccountsEntitlement.
//
// Relay service requests (no service opened):
//   {op: "cloudSignIn", username, token?, password?, accountInfo?, status?, handles?}
//   {op: "cloudModify", username}
//   {op: "cloudUpdate", accountID, defaults}
//   {op: "cloudSignOut"}
//   {op: "cloudCalls"}   reply {calls: what was asked, in order, each with its "op"
//                         (a token or password only as "hasToken"/"hasPassword")}

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::relay {

inline constexpr const char *kRLYCloudAccountsEntitlement = "com.ovrin.corvel-relayd.cloud-accounts";

// Where a login answer carries the relay's part.
inline constexpr const char *kRLYDelegateKey = "com.ovrin.relay";
// Handles are "<prefix><address>".
inline constexpr const char *kRLYIdentifierPrefix = "rly:";
inline constexpr int64_t kRLYHandleStatusVetted = 5051;

// Keys of a parsed relay part (the server's response).
inline constexpr const char *kRLYServerResponseOvrinIDKey = "ovrin-id";
inline constexpr const char *kRLYServerResponseProfileIDKey = "profile-id";
inline constexpr const char *kRLYServerResponseRealmUserIDKey = "realm-user-id";
inline constexpr const char *kRLYServerResponseAuthTokenKey = "auth-token";
inline constexpr const char *kRLYServerResponseSelfHandleKey = "self-handle";
inline constexpr const char *kRLYServerResponseHandlesKey = "handles";
inline constexpr const char *kRLYServerResponseAccountInfoKey = "account-info";
inline constexpr const char *kRLYServerResponseAccountExistsKey = "account-exists";
inline constexpr const char *kRLYServerResponseStatusKey = "status";
inline constexpr const char *kRLYServerResponseAlertKey = "alert";

// Keys of a relay account's properties (the authentication dictionary).
inline constexpr const char *kRLYAuthOvrinIDKey = "RLYOvrinID";
inline constexpr const char *kRLYAuthProfileIDKey = "RLYProfileID";
inline constexpr const char *kRLYAuthSelfHandleKey = "RLYSelfHandle";
inline constexpr const char *kRLYAuthHandlesKey = "RLYHandles";
inline constexpr const char *kRLYAuthAccountInfoKey = "RLYAccountInfo";
inline constexpr const char *kRLYAuthStatusKey = "RLYStatus";

// Keys of the service defaults.
inline constexpr const char *kRLYServiceDefaultsAccountIDKey = "AccountID";
inline constexpr const char *kRLYServiceDefaultsAuthorizationIDKey = "AuthorizationID";
inline constexpr const char *kRLYServiceDefaultsSelfHandleKey = "SelfHandle";
inline constexpr const char *kRLYServiceDefaultsInvisibleAliasesKey = "InvisibleAliases";
inline constexpr const char *kRLYServiceDefaultsVettedAliasesKey = "VettedAliases";

// The relay part as the server sent it, kept to what the relay knows, each
// of its kind (outside data: strings and lists are bounded, entries of the
// wrong kind left out). Empty when it is no dictionary.
Value::Dictionary RLYParseAuthenticationResponse(const Value &relayPart);
// A parsed part as a relay account's properties.
Value::Dictionary RLYAccountPropertiesFromParsedResponse(const Value::Dictionary &parsed);
// The account property that holds a server-response key's value.
std::string RLYAccountPropertyKeyForServerResponseKey(const std::string &key);

// The cloud services, through corvel-relayd; false with the relay's error.
bool RLYCloudSignIn(const std::string &username, const std::optional<std::string> &token,
                    const std::optional<std::string> &password, const Value &accountInfo, const Value &status,
                    const Value &handles, Error *error = nullptr);
bool RLYCloudModify(const std::string &username, Error *error = nullptr);
bool RLYCloudUpdate(const std::string &accountID, const Value::Dictionary &defaults, Error *error = nullptr);
bool RLYCloudSignOut(Error *error = nullptr);
// What corvel-relayd was asked so far (tests and the control).
std::optional<Value::Array> RLYRecordedCloudCalls(Error *error = nullptr);

}  // namespace platform::relay
