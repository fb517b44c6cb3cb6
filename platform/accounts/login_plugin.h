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

}  // namespace platform::accounts
