#pragma once
// The account framework's login-delegates request: one request to the
// identity servers that fetches the service tokens of every service hanging
// off an account, and the authentication-delegate interface that receives
// each service's part of the answer.
//
// The request is a POST of a binary property list to the identity server
// (setServerURL, or the "LoginDelegatesURL" of the root's
// "/etc/corvel/identity-servers.plist"):
//   {"account-name", "password" (the PET), "qvid"?, "delegates": parameters,
//    "provisioning"?: the device's provisioning information}
// and the answer a property list:
//   {"status": Int, "status-message"?, "qvid"?, "delegates": {service: {…}}}
// The password travels only in the body, never in a log.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/account_store.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

inline constexpr const char *kIdentityServersPath = "/etc/corvel/identity-servers.plist";
inline constexpr const char *kLoginDelegatesErrorDomain = "com.ovrin.accounts.login-delegates";
inline constexpr int kLoginDelegatesErrorNoServer = 1;
inline constexpr int kLoginDelegatesErrorBadAnswer = 2;
// The account framework's protocol error for an invalid two-factor token.
inline constexpr int kProtocolErrorInvalidTwoFactorToken = -22406;

struct LoginDelegatesResponse {
    int64_t status = 0;
    std::optional<std::string> statusMessage;
    std::optional<std::string> qvid;
    Value::Dictionary responseParameters;  // by service identifier

    // The service's own entry, or nothing.
    const Value::Dictionary *responseParametersForServiceIdentifier(const std::string &service) const;
    // Nothing when the answer is not a dictionary with an integer "status";
    // entries of the wrong kind are left out.
    static std::optional<LoginDelegatesResponse> fromValue(const Value &value);
};

class LoginDelegatesRequest {
  public:
    LoginDelegatesRequest(Account account, Value::Dictionary parameters);

    // Adds the device's provisioning information for a directory identifier.
    void setProvisioningInformation(Value::Dictionary information) { provisioning_ = std::move(information); }
    const Value::Dictionary &parameters() const { return parameters_; }

    using Handler = std::function<void(std::optional<LoginDelegatesResponse> response, const Error &error)>;
    // Sends the request on a background thread; the handler runs once there.
    void performRequestWithHandler(Handler handler) const;

    static void setServerURL(std::optional<std::string> url);
    static std::optional<std::string> serverURL();
    // How long an answer may take (default 60 s).
    static void setTimeout(std::chrono::milliseconds timeout);

  private:
    Account account_;
    Value::Dictionary parameters_;
    Value::Dictionary provisioning_;
};

// An authentication delegate: every operation is optional, and a delegate
// says which it has.
class AccountAuthenticationDelegate {
  public:
    virtual ~AccountAuthenticationDelegate() = default;
    virtual std::optional<std::string> delegateServiceIdentifier() { return std::nullopt; }

    virtual bool respondsToReceivingWithAccount() const { return false; }
    // The account is the caller's; a delegate changes it only before its
    // completion.
    virtual void didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(
        Value::Dictionary parameters, std::shared_ptr<AccountStore> store, std::shared_ptr<Account> account,
        std::function<void()> completion) {
        (void)parameters, (void)store, (void)account;
        completion();
    }
    virtual bool respondsToReceivingWithoutAccount() const { return false; }
    virtual void didReceiveAuthenticationResponseParametersAccountStoreCompletion(Value::Dictionary parameters,
                                                                                  std::shared_ptr<AccountStore> store,
                                                                                  std::function<void()> completion) {
        (void)parameters, (void)store;
        completion();
    }
};

// The token keys of the cloud service's "tokens" in a login answer.
inline constexpr const char *kTokenKeyAuthentication = "auth-token";
inline constexpr const char *kTokenKeyMaps = "maps-token";
inline constexpr const char *kTokenKeyTwoFactor = "qsa-token";
inline constexpr const char *kTokenKeyDevspot = "devspot-token";
inline constexpr const char *kTokenKeyDevspotAssistant = "devspot-assistant-token";
inline constexpr const char *kTokenKeyFriendFinder = "amicor-token";
inline constexpr const char *kTokenKeyFriendFinderApp = "amicor-app-token";
inline constexpr const char *kTokenKeyCloudDatabase = "skykit-token";
inline constexpr const char *kTokenKeyLostModeExit = "lost-mode-exit-token";

// Where the authentication plug-ins' delegates live, below the plug-ins'
// folder.
inline constexpr const char *kAccountProofBundleDelegatesSubpath = "/Authentication/AccountProofBundleDelegates/";
inline constexpr const char *kAccountsPluginsFolder = "/System/Library/Accounts";

}  // namespace platform::accounts
