#pragma once
// The account framework's login plug-ins and provisioning responses. A login
// plug-in serves one service: it adds parameters to the sign-in requests and
// takes the server's answer afterwards. A provisioning response is such an
// answer read as the account's provisioning:
//   "account-name"? (text), "qvid" (text, required), "tokens"? (dictionary
//   by the token keys of login_delegates.h), "provisioned-dataclasses"?
//   (array of text)

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/accounts/account_store.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

struct ProvisioningResponse {
    std::optional<std::string> accountName;
    std::string qvid;
    std::optional<std::string> authToken;
    std::optional<std::string> lostModeExitToken;
    std::set<std::string> provisionedDataclasses;

    // Nothing when the answer holds no directory identifier.
    static std::optional<ProvisioningResponse> fromDictionary(const Value::Dictionary &response);
    // What an account takes from its provisioning: the directory identifier,
    // the name, the provisioned data classes and the authentication token.
    void updateAccount(Account &account) const;
};

// Where login plug-ins are installed.
inline constexpr const char *kLoginPluginsFolder = "/System/Library/Accounts/LoginPlugins";

class AccountLoginPlugin {
  public:
    virtual ~AccountLoginPlugin() = default;
    virtual std::string serviceIdentifier() = 0;
    virtual Value::Dictionary parametersForLoginRequest() { return {}; }
    virtual Value::Dictionary parametersForIdentityEstablishmentRequest() { return {}; }
    using LoginCompletion = std::function<void(bool success, const Error &error)>;
    virtual void handleLoginResponseCompletion(const std::optional<Value::Dictionary> &response,
                                               LoginCompletion completion) = 0;
};

// The account framework's sign-in with a login plug-in: one POST of a
// binary property list to the identity servers' "SigninURL"
// (platform/authkit/authentication.h),
//   {"service", "username", "password", "login": the plug-in's login-request
//    parameters, "identity": its identity-establishment parameters}
// whose answer, a dictionary (none when it is not one), goes whole to the
// plug-in's handleLoginResponseCompletion. No server, or a transport
// failure, completes with its error without the plug-in. The completion
// runs once, on a background thread. The password is never logged.
void signInWithLoginPlugin(const std::shared_ptr<AccountLoginPlugin> &plugin, const std::string &username,
                           const std::string &password, AccountLoginPlugin::LoginCompletion completion);

}  // namespace platform::accounts
