#pragma once
// The account framework's cloud setup: registration of a cloud account with
// the cloud setup service under the two-factor scheme, the shared cookie
// store its answers fill, device provisioning for a directory identifier,
// and the option and error-detail keys of verification.
//
// Registration is a POST of a binary property list to the "RegistrationURL"
// of the identity servers' settings (platform/authkit/authentication.h):
//   {"account-name", "password" (the PET), "qvid"?, "client-info"}
// with the caller's cookie header fields, answered by a property list:
//   {"status": Int, "status-message"?, "qsa-action"?, "qsa-data"? (Base64 text)}
// A non-zero status is an error of kCloudSetupErrorDomain whose details hold
// the status under kErrorDetailProtocolError. The answer's Set-Cookie fields
// go to the shared cookie store.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

// Verification and renewal options.
inline constexpr const char *kAccountsOptionTwoFactorLoginCookies = "qsaLoginCookies";  // header fields
inline constexpr const char *kAccountsOptionCompanionClientInfo = "companionClientInfo";
inline constexpr const char *kAccountsOptionCompanionDeviceID = "companionDeviceUDID";
inline constexpr const char *kAccountsOptionServices = "services";  // array of service identifiers

// Error-detail keys.
inline constexpr const char *kErrorDetailProxiedDeviceData = "proxiedDeviceData";
inline constexpr const char *kErrorDetailFailedLoginCookies = "failedLoginCookies";
inline constexpr const char *kErrorDetailProtocolError = "protocolError";

inline constexpr const char *kCloudSetupErrorDomain = "com.ovrin.accounts.setup";
inline constexpr int kCloudSetupErrorNoServer = 1;
inline constexpr int kCloudSetupErrorBadAnswer = 2;

// The two-factor actions of a registration answer.
inline constexpr const char *kQSAActionSynchronize = "synchronize";
inline constexpr const char *kQSAActionReprovision = "reprovision";

struct CloudRegistrationResponse {
    std::optional<std::string> qsaAction;
    std::optional<std::string> qsaData;  // Base64 text
    // An error the answer holds of its own (status non-zero).
    std::optional<Error> error;

    // Nothing when the answer is not a dictionary with an integer "status".
    static std::optional<CloudRegistrationResponse> fromValue(const Value &value);
};

class AccountStore;
struct Account;

// Registers the cloud account (its user name, the PET in its credential's
// password, its directory identifier) under the two-factor scheme, sending
// the cookie header fields. The completion runs once, on a background
// thread: a response, or an error (a refusal with its protocol error).
using CloudRegistrationCompletion =
    std::function<void(std::optional<CloudRegistrationResponse> response, const Error &error)>;
void registerCloudAccountWithQSA(const AccountStore &store, const Account &account,
                                 const Value::Dictionary &cookieHeaders, CloudRegistrationCompletion completion);
// Tests point registration at their server (none: the settings file).
void setCloudRegistrationURLForTesting(std::optional<std::string> url);

// One cookie as the store keeps it: name, value and the host that set it.
struct Cookie {
    std::string name, value, domain;
    bool operator==(const Cookie &) const = default;
};

// The process's shared cookie store, in memory.
class CookieStore {
  public:
    static CookieStore &shared();
    // Takes the cookies of a response's Set-Cookie field (several joined
    // with ", ", as HTTP folds them) for the host; a cookie of the same name
    // and host is replaced, one with an empty value removed.
    void setCookiesFromHeader(const std::string &setCookie, const std::string &host);
    std::vector<Cookie> cookies() const;
    // The cookies of the cloud setup service's host.
    std::vector<Cookie> cloudCookies() const;
    void removeAllCookies();
    // {"Cookie": "a=1; b=2"}, or empty when there are none.
    static Value::Dictionary requestHeaderFieldsWithCookies(const std::vector<Cookie> &cookies);

  private:
    mutable std::mutex mutex_;
    std::vector<Cookie> cookies_;
};

// The device's provisioning for a directory identifier, kept in an
// owner-only file per identifier. Statuses: 0 done, or one of these.
inline constexpr int kProvisioningErrorNoData = -1;
inline constexpr int kProvisioningErrorStore = -2;
inline constexpr int kProvisioningErrorNotProvisioned = -3;
inline constexpr const char *kProvisioningFolder = "/var/mobile/Library/Accounts/Provisioning";

class DeviceProvisioning {
  public:
    explicit DeviceProvisioning(std::string dsid) : dsid_(std::move(dsid)) {}
    int synchronizeProvisioningWithData(const Bytes &data);
    int eraseProvisioning();
    int provisionDeviceWithData(const Bytes &data);
    bool isProvisioned() const;
    // What a request carries of it: the identifier and, when provisioned,
    // a digest of the provisioning (never the data itself).
    Value::Dictionary provisioningInformation() const;

  private:
    std::string path() const;
    std::string dsid_;
};

}  // namespace platform::accounts
