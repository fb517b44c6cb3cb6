#pragma once
// The authentication kit's contexts and controllers: a request to the
// identity servers for a password-equivalent token (PET) and service tokens,
// described by an AuthenticationContext and run by an AuthenticationController,
// and the device records that name a device to those servers.
//
// The kit never prompts on this platform: a context that does not prevent
// interaction behaves as one that does. A request is a POST of a binary
// property list to the "AuthenticationURL" of the root's
// "/etc/corvel/identity-servers.plist" (or setServerURL):
//   {"username", "altDSID"?, "password"? (password form), "account-token"?
//    (the kit's token for the name, when it holds one), "companion-device"?
//    (a record's dictionary), "companion-attestation"? (data: the paired
//    phone's answer to the kit), "services": [identifiers], "proxied": bool,
//    "update-tokens": bool, "client-info", "service-type"? (Int),
//    "desired-tokens"? ([names])}
// and the answer a property list:
//   {"status": Int, "status-message"?, "pet"?, "service-tokens"?: {id: text},
//    "altDSID"?}
// A status of -7003 is the user cancelling: the error's code is then
// kAuthenticationErrorUserCancelled, any other is kAuthenticationErrorRefused.
// Passwords, PETs and tokens travel only in bodies, never in a log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::authkit {

inline constexpr const char *kAuthenticationErrorDomain = "com.ovrin.authkit";
enum AuthenticationErrorCode : int64_t {
    kAuthenticationErrorNoServer = -7010,    // no identity server configured, or the request could not go
    kAuthenticationErrorBadAnswer = -7011,   // the server failed or answered what the kit cannot read
    kAuthenticationErrorRefused = -7012,     // the server refused (its status under "status")
    kAuthenticationErrorNoUsername = -7013,  // the context names no user
    kAuthenticationErrorUserCancelled = -7003,  // the user cancelled (a server status of -7003 plays it)
};

// Keys of the results dictionary.
inline constexpr const char *kAuthenticationPasswordKey = "password";            // the PET (text)
inline constexpr const char *kAuthenticationServiceTokensKey = "service-tokens";  // {service: token}
inline constexpr const char *kAuthenticationAlternateDSIDKey = "altDSID";         // the account's (text)

// A device as the identity servers are told of it. Link type 2 is a device
// that reaches the servers through its paired companion.
struct DeviceRecord {
    std::optional<std::string> serverFriendlyDescription;
    std::optional<std::string> uniqueDeviceIdentifier;
    int64_t linkType = 0;

    // This device: its server-facing description and unique identifier.
    static DeviceRecord currentDevice();
    Value toValue() const;
    static std::optional<DeviceRecord> fromValue(const Value &value);
    // The record as a binary property list; nothing when it cannot be written.
    std::optional<Bytes> serializedData() const;
    static std::optional<DeviceRecord> fromSerializedData(const Bytes &data);
    bool operator==(const DeviceRecord &) const = default;
};

// What one authentication asks for. Fields are added as the kit's callers
// need them (the prompts' texts among them); unset ones are not sent.
struct AuthenticationContext {
    std::string username;
    std::optional<std::string> altDSID;
    bool isUsernameEditable = true;
    std::optional<DeviceRecord> companionDevice;
    bool shouldPreventInteractiveAuth = false;
    bool shouldUpdatePersistentServiceTokens = false;
    std::optional<std::string> password;
    bool isProxyingForApp = false;
    std::vector<std::string> serviceIdentifiers;
    // The kind of service the tokens are for (0: none said), and the kit's
    // internal tokens wanted (none: the kit's choice).
    int64_t serviceType = 0;
    std::optional<std::vector<std::string>> desiredInternalTokens;

    // Says which parts are present, never a password.
    std::string description() const;
};

class AuthenticationController {
  public:
    using Completion = std::function<void(std::optional<Value::Dictionary> results, const Error &error)>;
    // Runs the authentication on a background thread; the completion runs
    // there, once. With a companion device, the paired phone is asked for
    // its attestation first, waiting at most attestationTimeout().
    void authenticateWithContextCompletion(const AuthenticationContext &context, Completion completion) const;

    static void setServerURL(std::optional<std::string> url);
    static std::optional<std::string> serverURL();
    // "CompanionAttestationTimeout" seconds in the kit's preference domain
    // "com.ovrin.authkit" (default 10).
    static std::chrono::milliseconds attestationTimeout();
    // How long the server may take (default 60 s).
    static void setTimeout(std::chrono::milliseconds timeout);

    // The paired phone's attestation for the record; tests put their own
    // source in place (none: the phone is asked over the relay).
    using AttestationSource = std::function<std::optional<Bytes>(const DeviceRecord &companion)>;
    static void setAttestationSourceForTesting(std::optional<AttestationSource> source);
};

// The identity servers' settings file under the root, and one entry of it.
inline constexpr const char *kIdentityServersPath = "/etc/corvel/identity-servers.plist";
std::optional<std::string> identityServerURL(const std::string &key);

// Asks the paired phone for its attestation over the relay; nothing when
// the phone is not there or does not answer within the time-out.
std::optional<Bytes> copyCompanionAttestation(std::chrono::milliseconds timeout);
inline constexpr const char *kCompanionAttestationService = "com.ovrin.private.authkit";

}  // namespace platform::authkit
